/*
 * Finds the folders git ignores whole, in two runs of git. "ls-files" lists candidate folders;
 * those are fed back to "check-ignore", and only the folders it names are returned, as normalised
 * absolute paths. Either run failing fails the whole call with a text.
 */
#include "workspace/watch/ignored.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "git/command.hpp"
#include "os/process.hpp"
#include "workspace/watch/filter.hpp"

namespace workspace::watch {

namespace fs = std::filesystem;

namespace {

std::expected<std::string, std::string> run_git(const fs::path& repository, const git::Args& args,
                                                std::optional<std::string> input, bool none_is_success) {
  // Reading the ignore rules has no use for the repository's file-system monitor: never start it.
  git::Args full{"-c", "core.fsmonitor=false"};
  // The caller's arguments follow the configuration override.
  full.insert(full.end(), args.begin(), args.end());
  os::Command command = git::read_command(repository, full);
  command.std_err(os::Stdio::Null);
  os::RunLimits limits;
  limits.input = std::move(input);
  auto output = os::run_blocking(std::move(command), std::move(limits));
  if (!output) return std::unexpected(output.error().message());
  if (output->status.success()) return std::move(output->out);
  // check-ignore's "nothing here is ignored".
  if (none_is_success && output->status.code() == 1) return std::string();
  return std::unexpected("git " + args.front() + " ended with " + output->status.text());
}

// The byte strings between NUL bytes, as git wrote them (folder names need not be UTF-8).
std::vector<std::string_view> split_nul(std::string_view bytes) {
  std::vector<std::string_view> out;
  while (!bytes.empty()) {
    const auto end = bytes.find('\0');
    out.push_back(bytes.substr(0, end));
    // The last piece has no NUL after it. A trailing NUL ends the loop, so "a\0b\0" gives "a" and
    // "b".
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

std::expected<std::set<fs::path>, std::string> ignored_folders(const fs::path& repository) {
  auto listed = run_git(repository, {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory"},
                        std::nullopt, false);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::string candidates;
  for (const auto entry : split_nul(*listed)) {
    // Only entries ending in '/' are kept; with "--directory" those are the folders.
    if (!entry.ends_with('/')) continue;
    candidates += entry;
    candidates += '\0';
  }
  std::set<fs::path> out;
  // An empty candidate list skips the second run of git.
  if (candidates.empty()) return out;

  auto confirmed = run_git(repository, {"check-ignore", "-z", "--stdin"}, std::move(candidates), true);
  if (!confirmed) return std::unexpected(std::move(confirmed.error()));
  for (const auto folder : split_nul(*confirmed)) {
    // git's output keeps the trailing '/', which normal() removes; empty pieces are skipped.
    if (!folder.empty()) out.insert(normal(repository / fs::path(std::string(folder))));
  }
  return out;
}

}  // namespace workspace::watch

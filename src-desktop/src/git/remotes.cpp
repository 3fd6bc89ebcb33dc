/*
 * Lists a repository's remotes, checks that a name is one of them, and reads a remote's address,
 * either straight from `git remote get-url` or through a RememberedUrls memory. With a memory,
 * remote_url runs look_up on the blocking pool; a remembered answer is returned at once, and
 * otherwise read_and_remember asks git and stores the answer under the stamp look_up took
 * beforehand. A configuration change made while git runs therefore leaves a stamp that no longer
 * matches, and the next call asks git again.
 */
#include "git/remotes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "git/args.hpp"
#include "git/blocking.hpp"
#include "git/remembered_url.hpp"

namespace git::remotes {

// Splits on '\n' after replacing invalid UTF-8, and a last line without a newline still counts;
// e.g. "origin\n  upstream \n\n" gives ["origin", "upstream"].
std::vector<std::string> parse_remotes(std::string_view output) {
  const std::string text = base::lossy_utf8(output);
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = base::trim(std::string_view(text).substr(start, end - start));
    if (!line.empty()) names.emplace_back(line);
    start = end + 1;
  }
  return names;
}

Task<std::vector<std::string>> remotes(std::filesystem::path path) {
  auto output = co_await read(std::move(path), {"remote"});
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return parse_remotes(*output);
}

Task<void> check_configured(std::filesystem::path path, std::string remote) {
  if (auto valid = args::check_name(remote); !valid) co_return std::unexpected(std::move(valid.error()));
  auto names = co_await remotes(std::move(path));
  if (!names) co_return std::unexpected(std::move(names.error()));
  if (std::find(names->begin(), names->end(), remote) == names->end())
    co_return std::unexpected(GitError::failed(fmt::format("{} is not a remote of this repository.", quoted(remote))));
  co_return Result<void>{};
}

Task<std::optional<std::string>> remote_url(std::filesystem::path path, std::string remote) {
  if (auto valid = args::check_name(remote); !valid) co_return std::unexpected(std::move(valid.error()));
  auto output = co_await read(std::move(path), {"remote", "get-url", std::move(remote)});
  if (!output) {
    // A Failed error means git ran and refused, which is taken as "no such remote". Errors from
    // starting git or from I/O go to the caller.
    if (output.error().kind() == GitError::Kind::Failed) co_return std::nullopt;
    co_return std::unexpected(std::move(output.error()));
  }
  co_return trimmed_text(*output);
}

Task<std::optional<std::string>> read_and_remember(std::filesystem::path top, std::string remote,
                                                   std::optional<ConfigStamp> stamp,
                                                   std::shared_ptr<RememberedUrls> memory) {
  auto url = co_await remote_url(top, remote);
  // Only a successful read is kept, and that includes the "no such remote" answer. A missing stamp
  // (the files could not be stamped) or a missing memory keeps nothing.
  if (url && stamp && memory) memory->remember(std::move(remote), std::move(*stamp), *url);
  co_return url;
}

Task<std::optional<std::string>> remote_url(std::filesystem::path top, std::string remote,
                                            std::shared_ptr<RememberedUrls> memory) {
  if (!memory) {
    auto url = co_await remote_url(std::move(top), std::move(remote));
    co_return url;
  }
  // The captures are by reference: this frame stays suspended on the co_await below while look_up
  // runs.
  auto look = [&memory, &top, &remote] { return look_up(*memory, top, remote); };
  auto looked = co_await blocking::run(std::move(look));
  // If the blocking run fails, the result is treated as an empty Lookup, so git is asked and, with
  // no stamp, nothing is remembered.
  Lookup lookup = looked ? std::move(*looked) : Lookup{};
  if (lookup.url) co_return std::move(*lookup.url);
  auto url = co_await read_and_remember(std::move(top), std::move(remote), std::move(lookup.stamp), std::move(memory));
  co_return url;
}

}  // namespace git::remotes

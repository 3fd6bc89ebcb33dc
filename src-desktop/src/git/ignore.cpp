/*
 * Asks one git check-ignore process, fed NUL-separated paths on standard input, which paths are
 * ignored, and answers true when every distinct path is.
 */
#include "git/ignore.hpp"

#include <set>

#include "base/text.hpp"
#include "git/args.hpp"
#include "git/command.hpp"

namespace git::ignore {

Task<bool> all_ignored(std::filesystem::path path, std::vector<std::filesystem::path> paths) {
  // The set removes duplicates, so the final count compares distinct paths.
  std::set<std::string> wanted;
  for (const auto& p : paths) wanted.insert(base::lossy_utf8(p.native()));
  if (wanted.empty() || wanted.contains(std::string())) co_return false;

  std::string input;
  for (const auto& text : wanted) {
    input += text;
    input += '\0';
  }
  // Reading the ignore rules has no use for the repository's file-system monitor: never start it.
  os::Command command = read_command(path, {"-c", "core.fsmonitor=false", "check-ignore", "-z", "--stdin"});
  command.std_err(os::Stdio::Null).kill_on_drop(true);
  os::RunLimits limits;
  limits.input = std::move(input);
  auto output = co_await os::run(std::move(command), std::move(limits));
  if (!output) co_return std::unexpected(spawn_failure(path, output.error()));

  const auto code = output->status.code();
  // check-ignore exits with 1 when no path matched.
  if (code == 1) co_return false;  // nothing is ignored
  if (code != 0) co_return std::unexpected(GitError::failed("Could not read the ignore rules."));
  // Three distinct paths with two ignored gives 2 against 3, so false.
  co_return ignored(output->out).size() == wanted.size();
}

}  // namespace git::ignore

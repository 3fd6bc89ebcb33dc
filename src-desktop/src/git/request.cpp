#include "git/request.hpp"

#include "git/args.hpp"
#include "git/strings.hpp"

namespace git::request {

Task<std::optional<std::string>> current_branch(std::filesystem::path path) {
  auto output = co_await read(std::move(path), {"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (!output) {
    if (output.error().kind() == GitError::Kind::Failed) co_return std::nullopt;  // detached
    co_return std::unexpected(std::move(output.error()));
  }
  co_return trimmed_text(*output);
}

Task<void> check_branch(std::filesystem::path path, std::string branch) {
  if (auto valid = args::check_name(branch); !valid) co_return std::unexpected(std::move(valid.error()));
  auto checked = co_await read(std::move(path), {"check-ref-format", "refs/heads/" + branch});
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return Result<void>{};
}

Task<void> check_base(std::filesystem::path path, std::string remote, std::string branch) {
  if (auto valid = args::check_name(remote); !valid) co_return std::unexpected(std::move(valid.error()));
  if (auto valid = co_await check_branch(path, branch); !valid) co_return std::unexpected(std::move(valid.error()));
  auto found = co_await read(
      std::move(path), {"rev-parse", "--verify", "--quiet", "refs/remotes/" + remote + "/" + branch + "^{commit}"});
  if (!found)
    co_return std::unexpected(
        GitError::failed("The request target was not found on the forge remote. Fetch or choose another target."));
  co_return Result<void>{};
}

Task<std::string> base_ref(std::filesystem::path path, std::string remote, std::string base) {
  for (std::string candidate : {"refs/remotes/" + remote + "/" + base, "refs/heads/" + base}) {
    auto found = co_await read(path, {"rev-parse", "--verify", "--quiet", candidate + "^{commit}"});
    if (found) co_return candidate;
  }
  co_return std::unexpected(GitError::failed("The base branch " + base + " was not found. Fetch, then try again."));
}

std::vector<std::string> parse_log(std::string_view output) {
  const std::string text = lossy_utf8(output);
  std::vector<std::string> messages;
  // U+001E is a single byte in UTF-8 and never part of another character.
  std::size_t start = 0;
  for (;;) {
    const std::size_t mark = text.find('\x1e', start);
    const std::string_view piece = strings::trim(
        std::string_view(text).substr(start, mark == std::string::npos ? std::string::npos : mark - start));
    if (!piece.empty()) messages.emplace_back(piece);
    if (mark == std::string::npos) break;
    start = mark + 1;
  }
  return messages;
}

}  // namespace git::request

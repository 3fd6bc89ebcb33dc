/*
 * Turns the NUL-separated output of git's stash list into stash records of five fields each:
 * selector, commit id, parents, time and subject. The first malformed field ends the parse with an
 * error naming it, so a partial list is never returned.
 */
#include <fmt/format.h>

#include "base/text.hpp"
#include "git/numbers.hpp"
#include "git/stash.hpp"
#include "git/strings.hpp"

namespace git::stash {

std::expected<std::vector<model::Stash>, GitError> parse(std::string_view output) {
  const std::vector<std::string> fields = nul_fields(output);
  // A leftover partial record means the output is not in list_format; for example, 7 fields fail,
  // while 10 fields give two stashes.
  if (fields.size() % 5 != 0)
    return std::unexpected(
        GitError::parse(fmt::format("{} stash fields is not a whole number of records", fields.size())));
  std::vector<model::Stash> stashes;
  for (std::size_t at = 0; at < fields.size(); at += 5) {
    const std::string& selector = fields[at];
    model::Stash stash;

    std::optional<std::uint32_t> index;
    if (selector.size() >= 8 && selector.starts_with("stash@{") && selector.ends_with("}"))
      index = numbers::parse_u32(std::string_view(selector).substr(7, selector.size() - 8));
    if (!index) return std::unexpected(GitError::parse("not a stash name: " + git::quoted(selector)));
    stash.index = *index;

    if (!strings::is_commit_hash(fields[at + 1]))
      return std::unexpected(GitError::parse("not a commit hash: " + git::quoted(fields[at + 1])));
    stash.oid = fields[at + 1];

    std::vector<std::string> parents = base::split_nonempty(fields[at + 2], " ");
    if (parents.empty()) return std::unexpected(GitError::parse("stash " + selector + " has no parent"));
    // Git records a stash's base commit as its first parent and its index commit as the second.
    // When untracked files were stashed, their commit is the third parent.
    stash.base_oid = parents[0];
    if (parents.size() >= 3) stash.untracked_oid = parents[2];

    const auto time = numbers::parse_i64(fields[at + 3]);
    if (!time) return std::unexpected(GitError::parse("not a time: " + git::quoted(fields[at + 3])));
    stash.time = *time;
    stash.message = fields[at + 4];
    stashes.push_back(std::move(stash));
  }
  return stashes;
}

}  // namespace git::stash

/*
 * Reads git's NUL-separated log output into commits. parse splits the output into fields, checks
 * that they come in whole groups of fields_per_commit, and hands each group to commit_from_fields,
 * which fills one commit and fails on a time field that is not a strict signed decimal. One bad
 * record fails the whole parse, and no partial list is returned.
 */
#include "git/log.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "git/numbers.hpp"

namespace git::log {

std::expected<model::Commit, GitError> commit_from_fields(std::span<const std::string> fields, std::string subject) {
  model::Commit commit;
  commit.oid = fields[0];
  // A root commit has an empty parents field, which gives an empty parent list.
  commit.parents = base::split_nonempty(fields[1], " ");
  commit.author_name = fields[2];
  commit.author_email = fields[3];
  const auto author_time = numbers::parse_i64(fields[4]);
  if (!author_time) return std::unexpected(GitError::parse("bad author time " + git::quoted(fields[4])));
  commit.author_time = *author_time;
  commit.committer_name = fields[5];
  commit.committer_email = fields[6];
  const auto commit_time = numbers::parse_i64(fields[7]);
  if (!commit_time) return std::unexpected(GitError::parse("bad commit time " + git::quoted(fields[7])));
  commit.commit_time = *commit_time;
  commit.refs = base::split_nonempty(fields[8], ", ");
  commit.subject = std::move(subject);
  return commit;
}

std::expected<std::vector<model::Commit>, GitError> parse(std::string_view output) {
  const std::vector<std::string> fields = nul_fields(output);
  // Example: 20 fields make two commits; 25 fields fail here, before any commit is built.
  if (fields.size() % fields_per_commit != 0)
    return std::unexpected(
        GitError::parse(fmt::format("expected a multiple of {} fields, got {}", fields_per_commit, fields.size())));
  std::vector<model::Commit> commits;
  commits.reserve(fields.size() / fields_per_commit);
  for (std::size_t at = 0; at < fields.size(); at += fields_per_commit) {
    const std::span<const std::string> group(fields.data() + at, fields_per_commit);
    // The tenth field of each group is the subject; the first nine are read as fields.
    auto commit = commit_from_fields(group, group[9]);
    if (!commit) return std::unexpected(std::move(commit.error()));
    commits.push_back(std::move(*commit));
  }
  return commits;
}

}  // namespace git::log

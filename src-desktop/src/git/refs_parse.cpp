/*
 * Turns git for-each-ref output into branch records. records() splits the text into per-branch
 * field lists. parse and parse_remotes check each list's field count before parse_record or
 * parse_remote_record reads fields by position. The first bad record fails the whole listing.
 * Remote HEAD entries are dropped rather than treated as errors.
 */
#include <fmt/format.h>

#include "base/text.hpp"
#include "git/numbers.hpp"
#include "git/refs.hpp"

namespace git::refs {

namespace {

constexpr std::string_view heads_prefix = "refs/heads/";
constexpr std::string_view remotes_prefix = "refs/remotes/";

// Text without the prefix comes back whole, so a local upstream such as "refs/heads/dev" keeps its
// full name.
std::string_view without(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// Any text that parse_i64 rejects, including an empty field, becomes a Parse error quoting the
// field.
std::expected<std::int64_t, GitError> commit_time(const std::string& field) {
  const auto value = numbers::parse_i64(field);
  if (!value) return std::unexpected(GitError::parse("bad commit time " + git::quoted(field)));
  return *value;
}

// The records of a for-each-ref listing whose format ends every record with NUL and git with a line
// feed: pieces between "\0\n", each split at NUL into fields.
std::vector<std::vector<std::string>> records(std::string_view output) {
  const std::string text = base::lossy_utf8(output);
  std::vector<std::vector<std::string>> out;
  std::size_t start = 0;
  while (start < text.size()) {
    // Example: "a\0b\0c\0\n" ends at the final "\0\n", giving the record "a\0b\0c", which splits
    // into three fields. The format's trailing NUL is therefore never counted as an extra field.
    std::size_t end = text.find(std::string_view("\0\n", 2), start);
    if (end == std::string::npos) end = text.size();
    const std::string_view record = std::string_view(text).substr(start, end - start);
    // This skips the NUL and the line feed; after the last record, start passes the end and the
    // loop stops.
    start = end + 2;
    if (record.empty()) continue;
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (;;) {
      const std::size_t nul = record.find('\0', from);
      // The last field runs to the end of the record.
      fields.emplace_back(record.substr(from, nul == std::string_view::npos ? std::string_view::npos : nul - from));
      if (nul == std::string_view::npos) break;
      from = nul + 1;
    }
    out.push_back(std::move(fields));
  }
  return out;
}

}  // namespace

// Requires seven fields, which parse checks before calling this.
std::expected<model::Branch, GitError> parse_record(std::span<const std::string> fields) {
  model::Branch branch;
  branch.name = without(fields[0], heads_prefix);
  branch.oid = fields[1];
  // Example: "refs/remotes/origin/main" becomes "origin/main".
  if (!fields[2].empty()) branch.upstream = std::string(without(fields[2], remotes_prefix));

  bool gone = false;
  // The track field looks like "ahead 2, behind 3" or "gone". A count that cannot be parsed
  // becomes 0.
  for (const std::string& raw : base::split_nonempty(fields[3], ",")) {
    const std::string_view piece = base::trim(raw);
    if (piece == "gone") {
      gone = true;
    } else if (piece.starts_with("ahead ")) {
      branch.ahead = numbers::parse_u32(piece.substr(6)).value_or(0);
    } else if (piece.starts_with("behind ")) {
      branch.behind = numbers::parse_u32(piece.substr(7)).value_or(0);
    }
  }
  // "gone" only counts when there is an upstream to be gone.
  branch.upstream_gone = gone && branch.upstream.has_value();
  branch.is_head = fields[4] == "*";
  auto time = commit_time(fields[5]);
  if (!time) return std::unexpected(std::move(time.error()));
  branch.commit_time = *time;
  branch.subject = fields[6];
  return branch;
}

std::expected<std::optional<model::RemoteBranch>, GitError> parse_remote_record(std::span<const std::string> fields) {
  const std::string_view name = without(fields[0], remotes_prefix);
  // Example: "refs/remotes/origin/feature/x" gives remote "origin" and name "feature/x". A ref
  // without any slash after the prefix is a Parse error, checked before the HEAD test.
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos)
    return std::unexpected(GitError::parse("bad remote ref " + git::quoted(fields[0])));
  model::RemoteBranch branch;
  branch.remote = name.substr(0, slash);
  branch.name = name.substr(slash + 1);
  // "refs/remotes/origin/HEAD" yields an empty result, which parse_remotes skips.
  if (branch.name == "HEAD") return std::optional<model::RemoteBranch>();
  branch.oid = fields[1];
  auto time = commit_time(fields[2]);
  if (!time) return std::unexpected(std::move(time.error()));
  branch.commit_time = *time;
  branch.subject = fields[3];
  return std::optional(std::move(branch));
}

std::expected<std::vector<model::Branch>, GitError> parse(std::string_view output) {
  std::vector<model::Branch> branches;
  // The first record with the wrong field count or a bad field fails the whole listing; no partial
  // list is returned.
  for (const auto& fields : records(output)) {
    if (fields.size() != 7)
      return std::unexpected(
          GitError::parse(fmt::format("expected {} fields in a branch record, got {}", 7, fields.size())));
    auto branch = parse_record(fields);
    if (!branch) return std::unexpected(std::move(branch.error()));
    branches.push_back(std::move(*branch));
  }
  return branches;
}

std::expected<std::vector<model::RemoteBranch>, GitError> parse_remotes(std::string_view output) {
  std::vector<model::RemoteBranch> branches;
  for (const auto& fields : records(output)) {
    if (fields.size() != 4)
      return std::unexpected(
          GitError::parse(fmt::format("expected {} fields in a remote branch record, got {}", 4, fields.size())));
    auto branch = parse_remote_record(fields);
    if (!branch) return std::unexpected(std::move(branch.error()));
    if (*branch) branches.push_back(std::move(**branch));
  }
  return branches;
}

}  // namespace git::refs

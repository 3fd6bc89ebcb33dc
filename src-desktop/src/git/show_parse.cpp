/*
 * Turns git's NUL-separated output into the models shown for one commit. parse_commit expects
 * exactly one commit's fields. It hands the first nine to log::commit_from_fields and splits the
 * tenth, the message, into subject and body. parse_name_status reads status and path records into
 * CommitFile values. with_counts then fills their addition and deletion counts by matching paths
 * against separately parsed stats, so it runs after both lists exist.
 */
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <span>
#include <unordered_map>

#include "base/text.hpp"
#include "git/log.hpp"
#include "git/show.hpp"

namespace git::show {

std::expected<std::pair<model::Commit, std::string>, GitError> parse_commit(std::string_view output) {
  const std::vector<std::string> fields = nul_fields(output);
  if (fields.size() != log::fields_per_commit)
    return std::unexpected(GitError::parse(
        fmt::format("expected {} fields for one commit, got {}", log::fields_per_commit, fields.size())));

  // Trailing white space goes first, so a final line feed cannot leave an empty body, and the
  // subject ends at the first line feed. Example: "Fix\n\n  details\n" is trimmed to "Fix\n\n
  // details", finds the line feed at 3, and gives subject "Fix" and body "details".
  const std::string_view message = base::trim_end(fields[9]);
  std::string subject;
  std::string body;
  if (const std::size_t lf = message.find('\n'); lf != std::string_view::npos) {
    subject = base::trim_end(message.substr(0, lf));
    body = base::trim(message.substr(lf + 1));
  } else {
    subject = message;
  }
  auto commit = log::commit_from_fields(std::span<const std::string>(fields.data(), 9), std::move(subject));
  if (!commit) return std::unexpected(std::move(commit.error()));
  return std::pair{std::move(*commit), std::move(body)};
}

// Only the first letter of a status counts, so a scored status such as R100 reads as renamed.
// Renames and copies carry two paths, old then new: "R100\0a\0b\0" gives path b with original_path
// a.
std::expected<std::vector<model::CommitFile>, GitError> parse_name_status(std::string_view output) {
  const std::vector<std::string> fields = nul_fields(output);
  std::vector<model::CommitFile> files;
  for (std::size_t i = 0; i < fields.size();) {
    const std::string& status = fields[i++];
    if (status.empty()) return std::unexpected(GitError::parse("empty status"));
    model::ChangeKind kind;
    switch (status.front()) {
      case 'A':
        kind = model::ChangeKind::added;
        break;
      case 'C':
        kind = model::ChangeKind::copied;
        break;
      case 'D':
        kind = model::ChangeKind::deleted;
        break;
      case 'M':
        kind = model::ChangeKind::modified;
        break;
      case 'R':
        kind = model::ChangeKind::renamed;
        break;
      case 'T':
        kind = model::ChangeKind::type_changed;
        break;
      case 'U':
        kind = model::ChangeKind::unmerged;
        break;
      default: {
        std::size_t pos = 0;
        const char32_t first = base::next_code_point(status, pos);
        return std::unexpected(GitError::parse("unknown status " + git::quoted_char(first)));
      }
    }
    // A status with no path after it is refused rather than dropped.
    if (i >= fields.size())
      return std::unexpected(GitError::parse("status " + git::quoted(status) + " without a path"));
    model::CommitFile file;
    file.kind = kind;
    file.path = fields[i++];
    if (kind == model::ChangeKind::renamed || kind == model::ChangeKind::copied) {
      if (i >= fields.size())
        return std::unexpected(GitError::parse("status " + git::quoted(status) + " without its new path"));
      file.original_path = std::move(file.path);
      file.path = fields[i++];
    }
    files.push_back(std::move(file));
  }
  return files;
}

std::vector<model::CommitFile> with_counts(std::vector<model::CommitFile> files,
                                           std::vector<model::CommitFileStat> stats) {
  // Counts above the 32-bit maximum are clamped to 4294967295 instead of wrapping, and an absent
  // count stays absent.
  const auto cap = [](const std::optional<std::uint64_t>& count) -> std::optional<std::uint32_t> {
    if (!count) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*count, std::numeric_limits<std::uint32_t>::max()));
  };
  std::unordered_map<std::string, std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>> counts;
  // A path listed twice in the stats keeps its last counts. Files with no matching stat keep the
  // counts they already had.
  for (auto& stat : stats) counts[std::move(stat.path)] = {cap(stat.additions), cap(stat.deletions)};
  for (auto& file : files) {
    if (auto it = counts.find(file.path); it != counts.end()) {
      file.additions = it->second.first;
      file.deletions = it->second.second;
    }
  }
  return files;
}

}  // namespace git::show

/*
 * Shared pure checks and messages for branch deletion, merged-branch clean-up, pushes,
 * pull-request refs and reset counts. No function here runs git. folder_is_gone alone touches the
 * file system, with one lstat. The parsers treat git's text as untrusted: a malformed line fails
 * the whole parse instead of being skipped. distinct_targets and check_delete_targets work on the
 * same target list, one dropping exact repeats and the other checking every field.
 */
#include "git/branch_safety.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "git/args.hpp"
#include "git/reset.hpp"

namespace git::branch_deletion {

bool folder_is_gone(const model::Worktree& worktree) {
  // The main worktree, or one git does not report prunable, answers false before any file-system
  // call.
  if (worktree.is_main || !worktree.prunable) return false;
  struct stat info;
  // Only ENOENT counts as gone: any other lstat failure, such as a permission error, leaves the
  // worktree treated as present. `&&` makes errno be read only after lstat failed.
  return ::lstat(worktree.path.c_str(), &info) != 0 && errno == ENOENT;
}

GitError needs_force_error(const std::vector<model::ForceLoss>& losses) {
  std::string text;
  // Lines are joined by '\n' with none trailing. For example, {unmerged, worktree_files} gives the
  // unmerged line first and the worktree line second.
  for (model::ForceLoss loss : losses) {
    if (!text.empty()) text.push_back('\n');
    text += loss == model::ForceLoss::worktree_files
                ? "The worktree contains changes, untracked files, or ignored files. Move or save them before deleting."
                : "This branch is not fully merged. Git kept it.";
  }
  return GitError::failed(std::move(text));
}

std::vector<model::BranchDeleteTarget> distinct_targets(std::vector<model::BranchDeleteTarget> targets) {
  // Kept targets by remote and name, so that each is compared whole only with its namesakes.
  std::map<std::pair<std::optional<std::string>, std::string>, std::vector<std::size_t>> namesakes;
  std::vector<model::BranchDeleteTarget> kept;
  for (auto& target : targets) {
    // The key holds the remote too, so local "main" and a remote's "main" fall into separate
    // groups. operator[] starts an empty group for a new key.
    std::vector<std::size_t>& same_name = namesakes[{target.remote, target.name}];
    // For example, with A, then A with force, then A again, the third is equal to kept[0] and is
    // dropped, while the forced one stays.
    const bool repeated = std::any_of(same_name.begin(), same_name.end(), [&](std::size_t at) { return kept[at] == target; });
    if (repeated) continue;
    // The index is recorded before the push, so it is the position the target is about to take in
    // `kept`.
    same_name.push_back(kept.size());
    kept.push_back(std::move(target));
  }
  return kept;
}

std::expected<void, GitError> check_delete_targets(const std::vector<model::BranchDeleteTarget>& targets) {
  // The count is checked before any field, so 501 malformed targets still get the count message.
  if (targets.size() > max_delete_targets)
    return std::unexpected(GitError::failed(fmt::format("Select at most {} branches at a time.", max_delete_targets)));
  for (const auto& target : targets) {
    if (auto ok = args::check_name(target.name); !ok) return ok;
    if (auto ok = args::check_oid(target.oid); !ok) return ok;
    if (target.merged_into)
      if (auto ok = args::check_oid(target.merged_into->oid); !ok) return ok;
    if (target.remote)
      if (auto ok = args::check_name(*target.remote); !ok) return ok;
    // A forced target that also has a remote or a merged-into base fails, even when all its names
    // and ids passed.
    if (target.force && (target.remote || target.merged_into))
      return std::unexpected(GitError::failed("Force deletion applies only to selected local branches."));
  }
  return {};
}

}  // namespace git::branch_deletion

namespace git::merged_branches {

namespace {

bool is_hex(std::string_view text) {
  // Empty text passes, so the caller checks the length first.
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

std::expected<RemoteHead, GitError> parse_remote_head(std::string_view output) {
  const auto unverifiable = [] { return std::unexpected(GitError::failed(std::string(unverifiable_remote_text))); };
  // Output that is not valid UTF-8 changes under lossy decoding and is refused whole.
  if (base::lossy_utf8(output) != output) return unverifiable();

  std::optional<std::string> target;
  std::optional<std::string> oid;
  std::size_t start = 0;
  // A final newline ends the loop without an empty line. An empty line in the middle has no tab
  // and fails.
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::size_t tab = line.find('\t');
    // Every line needs a tab, including lines for refs other than HEAD.
    if (tab == std::string_view::npos) return unverifiable();
    if (line.substr(tab + 1) != "HEAD") continue;
    const std::string_view value = line.substr(0, tab);
    if (value.starts_with("ref: ")) {
      const std::string_view ref = value.substr(5);
      // For example, "ref: refs/heads/main\tHEAD" gives the target "refs/heads/main". A second
      // symbolic line fails.
      if (target || !ref.starts_with("refs/heads/") || !args::check_name(ref)) return unverifiable();
      target.emplace(ref);
    } else {
      // 40 or 64 digits are the lengths of SHA-1 and SHA-256 object ids. A second id line fails.
      if (oid || (value.size() != 40 && value.size() != 64) || !is_hex(value)) return unverifiable();
      oid.emplace(value);
    }
  }
  if (!target || !oid) return unverifiable();
  return RemoteHead{std::move(*target), std::move(*oid)};
}

bool is_protected(std::string_view name, std::string_view default_branch) {
  static constexpr std::string_view fixed[] = {"main",    "trunk",      "master",     "develop",
                                               "staging", "production", "development"};
  if (name == default_branch) return true;
  for (std::string_view word : fixed)
    if (name == word) return true;
  // Matches are exact and case-sensitive: "release/1.0" is protected, but "release" and "Main" are
  // not.
  return name.starts_with("release/");
}

}  // namespace git::merged_branches

namespace git::sync {

GitError push_rejection(const std::optional<std::string>& remote, const std::optional<std::string>& upstream_ref) {
  std::string subject = "The upstream";
  // For example, "origin" with "refs/heads/main" gives "origin/main". An upstream without the
  // refs/heads/ prefix is named whole.
  if (remote && upstream_ref) {
    std::string_view branch = *upstream_ref;
    if (branch.starts_with("refs/heads/")) branch.remove_prefix(11);
    subject = fmt::format("{}/{}", *remote, branch);
  }
  return GitError::failed(fmt::format("{} has commits this branch does not have. Pull them, then push again.", subject));
}

}  // namespace git::sync

namespace git::switch_ {

std::string pull_request_head_ref(bool gitlab, std::uint64_t number) {
  // The number is written in decimal into the host's own ref layout.
  return gitlab ? fmt::format("refs/merge-requests/{}/head", number) : fmt::format("refs/pull/{}/head", number);
}

std::string pull_request_tracking_ref(std::string_view remote, std::uint64_t number) {
  return fmt::format("refs/torva/review/{}/pull/{}", remote, number);
}

}  // namespace git::switch_

namespace git::reset {

std::expected<std::uint32_t, GitError> parse_commit_count(std::string_view output) {
  std::string text = trimmed_text(output);
  std::string_view digits = text;
  // std::from_chars takes no '+' sign, so the sign is dropped first. A '-' stays and makes the
  // parse fail.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t count = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // The empty check covers a lone "+". For an overflowing count from_chars reports out of range.
  // The end check refuses trailing text such as "12abc".
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return std::unexpected(GitError::parse("not a commit count"));
  return count;
}

}  // namespace git::reset

/*
 * Builds and rechecks the base that merged-branch clean-up measures branches against. base reads
 * the local default branch and its commit. remote_base asks the remote itself for its HEAD, after
 * remote_fingerprint has tied the remote to a single address whose hash travels with the base.
 * validate repeats that lookup right before a deletion and compares it with the base the preview
 * saw. Only then does it check protection and ancestry through is_ancestor. Failures about the
 * remote are folded into one unverifiable-remote message.
 */
#include "git/merged_branches.hpp"

#include "base/text.hpp"
#include "git/args.hpp"
#include "git/branch_safety.hpp"
#include "git/contact.hpp"
#include "git/refs.hpp"
#include "git/sha256.hpp"
#include "runtime/runtime.hpp"

namespace git::merged_branches {

namespace {

GitError unverifiable() { return GitError::failed(std::string(unverifiable_remote_text)); }

GitError moved() {
  return GitError::failed(
      "The default branch changed or the remote destination changed since the preview. Review merged branches "
      "again.");
}

// Example: "a\n" gives ["a"], "a\r\nb" gives ["a", "b"], "a\n\n" gives ["a", ""] and "" gives
// none; the last two then fail the single-address check.
std::vector<std::string> address_lines(std::string_view output) {
  const std::string text = base::lossy_utf8(output);
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

Task<std::optional<model::MergedBranchBase>> base(std::filesystem::path path) {
  auto branch = co_await refs::default_branch(path);
  // Having no default branch is not an error: the answer is simply empty.
  if (!branch) co_return std::optional<model::MergedBranchBase>();
  auto oid = co_await read(path, {"rev-parse", "--verify", branch->full_ref + "^{commit}"});
  if (!oid) co_return std::unexpected(oid.error());
  // A local base carries no remote fingerprint.
  co_return model::MergedBranchBase{branch->full_ref, trimmed_text(*oid), std::nullopt};
}

std::expected<std::string, GitError> fingerprint_addresses(std::string_view fetch, std::string_view push) {
  const auto fetches = address_lines(fetch);
  const auto pushes = address_lines(push);
  // A remote that fetches from one place and pushes to another (or to several) cannot be judged by
  // what its HEAD says.
  if (fetches.size() != 1 || fetches[0].empty() || pushes.size() != 1 || pushes[0] != fetches[0])
    return std::unexpected(unverifiable());
  // The hash is of the fetch address, which by now equals the only push address.
  return sha256_hex(fetches[0]);
}

Task<std::string> remote_fingerprint(std::filesystem::path path, std::string remote) {
  // A remote name that fails the name check never reaches git.
  if (!args::check_name(remote)) co_return std::unexpected(unverifiable());
  auto fetch = co_await read(path, {"remote", "get-url", "--all", remote});
  // Any failed lookup becomes the same unverifiable-remote message as a bad name.
  if (!fetch) co_return std::unexpected(unverifiable());
  auto push = co_await read(path, {"remote", "get-url", "--push", "--all", remote});
  if (!push) co_return std::unexpected(unverifiable());
  co_return fingerprint_addresses(*fetch, *push);
}

Task<model::MergedBranchBase> remote_base(std::filesystem::path path, std::string remote, Timings timings) {
  auto fingerprint = co_await remote_fingerprint(path, remote);
  if (!fingerprint) co_return std::unexpected(fingerprint.error());
  // Nobody watches this contact: see contact.hpp. No read permit: a slow remote must not hold up
  // the reads of the whole application. On time-out git is left to end by itself.
  os::Command command = co_await contact::unattended_read(
      path, {"ls-remote", "--upload-pack=git-upload-pack", "--symref", "--", remote, "HEAD"});
  // An outer empty value means the time limit passed, and an inner error means git failed; both
  // count as unverifiable.
  auto answer = co_await runtime::timeout(read_direct(std::move(command)), timings.remote_head);
  if (!answer || !*answer) co_return std::unexpected(unverifiable());
  // A reply that does not parse keeps its own error.
  auto head = parse_remote_head(**answer);
  if (!head) co_return std::unexpected(head.error());
  co_return model::MergedBranchBase{"refs/remotes/" + remote + "/" + head->target.substr(11), std::move(head->oid),
                                    std::move(*fingerprint)};
}

Task<bool> is_ancestor(std::filesystem::path path, std::string ancestor, std::string descendant) {
  os::Command command = read_command(path, {"merge-base", "--is-ancestor", ancestor, descendant});
  // Replacement refs and lazy fetching of missing objects are turned off, so the answer comes from
  // the local objects as they are.
  command.env("GIT_NO_REPLACE_OBJECTS", "1").env("GIT_NO_LAZY_FETCH", "1");
  auto done = co_await os::run(std::move(command));
  // A spawn error without an errno is reported as ENOENT.
  if (!done) co_return std::unexpected(GitError::io_errno(done.error().code != 0 ? done.error().code : ENOENT));
  const auto code = done->status.code();
  // Exit 0 means ancestor and 1 means not; any other status means git could not tell.
  if (code == 0) co_return true;
  if (code == 1) co_return false;
  co_return std::unexpected(GitError::failed("Could not verify merged branches. Refresh and try again."));
}

Task<void> validate(std::filesystem::path runner, model::BranchDeleteTarget target, Timings timings) {
  if (!target.merged_into) co_return std::unexpected(moved());
  const model::MergedBranchBase& seen = *target.merged_into;
  // Targets that would touch worktrees are refused before any git call.
  if (target.worktree_path || target.remove_worktree)
    co_return std::unexpected(GitError::failed("Merged branch cleanup never detaches or removes worktrees."));

  model::MergedBranchBase now;
  std::string default_name;
  std::string branch_name;
  if (target.remote) {
    auto fresh = co_await remote_base(runner, *target.remote, timings);
    if (!fresh) co_return std::unexpected(fresh.error());
    now = std::move(*fresh);
    const std::string prefix = "refs/remotes/" + *target.remote + "/";
    const std::string name_prefix = *target.remote + "/";
    // Example: remote "origin", target "origin/feature" and base "refs/remotes/origin/main" give
    // branch "feature" and default "main". A name or ref outside the remote is unverifiable.
    if (!now.full_ref.starts_with(prefix) || !target.name.starts_with(name_prefix))
      co_return std::unexpected(unverifiable());
    default_name = now.full_ref.substr(prefix.size());
    branch_name = target.name.substr(name_prefix.size());
  } else {
    auto fresh = co_await base(runner);
    if (!fresh) co_return std::unexpected(fresh.error());
    if (!*fresh) co_return std::unexpected(moved());
    now = std::move(**fresh);
    auto default_branch = co_await refs::default_branch(runner);
    // A failed lookup leaves the default name empty for the protection check.
    default_name = default_branch ? default_branch->short_name : std::string();
    branch_name = target.name;
  }

  // Local bases both carry no fingerprint, so for them only the ref and the commit decide.
  if (now.full_ref != seen.full_ref || now.oid != seen.oid || now.remote_fingerprint != seen.remote_fingerprint)
    co_return std::unexpected(moved());
  if (is_protected(branch_name, default_name))
    co_return std::unexpected(GitError::failed("This branch is protected from merged branch cleanup."));
  // Ancestry is checked against the commit the preview reviewed, which the comparison above has
  // just shown to be current.
  auto merged = co_await is_ancestor(runner, target.oid, seen.oid);
  if (!merged) co_return std::unexpected(merged.error());
  if (!*merged)
    co_return std::unexpected(GitError::failed("This branch is not fully merged into the reviewed default branch."));
  co_return Result<void>{};
}

}  // namespace git::merged_branches

/*
 * Builds the list of branches that can be deleted because their commit is already contained in a
 * base. preview_merged_branches_within resolves the repository, the default-branch base and the
 * branch listing, then gathers local candidates against that base. Next it asks each remote in
 * turn for its own HEAD base and gathers that remote's branches. A failed local ancestry test
 * fails the whole preview, while a remote that fails only joins the unavailable list. The combined
 * list is sorted last, so local entries come before remote ones.
 */
#include "commands/changes/merged_preview.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "git/branch_safety.hpp"
#include "git/refs.hpp"
#include "git/remotes.hpp"

namespace commands {

namespace asio = boost::asio;
namespace merged = git::merged_branches;
using model::BranchDeleteTarget;
using model::MergedBranchBase;

namespace {

// The base goes into each candidate so that a later deletion can repeat the same ancestry test
// against the same commit.
BranchDeleteTarget candidate(std::string name, std::string oid, std::optional<std::string> remote,
                             const MergedBranchBase& base) {
  BranchDeleteTarget target;
  target.name = std::move(name);
  target.oid = std::move(oid);
  target.remote = std::move(remote);
  target.merged_into = base;
  return target;
}

// Checked out somewhere: by the branch list's own mark or by any listed worktree.
bool checked_out(const model::BranchList& listing, const model::Branch& branch) {
  // The listing's own mark answers without a scan; otherwise any worktree whose branch equals this
  // name counts.
  if (branch.worktree) return true;
  return std::any_of(listing.worktrees.begin(), listing.worktrees.end(),
                     [&](const model::Worktree& w) { return w.branch == branch.name; });
}

// The local branches merged into the default branch. A failed ancestry test fails the preview.
git::Task<std::vector<BranchDeleteTarget>> local_candidates(const std::filesystem::path& repository,
                                                            const model::BranchList& listing,
                                                            const MergedBranchBase& base) {
  const std::string default_name = listing.default_branch.value_or(std::string());
  std::vector<BranchDeleteTarget> found;
  for (const model::Branch& branch : listing.branches) {
    // Protected names, HEAD and checked-out branches are skipped before any git call, so they
    // never cost an ancestry test.
    if (merged::is_protected(branch.name, default_name) || branch.is_head || checked_out(listing, branch)) continue;
    // True when the branch commit is reachable from the base commit: a branch two commits behind
    // the base is offered, and a branch with one commit of its own is not.
    auto contained = co_await merged::is_ancestor(repository, branch.oid, base.oid);
    // The first failed test ends the local scan, and its git error becomes the preview's error.
    if (!contained) co_return std::unexpected(std::move(contained.error()));
    // Local candidates carry no remote; the sort at the end relies on this.
    if (*contained) found.push_back(candidate(branch.name, branch.oid, std::nullopt, base));
  }
  co_return found;
}

// The branches of `remote` merged into the remote's HEAD branch; none at all (the remote is
// unavailable) when the remote cannot be asked or vouched for, or an ancestry test fails.
asio::awaitable<std::optional<std::vector<BranchDeleteTarget>>> remote_candidates(
    const std::filesystem::path& repository, const std::string& remote, const model::BranchList& listing,
    merged::Timings timings) {
  using Found = std::optional<std::vector<BranchDeleteTarget>>;
  // The remote is asked within `timings`; getting no base marks the remote unavailable instead of
  // failing the preview.
  auto base = co_await merged::remote_base(repository, remote, timings);
  if (!base) co_return Found();
  const std::string prefix = "refs/remotes/" + remote + "/";
  // For remote "origin" the prefix is "refs/remotes/origin/". A base ref outside it cannot be tied
  // to this remote, so the remote is treated as unavailable.
  if (!base->full_ref.starts_with(prefix)) co_return Found();
  // "refs/remotes/origin/main" leaves "main", which is_protected then keeps out of the offer.
  const std::string default_name = base->full_ref.substr(prefix.size());

  std::vector<BranchDeleteTarget> found;
  for (const model::RemoteBranch& branch : listing.remotes) {
    // The listing holds the branches of every remote; only this remote's branches are tested.
    if (branch.remote != remote || merged::is_protected(branch.name, default_name)) continue;
    auto contained = co_await merged::is_ancestor(repository, branch.oid, base->oid);
    // Unlike the local scan, a failed test here drops everything already found for this remote.
    if (!contained) co_return Found();
    // The shown name carries the remote, as in "origin/feature"; the remote field places the entry
    // after the locals.
    if (*contained) found.push_back(candidate(remote + "/" + branch.name, branch.oid, remote, *base));
  }
  co_return Found(std::move(found));
}

}  // namespace

asio::awaitable<std::expected<model::MergedBranchesPreview, std::string>> preview_merged_branches(
    const Core& core, std::string path) {
  // `{}` passes value-initialised Timings.
  auto previewing = preview_merged_branches_within(core, std::move(path), {});
  auto preview = co_await std::move(previewing);
  co_return preview;
}

asio::awaitable<std::expected<model::MergedBranchesPreview, std::string>> preview_merged_branches_within(
    const Core& core, std::string path, merged::Timings timings) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  // The base is optional: with none, the local scan is skipped, but remotes are still asked.
  auto base = co_await merged::base(*repository);
  if (!base) co_return std::unexpected(err(std::move(base.error())));
  auto listing = co_await git::refs::branches(*repository);
  if (!listing) co_return std::unexpected(err(std::move(listing.error())));

  model::MergedBranchesPreview preview;
  preview.base = std::move(*base);
  if (preview.base) {
    auto local = co_await local_candidates(*repository, *listing, *preview.base);
    if (!local) co_return std::unexpected(err(std::move(local.error())));
    preview.candidates = std::move(*local);
  }

  // Remotes are listed only after the local scan, and a failed listing fails the preview even when
  // local candidates were found.
  auto remotes = co_await git::remotes::remotes(*repository);
  if (!remotes) co_return std::unexpected(err(std::move(remotes.error())));
  for (const std::string& remote : *remotes) {
    auto found = co_await remote_candidates(*repository, remote, *listing, timings);
    if (!found) {
      preview.unavailable_remotes.push_back(remote);
      continue;
    }
    // Each remote's candidates are appended in the order they were found; the sort below orders
    // them.
    std::move(found->begin(), found->end(), std::back_inserter(preview.candidates));
  }

  // Local branches (no remote) sort first; std::string compares bytes as unsigned.
  std::stable_sort(preview.candidates.begin(), preview.candidates.end(),
                   [](const BranchDeleteTarget& a, const BranchDeleteTarget& b) {
                     // An empty optional compares less than any remote name, so ({}, "zeta") sorts
                     // before ("origin", "alpha"). Equal pairs keep their found order because the
                     // sort is stable.
                     return std::tie(a.remote, a.name) < std::tie(b.remote, b.name);
                   });
  co_return preview;
}

void register_changes_merged_preview(Router& router) {
  // Only "path" is exposed, so a routed call always runs with default timings.
  declare<&preview_merged_branches, RecordAnswer>(router, "preview_merged_branches", "path");
}

}  // namespace commands

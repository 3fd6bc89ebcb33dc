// Merged-branch clean-up: the preview through the router and the deletion of its candidates,
// against a clone of a bare "origin", a second bare remote with another HEAD branch, and remotes
// that cannot be reached, vouched for or that answer too slowly.

#include "commands/changes/merged_preview.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "commands/app_fixture.hpp"
#include "commands/core.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "git/repo_fixture.hpp"
#include "git/sha256.hpp"
#include "projects/archive.hpp"
#include "support/silent_git_server.hpp"

namespace commands {
namespace commands_changes_merged_preview_test {
namespace {

namespace fs = std::filesystem;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using commands_test::Call;
using git_test::commit_all;
using git_test::git;
using git_test::trim;
using git_test::write_file;
using namespace std::chrono_literals;

// This is the per-candidate error when a remote's default branch or its destination no longer
// matches what the preview reported.
const std::string moved_base =
    "The default branch changed or the remote destination changed since the preview. Review merged branches again.";

// Local bases carry no remoteFingerprint. Remote bases carry one, which the tests compute with
// sha256_hex of the remote's path.
object base_of(const std::string& full_ref, const std::string& oid, std::optional<std::string> fingerprint = {}) {
  object base{{"fullRef", full_ref}, {"oid", oid}};
  if (fingerprint) base["remoteFingerprint"] = *fingerprint;
  return base;
}

// The key order here follows the preview's own order: name, oid, optional remote, removeWorktree,
// mergedInto. boost::json::object keeps insertion order, and the tests compare serialized strings,
// so that order matters.
object candidate(const std::string& name, const std::string& oid, std::optional<std::string> remote,
                 const object& base) {
  object c{{"name", name}, {"oid", oid}};
  if (remote) c["remote"] = *remote;
  c["removeWorktree"] = false;
  c["mergedInto"] = base;
  return c;
}

class MergedCleanup : public ::testing::Test {
 protected:
  // main is pushed from a seed repository to the bare origin and then cloned, so origin/main and
  // origin's HEAD exist in the clone. Seven branches are created at main's first commit, and
  // in-worktree is checked out in a second worktree. feature-b is merged with --no-ff, while
  // squashed is never merged. Checking out current at the end means main is not the checked-out
  // branch.
  MergedCleanup() {
    register_all(*router_);
    fixture_.app().manage(core_);

    const fs::path seed = git_test::repo_with_commit(folder() / "seed");
    git(seed, {"push", "-q", origin.string(), "main"});
    git(folder(), {"clone", "-q", origin.string(), repo.string()});
    first = head("main");
    for (const char* name : {"feature-a", "Zeta", "release/1.0", "release-notes", "develop", "production",
                             "in-worktree"})
      git(repo, {"branch", name, "main"});
    git(repo, {"worktree", "add", "-q", (folder() / "wt").string(), "in-worktree"});
    // Merged as its own commit, then main moves on with a merge commit.
    git(repo, {"checkout", "-q", "-b", "feature-b"});
    write_file(repo / "b.txt", "b\n");
    feature_b = commit_all(repo, "b");
    git(repo, {"checkout", "-q", "-b", "squashed", "main"});
    write_file(repo / "s.txt", "s\n");
    squashed = commit_all(repo, "s");
    git(repo, {"checkout", "-q", "main"});
    git(repo, {"merge", "-q", "--no-ff", "-m", "merge b", "feature-b"});
    git(repo, {"checkout", "-q", "-b", "current"});
    merged_main = head("main");
    // hotfix and release/2 both point at merged_main, but only hotfix is offered later.
    git(repo, {"push", "-q", "origin", "main", "feature-a", "feature-b", "squashed", "main:release/2",
               "main:hotfix"});

    // A second remote whose HEAD branch is "stable".
    git(folder(), {"init", "-q", "--bare", "-b", "stable", another.string()});
    // another's stable and old-work hold main's first commit, and done holds feature_b. So
    // old-work counts as merged into stable, and done does not.
    git(repo, {"remote", "add", "another", another.string()});
    git(repo, {"push", "-q", "another", "feature-a:stable", "feature-a:old-work", "feature-b:done"});
    // A remote that is gone since it was fetched, and one that pushes elsewhere than it fetches
    // from: their merged branches are not offered.
    git(repo, {"remote", "add", "broken", origin.string()});
    git(repo, {"remote", "add", "split", origin.string()});
    git(repo, {"remote", "set-url", "--push", "split", another.string()});
    git(repo, {"fetch", "-q", "--all"});
    git(repo, {"remote", "set-url", "broken", (folder() / "nowhere.git").string()});
    // Commands reject any path not registered in the core's repositories with "This repository is
    // not open."
    open(repo);
  }

  const fs::path& folder() const { return fixture_.folder(); }
  std::string head(const std::string& ref) { return trim(git(repo, {"rev-parse", ref})); }
  bool exists(const std::string& ref, const fs::path& where) {
    return git_test::try_git(where, {"show-ref", "--verify", "--quiet", ref}).code == 0;
  }
  void open(const fs::path& path) { (**core_->repositories->lock())[path] = OpenRepository{}; }

  // Fails the test if the router does not take the command. The answer is returned either way.
  shell::Answer call(const std::string& command, object args) {
    Call c(command);
    c.invocation.body = value(std::move(args));
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation)) << command;
    return c.get().answer;
  }
  // Turns an answer into one comparable string: a success is serialized, and an error gets an
  // "error: " prefix, with string errors left unquoted.
  static std::string outcome(const shell::Answer& answer) {
    if (answer) return boost::json::serialize(*answer);
    return "error: " + (answer.error().is_string() ? std::string(answer.error().as_string())
                                                   : boost::json::serialize(answer.error()));
  }
  shell::Answer preview(const fs::path& path) { return call("preview_merged_branches", {{"path", path.string()}}); }

  commands_test::AppFixture fixture_;
  // Members initialize in declaration order, so fixture_ exists before folder() is used here and
  // in origin's initializer.
  std::shared_ptr<Core> core_ = std::make_shared<Core>(folder() / "data", std::vector<std::string>{});
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  fs::path origin = git_test::init_repo(folder() / "origin.git", true);
  fs::path another = folder() / "another.git";
  fs::path repo = folder() / "repo";
  std::string first;
  std::string feature_b;
  std::string squashed;
  std::string merged_main;
};

// main itself, develop, production, release/1.0, in-worktree and current are absent, though each
// points at a commit main contains. squashed is absent because main never merged it.
// origin/release/2 is absent while origin/hotfix, on the same commit, is offered.
TEST_F(MergedCleanup, PreviewOffersWhatTheDefaultBranchesContain) {
  const object local = base_of("refs/remotes/origin/main", merged_main);
  const object at_origin = base_of("refs/remotes/origin/main", merged_main, git::sha256_hex(origin.string()));
  const object at_another = base_of("refs/remotes/another/stable", first, git::sha256_hex(another.string()));
  // Local branches first, then each remote's, names compared byte by byte ("Zeta" before "feature-a").
  const object expected{
      {"base", local},
      {"candidates", array{candidate("Zeta", first, std::nullopt, local),
                           candidate("feature-a", first, std::nullopt, local),
                           candidate("feature-b", feature_b, std::nullopt, local),
                           candidate("release-notes", first, std::nullopt, local),
                           candidate("another/old-work", first, "another", at_another),
                           candidate("origin/feature-a", first, "origin", at_origin),
                           candidate("origin/feature-b", feature_b, "origin", at_origin),
                           candidate("origin/hotfix", merged_main, "origin", at_origin)}},
      {"unavailableRemotes", array{"broken", "split"}},
  };
  EXPECT_EQ(outcome(preview(repo)), boost::json::serialize(expected));

  // An unregistered path and a missing "path" key are both rejected before any preview runs.
  EXPECT_EQ(outcome(preview(folder() / "closed")), "error: This repository is not open.");
  EXPECT_EQ(outcome(call("preview_merged_branches", {})),
            "error: invalid args `path` for command `preview_merged_branches`: command preview_merged_branches "
            "missing required key path");
}

// With origin's HEAD removed and main and develop deleted, no default branch can be found. base is
// then null, and no local branch is offered, even though the remote candidates are unchanged.
TEST_F(MergedCleanup, WithoutADefaultBranchOnlyRemoteBranchesAreOffered) {
  git(repo, {"remote", "set-head", "origin", "-d"});
  git(repo, {"branch", "-D", "-q", "main", "develop"});
  auto answer = preview(repo);
  ASSERT_TRUE(answer) << outcome(answer);
  EXPECT_TRUE(answer->at("base").is_null());
  std::vector<std::string> names;
  for (const value& c : answer->at("candidates").as_array()) names.emplace_back(c.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"another/old-work", "origin/feature-a", "origin/feature-b",
                                             "origin/hotfix"}));
}

TEST_F(MergedCleanup, ASlowRemoteIsUnavailableAndTheOthersStillCount) {
  // This remote accepts the connection but never answers, so only the command's own 2s limit can
  // end the wait.
  const test_support::SilentGitServer server;
  git(repo, {"remote", "add", "slow", server.url()});
  const auto start = std::chrono::steady_clock::now();
  // The limit leaves the local remotes time to answer on a loaded machine.
  auto preview = fixture_.runtime().block_on(preview_merged_branches_within(*core_, repo.string(), {.remote_head = 2s}));
  ASSERT_TRUE(preview) << preview.error();
  // A remote that never answers is given up on at its limit, not at git's own time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  // The unavailable names come back sorted, and the eight candidates from the full preview are
  // still found.
  EXPECT_EQ(preview->unavailable_remotes, (std::vector<std::string>{"broken", "slow", "split"}));
  EXPECT_EQ(preview->candidates.size(), 8u);
}

TEST_F(MergedCleanup, DeletionChecksEveryCandidateAgainstItsBase) {
  auto answer = preview(repo);
  ASSERT_TRUE(answer) << outcome(answer);
  array candidates = answer->at("candidates").as_array();
  // Both branches are archived first. Only squashed is still archived at the end, so deleting a
  // branch also drops its archive entry.
  ASSERT_TRUE(projects::archive::set(core_->data_dir, repo.string(), "feature-a", true));
  ASSERT_TRUE(projects::archive::set(core_->data_dir, repo.string(), "squashed", true));

  // Names the preview never offers, sent as if it had.
  const object local = base_of("refs/remotes/origin/main", merged_main);
  // Each extra entry hits a different guard: a worktree path, a protected name, and a branch not
  // merged into the base.
  array tampered = candidates;
  tampered.push_back(candidate("develop", first, std::nullopt, local));
  tampered.push_back(candidate("squashed", squashed, std::nullopt, local));
  object detaching = candidate("release-notes", first, std::nullopt, local);
  detaching["worktreePath"] = (folder() / "wt").string();
  tampered.insert(tampered.begin(), detaching);

  // The remote's own main moves after the preview: its candidates are no longer vouched for.
  const fs::path other = folder() / "other";
  // A second clone pushes a new commit to origin's main after the preview. That moves origin's
  // base, while another's base is untouched.
  git(folder(), {"clone", "-q", origin.string(), other.string()});
  write_file(other / "later.txt", "later\n");
  commit_all(other, "later");
  git(other, {"push", "-q", "origin", "main"});

  auto deleted = call("delete_branches", {{"path", repo.string()}, {"targets", tampered}});
  ASSERT_TRUE(deleted) << outcome(deleted);
  std::vector<std::string> outcomes;
  for (const value& r : deleted->as_array())
    outcomes.push_back(std::string(r.at("name").as_string()) + ": " +
                       (r.at("deleted").as_bool() ? "deleted" : std::string(r.at("error").as_string())));
  // Results follow the order of the request, and each target fails or succeeds on its own.
  // another/old-work is deleted on the another remote, while origin's branches survive because
  // their base moved.
  EXPECT_EQ(outcomes, (std::vector<std::string>{
                          "release-notes: Merged branch cleanup never detaches or removes worktrees.",
                          "Zeta: deleted",
                          "feature-a: deleted",
                          "feature-b: deleted",
                          "another/old-work: deleted",
                          "origin/feature-a: " + moved_base,
                          "origin/feature-b: " + moved_base,
                          "origin/hotfix: " + moved_base,
                          "develop: This branch is protected from merged branch cleanup.",
                          "squashed: This branch is not fully merged into the reviewed default branch.",
                      }));
  for (const char* gone : {"refs/heads/Zeta", "refs/heads/feature-a", "refs/heads/feature-b"})
    EXPECT_FALSE(exists(gone, repo)) << gone;
  for (const char* kept : {"refs/heads/release-notes", "refs/heads/develop", "refs/heads/squashed"})
    EXPECT_TRUE(exists(kept, repo)) << kept;
  EXPECT_FALSE(exists("refs/heads/old-work", another));
  EXPECT_TRUE(exists("refs/heads/feature-a", origin));
  EXPECT_TRUE(exists("refs/heads/hotfix", origin));
  EXPECT_EQ(projects::archive::load(core_->data_dir).value(),
            (projects::archive::ArchiveMap{{repo.string(), {"squashed"}}}));

  // Force is for a reviewed local branch only: a forced candidate fails the whole request.
  object forced = candidate("release-notes", first, std::nullopt, local);
  forced["force"] = true;
  EXPECT_EQ(outcome(call("delete_branches", {{"path", repo.string()}, {"targets", array{forced}}})),
            "error: Force deletion applies only to selected local branches.");
  EXPECT_TRUE(exists("refs/heads/release-notes", repo));
}

}  // namespace
}  // namespace commands_changes_merged_preview_test
}  // namespace commands

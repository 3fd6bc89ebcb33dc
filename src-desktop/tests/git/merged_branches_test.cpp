// The merged-branch base: local and remote bases, the ancestry test and the recheck of a clean-up
// target, against a local bare repository as the remote.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "git/branch_safety.hpp"
#include "git/contact.hpp"
#include "git/merged_branches.hpp"
#include "git/sha256.hpp"
#include "repo_fixture.hpp"
#include "support/fake_shell.hpp"
#include "support/silent_git_server.hpp"

namespace git_merged_branches_test {

namespace {

namespace fs = std::filesystem;
using git_test::commit_all;
using git_test::git;
using git_test::write_file;
using namespace std::chrono_literals;

// The message that merged_branches exports for a remote it cannot vouch for, compared by value in
// the tests below.
const std::string unverifiable(git::merged_branches::unverifiable_remote_text);
// The message validate gives when the base it was given no longer matches.
const std::string moved =
    "The default branch changed or the remote destination changed since the preview. Review merged branches again.";

// The fixture builds a bare remote seeded with main and clones it into repo. There, feature gets
// one commit, main is fast-forwarded onto it and pushed. So feature is fully merged, and main_oid
// equals feature.
class MergedBranchesTest : public git_test::GitTest {
 protected:
  void SetUp() override {
    remote = git_test::init_repo(tmp / "remote.git", true);
    const fs::path seed = git_test::repo_with_commit(tmp / "seed");
    // Pushing the seed before cloning gives the clone an origin/main to use as a base.
    git(seed, {"push", "-q", remote.string(), "main"});
    git(tmp.path(), {"clone", "-q", remote.string(), (tmp / "repo").string()});
    repo = tmp / "repo";
    git(repo, {"checkout", "-q", "-b", "feature"});
    write_file(repo / "feature.txt", "f\n");
    feature = commit_all(repo, "feature");
    git(repo, {"checkout", "-q", "main"});
    git(repo, {"merge", "-q", "--ff-only", "feature"});
    git(repo, {"push", "-q", "origin", "main"});
    main_oid = git_test::head_oid(repo);
  }

  // Throws when the call fails or finds no base, so a test needing a base stops there rather than
  // dereferencing an empty value.
  model::MergedBranchBase local_base() {
    auto base = run(git::merged_branches::base(repo));
    if (!base || !*base) throw std::runtime_error("no base");
    return **base;
  }

  fs::path remote;
  fs::path repo;
  std::string feature;
  std::string main_oid;
};

// The local base is the remote-tracking main. It has no fingerprint, because no remote is
// contacted.
TEST_F(MergedBranchesTest, LocalBaseIsTheDefaultBranch) {
  const auto base = local_base();
  EXPECT_EQ(base.full_ref, "refs/remotes/origin/main");
  EXPECT_EQ(base.oid, main_oid);
  EXPECT_FALSE(base.remote_fingerprint);

  // A repository with no remote and only a branch named "work" has no base. That is an empty
  // value, not an error.
  const fs::path lonely = git_test::init_repo(tmp / "lonely");
  git(lonely, {"commit", "-q", "--allow-empty", "-m", "x"});
  git(lonely, {"branch", "-m", "work"});
  auto none = run(git::merged_branches::base(lonely));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(MergedBranchesTest, RemoteBaseAsTheRemoteReportsIt) {
  auto base = run(git::merged_branches::remote_base(repo, "origin"));
  ASSERT_TRUE(base) << base.error().message();
  EXPECT_EQ(base->full_ref, "refs/remotes/origin/main");
  EXPECT_EQ(base->oid, main_oid);
  // The fingerprint is the SHA-256 hex of the remote's address, here its path string.
  EXPECT_EQ(base->remote_fingerprint, git::sha256_hex(remote.string()));
}

TEST_F(MergedBranchesTest, RemoteBaseRefusesAnAddressItCannotVouchFor) {
  struct Case {
    const char* what;
    std::vector<std::string> setup;
  };
  // A separate push address and a second fetch address are each refused, because the remote asked
  // might not be the one the branch lives on.
  const std::vector<Case> cases{
      {"push address set apart", {"remote", "set-url", "--push", "origin", (tmp / "elsewhere.git").string()}},
      {"two fetch addresses", {"remote", "set-url", "--add", "origin", (tmp / "second.git").string()}},
  };
  for (const auto& c : cases) {
    git(repo, c.setup);
    auto base = run(git::merged_branches::remote_base(repo, "origin"));
    ASSERT_FALSE(base) << c.what;
    EXPECT_EQ(base.error().message(), unverifiable) << c.what;
    // Restores the single address between cases. The unset goes through try_git because the second
    // case sets no push address and the unset may then fail.
    git(repo, {"config", "--replace-all", "remote.origin.url", remote.string()});
    git_test::try_git(repo, {"config", "--unset-all", "remote.origin.pushurl"});
  }

  // An unreachable remote and a name that looks like an option give the same message as an
  // unvouched address.
  git(repo, {"remote", "add", "gone", (tmp / "no-such-remote.git").string()});
  auto unreachable = run(git::merged_branches::remote_base(repo, "gone"));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), unverifiable);

  auto option_like = run(git::merged_branches::remote_base(repo, "--all"));
  ASSERT_FALSE(option_like);
  EXPECT_EQ(option_like.error().message(), unverifiable);
}

TEST_F(MergedBranchesTest, ASlowRemoteIsGivenUpOn) {
  const test_support::SilentGitServer server;
  git(repo, {"remote", "set-url", "origin", server.url()});
  const auto start = std::chrono::steady_clock::now();
  // With a 200 ms limit on asking the remote for its head, the call gives up. The 2500 ms bound
  // checks that it did not wait on git's own timeouts.
  auto base = run(git::merged_branches::remote_base(repo, "origin", {.remote_head = 200ms}));
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error().message(), unverifiable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(MergedBranchesTest, ARemoteIsAskedWithoutAProgramTheRepositoryNames) {
  const fs::path canary = tmp / "canary";
  // The script appends its arguments to the canary file, so the canary existing after a case means
  // the configured program ran.
  const fs::path program = test_support::write_script(tmp / "canary.sh", "echo \"$@\" >> '" + canary.string() + "'");
  // Each row names a program in the repository's configuration that git would start to reach the
  // remote; the remote is asked without it.
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::pair<std::string, std::string>> config;
    std::optional<std::string> head;  // the answer when the remote can be reached without it
  };
  // The ext address, ssh command and git proxy cases cannot reach the remote without their
  // program, so they must fail. The upload-pack case points at the local bare remote and still
  // answers with main_oid.
  const std::vector<Case> cases{
      {"a command given as the address",
       "ext::" + program.string() + " %S",
       {{"protocol.ext.allow", "always"}},
       std::nullopt},
      {"the repository's ssh command", "ssh://127.0.0.1:1/repo.git", {{"core.sshCommand", program.string()}},
       std::nullopt},
      {"the repository's git proxy", "git://127.0.0.1:1/repo.git", {{"core.gitProxy", program.string()}},
       std::nullopt},
      {"the repository's upload-pack", remote.string(), {{"remote.origin.uploadpack", program.string()}}, main_oid},
  };
  for (const Case& c : cases) {
    git(repo, {"remote", "set-url", "origin", c.url});
    for (const auto& [key, value] : c.config) git(repo, {"config", key, value});
    auto base = run(git::merged_branches::remote_base(repo, "origin", {.remote_head = 10s}));
    if (c.head) {
      ASSERT_TRUE(base) << c.name << ": " << base.error().message();
      EXPECT_EQ(base->oid, *c.head) << c.name;
    } else {
      ASSERT_FALSE(base) << c.name;
      EXPECT_EQ(base.error().message(), unverifiable) << c.name;
    }
    EXPECT_FALSE(fs::exists(canary)) << c.name << ": " << git_test::read_file(canary);
    fs::remove(canary);
    // Unsets the case's settings so the next case starts from the plain configuration.
    for (const auto& setting : c.config) git(repo, {"config", "--unset", setting.first});
  }
}

TEST(UnattendedSsh, TheUsersChoiceStandsTheRepositorysIsReplaced) {
  using git::contact::ssh_override;
  const std::string batch = "ssh -o BatchMode=yes";
  // Each case's configured value is "scope TAB command", or a bare word when the scope is unknown.
  // A missing override means the user's choice is left to stand.
  struct Case {
    const char* name;
    std::optional<std::string> environment_command;
    std::optional<std::string> environment_program;
    std::optional<std::string> configured;
    std::optional<std::string> override;
  };
  // Choices from the environment, global, system or command-line scope are kept. Repository,
  // worktree or unknown scopes are replaced, by batch-mode ssh or by the environment's program,
  // single-quoted for the shell: "/opt/it's ssh" becomes '/opt/it'\''s ssh'.
  const Case cases[] = {
      {"nothing chosen: ssh that never asks", {}, {}, {}, batch},
      {"the environment's command wins over every config", "my-ssh", {}, "local\trepo-ssh\n", {}},
      {"the environment's program", {}, "/usr/bin/my-ssh", {}, {}},
      {"the user's global command", {}, {}, "global\tssh -i key\n", {}},
      {"the system's command", {}, {}, "system\tssh -i key\n", {}},
      {"a command given with -c by the user's environment", {}, {}, "command\tssh -i key\n", {}},
      {"the repository's command", {}, {}, "local\trepo-ssh\n", batch},
      {"the worktree's command", {}, {}, "worktree\trepo-ssh\n", batch},
      {"a command of unknown origin", {}, {}, "unknown", batch},
      {"the repository's command before the environment's program", {}, "/opt/it's ssh", "local\trepo-ssh\n",
       "'/opt/it'\\''s ssh'"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ssh_override(c.environment_command, c.environment_program, c.configured), c.override) << c.name;
}

TEST_F(MergedBranchesTest, IsAncestor) {
  const std::string first = git_test::trim(git(repo, {"rev-parse", "HEAD~1"}));
  EXPECT_EQ(run(git::merged_branches::is_ancestor(repo, first, main_oid)), true);
  // A commit counts as its own ancestor.
  EXPECT_EQ(run(git::merged_branches::is_ancestor(repo, main_oid, main_oid)), true);
  EXPECT_EQ(run(git::merged_branches::is_ancestor(repo, main_oid, first)), false);
  // An id the repository lacks is an error, not false.
  auto unknown = run(git::merged_branches::is_ancestor(repo, std::string(40, 'e'), main_oid));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Could not verify merged branches. Refresh and try again.");
}

// Each case below changes one thing about a target that validates, and expects the one refusal
// that matches it.
TEST_F(MergedBranchesTest, ValidateRechecksACleanUpTarget) {
  const auto base = local_base();
  model::BranchDeleteTarget target{"feature", feature};
  target.merged_into = base;
  EXPECT_TRUE(run(git::merged_branches::validate(repo, target)));

  // Any worktree path is refused, whether or not it exists.
  model::BranchDeleteTarget with_worktree = target;
  with_worktree.worktree_path = "/somewhere";
  auto detaching = run(git::merged_branches::validate(repo, with_worktree));
  ASSERT_FALSE(detaching);
  EXPECT_EQ(detaching.error().message(), "Merged branch cleanup never detaches or removes worktrees.");

  // release/1.2 points at the merged feature commit, so only its name causes the refusal.
  git(repo, {"branch", "release/1.2", feature});
  model::BranchDeleteTarget release = target;
  release.name = "release/1.2";
  auto protected_branch = run(git::merged_branches::validate(repo, release));
  ASSERT_FALSE(protected_branch);
  EXPECT_EQ(protected_branch.error().message(), "This branch is protected from merged branch cleanup.");

  git(repo, {"checkout", "-q", "-b", "unmerged"});
  write_file(repo / "u.txt", "u\n");
  const std::string unmerged_oid = commit_all(repo, "unmerged");
  git(repo, {"checkout", "-q", "main"});
  model::BranchDeleteTarget unmerged = target;
  unmerged.name = "unmerged";
  unmerged.oid = unmerged_oid;
  auto not_merged = run(git::merged_branches::validate(repo, unmerged));
  ASSERT_FALSE(not_merged);
  EXPECT_EQ(not_merged.error().message(), "This branch is not fully merged into the reviewed default branch.");

  // The default branch moved since the preview.
  write_file(repo / "more.txt", "m\n");
  // After this push, origin/main no longer matches the oid recorded in merged_into, so the earlier
  // target is stale.
  commit_all(repo, "more");
  git(repo, {"push", "-q", "origin", "main"});
  auto stale = run(git::merged_branches::validate(repo, target));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), moved);
}

TEST_F(MergedBranchesTest, ValidateRemoteTargetsAgainstTheRemotesHead) {
  git(repo, {"push", "-q", "origin", "feature"});
  auto base = run(git::merged_branches::remote_base(repo, "origin"));
  ASSERT_TRUE(base);
  // The third field names the remote, so this target is checked against the remote's head rather
  // than a local ref.
  model::BranchDeleteTarget target{"origin/feature", feature, "origin"};
  target.merged_into = *base;
  EXPECT_TRUE(run(git::merged_branches::validate(repo, target)));

  // The remote's HEAD now names another branch.
  git(remote, {"branch", "trunk", "main"});
  // trunk points at the same commit as main, so only the named default branch changes, yet
  // validation still refuses.
  git(remote, {"symbolic-ref", "HEAD", "refs/heads/trunk"});
  auto changed = run(git::merged_branches::validate(repo, target));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), moved);
}

}  // namespace

}  // namespace git_merged_branches_test

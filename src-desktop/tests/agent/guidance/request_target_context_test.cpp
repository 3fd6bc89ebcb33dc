/*
 * Tests that request_target_context reports a worktree's current branch together with the base
 * saved for that branch. When no base is saved for the branch it uses the repository-wide default
 * base, and when anything fails it gives the fallback text. Each test builds a repository with one
 * commit under tmp and saves targets into the data folder under git's common directory. It then
 * compares the rendered context with request_target(branch, base).
 */
#include "agent/guidance/request_target_context.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agent/guidance/guidance.hpp"
#include "git/repo_fixture.hpp"
#include "git/runner.hpp"
#include "projects/request_targets.hpp"

namespace agent::guidance {
namespace agent_guidance_request_target_context_test {
namespace {

namespace fs = std::filesystem;
using git_test::git;

class RequestTargetContextTest : public git_test::GitTest {
 protected:
  void SetUp() override { git_test::repo_with_commit(repo); }

  std::string context(const fs::path& worktree) { return run(request_target_context(rt, data, worktree)); }
  // Targets are saved under git's common directory, which every worktree of one repository shares,
  // so lookups from any worktree find the same entries. Throws when git cannot name that
  // directory.
  std::string key() {
    auto common = run(git::common_dir(repo));
    if (!common) throw std::runtime_error("no common folder");
    return *common;
  }
  void save(std::optional<std::string> branch, std::optional<std::string> base) {
    // A nullopt branch stores the repository's default base rather than a base for one branch. The
    // trailing nullopt leaves the third stored field empty.
    ASSERT_TRUE(projects::request_targets::set(data, key(), std::move(branch), std::move(base), std::nullopt));
  }

  fs::path repo = tmp / "repo";
  fs::path data = tmp / "data";
};

TEST_F(RequestTargetContextTest, TheBranchsOwnBaseThenTheDefault) {
  EXPECT_EQ(context(repo), request_target("main", std::nullopt));

  save(std::nullopt, "develop");
  save("topic", "release");
  // Still on main, which has no entry of its own, so only the default "develop" applies. The
  // "topic" entry waits until that branch is checked out.
  EXPECT_EQ(context(repo), request_target("main", "develop"));
  git(repo, {"switch", "-q", "-c", "topic"});
  EXPECT_EQ(context(repo), request_target("topic", "release"));
}

TEST_F(RequestTargetContextTest, ADetachedHeadHasNoBranchAndTakesTheDefault) {
  git(repo, {"switch", "-q", "--detach", "HEAD"});
  // With a detached HEAD there is no branch name, so even with a "main" entry saved only the
  // default base can apply.
  EXPECT_EQ(context(repo), request_target(std::nullopt, std::nullopt));
  save(std::nullopt, "develop");
  save("main", "release");
  EXPECT_EQ(context(repo), request_target(std::nullopt, "develop"));
}

TEST_F(RequestTargetContextTest, WorktreesShareTheRepositorysTargets) {
  save("feature", "release");
  save(std::nullopt, "develop");
  const fs::path other = tmp / "other";
  git(repo, {"worktree", "add", "-q", "-b", "feature", other.string()});
  EXPECT_EQ(context(other), request_target("feature", "release"));
  // The same worktree named with a trailing "." must resolve to the same repository and branch.
  EXPECT_EQ(context(other / "."), request_target("feature", "release"));
}

TEST_F(RequestTargetContextTest, FailuresGiveTheFallback) {
  const std::string fallback(request_target_fallback());
  const fs::path plain = tmp / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(context(plain), fallback);
  EXPECT_EQ(context(tmp / "missing"), fallback);

  fs::create_directories(data);
  // A saved-targets file that is not valid JSON makes the lookup fail, so even a valid repository
  // gets the fallback text.
  git_test::write_file(data / "request-targets.json", "{ broken");
  EXPECT_EQ(context(repo), fallback);
}

}  // namespace
}  // namespace agent_guidance_request_target_context_test
}  // namespace agent::guidance

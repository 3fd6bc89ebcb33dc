// Remembered remote addresses against real repositories: git is asked again as soon as any
// configuration file it reads changed (a `git remote set-url`, a direct edit within the same
// second, a linked worktree's common configuration, the user's own configuration), and the
// remembered answer is used, without git, while none did.

#include "git/remembered_url.hpp"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "git/remotes.hpp"
#include "repo_fixture.hpp"

namespace git_test {
namespace git_remembered_url_test {
namespace {

using git::remotes::ConfigStamp;
using git::remotes::RememberedUrls;
using namespace std::chrono_literals;

// Waits (up to a generous limit) until the configuration's stamps are settled, so that what is
// read now is remembered.
ConfigStamp settled_stamp(const fs::path& top) {
  // The limit keeps a stamp that never settles from hanging the test. Once it passes, the stamp is
  // returned even if unsettled.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto stamp = git::remotes::config_stamp(top);
    // Every folder given here has its own git folder. A folder without one is checked against
    // config_stamp directly in the last test.
    if (!stamp) throw std::runtime_error("no configuration stamp for " + top.string());
    if (stamp->settled || std::chrono::steady_clock::now() > give_up) return *stamp;
    std::this_thread::sleep_for(20ms);
  }
}

class RememberedUrl : public GitTest {
 protected:
  // The lookup goes through the test's shared memory, so a read can be answered from what an
  // earlier read remembered. An error becomes an exception, so callers compare only the optional
  // address.
  std::optional<std::string> origin(const fs::path& top) {
    auto url = run(git::remotes::remote_url(top, "origin", memory));
    if (!url) throw std::runtime_error(url.error().message());
    return *url;
  }

  // Each test gets a fresh, empty memory, because the fixture is built anew for every TEST_F.
  std::shared_ptr<RememberedUrls> memory = std::make_shared<RememberedUrls>();
};

TEST_F(RememberedUrl, AnswersWithoutGitWhileTheConfigurationIsUnchanged) {
  const fs::path top = repo_with_commit(tmp / "repo");
  git(top, {"remote", "add", "origin", "https://host.test/o/r.git"});
  // A value git would never give shows that git was not asked.
  memory->remember("origin", settled_stamp(top), "https://remembered.test/o/r.git");
  EXPECT_EQ(origin(top), "https://remembered.test/o/r.git");
  // A second read still gets the planted value, so the first read did not replace it.
  EXPECT_EQ(origin(top), "https://remembered.test/o/r.git");

  // set-url rewrites the configuration and changes its stamp, so this read asks git again.
  git(top, {"remote", "set-url", "origin", "https://host.test/o/s.git"});
  EXPECT_EQ(origin(top), "https://host.test/o/s.git");

  settled_stamp(top);
  EXPECT_EQ(origin(top), "https://host.test/o/s.git");  // remembered now
  // "o/s.git" and "o/t.git" have the same length, so the file keeps its size. The stamp must still
  // notice the edit.
  os_test::edit_in_place(top / ".git" / "config", "o/s.git", "o/t.git");
  EXPECT_EQ(origin(top), "https://host.test/o/t.git");

  git(top, {"remote", "remove", "origin"});
  // A remote that no longer exists gives an empty answer, not an error.
  EXPECT_EQ(origin(top), std::nullopt);
}

TEST_F(RememberedUrl, AnUnsettledStampIsNotKept) {
  const fs::path top = repo_with_commit(tmp / "repo");
  ConfigStamp stamp = settled_stamp(top);
  memory->remember("origin", stamp, "https://kept.test/o/r");
  ASSERT_EQ(memory->find("origin", stamp), std::optional<std::string>("https://kept.test/o/r"));
  // Clearing settled on an otherwise identical stamp makes find answer nothing. That is neither
  // the new address nor the one kept under the settled stamp.
  stamp.settled = false;
  memory->remember("origin", stamp, "https://unsure.test/o/r");
  EXPECT_EQ(memory->find("origin", stamp), std::nullopt);
  EXPECT_EQ(memory->find("upstream", stamp), std::nullopt);
}

TEST_F(RememberedUrl, ALinkedWorktreeFollowsTheCommonConfiguration) {
  const fs::path main = repo_with_commit(tmp / "main");
  git(main, {"remote", "add", "origin", "https://host.test/o/r.git"});
  git(main, {"worktree", "add", "-q", "-b", "side", (tmp / "side").string()});
  const fs::path side = tmp / "side";
  // A linked worktree's .git is a file rather than a folder, so its remotes live in the main
  // repository's configuration.
  ASSERT_TRUE(fs::is_regular_file(side / ".git"));

  const ConfigStamp stamp = settled_stamp(side);
  bool common_config = false;
  for (const auto& [file, one] : stamp.files) {
    // Checking existence first keeps fs::equivalent from failing on a stamped file that is absent.
    // The stamp also lists files that do not exist.
    if (fs::exists(file) && fs::equivalent(file, main / ".git" / "config")) common_config = one.exists;
  }
  EXPECT_TRUE(common_config) << "the worktree's stamp holds the common folder's config";

  EXPECT_EQ(origin(side), "https://host.test/o/r.git");
  settled_stamp(side);
  EXPECT_EQ(origin(side), "https://host.test/o/r.git");
  // Only main's configuration changes here, yet the worktree's answer follows it.
  git(main, {"remote", "set-url", "origin", "https://host.test/o/moved.git"});
  EXPECT_EQ(origin(side), "https://host.test/o/moved.git");
}

TEST_F(RememberedUrl, TheUsersOwnConfigurationCountsToo) {
  const fs::path top = repo_with_commit(tmp / "repo");
  git(top, {"remote", "add", "origin", "https://host.test/o/r.git"});
  // The fixture points this variable at the private global configuration. Its content is saved so
  // it can be put back.
  const fs::path global = std::getenv("GIT_CONFIG_GLOBAL");
  const std::string saved = read_file(global);
  EXPECT_EQ(origin(top), "https://host.test/o/r.git");
  settled_stamp(top);
  EXPECT_EQ(origin(top), "https://host.test/o/r.git");

  // The insteadOf rule changes the address git reports without touching the repository's own
  // configuration, so only the global file's stamp can trigger a fresh read.
  write_file(global, saved + "[url \"https://mirror.test/\"]\n\tinsteadOf = https://host.test/\n");
  EXPECT_EQ(origin(top), "https://mirror.test/o/r.git");
  // Putting back the earlier content is a change too, and git is asked again.
  write_file(global, saved);
  EXPECT_EQ(origin(top), "https://host.test/o/r.git");
}

TEST_F(RememberedUrl, AFolderWithoutItsOwnGitFolderAlwaysAsksGit) {
  const fs::path top = repo_with_commit(tmp / "repo");
  git(top, {"remote", "add", "origin", "https://host.test/o/r.git"});
  fs::create_directories(top / "sub");
  // The sub folder has no git folder of its own, so there is no stamp and nothing can be
  // remembered. Each read goes to git, which finds the repository above.
  EXPECT_EQ(git::remotes::config_stamp(top / "sub"), std::nullopt);
  EXPECT_EQ(origin(top / "sub"), "https://host.test/o/r.git");
  git(top, {"remote", "set-url", "origin", "https://host.test/o/s.git"});
  EXPECT_EQ(origin(top / "sub"), "https://host.test/o/s.git");
}

}  // namespace
}  // namespace git_remembered_url_test
}  // namespace git_test

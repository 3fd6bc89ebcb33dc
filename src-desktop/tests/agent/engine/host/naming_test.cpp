// The naming job in real git repositories: it waits for the agent's turn, titles a new chat unless
// the user renamed it, renames its temporary branch to a free name (local branches and worktrees
// take names, remote branches do not), once per thread, leaves a branch the user switched away
// from, and puts git back when the engine cannot record the new name.

#include <thread>

#include "agent/engine/contract/run.hpp"
#include "support/agent_error.hpp"
#include "chat_fixture.hpp"
#include "git/repo_fixture.hpp"

namespace agent_engine_host_naming_test {

namespace {

using namespace chat_test;
using namespace std::chrono_literals;
using agent::names::Kind;
using git_test::git;
using git_test::trim;

constexpr const char* temporary = "van/0a1b2c3d";

class ChatNamingTest : public ChatFixture {
 protected:
  void SetUp() override {
    open_chat();
    repo = git_test::repo_with_commit(dir_ / "repo");
    git(repo, {"switch", "-q", "-c", temporary});
    create("t1", repo, temporary);
  }
  // Sends the first message and lets the agent start its turn.
  void first_message_started(const std::string& text = "Fix the login page") {
    ASSERT_TRUE(send(text, "m1"));
    start_turn(runs().back().id);
  }
  void name(std::optional<std::string> seed, std::string text = "Fix the login page", std::string thread = "t1") {
    run(chat().name_thread(std::move(thread), std::move(seed), std::move(text)));
  }
  std::string head(const fs::path& dir) { return trim(git(dir, {"symbolic-ref", "--short", "HEAD"})); }
  int asked(Kind kind) {
    int n = 0;
    for (const auto& [k, text] : agents_->asked()) n += k == kind;
    return n;
  }
  template <class F>
  static bool eventually(F done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  fs::path repo;
};

TEST_F(ChatNamingTest, ANewChatIsTitledAndItsBranchRenamedOnceTheTurnStarted) {
  first_message_started();
  agents_->answer(Kind::title, "Login page fix");
  agents_->answer(Kind::branch, "fix-login");
  name("Fix the login page");

  const auto row = run(chat().shell("t1"));
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->title, "Login page fix");
  EXPECT_EQ(row->branch, "van/fix-login");
  EXPECT_EQ(head(repo), "van/fix-login");
  // Both questions carried the user's message; the Codex conversation is named too.
  EXPECT_EQ(agents_->asked(), (std::vector<std::pair<Kind, std::string>>{{Kind::title, "Fix the login page"},
                                                                         {Kind::branch, "Fix the login page"}}));
  EXPECT_EQ(sessions_->calls("rename"),
            (std::vector<support::RecordingSessions::Call>{{"rename", "t1", "Login page fix"}}));
}

TEST_F(ChatNamingTest, NamesTakenByABranchOrAWorktreeGetASuffixButRemoteBranchesTakeNone) {
  // "van/fix-login" is a local branch; "van/fix-login-2" only the (unborn) branch of a worktree;
  // "van/fix-login-3" only a remote-tracking branch.
  git(repo, {"branch", "van/fix-login", "main"});
  git(repo, {"worktree", "add", "-q", (dir_ / "other").string(), "-b", "scratch"});
  git(dir_ / "other", {"switch", "-q", "--orphan", "van/fix-login-2"});
  const fs::path remote = git_test::init_repo(dir_ / "remote.git", true);
  git(repo, {"remote", "add", "origin", remote.string()});
  git(repo, {"push", "-q", "origin", "main:van/fix-login-3"});
  git(repo, {"fetch", "-q", "origin"});

  first_message_started();
  agents_->answer(Kind::branch, "fix-login");
  name(std::nullopt);
  EXPECT_EQ(head(repo), "van/fix-login-3");
  EXPECT_EQ(run(chat().shell("t1"))->branch, "van/fix-login-3");
}

TEST_F(ChatNamingTest, TheUsersOwnTitleAndBranchStay) {
  first_message_started();
  // The user renamed the thread while the title was being written.
  agents_->on_ask([&](Kind kind) {
    if (kind != Kind::title) return;
    // From a thread of its own, as the window's command would come.
    std::thread([&] { EXPECT_TRUE(run(chat().rename_thread("t1", "My title", Caller::Window))); }).join();
  });
  agents_->answer(Kind::title, "Login page fix");
  // ... and switched the worktree away from the chat's branch.
  git(repo, {"switch", "-q", "main"});
  agents_->answer(Kind::branch, "fix-login");
  name("Fix the login page");

  EXPECT_EQ(run(chat().shell("t1"))->title, "My title");
  EXPECT_EQ(asked(Kind::branch), 0) << "no branch name is asked for a branch that is not checked out";
  EXPECT_TRUE(sessions_->calls("rename").empty());
  EXPECT_EQ(head(repo), "main");

  // A detached HEAD keeps the branch too.
  git(repo, {"switch", "-q", "--detach", temporary});
  name(std::nullopt);
  EXPECT_EQ(asked(Kind::branch), 0);
  EXPECT_EQ(run(chat().shell("t1"))->branch, temporary);
}

TEST_F(ChatNamingTest, AGeneratedTitleEqualToTheSeedChangesNothing) {
  first_message_started();
  const auto before = count("SELECT COUNT(*) FROM engine_command_receipts");
  agents_->answer(Kind::title, "Fix the login page");
  name("Fix the login page");
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_command_receipts"), before);
  EXPECT_TRUE(sessions_->calls("rename").empty());
}

TEST_F(ChatNamingTest, EachThreadGetsOneBranchAttemptPerRunOfTheProcess) {
  first_message_started();
  agents_->answer(Kind::branch, std::nullopt);  // the first attempt finds no name
  name(std::nullopt);
  EXPECT_EQ(head(repo), temporary);

  // A later message, through another copy of the facade: no second attempt, and no title without a
  // seed.
  agents_->answer(Kind::branch, "fix-login");
  host::Chat copy = chat().clone();
  run(copy.name_thread("t1", std::nullopt, "And the signup page"));
  EXPECT_EQ(asked(Kind::branch), 1);
  EXPECT_EQ(asked(Kind::title), 0);
  EXPECT_EQ(head(repo), temporary);
}

TEST_F(ChatNamingTest, ALaterMessageCanStillRenameTheBranchButNeverTheTitle) {
  ASSERT_TRUE(send("Fix the login page", "m1"));
  end_run(runs().back().id, contract::RunStatus::completed);
  ASSERT_TRUE(send("Now do it properly", "m2"));
  start_turn(runs().back().id);
  agents_->answer(Kind::branch, "login-fix");
  name(std::nullopt, "Now do it properly");
  EXPECT_EQ(head(repo), "van/login-fix");
  EXPECT_EQ(run(chat().shell("t1"))->title, "Fix the login page");
  EXPECT_EQ(asked(Kind::title), 0);
}

TEST_F(ChatNamingTest, AMessageWhoseTurnNeverStartsGetsNoNames) {
  // The run fails before the agent reports a turn: the wait ends at once.
  ASSERT_TRUE(send("Fix the login page", "m1"));
  end_run(runs().back().id, contract::RunStatus::failed);
  const auto started = std::chrono::steady_clock::now();
  name("Fix the login page");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 150ms) << "no waiting after the run ended";

  // A run that stays on its way is waited for only so long.
  ASSERT_TRUE(send("Try again", "m2"));
  name(std::nullopt, "Try again");
  EXPECT_TRUE(agents_->asked().empty());
  EXPECT_EQ(head(repo), temporary);
}

TEST_F(ChatNamingTest, ASentMessageStartsItsJobInTheBackground) {
  agents_->answer(Kind::title, "Login page fix");
  agents_->answer(Kind::branch, "fix-login");
  ASSERT_TRUE(send("Fix the login page", "m1", "t1", true));
  start_turn(runs().back().id);
  EXPECT_TRUE(eventually([&] { return run(chat().shell("t1"))->branch == "van/fix-login"; }));
  EXPECT_EQ(run(chat().shell("t1"))->title, "Login page fix");
}

TEST_F(ChatNamingTest, ABranchTheEngineCannotRecordIsRenamedBack) {
  first_message_started();
  // Once the name is asked for, the engine can no longer take commands.
  agents_->on_ask([&](Kind) { exec("DROP TABLE engine_command_receipts"); });
  agents_->answer(Kind::branch, "fix-login");
  name(std::nullopt);
  EXPECT_EQ(head(repo), temporary) << "git is put back to the branch the thread records";
  EXPECT_EQ(git_test::try_git(repo, {"show-ref", "--verify", "--quiet", "refs/heads/van/fix-login"}).code, 1);
}

}  // namespace

}  // namespace agent_engine_host_naming_test

// get_workspace_activity through the router and as a body: the argument checks that come before
// the scan waits for its turn, and the answer for open repositories with linked worktrees, a real
// listening process, agent records and lsof real or fake.

#include "commands/repository/activity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/clock.hpp"
#include "base/epoch.hpp"
#include "commands/helpers.hpp"
#include "commands/repository/view_fixture.hpp"
#include "runtime/sync.hpp"
#include "support/scoped_env.hpp"
#include "workspace/activity.hpp"
#include "workspace/activity_support.hpp"

namespace commands_test {
namespace commands_repository_activity_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using activity_test::FakeLsof;
using activity_test::ListeningProcess;
using activity_test::record_text;
using activity_test::write_bytes;

// Builds the body {"paths": [...]} in the order given and keeps duplicates, which the 32-copy case
// below depends on.
boost::json::value paths_body(const std::vector<std::string>& paths) {
  boost::json::array list;
  for (const auto& path : paths) list.emplace_back(path);
  return {{"paths", std::move(list)}};
}

// An open repository "repo" with a linked worktree "feature" beside it.
class WorkspaceActivity : public RepositoryView {
 protected:
  // The commit has to come before `worktree add -b`, because the new branch needs a commit to
  // start from. The records folder is created so that write_record can put files in it. Tests pass
  // open_path_, the string that open returned, rather than repo_.
  WorkspaceActivity() {
    git_test::init_repo(repo_);
    git_test::write_file(repo_ / "README", "hello\n");
    git_test::commit_all(repo_, "first");
    git_test::git(repo_, {"worktree", "add", "-q", "-b", "feature", feature_.string()});
    fs::create_directories(records_);
    open_path_ = open(repo_).string();
  }

  // Writes one agent record for `session` at `where` with provider "claude" and phase "working",
  // stamped with the current system time in milliseconds.
  void write_record(const std::string& name, std::string_view session, const fs::path& where) const {
    write_bytes(records_ / name,
                record_text(session, "claude", where.string(), "working", base::epoch_ms(base::SystemClock::instance().system_now())));
  }

  fs::path repo_ = folder() / "repo";
  fs::path feature_ = folder() / "feature";
  // Agent records are read from this folder: a record written here shows up under "agents" when
  // its path lies in a scanned worktree.
  fs::path records_ = data_dir() / "agent-activity";
  std::string open_path_;
};

// The bound is 32 entries and duplicates count: 32 copies of one open path are accepted, and one
// more copy is refused.
TEST_F(WorkspaceActivity, AtMost32Projects) {
  const std::vector<std::string> thirty_two(32, open_path_);
  const auto answer = ok("get_workspace_activity", paths_body(thirty_two));
  EXPECT_TRUE(answer.as_object().contains("status"));

  std::vector<std::string> thirty_three(32, open_path_);
  thirty_three.push_back(open_path_);
  EXPECT_EQ(failure("get_workspace_activity", paths_body(thirty_three)), commands::too_many_projects_text);
  // The count is checked before any path.
  EXPECT_EQ(failure("get_workspace_activity", paths_body(std::vector<std::string>(40, "/not/open"))),
            commands::too_many_projects_text);
}

// While the test holds scan_lock, each bad argument is refused within 5s, but a valid call has to
// wait until the guard is released.
TEST_F(WorkspaceActivity, EveryPathMustBeOpenAndIsCheckedBeforeTheScanWaits) {
  // Another scan holds the turn: refusals still come at once, a scan waits.
  auto guard = fixture_.runtime().block_on(workspace::activity::scan_lock().lock());

  // Three failures: an unknown path, a second path that is not open, and the linked worktree's own
  // path.
  for (const auto& paths : std::vector<std::vector<std::string>>{
           {"/not/open"},
           {open_path_, (folder() / "elsewhere").string()},
           {open_path_, feature_.string()},  // a worktree of an open repository is not itself open
       }) {
    auto made = std::make_unique<Call>("get_workspace_activity", boost::json::serialize(paths_body(paths)));
    ASSERT_TRUE(router_->dispatch(fixture_.app(), made->invocation));
    ASSERT_TRUE(made->answered_within(5s)) << paths.back();
    const auto answer = made->get().answer;
    ASSERT_FALSE(answer) << paths.back();
    EXPECT_EQ(text_of(answer.error()), commands::not_open_text) << paths.back();
  }

  auto waiting = std::make_unique<Call>("get_workspace_activity", boost::json::serialize(paths_body({open_path_})));
  ASSERT_TRUE(router_->dispatch(fixture_.app(), waiting->invocation));
  // No answer within 300ms shows that the valid call is waiting on the held lock.
  EXPECT_FALSE(waiting->answered_within(300ms));
  // Assigning an empty guard releases the lock, so the waiting scan can go ahead.
  guard = {};
  ASSERT_TRUE(waiting->answered_within(20s));
  EXPECT_TRUE(waiting->get().answer.has_value());
}

// The bodies are a missing key, a string, an array of numbers and null. Only the prefix is
// compared, since the rest of the message is the parser's wording.
TEST_F(WorkspaceActivity, ArgumentsOfTheWrongShapeAreRefused) {
  const std::string prefix = "invalid args `paths` for command `get_workspace_activity`: ";
  for (const auto& body : std::vector<boost::json::value>{
           boost::json::object{},
           {{"paths", "/a"}},
           {{"paths", boost::json::array{1}}},
           {{"paths", nullptr}},
       }) {
    const auto message = failure("get_workspace_activity", body);
    EXPECT_EQ(message.substr(0, prefix.size()), prefix) << boost::json::serialize(body) << ": " << message;
  }
}

// The record matches repo_, but the path list is empty, so no worktree is scanned and nothing is
// reported.
TEST_F(WorkspaceActivity, AnEmptyListScansNothing) {
  write_record("a.json", "s1", repo_);
  const auto answer = ok("get_workspace_activity", paths_body({}));
  EXPECT_TRUE(answer.at("listeners").as_array().empty());
  EXPECT_TRUE(answer.at("agents").as_array().empty());
}

// Both the server and the agent sit in the subfolder web, yet each is reported under the worktree
// feature_ itself. before is taken after setup, so observedAt must be at least as late.
TEST_F(WorkspaceActivity, ServersAndAgentsOfTheWorktreesThroughTheRouter) {
  fs::create_directories(feature_ / "web");
  const ListeningProcess server(feature_ / "web");
  write_record("a.json", "session-1", feature_ / "web");
  const auto before = base::epoch_ms(base::SystemClock::instance().system_now());

  const auto answer = ok("get_workspace_activity", paths_body({open_path_}));
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"observedAt", "status", "listeners", "agents"}));
  EXPECT_GE(answer.at("observedAt").to_number<std::uint64_t>(), before);

  const auto& agents = answer.at("agents").as_array();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(keys_of(agents[0]),
            (std::vector<std::string>{"sessionId", "provider", "worktreePath", "phase", "observedAt"}));
  EXPECT_EQ(text_of(agents[0].at("worktreePath")), feature_.string());
  EXPECT_EQ(text_of(agents[0].at("phase")), "working");

  const std::string status = text_of(answer.at("status"));
  // Without lsof the status is "unavailable" and the server cannot be found, so the rest of the
  // test is skipped.
  if (!activity_test::lsof_installed()) {
    EXPECT_EQ(status, "unavailable");
    GTEST_SKIP() << "lsof is not installed: the listening server cannot be seen";
  }
  // Other processes of this user may listen from folders that are gone, which makes the answer
  // partial; it is never unavailable while lsof works.
  EXPECT_NE(status, "unavailable");
  // Other processes may also be listening, so the test's own server is picked out by its pid.
  const boost::json::value* mine = nullptr;
  for (const auto& listener : answer.at("listeners").as_array())
    if (listener.at("pid").to_number<std::uint32_t>() == server.pid()) mine = &listener;
  ASSERT_NE(mine, nullptr) << boost::json::serialize(answer);
  EXPECT_EQ(keys_of(*mine), (std::vector<std::string>{"worktreePath", "pid", "name", "port"}));
  EXPECT_EQ(text_of(mine->at("worktreePath")), feature_.string());
  EXPECT_EQ(text_of(mine->at("name")), "python3");
  EXPECT_EQ(mine->at("port").to_number<std::uint16_t>(), server.port());
}

// The fake lsof exits with code 2 and writes to stderr. Putting its folder first on PATH makes the
// command find it before any real lsof. Agents are still listed, and the fake runs exactly once.
TEST_F(WorkspaceActivity, LsofIsFoundOnPath) {
  FakeLsof fake(folder() / "bin");
  fake.listening({.code = 2, .err = "lsof: no such thing\n"});
  write_record("a.json", "s1", repo_);
  // An unset PATH is treated as empty, which leaves only the fake's folder.
  const char* old = ::getenv("PATH");
  test_support::ScopedEnv path("PATH", (folder() / "bin").string() + ":" + (old == nullptr ? "" : old));

  const auto answer = ok("get_workspace_activity", paths_body({open_path_}));
  EXPECT_EQ(text_of(answer.at("status")), "unavailable");
  EXPECT_TRUE(answer.at("listeners").as_array().empty());
  EXPECT_EQ(answer.at("agents").as_array().size(), 1u) << "the records are reported all the same";
  EXPECT_EQ(fake.calls().size(), 1u);
}

// With .git moved away, the worktree list cannot be read, so only repo_ itself is scanned. The
// result is partial, and the s2 record in feature_ is no longer matched. The scan is called
// directly, with the fake lsof given as the program.
TEST_F(WorkspaceActivity, ARepositoryThatCannotListItsWorktreesIsScannedAsItsOwnFolder) {
  // Open, then broken under the application's feet.
  fs::rename(repo_ / ".git", folder() / "moved-git");
  write_record("a.json", "s1", repo_);
  write_record("b.json", "s2", feature_);
  FakeLsof fake(folder() / "bin");
  fake.listening({.code = 1});

  const auto activity = run(commands::scan_workspace_activity(
      core(), fixture_.runtime(), {open_path_}, {.lsof = fake.program().string()}));
  ASSERT_TRUE(activity) << activity.error();
  EXPECT_EQ(activity->status, model::ActivityStatus::partial);
  ASSERT_EQ(activity->agents.size(), 1u) << "the worktree beside it is unknown now";
  EXPECT_EQ(activity->agents[0].session_id, "s1");
  EXPECT_EQ(activity->agents[0].worktree_path, repo_.string());
}

}  // namespace
}  // namespace commands_repository_activity_test
}  // namespace commands_test

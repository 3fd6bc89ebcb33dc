// The project and worktree commands through the remote routing: each command's keys read in the
// remote form, hostile values refused as the desktop refuses them with nothing changed on disk, and
// well-formed calls answered as the desktop answers them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "git/repo_fixture.hpp"
#include "model/json/codec.hpp"
#include "remote/commands/argument_table.hpp"
#include "remote/commands/chat_engine.hpp"
#include "remote/commands/route.hpp"
#include "support/fake_git_http_server.hpp"
#include "remote/commands/routing_fixture.hpp"

namespace remote_commands_projects_test {
namespace {

namespace fs = std::filesystem;
using agent::engine::policy::Caller;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using remote_test::Declared;
using remote_test::invalid;
using remote_test::refusal;
using remote_test::wire;

const remote_test::Key path{"path", "/nowhere/open", 7};
const remote_test::Key worktree{"worktree", "/nowhere/open-wt", false};

// Every routed project command that reads arguments, with its keys in reading order.
const std::vector<Declared> project_commands = {
    {"open_repository", {path, {"restore", true, "yes", true}}},
    {"pin_recent_repository", {path, {"pinned", true, 1}}},
    {"forget_recent_repository", {path}},
    {"restore_recent_repository",
     {{"recent", object{{"path", "/r"}, {"name", "r"}, {"openedAt", 5}, {"pinned", false}},
       object{{"path", "/r"}, {"name", "r"}, {"openedAt", 5.5}, {"pinned", false}}}}},
    {"reveal_recent_repository", {path}},
    {"get_project_icon", {path}},
    {"search_hosted_repositories",
     {{"input", object{{"host", "github.com"}, {"query", "q"}, {"owner", ""}, {"page", 1}},
       object{{"host", "github.com"}, {"query", "q"}, {"owner", ""}, {"page", -1}}}}},
    {"clone_repository",
     {{"input", object{{"id", "c"}, {"url", "https://forge.test/o/r.git"}, {"parent", "/nowhere"}, {"name", "r"}},
       object{{"id", "c"}, {"url", "https://forge.test/o/r.git"}, {"parent", "/nowhere"}}},
      {"progress", 3, "3", false, true}}},
    {"cancel_clone", {{"id", "c", 3}}},
    {"set_worktree_location", {{"mode", "beside", "Beside"}, {"customPath", "/w", 1, true}}},
    {"repository_folder_exists", {path}},
    {"create_worktree",
     {path,
      {"input", object{{"parent", "/w"}, {"name", "w"}, {"branch", "w"}, {"base", "main"}, {"newBranch", true}},
       object{{"parent", "/w"}, {"name", "w"}, {"branch", "w"}, {"base", "main"}, {"newBranch", "true"}}}}},
    {"preview_worktree_removal", {path, worktree}},
    {"remove_worktree",
     {path, worktree,
      {"accepted", object{{"discardChanges", false}, {"discardIgnored", false}}, object{{"discardChanges", false}}}}},
    {"restore_worktree", {path, worktree}},
    {"prune_worktrees", {path}},
};

class RemoteProjects : public ::testing::Test {
 protected:
  RemoteProjects() {
    repo_ = fs::canonical(git_test::repo_with_commit(routing_.folder() / "repo"));
    elsewhere_ = routing_.folder() / "elsewhere";
    fs::create_directories(elsewhere_);
  }

  value call(const std::string& command, value args) {
    auto answer = routing_.call(command, std::move(args));
    if (!answer) ADD_FAILURE() << command << " failed: " << wire(answer);
    return answer ? *answer : value();
  }
  void open() { call("open_repository", object{{"path", repo_.string()}}); }
  // The same call answered the same way remotely and on the desktop.
  std::string both(const std::string& command, const value& args) {
    const std::string remote = wire(routing_.call(command, args));
    EXPECT_EQ(remote, wire(routing_.call(command, args, Caller::Window))) << command << " " << args;
    return remote;
  }
  std::string worktrees() { return git_test::git(repo_, {"worktree", "list", "--porcelain"}); }
  std::string branches() { return git_test::git(repo_, {"branch", "--list", "--format=%(refname)"}); }
  std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  remote_test::Routing routing_;
  fs::path repo_;
  fs::path elsewhere_;
};

TEST_F(RemoteProjects, EveryCommandNamesTheFirstKeyThatCannotBeRead) {
  remote_test::expect_refused_calls(routing_, project_commands);
}

TEST_F(RemoteProjects, CommandsWithoutArgumentsIgnoreWhatTheCallCarries) {
  for (const char* command : {"list_recent_repositories", "project_parent", "get_worktree_location",
                              "list_local_project_remotes"}) {
    const std::string plain = wire(routing_.call(command, nullptr));
    for (const value& args : {value(object{}), value(object{{"path", 7}, {"mode", "x"}, {"input", array{}}})})
      EXPECT_EQ(wire(routing_.call(command, args)), plain) << command << " " << args;
  }
}

TEST_F(RemoteProjects, OpeningAndTheRecentListAnswerAsOnTheDesktop) {
  const value at = object{{"path", repo_.string()}};
  const value opened = call("open_repository", at);
  EXPECT_EQ(opened.at("path"), value(repo_.string()));
  EXPECT_EQ(opened.at("head").at("branch"), value("main"));
  // Opened for the whole application: the desktop's next answer is the same record.
  EXPECT_EQ(wire(routing_.call("open_repository", at, Caller::Window)), json::write_sorted(opened));

  const std::string recent = both("list_recent_repositories", nullptr);
  ASSERT_NE(recent.find(repo_.string()), std::string::npos) << recent;
  EXPECT_EQ(both("pin_recent_repository", object{{"path", repo_.string()}, {"pinned", true}}), "null");
  EXPECT_TRUE(call("list_recent_repositories", nullptr).at(0).at("pinned").as_bool());
  EXPECT_EQ(both("repository_folder_exists", at), "true");
  EXPECT_EQ(both("prune_worktrees", at), "0");
  EXPECT_EQ(both("get_worktree_location", nullptr), both("get_worktree_location", object{{"x", 1}}));
  EXPECT_EQ(both("cancel_clone", object{{"id", "no-such-clone"}}), "null");
  // Where worktrees go: a custom place without its folder is the operation's to judge.
  const std::string beside = both("set_worktree_location", object{{"mode", "beside"}});
  EXPECT_NE(beside.find(R"("mode":"beside")"), std::string::npos) << beside;
  EXPECT_EQ(both("get_worktree_location", nullptr), beside);
  both("set_worktree_location", object{{"mode", "custom"}});
  EXPECT_EQ(both("forget_recent_repository", at), "null");
  EXPECT_EQ(both("list_recent_repositories", nullptr), "[]");
}

// Removing a worktree asks the chat engine whether a session works in it.
class RemoteWorktrees : public RemoteProjects {
 protected:
  remote_test::ChatEngine engine_{routing_};
};

TEST_F(RemoteWorktrees, AWorktreeMadeRemotelyIsTheDesktopsToo) {
  open();
  const value made = routing_.call("create_worktree", object{{"path", repo_.string()},
                                                           {"input", object{{"parent", elsewhere_.string()},
                                                                            {"name", "side"},
                                                                            {"branch", "side"},
                                                                            {"base", "main"},
                                                                            {"newBranch", true}}}})
                         .value_or(value("failed"));
  const fs::path side = elsewhere_ / "side";
  EXPECT_EQ(made, value(side.string()));
  EXPECT_NE(worktrees().find("worktree " + side.string() + "\n"), std::string::npos);
  const value at = object{{"path", repo_.string()}, {"worktree", side.string()}};
  const std::string preview = both("preview_worktree_removal", at);
  EXPECT_NE(preview.find(R"("branch":"side")"), std::string::npos) << preview;
  EXPECT_EQ(wire(routing_.call("remove_worktree",
                               object{{"path", repo_.string()},
                                      {"worktree", side.string()},
                                      {"accepted", object{{"discardChanges", false}, {"discardIgnored", false}}}})),
            "null");
  EXPECT_FALSE(fs::exists(side));
}

TEST_F(RemoteProjects, HostileWorktreeValuesAreRefusedAndChangeNothing) {
  open();
  fs::create_directory_symlink(repo_, elsewhere_ / "link-to-repo");
  const std::string worktrees_before = worktrees();
  const std::string branches_before = branches();
  const std::vector<std::string> elsewhere_before = entries(elsewhere_);
  auto input = [&](std::string parent, std::string name, std::string branch, std::string base = "main") {
    return object{{"path", repo_.string()},
                  {"input", object{{"parent", std::move(parent)},
                                   {"name", std::move(name)},
                                   {"branch", std::move(branch)},
                                   {"base", std::move(base)},
                                   {"newBranch", true}}}};
  };
  const std::string parent = elsewhere_.string();
  struct Case {
    const char* what;
    value args;
    std::string answer;
  };
  const Case cases[] = {
      {"a parent name", input(parent, "..", "w"), refusal("invalidDestination")},
      {"a dashed name", input(parent, "-x", "w"), refusal("invalidDestination")},
      {"a nested name", input(parent, "../escaped", "w"), refusal("invalidDestination")},
      {"a relative parent", input("elsewhere", "w", "w"), refusal("invalidDestination")},
      {"a dashed branch", input(parent, "w", "-x"), refusal("invalidBranch")},
      {"an option as branch", input(parent, "w", "--orphan"), refusal("invalidBranch")},
      {"a branch with a parent step", input(parent, "w", "a/../b"), refusal("invalidBranch")},
      {"an option as base", input(parent, "w", "w", "--output=/tmp/x"), refusal("invalidBase")},
      // Refused by git itself: any failure will do.
      {"an oversized branch", input(parent, "w", std::string(100000, 'b')), ""},
      {"a repository that is not open", object{{"path", elsewhere_.string()}, {"input", input(parent, "w", "w").at("input")}},
       refusal("failed")},
  };
  for (const Case& c : cases) {
    auto answer = routing_.call("create_worktree", c.args);
    EXPECT_FALSE(answer) << c.what;
    if (!c.answer.empty()) {
      EXPECT_EQ(wire(answer), c.answer) << c.what;
    }
  }

  // Removing what is no worktree of the repository: the main folder, a link to it, a folder outside.
  const value accepted = object{{"discardChanges", true}, {"discardIgnored", true}};
  for (const fs::path& target : {repo_, elsewhere_ / "link-to-repo", elsewhere_, repo_ / "..", fs::path("/")}) {
    const value args = object{{"path", repo_.string()}, {"worktree", target.string()}, {"accepted", accepted}};
    auto removed = routing_.call("remove_worktree", args);
    EXPECT_FALSE(removed) << target << " " << wire(removed);
    auto restored = routing_.call("restore_worktree", object{{"path", repo_.string()}, {"worktree", target.string()}});
    EXPECT_FALSE(restored) << target << " " << wire(restored);
  }
  EXPECT_EQ(worktrees(), worktrees_before);
  EXPECT_EQ(branches(), branches_before);
  EXPECT_EQ(entries(elsewhere_), elsewhere_before);
  EXPECT_TRUE(fs::exists(repo_ / "README.md"));
}

TEST_F(RemoteProjects, FoldersThatAreNoRepositoryAreNeitherOpenedNorRemembered) {
  fs::create_directory_symlink(repo_ / ".git", elsewhere_ / "git-dir-link");
  // (A relative path is read from the application's working folder, as the desktop opens the folders
  // given on its command line.)
  const std::string paths[] = {"",   "-x", "--help", "/", "/etc", elsewhere_.string(), (repo_ / ".git").string(),
                               (elsewhere_ / "git-dir-link").string(), "/" + std::string(10000, 'p')};
  for (const std::string& folder : paths) {
    const value at = object{{"path", folder}};
    auto opened = routing_.call("open_repository", at);
    EXPECT_FALSE(opened) << folder.substr(0, 40) << " " << wire(opened);
    EXPECT_NE(both("repository_folder_exists", at), "true") << folder.substr(0, 40);
    EXPECT_FALSE(routing_.call("get_project_icon", at).value_or(value()).is_string()) << folder.substr(0, 40);
  }
  EXPECT_EQ(both("list_recent_repositories", nullptr), "[]");
  EXPECT_EQ(wire(routing_.call("take_launch_repositories", nullptr)), "[]");
}

TEST_F(RemoteProjects, HostileCloneAddressesAndNamesAreRefusedBeforeAnythingRuns) {
  const fs::path parent = routing_.folder() / "clones";
  fs::create_directories(parent);
  const fs::path planted = routing_.folder() / "planted";
  auto clone = [&](std::string url, std::string name) {
    return object{{"input", object{{"id", "hostile"}, {"url", std::move(url)}, {"parent", parent.string()}, {"name", std::move(name)}}},
                  {"progress", 1}};
  };
  struct Case {
    std::string url;
    std::string name;
    std::string answer;
  };
  const std::string good = "https://forge.test/o/r.git";
  const Case cases[] = {
      {"ext::sh -c touch% " + planted.string(), "a", "invalidUrl"},
      {"ext::sh -c touch% " + planted.string() + " >&2", "b", "invalidUrl"},
      {"--upload-pack=touch " + planted.string(), "c", "invalidUrl"},
      {"-x", "d", "invalidUrl"},
      {"file://" + repo_.string(), "e", "invalidUrl"},
      {repo_.string(), "f", "invalidUrl"},
      {"fd::3", "g", "invalidUrl"},
      {good, "..", "invalidDestination"},
      {good, "-x", "invalidDestination"},
      {good, "../escaped", "invalidDestination"},
      {good, "/tmp/abs", "invalidDestination"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wire(routing_.call("clone_repository", clone(c.url, c.name))), refusal(c.answer)) << c.url << " " << c.name;
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_EQ(entries(parent), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(routing_.folder() / "escaped"));
  // The connection was sent nothing for the refused clones: the first message it holds is a marker.
  ASSERT_TRUE(routing_.connection().send(value("marker")));
  auto taking = boost::asio::co_spawn(routing_.runtime().executor(), routing_.connection().next(), boost::asio::use_future);
  ASSERT_EQ(taking.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(taking.get(), std::optional<value>(value("marker")));
}

TEST_F(RemoteProjects, AnOversizedCloneNameFromAReachableServerCreatesNothing) {
  const fs::path served = routing_.folder() / "served";
  git_test::git(routing_.folder(), {"clone", "-q", "--bare", repo_.string(), (served / "project.git").string()});
  test_support::FakeGitHttpServer server(served);
  const fs::path parent = routing_.folder() / "clones";
  fs::create_directories(parent);
  const value args = object{{"input", object{{"id", "long"},
                                             {"url", server.base() + "/git/project.git"},
                                             {"parent", parent.string()},
                                             {"name", std::string(5000, 'n')}}},
                            {"progress", 2}};
  auto cloned = routing_.call("clone_repository", args);
  EXPECT_FALSE(cloned) << wire(cloned);
  EXPECT_EQ(entries(parent), std::vector<std::string>{});
}

TEST_F(RemoteProjects, AStalledCloneOfOneBrowserIsCancelledByAnotherAndLeavesNothing) {
  test_support::FakeGitHttpServer server(routing_.folder() / "served");
  const fs::path parent = routing_.folder() / "clones";
  fs::create_directories(parent);
  auto clone = [&](const std::string& name) {
    return object{{"input", object{{"id", "stalled"},
                                   {"url", server.base() + "/stall/project.git"},
                                   {"parent", parent.string()},
                                   {"name", name}}},
                  {"progress", 4}};
  };
  auto pending = std::async(std::launch::async, [&] { return routing_.call("clone_repository", clone("first")); });
  ASSERT_TRUE(server.wait_for_request("GET /stall/project.git/info/refs"));
  remote::Connection other(routing_.app(), remote::commands::release_subscription);
  // The same id from another browser: refused at once, and the first clone runs on.
  EXPECT_EQ(wire(routing_.call_on(other, "clone_repository", clone("second"))), refusal("busy"));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(wire(routing_.call_on(other, "cancel_clone", object{{"id", "nobody"}})), "null");
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(wire(routing_.call_on(other, "cancel_clone", object{{"id", "stalled"}})), "null");
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(wire(pending.get()), refusal("cancelled"));
  EXPECT_EQ(entries(parent), std::vector<std::string>{});
  other.close();
}

TEST_F(RemoteProjects, ACloneWhoseSocketHasClosedStillCompletes) {
  const fs::path served = routing_.folder() / "served";
  git_test::git(routing_.folder(), {"clone", "-q", "--bare", repo_.string(), (served / "project.git").string()});
  test_support::FakeGitHttpServer server(served);
  const fs::path parent = routing_.folder() / "clones";
  fs::create_directories(parent);
  remote::Connection gone(routing_.app(), remote::commands::release_subscription);
  gone.close();
  // Every progress record finds the socket closed; the clone goes on without them.
  const value args = object{{"input", object{{"id", "orphan"},
                                             {"url", server.base() + "/git/project.git"},
                                             {"parent", parent.string()},
                                             {"name", "copy"}}},
                            {"progress", 5}};
  EXPECT_EQ(wire(routing_.call_on(gone, "clone_repository", args)), json::write_sorted(value((parent / "copy").string())));
  EXPECT_EQ(git_test::head_oid(parent / "copy"), git_test::head_oid(repo_));
}

TEST_F(RemoteProjects, ASearchFailureIsItsTypedObject) {
  const value args = object{{"input", object{{"host", "../forge/gh.test"}, {"query", ""}, {"owner", ""}, {"page", 1}}}};
  EXPECT_EQ(both("search_hosted_repositories", args), R"({"reason":"invalidInput","retryAt":null})");
}

}  // namespace
}  // namespace remote_commands_projects_test

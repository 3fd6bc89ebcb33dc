// Remote calls through the routing: the argument check, the name match, arguments read by the
// desktop commands' own declarations in the remote form, and the commands the routing answers
// itself, against a real application state and real git repositories.

#include "remote/commands/route.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "git/repo_fixture.hpp"
#include "support/fake_git_http_server.hpp"
#include "remote/commands/frame.hpp"
#include "remote/commands/routing_fixture.hpp"

namespace remote_commands_route_test {
namespace {

namespace fs = std::filesystem;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using remote_test::wire;

// An error answer as the wire writes it.
std::string refusal(std::string_view text) { return json::write_sorted(value(boost::json::string(text))); }
std::string invalid(std::string_view key) { return refusal("Invalid argument: " + std::string(key)); }
const std::string not_open = refusal("This repository is not open.");

class RouteTest : public ::testing::Test {
 protected:
  explicit RouteTest(std::vector<std::string> launch_paths = {}) : routing_(std::move(launch_paths)) {}

  fs::path repo(const std::string& name) { return fs::canonical(git_test::repo_with_commit(routing_.folder() / name)); }
  void open(const fs::path& path) {
    auto opened = routing_.call("open_repository", object{{"path", path.string()}});
    if (!opened) throw std::runtime_error("open_repository failed: " + wire(opened));
  }
  std::vector<fs::path> open_paths() {
    std::vector<fs::path> out;
    for (const auto& [path, entry] : **routing_.core().repositories->lock()) out.push_back(path);
    return out;
  }

  remote_test::Routing routing_;
};

TEST_F(RouteTest, ArgumentsThatAreNoObjectAreRefusedBeforeTheNameIsLookedAt) {
  const value shapes[] = {array{}, array{1, 2}, value("path"), value(""), value(3), value(1.5), value(true), value(false)};
  for (const char* name : {"git_version", "remote_probe", "install_app_update", "no_such_command", ""}) {
    for (const value& args : shapes) {
      EXPECT_EQ(wire(routing_.call(name, args)), refusal("Arguments must be an object."))
          << name << " " << boost::json::serialize(args);
    }
  }
}

TEST_F(RouteTest, OnlyTheExactRoutedNamesAreAvailable) {
  const char* names[] = {
      "Remote_probe", "REMOTE_PROBE", "remote_probe ", " remote_probe", "remote_probe\n", "remote_prob", "",
      // Desktop commands that stay on the desktop, whatever their arguments.
      "install_app_update", "launch_ready", "start_remote_access", "open_agent_request_url", "open_external_url",
  };
  for (const char* name : names) {
    for (const value& args : {value(object{}), value(nullptr), value(object{{"path", "/tmp"}})}) {
      EXPECT_EQ(wire(routing_.call(name, args)), refusal("This command is not available through remote access."))
          << '"' << name << "\" " << boost::json::serialize(args);
    }
  }
}

TEST_F(RouteTest, CommandsWithoutArgumentsRunWithNullOrAnyObject) {
  for (const value& args : {value(nullptr), value(object{}), value(object{{"path", 7}, {"extra", array{1}}})}) {
    const auto context = boost::json::serialize(args);
    EXPECT_EQ(wire(routing_.call("remote_probe", args)), R"({"protocol":1})") << context;
    auto version = routing_.call("git_version", args);
    ASSERT_TRUE(version) << wire(version) << context;
    EXPECT_TRUE(version->is_string()) << context;
    EXPECT_EQ(wire(routing_.call("list_recent_repositories", args)), "[]") << context;
  }
}

TEST_F(RouteTest, ArgumentsAreReadWithTheCommandsOwnKeysAndAnswerOnlyTheKeyThatFailed) {
  struct Case {
    const char* command;
    value args;
    std::string answer;
  };
  auto at = [](object args) {
    args.emplace("path", "/nowhere/open");
    return value(std::move(args));
  };
  const Case cases[] = {
      // Null and an empty object name the first argument.
      {"get_status", nullptr, invalid("path")},
      {"get_status", object{}, invalid("path")},
      // A required text: null, another type and a key that differs in case are refused alike.
      {"get_status", object{{"path", nullptr}}, invalid("path")},
      {"get_status", object{{"path", 1}}, invalid("path")},
      {"get_status", object{{"Path", "/nowhere/open"}}, invalid("path")},
      // Read, members nobody asks for ignored: the command itself answers.
      {"get_status", object{{"path", "/nowhere/open"}, {"extra", array{1}}, {"PATH", 1}}, not_open},
      // The arguments are read in order: the first that fails is the one named.
      {"read_terminal", object{{"id", 1}, {"after", "x"}}, invalid("path")},
      {"read_terminal", at({{"id", 1}, {"after", "x"}}), invalid("id")},
      // An unsigned 64-bit integer: written without fraction or exponent, from 0 to its maximum.
      {"read_terminal", at({{"id", "t"}, {"after", 3.0}}), invalid("after")},
      {"read_terminal", at({{"id", "t"}, {"after", 1e3}}), invalid("after")},
      {"read_terminal", at({{"id", "t"}, {"after", -1}}), invalid("after")},
      {"read_terminal", at({{"id", "t"}, {"after", "7"}}), invalid("after")},
      {"read_terminal", at({{"id", "t"}, {"after", true}}), invalid("after")},
      {"read_terminal", at({{"id", "t"}, {"after", nullptr}}), invalid("after")},
      {"read_terminal", at({{"id", "t"}}), invalid("after")},
      {"read_terminal", at({{"id", "t"}, {"after", 0}}), not_open},
      {"read_terminal", at({{"id", "t"}, {"after", UINT64_MAX}}), not_open},
      // An unsigned 16-bit integer.
      {"resize_terminal", at({{"id", "t"}, {"cols", 65536}, {"rows", 1}}), invalid("cols")},
      {"resize_terminal", at({{"id", "t"}, {"cols", 65535}, {"rows", -1}}), invalid("rows")},
      {"resize_terminal", at({{"id", "t"}, {"cols", 65535}, {"rows", 0}}), not_open},
      // A list of bytes.
      {"write_terminal", at({{"id", "t"}, {"bytes", array{256}}}), invalid("bytes")},
      {"write_terminal", at({{"id", "t"}, {"bytes", array{"a"}}}), invalid("bytes")},
      {"write_terminal", at({{"id", "t"}, {"bytes", "aGk="}}), invalid("bytes")},
      {"write_terminal", at({{"id", "t"}, {"bytes", array{}}}), not_open},
      {"write_terminal", at({{"id", "t"}, {"bytes", array{0, 255}}}), not_open},
      // An optional boolean: absent or null is not given; anything but a boolean is refused.
      {"open_repository", object{{"path", "/nowhere/open"}, {"restore", "yes"}}, invalid("restore")},
      // A model value: what its own reader refuses, named by the top-level key only.
      {"set_worktree_location", object{{"mode", "sideways"}}, invalid("mode")},
      // A channel is the browser's bare number.
      {"open_agent_thread", object{{"threadId", "t"}, {"events", object{{"$channel", 7}}}}, invalid("events")},
      {"open_agent_thread", object{{"threadId", "t"}, {"events", "7"}}, invalid("events")},
      {"open_agent_thread", object{{"threadId", "t"}, {"events", 7}}, refusal("The chat engine has not started.")},
      // The remote-only link of an agent's request, with the desktop command's keys.
      {"get_agent_request_url", object{{"threadId", "t"}}, invalid("requestId")},
      {"get_agent_request_url", object{{"threadId", "t"}, {"requestId", "r"}},
       refusal("The chat engine has not started.")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wire(routing_.call(c.command, c.args)), c.answer) << c.command << " " << boost::json::serialize(c.args);
}

TEST_F(RouteTest, TheWindowKeepsItsOwnFormOfTheSameDeclarations) {
  // The same router read for another caller: the desktop's texts and channel references.
  EXPECT_EQ(wire(routing_.call("get_status", object{}, agent::engine::policy::Caller::Window)),
            refusal("invalid args `path` for command `get_status`: command get_status missing required key path"));
}

TEST_F(RouteTest, AnOptionalArgumentGivenAsNullOrLeftOutIsNotGiven) {
  const fs::path first = repo("first");
  for (const value& args : {value(object{{"path", first.string()}}), value(object{{"path", first.string()}, {"restore", nullptr}})}) {
    auto opened = routing_.call("open_repository", args);
    ASSERT_TRUE(opened) << wire(opened);
    EXPECT_EQ(opened->at("path"), value(first.string()));
  }
}

TEST_F(RouteTest, CloseRepositoryAnswersNullAndClosesNothing) {
  const fs::path first = repo("first");
  open(first);
  for (const value& args : {value(object{{"path", first.string()}}), value(nullptr), value(object{{"path", 3}})})
    EXPECT_EQ(wire(routing_.call("close_repository", args)), "null") << boost::json::serialize(args);
  EXPECT_EQ(open_paths(), std::vector<fs::path>{first});
  // Still open for every command that needs it.
  auto status = routing_.call("get_status", object{{"path", first.string()}});
  EXPECT_TRUE(status) << wire(status);
}

class LaunchPaths : public RouteTest {
 protected:
  LaunchPaths() : RouteTest({"/launched/a", "/launched/b"}) {}

  std::vector<std::string> take() {
    auto answer = routing_.call("take_launch_repositories", nullptr);
    if (!answer) throw std::runtime_error("take_launch_repositories failed: " + wire(answer));
    std::vector<std::string> out;
    for (const value& path : answer->as_array()) out.emplace_back(path.as_string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(LaunchPaths, TakeLaunchRepositoriesAnswersTheRepositoriesOpenNowAndLeavesTheLaunchPaths) {
  EXPECT_EQ(take(), std::vector<std::string>{});
  const fs::path first = repo("first");
  const fs::path second = repo("second");
  open(first);
  open(second);
  const std::vector<std::string> both{first.string(), second.string()};
  EXPECT_EQ(take(), both);
  EXPECT_EQ(take(), both);
  // The desktop's launch folders are still there for the desktop.
  EXPECT_EQ(*routing_.core().launch_paths.lock_anyway(), (std::vector<std::string>{"/launched/a", "/launched/b"}));
}

TEST_F(RouteTest, OpenPathsThatAreNoUtf8AreAnsweredAsText) {
  routing_.core().repositories->lock().value()->try_emplace(fs::path("/srv/caf\xe9"));
  EXPECT_EQ(wire(routing_.call("take_launch_repositories", object{})), "[\"/srv/caf\xef\xbf\xbd\"]");
}

TEST_F(RouteTest, ABrokenMapOfOpenRepositoriesIsReportedAndStaysBroken) {
  auto& map = *routing_.core().repositories;
  try {
    auto held = map.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(map.poisoned());
  EXPECT_EQ(wire(routing_.call("take_launch_repositories", nullptr)), refusal("Could not read open projects."));
  EXPECT_TRUE(map.poisoned());
}

// Records every subscription a connection releases.
struct Releases {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint64_t>> made;
  remote::ReleaseSubscription function() {
    return [this](const shell::App&, const std::string& thread_id, std::uint64_t subscription) {
      std::lock_guard lock(mutex);
      made.emplace_back(thread_id, subscription);
    };
  }
};

TEST_F(RouteTest, ClosingAThreadRemotelyEndsOnlyASubscriptionOfTheCallersConnection) {
  Releases releases;
  remote::Connection connection(routing_.app(), releases.function());
  connection.track("thread-a", 9);
  using Made = std::vector<std::pair<std::string, std::uint64_t>>;
  struct Case {
    value args;
    std::string answer;
    Made released;
  };
  const Case cases[] = {
      {object{{"threadId", "thread-a"}, {"subscription", 9.0}}, invalid("subscription"), {}},
      {object{{"threadId", "thread-b"}, {"subscription", 9}}, "null", {}},
      {object{{"threadId", "thread-a"}, {"subscription", UINT64_MAX}}, "null", {}},
      {object{{"threadId", "thread-a"}, {"subscription", 9}}, "null", {{"thread-a", 9}}},
      {object{{"threadId", "thread-a"}, {"subscription", 9}}, "null", {{"thread-a", 9}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wire(routing_.call_on(connection, "close_agent_thread", c.args)), c.answer) << boost::json::serialize(c.args);
    std::lock_guard lock(releases.mutex);
    EXPECT_EQ(releases.made, c.released) << boost::json::serialize(c.args);
  }
}

TEST_F(RouteTest, ACloneStreamsItsProgressToTheConnectionUnderTheBrowsersNumber) {
  const fs::path source = repo("source");
  const fs::path served = routing_.folder() / "served";
  git_test::git(routing_.folder(), {"clone", "-q", "--bare", source.string(), (served / "project.git").string()});
  test_support::FakeGitHttpServer server(served);
  const fs::path parent = routing_.folder() / "clones";
  fs::create_directories(parent);
  auto input = [&](const std::string& name) {
    return object{{"id", "c-" + name}, {"url", server.base() + "/git/project.git"}, {"parent", parent.string()}, {"name", name}};
  };
  // A desktop channel reference, or a number in any other form, is refused before anything starts.
  for (const value& progress : {value(object{{"$channel", 7}}), value("7"), value(-1), value(7.0)}) {
    EXPECT_EQ(wire(routing_.call("clone_repository", object{{"input", input("refused")}, {"progress", progress}})),
              invalid("progress"))
        << boost::json::serialize(progress);
  }
  EXPECT_FALSE(fs::exists(parent / "refused"));

  auto cloned = routing_.call("clone_repository", object{{"input", input("copy")}, {"progress", 7}});
  ASSERT_TRUE(cloned) << wire(cloned);
  EXPECT_EQ(*cloned, value((parent / "copy").string()));
  EXPECT_EQ(git_test::head_oid(parent / "copy"), git_test::head_oid(source));
  // A failure of the clone is its typed error's value.
  EXPECT_EQ(wire(routing_.call("clone_repository", object{{"input", input("copy")}, {"progress", 8}})),
            refusal("destinationExists"));

  // Every progress record came before the answer, on the channel the browser named.
  const remote::Connection& connection = routing_.connection();
  ASSERT_TRUE(connection.send(value("marker")));
  std::vector<value> progress;
  for (;;) {
    auto taking = boost::asio::co_spawn(routing_.runtime().executor(), connection.next(), boost::asio::use_future);
    ASSERT_EQ(taking.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::optional<value> got = taking.get();
    ASSERT_TRUE(got.has_value());
    if (*got == value("marker")) break;
    progress.push_back(*got);
  }
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(json::write_sorted(progress.front()), R"({"data":{"percent":null,"stage":"connecting"},"id":7,"type":"channel"})");
  for (const value& message : progress) {
    EXPECT_EQ(message.at("type"), value("channel")) << message;
    // The clone refused for its destination sent nothing.
    EXPECT_EQ(message.at("id"), value(7)) << message;
    EXPECT_TRUE(message.at("data").as_object().contains("stage")) << message;
  }
}

}  // namespace
}  // namespace remote_commands_route_test

// The agent-instance, agent-browser, quota, trusted-link, Jira and telemetry commands called by a
// remote browser: their argument keys and forms, the lenient "instanceId" of refresh_quota, the
// typed failure of update_agent_instance as its JSON string, the answers in the desktop's form, and hostile hosts and folders refused with nothing
// changed, against a real application state with the real agent, quota and telemetry services over
// a fresh data folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "agent/quota/quota.hpp"
#include "commands/engine_support.hpp"
#include "agent/services/agent_services.hpp"
#include "base/clock.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "git/repo_fixture.hpp"
#include "host/telemetry/telemetry.hpp"
#include "http/client.hpp"
#include "remote/commands/argument_kinds.hpp"
#include "remote/commands/routing_fixture.hpp"
#include "support/fake_forge.hpp"

namespace remote_commands_agents_test {
namespace {

namespace fs = std::filesystem;
using agent::engine::policy::Caller;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using remote_argument_table::Kind;
using remote_test::wire;

// The routing harness's Core gets real agent, quota and telemetry services over its data folder.
// The HTTP client is pointed at a fake TLS forge for dc.test, and a repository with a commit is
// opened. Tests then compare remote calls through routing_ with the same command run through
// desktop_.
class RemoteAgents : public ::testing::Test {
 protected:
  RemoteAgents() {
    commands::Core& core = routing_.core();
    core.agents = std::make_shared<const agent::services::AgentServices>(
        agent::services::AgentServices::open(core.data_dir, "1.2.3", routing_.runtime(), engine_support::agents_options_without_browser()));
    core.quota = std::make_shared<const agent::quota::Quota>(agent::quota::Quota::open(
        core.data_dir, std::make_shared<const http::Client>(http::ClientOptions{}), routing_.runtime()));
    // Telemetry is opened with its own endpoint and the system clock, and handed to the
    // application so capture_telemetry reaches it. The tests then inspect its queue through
    // telemetry_.
    telemetry_ = std::make_shared<host::telemetry::Telemetry>(host::telemetry::Telemetry::open(
        core.data_dir, "1.2.3", {.endpoint = host::telemetry::Endpoint{"https://capture.test/i/v0/e/", "phc_key"}},
        base::SystemClock::instance()));
    routing_.app().manage(telemetry_);
    // This client trusts the forge's CA file, sends dc.test to the forge and gives up after five
    // seconds.
    core.http = std::make_shared<const http::Client>(http::ClientOptions{
        .timeout = std::chrono::seconds(5), .extra_ca_file = site_.ca_file(), .connect_to = {site_.connect_to("dc.test")}});
    // The canned Jira answers are: the user bob, a 503 project list, and the issue AB-7 with only
    // a summary and an update time.
    site_.route({.path = "/rest/api/2/myself", .answers = {test_support::json_answer(200, R"({"name":"bob"})")}});
    site_.route({.path = "/rest/api/2/project", .answers = {test_support::json_answer(503, "<html>down</html>")}});
    site_.route({.path = "/rest/api/2/issue/AB-7",
                 .answers = {test_support::json_answer(200, R"({"fields":{"summary":"Fix","updated":"2024-03-05T10:20:30Z"}})")}});
    // Canonical, so the repository path sent in cases such as "/.." is the resolved folder.
    repo_ = fs::canonical(git_test::repo_with_commit(routing_.folder() / "repo"));
    auto opened = routing_.call("open_repository", object{{"path", repo_.string()}});
    if (!opened) throw std::runtime_error("open_repository failed: " + wire(opened));
  }
  // The destructor body runs before the members are destroyed, so agents are stopped while
  // routing_ and its runtime still exist.
  ~RemoteAgents() override { routing_.core().agents->stop_all_blocking(); }

  shell::Answer call(const std::string& command, value args = object{}) {
    return routing_.call(command, std::move(args));
  }
  // The same call as the desktop window makes it, through the desktop's own router.
  shell::Answer desktop(const std::string& command, value args = object{}) {
    shell::Invocation invocation;
    invocation.command = command;
    invocation.body = std::move(args);
    // Runs the desktop router's coroutine on the harness runtime until it finishes. An empty
    // result means the router has no such command.
    auto running = desktop_->run(routing_.app(), invocation, Caller::Window, nullptr);
    std::optional<shell::Answer> answer = routing_.runtime().block_on(std::move(running));
    if (!answer) throw std::runtime_error("the desktop has no command " + command);
    return std::move(*answer);
  }
  // The ids of every listed instance; the tests count only "mine" in it.
  std::vector<std::string> instance_ids() {
    auto listed = call("list_agent_instances");
    if (!listed) throw std::runtime_error("list_agent_instances failed: " + wire(listed));
    std::vector<std::string> ids;
    for (const value& instance : listed->as_array()) ids.emplace_back(instance.at("id").as_string());
    return ids;
  }
  // Records the path and contents of every data file, so a refused command can be shown to have
  // written nothing. The recent-repositories file is skipped because it is written in the
  // background.
  std::string data_files() {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(routing_.core().data_dir))
      // The recent list is written in the background after the repository opened.
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with("recent-repositories")) out += entry.path().string() + "=" + git_test::read_file(entry.path()) + "\n";
    return out;
  }

  // Declared before routing_, so the forge is constructed first and destroyed after the harness.
  test_support::FakeForge site_{test_support::Tls{{"dc.test"}}};
  remote_test::Routing routing_;
  // Built per fixture by registering every desktop command; it gives the reference answers for the
  // desktop form.
  std::unique_ptr<commands::Router> desktop_ = [] {
    auto router = std::make_unique<commands::Router>();
    commands::register_all(*router);
    return router;
  }();
  std::shared_ptr<host::telemetry::Telemetry> telemetry_;
  fs::path repo_;
};

// A minimal instance that every save in these tests accepts; instance_with derives the bad
// variants from it.
const object instance_sample{{"id", "mine"}, {"harness", "codex"}, {"displayName", "Mine"}, {"enabled", true}};

// Copies the sample, sets each given key, then erases drop if one is given. For example,
// instance_with({}, "enabled") is the sample without its enabled flag.
object instance_with(std::initializer_list<std::pair<std::string_view, value>> changes, const char* drop = nullptr) {
  object out = instance_sample;
  for (const auto& [key, v] : changes) out[key] = v;
  if (drop != nullptr) out.erase(drop);
  return out;
}

TEST_F(RemoteAgents, ArgumentsAreReadInOrderAndTheFirstBadOneIsNamed) {
  using remote_argument_table::Key;
  const Key instance_id{"instanceId", Kind::text};
  const Key host{"host", Kind::text};
  // Values to refuse: no enabled flag, a harness in the wrong case, a null or numeric-array
  // acpCommand, a numeric displayName, a string builtin, and a bare string in place of an object.
  const Key instance{"instance", Kind::model, instance_sample,
                     {instance_with({}, "enabled"), instance_with({{"harness", "Claude"}}),
                      instance_with({{"acpCommand", nullptr}}), instance_with({{"acpCommand", array{1}}}),
                      instance_with({{"displayName", 1}}), instance_with({{"builtin", "no"}}), value("mine")}};
  // Settings to refuse: no enabled flag, enabled as a string, and a numeric executable.
  const Key settings{"settings", Kind::model, object{{"enabled", true}},
                     {object{{"executable", "x"}}, object{{"enabled", "yes"}}, object{{"enabled", true}, {"executable", 1}}}};
  // Only the spelling data_center passes; other cases, another kind and a number are refused.
  const Key kind{"kind", Kind::model, value("data_center"), {value("Cloud"), value("DATA_CENTER"), value("server"), value(1)}};
  const array frames{object{{"filename", "app.js"}, {"lineno", 1}, {"colno", 2}}};
  // Builds a frontend error whose single frame has the given line number. The values used, -1,
  // 2^32 and 1.5, each lie outside the non-negative 32-bit integers.
  auto frame_at = [](value lineno) {
    return object{{"kind", "frontendError"}, {"error", "TypeError"}, {"source", "window"},
                  {"frames", array{object{{"filename", "a.js"}, {"lineno", std::move(lineno)}, {"colno", 0}}}}};
  };
  // Events to refuse: an unknown view, unknown or field-bearing kinds, an extra field, a missing
  // kind, and the three bad frames.
  const Key event{"event", Kind::model, object{{"kind", "viewOpened"}, {"view", "graph"}},
                  {object{{"kind", "viewOpened"}, {"view", "settings"}}, object{{"kind", "opened"}},
                   object{{"kind", "active"}, {"x", 1}}, object{{"kind", "viewOpened"}, {"view", "graph"}, {"extra", 1}},
                   object{{"view", "graph"}}, frame_at(-1), frame_at(4294967296), frame_at(1.5)}};
  // Each entry lists a command's keys in the order the first bad one must be named. Every bad
  // value given above is tried against it.
  remote_argument_table::check(routing_, {
      {"save_agent_instance", {instance}},
      {"remove_agent_instance", {instance_id}},
      {"probe_agent_instance", {instance_id}},
      {"update_agent_instance", {instance_id}},
      {"list_instance_models", {instance_id, {"path", Kind::text}}},
      {"list_agent_models", {{"threadId", Kind::text}, instance_id, {"refresh", Kind::optional_boolean}}},
      {"save_agent_browser", {settings}},
      {"remove_trusted_link_host", {host}},
      {"add_jira_account", {kind, {"baseUrl", Kind::text}, {"email", Kind::optional_text}, {"token", Kind::text}}},
      {"remove_jira_account", {host}},
      {"get_jira_issue", {host, {"key", Kind::text}}},
      {"capture_telemetry", {event}},
  });
  // Nothing was saved or recorded by any of them.
  const std::vector<std::string> ids = instance_ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "mine"), 0);
  EXPECT_TRUE(telemetry_->queued().empty());
}

// Each argument-free command must give the window's answer whatever the body holds: null, an empty
// object, or keys of the wrong type that it reads from nowhere.
TEST_F(RemoteAgents, CommandsWithoutArgumentsAnswerAsTheDesktopWhateverTheObjectHolds) {
  for (const char* command : {"list_agent_instances", "get_agent_browser", "list_quota_accounts", "list_trusted_link_hosts",
                              "list_jira_accounts", "get_telemetry_status"}) {
    const std::string windows = wire(desktop(command));
    for (const value& args : {value(nullptr), value(object{}), value(object{{"instanceId", 1}, {"path", array{}}})}) {
      auto answer = call(command, args);
      EXPECT_TRUE(answer) << command << " " << wire(answer);
      EXPECT_EQ(wire(answer), windows) << command << " " << boost::json::serialize(args);
    }
  }
  // Over the fresh data folder these three lists are empty. The telemetry status is only checked
  // for its four keys.
  EXPECT_EQ(wire(call("list_quota_accounts")), "[]");
  EXPECT_EQ(wire(call("list_trusted_link_hosts")), "[]");
  EXPECT_EQ(wire(call("list_jira_accounts")), "[]");
  auto status = call("get_telemetry_status");
  ASSERT_TRUE(status) << wire(status);
  for (const char* key : {"revision", "available", "enabled", "settingsError"})
    EXPECT_TRUE(status->as_object().contains(key)) << wire(status);
}

TEST_F(RemoteAgents, RefreshQuotaTakesOnlyAStringInstanceIdAndNeverAnswersAnArgumentError) {
  // All nine bodies, from null to a wrongly cased key, answer an empty list remotely and never an
  // argument error.
  for (const value& args : {value(nullptr), value(object{}), value(object{{"instanceId", nullptr}}),
                            value(object{{"instanceId", 42}}), value(object{{"instanceId", true}}),
                            value(object{{"instanceId", object{{"id", "x"}}}}), value(object{{"instanceId", array{"x"}}}),
                            value(object{{"instanceId", "x"}}), value(object{{"InstanceId", 1}})}) {
    EXPECT_EQ(wire(call("refresh_quota", args)), "[]") << boost::json::serialize(args);
  }
  // The desktop refuses what is neither a string nor null.
  auto windows = desktop("refresh_quota", object{{"instanceId", 42}});
  ASSERT_FALSE(windows);
  EXPECT_NE(wire(windows).find("instanceId"), std::string::npos) << wire(windows);
}

TEST_F(RemoteAgents, SavingRemovingProbingAndUpdatingAnInstance) {
  // No command and no builtin: read as an empty command and false, and left out of the answer as
  // are the unset executable and folder.
  auto saved = call("save_agent_instance", object{{"instance", instance_with({{"executable", nullptr}, {"unknown", 1}})}});
  ASSERT_TRUE(saved) << wire(saved);
  // write_sorted orders the keys, so the comparison does not depend on field order.
  EXPECT_EQ(json::write_sorted(*saved), R"({"displayName":"Mine","enabled":true,"harness":"codex","id":"mine"})");
  const std::vector<std::string> ids = instance_ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "mine"), 1);
  // After the save, the remote and desktop lists agree byte for byte.
  EXPECT_EQ(wire(call("list_agent_instances")), wire(desktop("list_agent_instances")));

  // The typed failure of an update is its bare JSON string.
  auto updated = call("update_agent_instance", object{{"instanceId", "mine"}});
  ASSERT_FALSE(updated);
  ASSERT_TRUE(updated.error().is_string()) << wire(updated);
  const std::string reason(updated.error().as_string());
  // The test accepts any one of these reasons rather than fixing which one occurs.
  const std::vector<std::string> reasons{"already_running", "check_required", "unsupported",
                                         "installation_changed", "failed", "timed_out"};
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), reason), reasons.end()) << reason;

  // The probe answers for the saved instance and reports it as not installed.
  auto probed = call("probe_agent_instance", object{{"instanceId", "mine"}});
  ASSERT_TRUE(probed) << wire(probed);
  EXPECT_EQ(probed->at("instanceId"), value("mine"));
  EXPECT_EQ(probed->at("installed"), value(false));

  EXPECT_EQ(wire(call("remove_agent_instance", object{{"instanceId", "mine"}})), "null");
  const std::vector<std::string> after = instance_ids();
  EXPECT_EQ(std::count(after.begin(), after.end(), "mine"), 0);
}

// The null executable is left out of the saved settings, and get answers exactly what save
// returned. After stop the phase is anything but running.
TEST_F(RemoteAgents, TheAgentBrowserSettingsAreSavedAndAnswered) {
  auto saved = call("save_agent_browser", object{{"settings", object{{"enabled", false}, {"executable", nullptr}}}});
  ASSERT_TRUE(saved) << wire(saved);
  EXPECT_EQ(json::write_sorted(saved->at("settings")), R"({"enabled":false})");
  EXPECT_EQ(wire(call("get_agent_browser")), wire(saved));
  auto stopped = call("stop_agent_browser");
  ASSERT_TRUE(stopped) << wire(stopped);
  EXPECT_NE(stopped->at("phase"), value("running"));
}

// The desktop declaration's order: the kind first, then the site.
TEST_F(RemoteAgents, AddJiraAccountNamesTheFirstBadKeyInTheDesktopsOrder) {
  struct Case {
    object args;
    std::string answer;
  };
  // Trace of the order: with nothing given, kind is named. A wrongly cased kind is named even
  // beside a valid baseUrl. With kind fine, the missing baseUrl comes before token, and a numeric
  // email is named before the numeric token. In the last case only token is missing.
  const Case cases[] = {
      {{}, remote_argument_table::invalid("kind")},
      {{{"baseUrl", "https://x.test"}, {"kind", "Cloud"}}, remote_argument_table::invalid("kind")},
      {{{"kind", "cloud"}, {"token", "t"}}, remote_argument_table::invalid("baseUrl")},
      {{{"baseUrl", "https://x.test"}, {"kind", "cloud"}, {"email", 1}, {"token", 2}}, remote_argument_table::invalid("email")},
      {{{"baseUrl", "https://x.test"}, {"kind", "cloud"}}, remote_argument_table::invalid("token")},
  };
  for (const Case& c : cases) EXPECT_EQ(wire(call("add_jira_account", c.args)), c.answer) << boost::json::serialize(c.args);
  // None of the refused calls added an account.
  EXPECT_EQ(wire(call("list_jira_accounts")), "[]");
}

TEST_F(RemoteAgents, HostileSitesHostsAndFoldersAreRefusedAndChangeNothing) {
  const fs::path victim = routing_.core().data_dir / "victim.json";
  git_test::write_file(victim, "{}");
  // Taken after the victim file exists, so deleting or rewriting it would show as a change.
  const std::string before = data_files();
  struct Case {
    const char* command;
    object args;
  };
  // Hosts, keys, base URLs, a token and folders point outside their place, use other schemes,
  // carry a command-like URL or try header injection. Every case must fail with a string error.
  const Case cases[] = {
      {"remove_jira_account", {{"host", "../victim"}}},
      {"remove_jira_account", {{"host", "/etc/passwd"}}},
      {"remove_jira_account", {{"host", std::string(100000, 'h')}}},
      {"get_jira_issue", {{"host", "../victim"}, {"key", "A-1"}}},
      {"get_jira_issue", {{"host", "x.test"}, {"key", "../../victim"}}},
      {"add_jira_account", {{"baseUrl", "file:///etc/passwd"}, {"kind", "data_center"}, {"token", "t"}}},
      {"add_jira_account", {{"baseUrl", "ext::sh -c touch% marker"}, {"kind", "data_center"}, {"token", "t"}}},
      {"add_jira_account", {{"baseUrl", "https://../victim"}, {"kind", "data_center"}, {"token", "t"}}},
      {"add_jira_account", {{"baseUrl", "https://x.test"}, {"kind", "data_center"}, {"token", "a\r\nX-Injected: 1"}}},
      {"list_instance_models", {{"instanceId", "claude"}, {"path", ".."}}},
      {"list_instance_models", {{"instanceId", "claude"}, {"path", repo_.string() + "/.."}}},
      {"list_instance_models", {{"instanceId", "claude"}, {"path", "/"}}},
      {"list_agent_models", {{"threadId", "../x"}, {"instanceId", "claude"}}},
      {"probe_agent_instance", {{"instanceId", "../../victim"}}},
      {"remove_agent_instance", {{"instanceId", "../victim"}}},
  };
  for (const Case& c : cases) {
    // Arguments are cut to 200 characters, so the 100,000-byte host does not flood the failure
    // message.
    const std::string shown = std::string(c.command) + " " + boost::json::serialize(c.args).substr(0, 200);
    auto answer = call(c.command, c.args);
    EXPECT_FALSE(answer) << shown << " answered " << wire(answer);
    if (!answer) {
      EXPECT_TRUE(answer.error().is_string()) << shown;
    }
    // Checked after every case, so a write is blamed on the case that made it.
    EXPECT_EQ(data_files(), before) << shown;
  }
  // The command-like base URL left no marker in the test folder.
  EXPECT_FALSE(fs::exists(routing_.folder() / "marker"));
  // A host that is not trusted: nothing to remove, the list stays empty.
  EXPECT_EQ(wire(call("remove_trusted_link_host", object{{"host", "../victim"}})), "[]");
  EXPECT_TRUE(fs::exists(victim));
}

TEST_F(RemoteAgents, TelemetryReportsOfEveryKindAreRecordedAndAnswerNull) {
  // One event of each kind, each answering null. The queue being non-empty afterwards shows they
  // were recorded.
  const value events[] = {
      object{{"kind", "active"}},
      object{{"kind", "viewOpened"}, {"view", "graph"}},
      object{{"kind", "frontendError"}, {"error", "TypeError"}, {"source", "window"}, {"frames", array{}}},
  };
  for (const value& event : events) EXPECT_EQ(wire(call("capture_telemetry", object{{"event", event}})), "null") << event;
  EXPECT_FALSE(telemetry_->queued().empty());
}

TEST_F(RemoteAgents, AJiraSiteAddedRemotelyIsAnsweredInTheDesktopForm) {
  // No e-mail address (absent or null alike) for a Data Center site; its project list is down.
  auto added = call("add_jira_account", object{{"baseUrl", "https://dc.test"}, {"kind", "data_center"}, {"email", nullptr},
                                               {"token", "tok"}});
  ASSERT_TRUE(added) << wire(added);
  // The login comes from the forge's /myself answer. projects is null because the project list
  // answered 503.
  EXPECT_EQ(json::write_sorted(*added),
            R"({"baseUrl":"https://dc.test","host":"dc.test","kind":"data_center","login":"bob","projects":null})");
  // The list holds exactly the added account in the same form, and matches the desktop's list.
  EXPECT_EQ(wire(call("list_jira_accounts")), "[" + wire(added) + "]");
  EXPECT_EQ(wire(call("list_jira_accounts")), wire(desktop("list_jira_accounts")));
  // The token never leaves the account file.
  EXPECT_EQ(wire(added).find("tok"), std::string::npos);

  auto issue = call("get_jira_issue", object{{"host", "dc.test"}, {"key", "AB-7"}});
  ASSERT_TRUE(issue) << wire(issue);
  // The fake issue has only summary and updated, so assignee and priority come back null, as the
  // desktop answers them too.
  EXPECT_TRUE(issue->at("assignee").is_null()) << wire(issue);
  EXPECT_TRUE(issue->at("priority").is_null()) << wire(issue);
  EXPECT_EQ(wire(issue), wire(desktop("get_jira_issue", object{{"host", "dc.test"}, {"key", "AB-7"}})));

  // Removal answers null and empties the list again.
  EXPECT_EQ(wire(call("remove_jira_account", object{{"host", "dc.test"}})), "null");
  EXPECT_EQ(wire(call("list_jira_accounts")), "[]");
}

// What changes the quota accounts tells the application's windows; a remote browser's socket gets
// nothing from it (only the call's own answer).
TEST_F(RemoteAgents, QuotaChangesSendNothingToTheRemoteSocket) {
  ASSERT_TRUE(call("save_agent_instance", object{{"instance", instance_sample}}));
  ASSERT_TRUE(call("refresh_quota", object{{"instanceId", "mine"}}));
  EXPECT_EQ(wire(call("remove_agent_instance", object{{"instanceId", "mine"}})), "null");
  const remote::Connection& connection = routing_.connection();
  // Sends a marker on the connection, then takes the next message. Getting the marker shows that
  // the quota calls left nothing queued ahead of it.
  ASSERT_TRUE(connection.send(value("marker")));
  auto taking = boost::asio::co_spawn(routing_.runtime().executor(), connection.next(), boost::asio::use_future);
  // The 30-second limit makes a missing message fail the test instead of hanging it.
  ASSERT_EQ(taking.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(taking.get(), std::optional<value>(value("marker")));
}

TEST_F(RemoteAgents, ListAgentModelsReadsAnAbsentRefreshAsNull) {
  // An absent refresh and a null one both get past argument reading. The failure is the
  // operation's own, matching the desktop, and not an invalid-argument message.
  for (const value& args : {value(object{{"threadId", "no-such"}, {"instanceId", "claude"}}),
                            value(object{{"threadId", "no-such"}, {"instanceId", "claude"}, {"refresh", nullptr}})}) {
    auto answer = call("list_agent_models", args);
    ASSERT_FALSE(answer) << wire(answer);
    // Past the arguments: the operation's own message.
    EXPECT_EQ(wire(answer), wire(desktop("list_agent_models", args))) << boost::json::serialize(args);
    EXPECT_EQ(wire(answer).find("Invalid argument"), std::string::npos) << wire(answer);
  }
}

}  // namespace
}  // namespace remote_commands_agents_test

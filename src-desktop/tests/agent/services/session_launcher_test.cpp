// Sessions started by the agent services against the fake agent programs as real children: what
// the program was given (arguments, environment, folders, tool servers) is read from its log.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/epoch.hpp"
#include "support/agent_error.hpp"
#include "agent/services/services_support.hpp"
#include "support/fake_devices.hpp"
#include "support/scoped_env.hpp"

namespace agent_services_session_launcher_test {

namespace {

using agent::model::AgentHarness;
using agent::model::AgentInstance;
using agent::services::AgentServices;
using agent::adapter::Launched;
using fake_agent::Scenario;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using namespace services_test;
using namespace std::chrono_literals;

// Scripted opening for the fake Claude. It waits for the initialize control request, keeps its
// request_id, and answers success with one model while echoing that id.
constexpr std::string_view claude_opening = R"(
{"expect_keep":{"type":"control_request","request":{"subtype":"initialize"}},"keep":["request_id"]}
{"send":{"type":"control_response","response":{"subtype":"success","request_id":"$request_id","response":{"models":[{"value":"claude-opus-4-1","displayName":"Opus"}],"account":{}}}}}
)";

// Scripted opening for the fake Codex. It answers initialize, waits for initialized, then answers
// thread/start with thread id th-1, which launch reports as the cursor id.
constexpr std::string_view codex_opening = R"(
{"expect":{"method":"initialize"}}
{"send":{"id":"$id","jsonrpc":"2.0","result":{}}}
{"expect":{"method":"initialized"}}
{"expect":{"method":"thread/start"}}
{"send":{"id":"$id","jsonrpc":"2.0","result":{"thread":{"id":"th-1"}}}}
)";

// The argument after `flag`, or nothing.
std::optional<std::string> after(const std::vector<std::string>& argv, std::string_view flag) {
  // The bound i + 1 < size keeps argv[i + 1] in range and cannot underflow on an empty vector. The
  // first match wins, and a flag given last yields nothing.
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == flag) return argv[i + 1];
  return std::nullopt;
}

// Reads a variable from the environment the fake logged. It gives "<no log>" when nothing was
// logged, and "<unset>" when the name is absent or not a string, so failures read plainly.
std::string env_of(const Scenario& scenario, std::string_view name) {
  auto env = scenario.environment();
  if (!env) return "<no log>";
  const auto* value = env->if_contains(name);
  return value && value->is_string() ? std::string(value->as_string()) : "<unset>";
}

// Sessions launch real fake-agent children and record each kill handle's owner. TearDown then
// waits up to 10 seconds per owner until no process still holds its entry.
class Sessions : public ServicesTest {
 protected:
  void TearDown() override {
    for (const auto& owner : owners) {
      const std::string entry = fake_agent::owner_entry(owner);
      EXPECT_TRUE(fake_agent::eventually([&] { return fake_agent::holding_entry(entry).empty(); }, 10s))
          << "an agent process outlived the test";
    }
  }

  // The links server as if it ran: a port, the tool runtime and the script.
  agent::services::AgentServicesOptions with_links() {
    // Replaces the links pieces with stubs: a server start that always reports port 45678, a fixed
    // tool runtime path and a script path under the data folder. None of them runs anything.
    auto made = options();
    made.start_links_server = [](std::shared_ptr<agent::links::ThreadLinks>)
        -> boost::asio::awaitable<std::expected<std::uint16_t, agent::AgentError>> { co_return std::uint16_t{45678}; };
    made.tool_runtime = []() -> std::expected<fs::path, agent::AgentError> { return fs::path("/opt/vantrel/bun"); };
    made.write_links_script = [](const fs::path& data_dir) -> std::expected<fs::path, agent::AgentError> {
      return data_dir / "agent" / "mcp" / "vantrel-links.mjs";
    };
    made.timings = {.request = 10s, .write = 10s, .kill_grace = 3s};
    return made;
  }

  AgentServices open_with(agent::services::AgentServicesOptions made) {
    return AgentServices::open(data.path(), "1.2.3", runtime, std::move(made));
  }

  // A user instance of `harness` whose program is the fake on `scenario`.
  std::string add_instance(AgentServices& agents, AgentHarness harness, const Scenario& scenario, const std::string& id,
                           bool enabled = true) {
    // Every harness other than codex uses the Claude fake.
    const std::string fake = harness == AgentHarness::codex ? "fake_codex" : "fake_claude";
    // The program is a shell script that exports the scenario's environment and execs the fake.
    // Rewriting it at the same path changes what the next launch runs.
    const auto program = agent_program(data / (id + "-program"), fake, scenario);
    auto saved = agents.registry.save_instance(AgentInstance{.id = id,
                                                    .harness = harness,
                                                    .display_name = id,
                                                    .executable = program.string(),
                                                    .config_dir = (data / "config").string(),
                                                    .enabled = enabled});
    EXPECT_TRUE(saved) << saved.error();
    return id;
  }

  std::expected<Launched, agent::AgentError> launch(AgentServices& agents, const std::string& instance_id,
                                                    const std::string& thread_id = "thread-1") {
    // The kill-handle callback collects owners so TearDown can wait for their processes.
    return block_on(agents.launcher.launch(agent::adapter::LaunchRequest{
        .thread_id = thread_id,
        .instance_id = instance_id,
        .worktree = worktree.path(),
        .on_kill_handle = [this](agent::jsonrpc::KillHandle handle) { owners.push_back(handle.owner()); },
    }));
  }

  void stop(Launched& started) { block_on(started.harness.stop()); }

  // Reads a thread's token file from the links folder.
  std::string token_of(const std::string& thread_id) {
    return os_test::read_text(data / "agent" / "links" / thread_id);
  }

  os_test::TempDir worktree;
  std::vector<std::string> owners;
};

TEST_F(Sessions, ClaudeGetsItsFoldersGuidanceAndLinksToolButNeverTheToken) {
  auto agents = open_with(with_links());
  // A links store is set so the links tool can be offered. NoLinks itself is never called by these
  // launches.
  agents.launcher.set_thread_links(std::make_shared<NoLinks>());
  Scenario scenario(steps(claude_opening));
  const auto id = add_instance(agents, AgentHarness::claude, scenario, "my-claude");
  // GIT_DIR is set in the test's own environment, and the agent must see it unset.
  test_support::ScopedEnv git_dir("GIT_DIR", "/somewhere/else/.git");

  auto started = launch(agents, id);
  ASSERT_TRUE(started) << started.error();
  // One launch reports exactly one kill handle.
  EXPECT_EQ(owners.size(), 1u);
  EXPECT_TRUE(started->steers_live);
  EXPECT_EQ(started->harness.name(), "Claude");
  // Claude's cursor carries the worktree as its cwd.
  EXPECT_EQ(started->cursor.data, boost::json::parse(R"({"cwd":")" + worktree.path().string() + R"("})"));

  const fs::path artifacts = data / "agent" / "artifacts" / "thread-1";
  const fs::path attachments = data / "agent" / "attachments" / "thread-1";
  EXPECT_TRUE(fs::is_directory(artifacts));
  EXPECT_TRUE(fs::is_directory(attachments));

  const auto argv = scenario.argv();
  // The attachments folder is passed with --add-dir. The guidance quotes the artifacts folder and
  // mentions the links tool, but not the device tool.
  EXPECT_EQ(after(argv, "--add-dir"), attachments.string());
  const auto guidance = after(argv, "--append-system-prompt");
  ASSERT_TRUE(guidance);
  EXPECT_THAT(*guidance, HasSubstr("\"" + artifacts.string() + "\""));
  EXPECT_THAT(*guidance, HasSubstr("link_pull_request"));
  EXPECT_THAT(*guidance, Not(HasSubstr("device_list")));
  EXPECT_EQ(env_of(scenario, "CLAUDE_CONFIG_DIR"), (data / "config").string());
  EXPECT_EQ(env_of(scenario, "GIT_DIR"), "<unset>");

  // The token: 64 hex digits in a private file, named only by its path.
  const fs::path token_file = data / "agent" / "links" / "thread-1";
  const std::string token = token_of("thread-1");
  // The token is 64 lowercase hex characters in a 0600 file inside a 0700 folder.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(token_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(token_file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The token maps back to the thread and worktree it was issued for.
  auto session = agents.launcher.links_session(token);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->thread_id, "thread-1");
  EXPECT_EQ(session->worktree, worktree.path());

  const auto config_path = after(argv, "--mcp-config");
  ASSERT_TRUE(config_path);
  // The tool-server config sits under the private folder. It carries the token file's path, the
  // stub port and the runtime, but never the token itself, and no argument holds the token either.
  EXPECT_EQ(fs::path(*config_path).parent_path(), data / "agent" / "private");
  const std::string config = os_test::read_text(*config_path);
  EXPECT_THAT(config, HasSubstr("VANTREL_LINKS_TOKEN_FILE"));
  EXPECT_THAT(config, HasSubstr(token_file.string()));
  EXPECT_THAT(config, HasSubstr("http://127.0.0.1:45678"));
  EXPECT_THAT(config, HasSubstr("/opt/vantrel/bun"));
  EXPECT_THAT(config, Not(HasSubstr(token)));
  EXPECT_THAT(config, Not(HasSubstr("\"VANTREL_LINKS_TOKEN\"")));
  for (const auto& arg : argv) EXPECT_THAT(arg, Not(HasSubstr(token)));
  stop(*started);
}

TEST_F(Sessions, CodexGetsTheLinksToolAsOverridesAndOnlyTheNewestTokenCounts) {
  auto agents = open_with(with_links());
  agents.launcher.set_thread_links(std::make_shared<NoLinks>());
  Scenario first_run(steps(codex_opening));
  // The instance is saved disabled, yet the launch below still starts it.
  const auto id = add_instance(agents, AgentHarness::codex, first_run, "my-codex", /*enabled=*/false);

  auto first = launch(agents, id);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->cursor.id, "th-1");
  EXPECT_EQ(first->harness.name(), "Codex");
  const std::string first_token = token_of("thread-1");
  const auto argv = first_run.argv();
  // Codex gets the links tool as command-line overrides, so some argument names the token-file
  // variable while none holds the token.
  EXPECT_THAT(argv, Contains(HasSubstr("VANTREL_LINKS_TOKEN_FILE")));
  for (const auto& arg : argv) EXPECT_THAT(arg, Not(HasSubstr(first_token)));
  EXPECT_EQ(env_of(first_run, "CODEX_HOME"), (data / "config").string());

  Scenario second_run(steps(codex_opening));
  // Rewrites the program with a fresh scenario so the second launch logs on its own.
  agent_program(data / (id + "-program"), "fake_codex", second_run);
  auto second = launch(agents, id);
  ASSERT_TRUE(second) << second.error();
  const std::string second_token = token_of("thread-1");
  // A second launch for the same thread issues a new token. Only the newest maps to a session, and
  // an empty token maps to none.
  EXPECT_NE(first_token, second_token);
  EXPECT_FALSE(agents.launcher.links_session(first_token));
  EXPECT_TRUE(agents.launcher.links_session(second_token));
  EXPECT_FALSE(agents.launcher.links_session(""));
  stop(*first);
  stop(*second);
}

// What the agent reports without a time of its own is dated by the services' clock, as the rest of
// the app's records are, not by the wall clock of the process.
TEST_F(Sessions, ASessionDatesUndatedReportsByTheServicesClock) {
  auto agents = open();
  // The Codex opening is followed by a turn start that carries no time of its own.
  Scenario scenario(steps(std::string(codex_opening) + R"(
{"send":{"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"u1","status":"inProgress"}}}}
)"));
  const auto id = add_instance(agents, AgentHarness::codex, scenario, "dated-codex");
  // Moves the manual clock so the expected time is its reading, not the process's time.
  clock.advance(90min);
  auto started = launch(agents, id);
  ASSERT_TRUE(started) << started.error();
  std::optional<std::uint64_t> turn_started_at;
  // Reads output until a TurnStarted event arrives, skipping anything that is not an event. Each
  // receive gives up after 15 seconds.
  while (!turn_started_at) {
    auto got = block_on(runtime::timeout(started->output.receive(), 15s));
    ASSERT_TRUE(got && *got) << "no turn start reported";
    const auto* event = std::get_if<agent::model::AgentEvent>(&**got);
    if (event == nullptr) continue;
    if (const auto* turn = std::get_if<agent::model::AgentEvent::TurnStarted>(event)) turn_started_at = turn->turn.started_at;
  }
  EXPECT_EQ(*turn_started_at, base::epoch_ms(clock.system_now()));
  stop(*started);
}

TEST_F(Sessions, WithoutTheLinksServerASessionStartsWithoutItsTool) {
  auto agents = open_with(options());  // no links slot, no server
  Scenario scenario(steps(claude_opening));
  const auto id = add_instance(agents, AgentHarness::claude, scenario, "plain");
  auto started = launch(agents, id);
  ASSERT_TRUE(started) << started.error();
  const auto argv = scenario.argv();
  // There is no --mcp-config, no links notes in the guidance and no token file.
  EXPECT_FALSE(after(argv, "--mcp-config"));
  const auto guidance = after(argv, "--append-system-prompt");
  ASSERT_TRUE(guidance);
  EXPECT_THAT(*guidance, Not(HasSubstr("link_pull_request")));
  EXPECT_FALSE(fs::exists(data / "agent" / "links" / "thread-1"));
  stop(*started);
}

TEST_F(Sessions, LaunchesThatCannotStart) {
  auto agents = open_with(options());
  auto unknown = launch(agents, "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown agent instance.");

  // An executable that does not exist fails at spawn with its path in the message, and no kill
  // handle is reported.
  ASSERT_TRUE(agents.registry.save_instance(AgentInstance{.id = "gone",
                                                 .harness = AgentHarness::claude,
                                                 .display_name = "Gone",
                                                 .executable = (data / "missing").string(),
                                                 .enabled = true}));
  auto missing = launch(agents, "gone");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), testing::StartsWith("Cannot start " + (data / "missing").string() + ": "));
  EXPECT_TRUE(owners.empty());

  // A thread id that climbs out of its folder is refused with its own message.
  auto bad_thread = launch(agents, "gone", "../escape");
  ASSERT_FALSE(bad_thread);
  EXPECT_EQ(bad_thread.error(), "The thread id is not valid.");

  // Once helper shutdown has begun, a launch is refused as closing even for an unknown instance.
  // So the closing check is made before the instance look-up.
  agents.helpers.stop_all_blocking();
  auto closing = launch(agents, "nobody");
  ASSERT_FALSE(closing);
  EXPECT_EQ(closing.error(), "The app is closing.");
}

TEST_F(Sessions, AStartWithoutScreenshotsHasNoGuidanceAndFolderFailuresAreNamed) {
  auto agents = open_with(options());
  Scenario scenario(steps(claude_opening));
  const auto id = add_instance(agents, AgentHarness::claude, scenario, "bare");
  auto instance = agents.registry.instance(id);
  ASSERT_TRUE(instance);

  // A direct start with no screenshot folder and no tool servers gives Claude no appended
  // guidance.
  auto started = block_on(agents.launcher.start(agent::services::StartRequest{
      .instance = *instance,
      .worktree = worktree.path(),
      .on_kill_handle = [this](agent::jsonrpc::KillHandle handle) { owners.push_back(handle.owner()); }}));
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(after(scenario.argv(), "--append-system-prompt"));
  stop(*started);

  // A regular file stands where a folder's parent should be, so creating the folder fails. The
  // attachment and screenshot failures each get their own message.
  os_test::write_text(data / "a-file", "x");
  auto no_attachments = block_on(agents.launcher.start(
      agent::services::StartRequest{.instance = *instance, .worktree = worktree.path(), .attachment_dir = data / "a-file" / "sub"}));
  ASSERT_FALSE(no_attachments);
  EXPECT_EQ(no_attachments.error(), "The attachment directory could not be created.");
  auto no_screenshots = block_on(agents.launcher.start(
      agent::services::StartRequest{.instance = *instance, .worktree = worktree.path(), .screenshot_dir = data / "a-file" / "sub"}));
  ASSERT_FALSE(no_screenshots);
  EXPECT_EQ(no_screenshots.error(), "The screenshot directory could not be created.");
}

}  // namespace

namespace {

TEST_F(Sessions, NoRenderedFormOfTheLinksToolHoldsItsToken) {
  auto agents = open_with(with_links());
  agents.launcher.set_thread_links(std::make_shared<NoLinks>());
  // links_server builds the tool-server spec for a thread and writes that thread's token file.
  auto server = block_on(agents.launcher.links_server("thread-9", worktree.path()));
  ASSERT_TRUE(server);
  const std::string token = token_of("thread-9");
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(server->name, "vantrel");
  EXPECT_EQ(server->command, "/opt/vantrel/bun");
  EXPECT_EQ(server->args, (std::vector<std::string>{(data / "agent" / "mcp" / "vantrel-links.mjs").string()}));
  // The spec's environment is exactly these three entries in this order, and it passes the token
  // only by its file path.
  EXPECT_EQ(server->env, (std::vector<std::pair<std::string, std::string>>{
                             {"DO_NOT_TRACK", "1"},
                             {"VANTREL_LINKS_URL", "http://127.0.0.1:45678"},
                             {"VANTREL_LINKS_TOKEN_FILE", (data / "agent" / "links" / "thread-9").string()}}));
  // None of the rendered forms holds the token: Claude's config, the ACP value and the Codex
  // overrides.
  const std::vector<agent::browser::McpServerSpec> servers{*server};
  EXPECT_THAT(agent::browser::claude_mcp_config(servers), Not(HasSubstr(token)));
  EXPECT_THAT(boost::json::serialize(server->acp_value()), Not(HasSubstr(token)));
  for (const auto& text : server->codex_overrides()) EXPECT_THAT(text, Not(HasSubstr(token)));
}

TEST_F(Sessions, EachMissingPieceOfTheLinksToolLeavesItOut) {
  {
    auto made = with_links();
    // Without a server start, ensure_links_server fails with one message before a links store is
    // set and another after. links_server then gives nothing.
    made.start_links_server = nullptr;
    auto agents = open_with(made);
    EXPECT_EQ(block_on(agents.launcher.ensure_links_server()).error(), "The links server is not available.");
    agents.launcher.set_thread_links(std::make_shared<NoLinks>());
    EXPECT_EQ(block_on(agents.launcher.ensure_links_server()).error(), "The links server is not part of this build.");
    EXPECT_FALSE(block_on(agents.launcher.links_server("t", worktree.path())));
  }
  // Either missing piece leaves the links tool out and writes no token file: the tool runtime
  // (with the browser resources cleared too) or the script writer.
  for (int missing : {0, 1}) {
    auto made = with_links();
    if (missing == 0) {
      made.tool_runtime = nullptr;
      made.browser.resources = agent::browser::Resources{};  // nor the agent browser's
    }
    if (missing == 1) made.write_links_script = nullptr;
    auto agents = open_with(made);
    agents.launcher.set_thread_links(std::make_shared<NoLinks>());
    EXPECT_FALSE(block_on(agents.launcher.links_server("t", worktree.path()))) << missing;
    EXPECT_FALSE(fs::exists(data / "agent" / "links" / "t")) << missing;
  }
}

}  // namespace

namespace {

TEST_F(Sessions, OnlyAToolServerNamedExactlyVantrelBringsTheLinksNotes) {
  auto agents = open_with(options());
  Scenario scenario(steps(claude_opening));
  const auto id = add_instance(agents, AgentHarness::claude, scenario, "case");
  auto instance = agents.registry.instance(id);
  ASSERT_TRUE(instance);
  // "Vantrel" differs in case from the exact name, so it brings neither links nor device notes
  // even with the device flag. The server named browser still brings the list_pages guidance.
  auto started = block_on(agents.launcher.start(agent::services::StartRequest{
      .instance = *instance,
      .worktree = worktree.path(),
      .on_kill_handle = [this](agent::jsonrpc::KillHandle handle) { owners.push_back(handle.owner()); },
      .tool_servers = {{.name = "Vantrel", .command = "/bin/true", .env = {{"VANTREL_DEVICE_TOOLS", "1"}}},
                       {.name = "browser", .command = "/bin/true"}},
      .screenshot_dir = data / "shots"}));
  ASSERT_TRUE(started) << started.error();
  const auto guidance = after(scenario.argv(), "--append-system-prompt");
  ASSERT_TRUE(guidance);
  EXPECT_THAT(*guidance, Not(HasSubstr("link_pull_request")));
  EXPECT_THAT(*guidance, Not(HasSubstr("device_list")));
  EXPECT_THAT(*guidance, HasSubstr("list_pages"));
  // The browser server is told both folders it may work in; the other server is left alone.
  const std::string config = os_test::read_text(*after(scenario.argv(), "--mcp-config"));
  EXPECT_THAT(config, HasSubstr("--workspace=" + worktree.path().string()));
  EXPECT_THAT(config, HasSubstr("--workspace=" + (data / "shots").string()));
  stop(*started);
}

// The fake simulator tool goes first on PATH before the services' runtime starts a thread.
struct SimulatorToolFirst {
  test_support::FakeDevices tools;
};

// Bases are built in declaration order, so the fake device tools are in place before Sessions and
// its services' runtime are constructed.
class DeviceTools : protected SimulatorToolFirst, public Sessions {};

TEST_F(DeviceTools, TheLinksToolOffersThemWhileAgentsMayUseSimulators) {
  tools.set_state(test_support::phone_and_tablet());
  auto agents = open_with(with_links());
  agents.launcher.set_thread_links(std::make_shared<NoLinks>());
  // Whether the environment of the links server carries the device-tools flag.
  const auto offered = [&] {
    auto server = block_on(agents.launcher.links_server("t", worktree.path()));
    EXPECT_TRUE(server);
    return server && std::find(server->env.begin(), server->env.end(),
                               std::pair<std::string, std::string>{"VANTREL_DEVICE_TOOLS", "1"}) != server->env.end();
  };
  EXPECT_FALSE(offered());  // agent access is off

  // Previews and agent access on, agent-device in place.
  ASSERT_TRUE(agents.devices.save_settings(true, true));
  const fs::path package = data / "agent" / "devices" / "tools" / "agent-device" / "0.21.23";
  fs::create_directories(package / "node_modules" / "agent-device" / "bin");
  os_test::write_text(package / "node_modules" / "agent-device" / "bin" / "agent-device.mjs", "");
  os_test::write_text(package / ".installed", "0.21.23");
  EXPECT_TRUE(offered());

  // Without simulators (and no Xcode to select) they are not offered.
  tools.remove("xcrun");
  EXPECT_FALSE(offered());
  tools.add("xcrun");
  EXPECT_TRUE(offered());

  // The exit shuts the device previews down first: nothing is offered after it.
  agents.stop_all_blocking();
  EXPECT_TRUE(agents.devices.shutting_down());
  EXPECT_FALSE(offered());
}

}  // namespace

}  // namespace agent_services_session_launcher_test

// Model catalogue reads against the fake agent programs, and stops that reach a read while its
// program is looked up, while its agent starts, and once its session is live.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <future>
#include <list>

#include "agent/services/services_support.hpp"
#include "support/agent_error.hpp"
#include "os/process.hpp"
#include "support/processes.hpp"

namespace agent_services_catalog_reads_test {

namespace {

using agent::model::AgentHarness;
using agent::model::AgentInstance;
using agent::services::AgentServices;
using fake_agent::Scenario;
using Candidates = std::vector<std::optional<std::string>>;
using Models = std::expected<std::vector<agent::model::ModelDescriptor>, agent::AgentError>;
using boost::json::value;
using namespace services_test;
using namespace std::chrono_literals;

// expect builds a step in which the fake agent waits for a JSON-RPC message with this method.
// answer builds a reply step whose id is the "$id" placeholder rather than a fixed number.
value expect(std::string_view method) { return {{"expect", {{"method", method}}}}; }
value answer(value result) { return {{"send", {{"id", "$id"}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}}}; }

// The codex opening: initialize with its empty answer, the initialized notification, then
// thread/start answered with thread th-1. That is three messages received from the client before
// any model/list, which is the base of the counts 4 and 3 + 20 below.
std::vector<value> codex_opening() {
  return {expect("initialize"), answer(value(boost::json::object{})), expect("initialized"), expect("thread/start"),
          answer(boost::json::parse(R"({"thread":{"id":"th-1"}})"))};
}

// Builds one model/list answer in which each id fills id, model and displayName. nextCursor is set
// only when next is given, so std::nullopt marks the last page.
value page(std::initializer_list<std::string_view> ids, std::optional<std::string> next) {
  boost::json::array data;
  for (auto id : ids) data.push_back(boost::json::object{{"id", id}, {"model", id}, {"displayName", id}});
  boost::json::object result{{"data", std::move(data)}};
  if (next) result["nextCursor"] = *next;
  return result;
}

std::vector<std::string> ids(const std::vector<agent::model::ModelDescriptor>& models) {
  std::vector<std::string> out;
  for (const auto& model : models) out.push_back(model.id);
  return out;
}

class Catalogues : public ServicesTest {
 protected:
  // For each scenario whose environment carries the process-owner variable, waits up to 10 s until
  // no process holds that owner's entry. An agent left running by any test therefore fails it.
  void TearDown() override {
    for (const auto& scenario : scenarios) {
      auto env = scenario.environment();
      if (!env) continue;
      const auto* owner = env->if_contains("VANTREL_AGENT_PROCESS_OWNER");
      if (!owner) continue;
      const std::string entry = fake_agent::owner_entry(std::string(owner->as_string()));
      EXPECT_TRUE(fake_agent::eventually([&] { return fake_agent::holding_entry(entry).empty(); }, 10s))
          << "an agent process outlived the test";
    }
  }

  // Sets request and write limits of 10 s and a 2 s kill grace.
  agent::services::AgentServicesOptions fast() {
    auto made = options();
    made.timings = {.request = 10s, .write = 10s, .kill_grace = 2s};
    return made;
  }

  // A scenario that lives until the test's end, so that the check for leftover agents can read it.
  Scenario& scenario_of(const std::vector<value>& steps) { return scenarios.emplace_back(steps); }

  // Writes a program that runs the matching fake binary with this scenario in its own folder under
  // data. It then saves it as an enabled instance whose id and display name are both id.
  std::string add_instance(AgentServices& agents, AgentHarness harness, const Scenario& scenario, const std::string& id) {
    const std::string fake = harness == AgentHarness::codex ? "fake_codex" : "fake_claude";
    const auto program = agent_program(data / (id + "-program"), fake, scenario);
    auto saved = agents.registry.save_instance(
        AgentInstance{.id = id, .harness = harness, .display_name = id, .executable = program.string(), .enabled = true});
    EXPECT_TRUE(saved) << saved.error();
    return id;
  }

  // Blocks until the catalogue read ends. The repository-open callback always answers true.
  Models read(AgentServices& agents, const std::string& id, fs::path where = {}) {
    if (where.empty()) where = repo.path();
    return block_on(agents.launcher.instance_models(id, where, [] { return true; }));
  }

  // Starts the same read on the runtime and returns a future, so the test can act while the read
  // is in flight.
  std::future<Models> read_later(AgentServices& agents, const std::string& id) {
    return boost::asio::co_spawn(runtime.executor(), agents.launcher.instance_models(id, repo.path(), [] { return true; }),
                                 boost::asio::use_future);
  }

  os_test::TempDir repo;
  // A std::list keeps the references handed out by scenario_of valid as more scenarios are added.
  std::list<Scenario> scenarios;
};

// The first model/list carries a null cursor and the second carries the "page-2" cursor from the
// first answer. The pages are joined in order.
TEST_F(Catalogues, CodexIsReadPageByPageAndKeptForNaming) {
  auto agents = AgentServices::open(data.path(), "1.2.3", runtime, fast());
  auto steps = codex_opening();
  steps.push_back(boost::json::parse(
      R"({"expect":{"method":"model/list","params":{"cursor":null,"includeHidden":false,"limit":100}}})"));
  steps.push_back(answer(page({"gpt-5.6-luna", "gpt-5"}, "page-2")));
  steps.push_back(boost::json::parse(
      R"({"expect":{"method":"model/list","params":{"cursor":"page-2","includeHidden":false,"limit":100}}})"));
  steps.push_back(answer(page({"o9"}, std::nullopt)));
  auto& scenario = scenario_of(steps);
  const auto id = add_instance(agents, AgentHarness::codex, scenario, "cx");

  auto models = read(agents, id);
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(ids(*models), (std::vector<std::string>{"gpt-5.6-luna", "gpt-5", "o9"}));
  // The read has ended, so its worktree key is free again.
  EXPECT_FALSE(agents.helpers.has_live_worktree(repo.path()));

  // The luna model found in the catalogue comes first, and std::nullopt, the default model, is the
  // fallback.
  auto chosen = block_on(agents.drafts.namer(id, std::nullopt));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->candidates, (Candidates{"gpt-5.6-luna", std::nullopt}));
}

// With no luna model in the catalogue, the only candidate is the default model.
TEST_F(Catalogues, ACodexCatalogueWithoutLunaModelsNamesWithTheDefault) {
  auto agents = AgentServices::open(data.path(), "1.2.3", runtime, fast());
  auto steps = codex_opening();
  steps.push_back(expect("model/list"));
  steps.push_back(answer(page({"gpt-5"}, std::nullopt)));
  auto& scenario = scenario_of(steps);
  const auto id = add_instance(agents, AgentHarness::codex, scenario, "cx");
  ASSERT_TRUE(read(agents, id));
  auto chosen = block_on(agents.drafts.namer(id, std::nullopt));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->candidates, (Candidates{std::nullopt}));
}

// Three instances in one service. A repeated cursor fails on the second page, twenty pages with
// fresh cursors pass the page limit, and a JSON-RPC error becomes "message (code N)".
TEST_F(Catalogues, BadPagingGivesNoList) {
  auto agents = AgentServices::open(data.path(), "1.2.3", runtime, fast());
  {
    auto steps = codex_opening();
    steps.push_back(expect("model/list"));
    steps.push_back(answer(page({"a"}, "same")));
    steps.push_back(expect("model/list"));
    steps.push_back(answer(page({"b"}, "same")));
    auto& scenario = scenario_of(steps);
    const auto id = add_instance(agents, AgentHarness::codex, scenario, "repeats");
    auto models = read(agents, id);
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error(), "The model catalog repeated a page.");
  }
  {
    auto steps = codex_opening();
    for (int page_number = 1; page_number <= 20; ++page_number) {
      steps.push_back(expect("model/list"));
      steps.push_back(answer(page({"m"}, "after-" + std::to_string(page_number))));
    }
    auto& scenario = scenario_of(steps);
    const auto id = add_instance(agents, AgentHarness::codex, scenario, "endless");
    auto models = read(agents, id);
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error(), "The model catalog has too many pages.");
    // Three opening messages plus twenty model/list requests: the read gives up after the
    // twentieth page without asking for a twenty-first.
    EXPECT_EQ(scenario.received().size(), 3u + 20u);
  }
  {
    auto steps = codex_opening();
    steps.push_back(expect("model/list"));
    steps.push_back(boost::json::parse(
        R"({"send":{"id":"$id","jsonrpc":"2.0","error":{"code":-32601,"message":"no such method"}}})"));
    auto& scenario = scenario_of(steps);
    const auto id = add_instance(agents, AgentHarness::codex, scenario, "refuses");
    auto models = read(agents, id);
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error(), "no such method (code -32601)");
  }
  // A catalogue read that failed still leaves the namer with candidates for that instance.
  EXPECT_FALSE(block_on(agents.drafts.namer("refuses", std::nullopt))->candidates.empty());
}

// The claude harness takes its models from the initialize control response. The request_id is kept
// from the request and sent back in the answer.
TEST_F(Catalogues, ClaudeListsWhatItsInitializeAnswered) {
  auto agents = AgentServices::open(data.path(), "1.2.3", runtime, fast());
  auto& scenario = scenario_of({boost::json::parse(
                         R"({"expect_keep":{"type":"control_request","request":{"subtype":"initialize"}},"keep":["request_id"]})"),
                     boost::json::parse(
                         R"({"send":{"type":"control_response","response":{"subtype":"success","request_id":"$request_id","response":{"models":[{"value":"claude-opus-4-1","displayName":"Opus"}]}}}})")});
  const auto id = add_instance(agents, AgentHarness::claude, scenario, "cl");
  auto models = read(agents, id);
  ASSERT_TRUE(models) << models.error();
  EXPECT_THAT(ids(*models), testing::Contains("claude-opus-4-1"));
  // The catalogue session got no tool servers, no guidance and the cautious mode.
  const auto argv = scenario.argv();
  EXPECT_THAT(argv, testing::Not(testing::Contains("--mcp-config")));
  EXPECT_THAT(argv, testing::Not(testing::Contains("--append-system-prompt")));
}

// An unknown instance and a repository reported closed both fail before any program look-up, so
// lookups stays 0. After stop_all_blocking every read is refused.
TEST_F(Catalogues, RefusalsBeforeAnythingStarts) {
  auto agents = AgentServices::open(data.path(), "1.2.3", runtime, fast());
  EXPECT_EQ(read(agents, "nobody").error(), "Unknown agent instance.");
  auto closed = block_on(agents.launcher.instance_models("claude", repo.path(), [] { return false; }));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "This repository is no longer open.");
  EXPECT_EQ(lookups, 0);
  agents.helpers.stop_all_blocking();
  EXPECT_EQ(read(agents, "claude").error(), "The app is closing.");
}

// The sleep at index 1 delays the answer to initialize by a second, keeping the first read in
// flight. A second read of the same instance and folder is refused rather than queued.
TEST_F(Catalogues, OneReadPerInstanceAndFolderAtATime) {
  auto agents = AgentServices::open(data.path(), "1.2.3", runtime, fast());
  auto steps = codex_opening();
  steps.insert(steps.begin() + 1, value{{"sleep", 1.0}});
  steps.push_back(expect("model/list"));
  steps.push_back(answer(page({"gpt-5"}, std::nullopt)));
  auto& scenario = scenario_of(steps);
  const auto id = add_instance(agents, AgentHarness::codex, scenario, "slow");

  auto first = read_later(agents, id);
  ASSERT_TRUE(fake_agent::eventually([&] { return agents.helpers.has_live_worktree(repo.path()); }));
  // Trailing slashes name the same worktree key, but a subfolder is a different one.
  EXPECT_TRUE(agents.helpers.has_live_worktree(repo.path().string() + "/"));
  EXPECT_TRUE(agents.helpers.has_live_worktree(repo.path().string() + "//"));
  EXPECT_FALSE(agents.helpers.has_live_worktree(repo / "other"));
  auto second = read(agents, id);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "The models of this provider are being read. Try again.");
  ASSERT_TRUE(first.get());
  EXPECT_TRUE(read(agents, id));
}

// A look-up of the program that runs a `sleep` in its own group as its login shell, once `go`.
agent::services::AgentServicesOptions slow_lookup(agent::services::AgentServicesOptions made, std::shared_ptr<std::atomic<bool>> go,
                                           std::shared_ptr<std::atomic<pid_t>> shell) {
  // Replaces the program look-up. It waits in 5 ms steps until go is set, then spawns `sleep 30`
  // in its own process group. It passes the pid to both shell and on_spawn and waits for the
  // process to exit. It yields no program on both paths, so the read ends only once that process
  // dies.
  made.resolve_executable = [go, shell](std::string, agent::services::SpawnCallback on_spawn)
      -> boost::asio::awaitable<std::optional<std::string>> {
    while (!go->load()) co_await runtime::sleep(5ms);
    auto child = os::Command("sleep").arg("30").own_process_group().kill_on_drop().spawn();
    if (!child) co_return std::nullopt;
    shell->store(child->pid());
    on_spawn(static_cast<std::uint32_t>(child->pid()));
    auto status = co_await child->wait();
    (void)status;
    co_return std::nullopt;
  };
  return made;
}

// go is already set, so the shell starts at once. Stopping the repository's worktree must kill it,
// end the read and free the key.
TEST_F(Catalogues, AStopDuringTheLookUpKillsTheLoginShell) {
  auto go = std::make_shared<std::atomic<bool>>(true);
  auto shell = std::make_shared<std::atomic<pid_t>>(0);
  auto agents = AgentServices::open(data.path(), "1.2.3", runtime, slow_lookup(fast(), go, shell));
  auto reading = read_later(agents, "claude");
  ASSERT_TRUE(fake_agent::eventually([&] { return shell->load() != 0; }));
  block_on(agents.launcher.stop_worktree(repo.path()));
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  auto result = reading.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The agent was stopped.");
  EXPECT_TRUE(test_support::process_gone(shell->load()));
  EXPECT_FALSE(agents.helpers.has_live_worktree(repo.path()));
}

// go starts false, which holds the look-up before it spawns anything. The stop then finds nothing
// running, and the shell spawned later must be killed as it registers through on_spawn.
TEST_F(Catalogues, AShellThatRegistersAfterTheStopIsKilledAsItRegisters) {
  auto go = std::make_shared<std::atomic<bool>>(false);
  auto shell = std::make_shared<std::atomic<pid_t>>(0);
  auto agents = AgentServices::open(data.path(), "1.2.3", runtime, slow_lookup(fast(), go, shell));
  auto reading = read_later(agents, "claude");
  ASSERT_TRUE(fake_agent::eventually([&] { return agents.helpers.has_live_worktree(repo.path()); }));
  block_on(agents.launcher.stop_worktree(repo.path()));  // nothing runs yet: the stop is remembered
  go->store(true);
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  auto result = reading.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The agent was stopped.");
  EXPECT_TRUE(test_support::process_gone(shell->load()));
  // The next read of the same key is not stopped by the old request.
  go->store(true);
  shell->store(0);
  // This fresh read spawns a shell that keeps running until a new stop.
  auto again = read_later(agents, "claude");
  ASSERT_TRUE(fake_agent::eventually([&] { return shell->load() != 0; }));
  EXPECT_TRUE(fake_agent::running(shell->load()));
  block_on(agents.launcher.stop_worktree(repo.path()));
  EXPECT_EQ(again.get().error(), "The agent was stopped.");
}

// stop_all_blocking kills the running look-up shell, and every later read gets the closing
// refusal.
TEST_F(Catalogues, TheExitKillsALookUpAndRefusesLaterReads) {
  auto go = std::make_shared<std::atomic<bool>>(true);
  auto shell = std::make_shared<std::atomic<pid_t>>(0);
  auto agents = AgentServices::open(data.path(), "1.2.3", runtime, slow_lookup(fast(), go, shell));
  auto reading = read_later(agents, "claude");
  ASSERT_TRUE(fake_agent::eventually([&] { return shell->load() != 0; }));
  agents.helpers.stop_all_blocking();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reading.get().error(), "The agent was stopped.");
  EXPECT_TRUE(test_support::process_gone(shell->load()));
  EXPECT_EQ(read(agents, "claude").error(), "The app is closing.");
}

// The fake codex takes initialize and then sleeps without answering, so the read is stuck in the
// agent's start. The stop is given with a trailing slash and still matches.
TEST_F(Catalogues, AStopDuringTheAgentsStartEndsTheRead) {
  auto agents = AgentServices::open(data.path(), "1.2.3", runtime, fast());
  auto& scenario = scenario_of({expect("initialize"), value{{"sleep", 30}}});
  const auto id = add_instance(agents, AgentHarness::codex, scenario, "stuck");
  auto reading = read_later(agents, id);
  ASSERT_TRUE(fake_agent::eventually([&] { return scenario.received().size() == 1; }));
  block_on(agents.launcher.stop_worktree(repo.path().string() + "/"));
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  auto result = reading.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The agent was stopped.");
  EXPECT_FALSE(agents.helpers.has_live_worktree(repo.path()));
}

// Four messages received means model/list is pending. The stop ends it with an error that ends in
// the process-stopped text, unlike the plain stop message of the earlier phases.
TEST_F(Catalogues, AStopOfALiveSessionEndsItsPendingRequest) {
  auto agents = AgentServices::open(data.path(), "1.2.3", runtime, fast());
  auto steps = codex_opening();
  steps.push_back(expect("model/list"));
  steps.push_back(value{{"sleep", 30}});
  auto& scenario = scenario_of(steps);
  const auto id = add_instance(agents, AgentHarness::codex, scenario, "live");
  auto reading = read_later(agents, id);
  ASSERT_TRUE(fake_agent::eventually([&] { return scenario.received().size() == 4; }));
  block_on(agents.launcher.stop_worktree(repo.path()));
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  auto result = reading.get();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), testing::EndsWith("The process was stopped."));
  EXPECT_FALSE(agents.helpers.has_live_worktree(repo.path()));
}

}  // namespace

namespace {

// Both ACP instances play the same scenario, whose session/new must carry no MCP servers and whose
// availableModels give the catalogue. Each launch then keeps the instance's display name and the
// session id S1. Only cursor-agent reports live steering.
TEST_F(Catalogues, AnAcpAgentListsWhatItsSessionAnsweredAndKeepsItsName) {
  auto agents = AgentServices::open(data.path(), "1.2.3", runtime, fast());
  auto& scenario = scenario_of(
      {boost::json::parse(R"({"expect":{"method":"initialize"}})"),
       boost::json::parse(
           R"({"send":{"jsonrpc":"2.0","id":"$id","result":{"protocolVersion":1,"agentCapabilities":{"loadSession":false}}}})"),
       boost::json::parse(R"({"expect":{"method":"session/new","params":{"mcpServers":[]}}})"),
       boost::json::parse(
           R"({"send":{"jsonrpc":"2.0","id":"$id","result":{"sessionId":"S1","models":{"currentModelId":"m1","availableModels":[{"modelId":"m1","name":"One"},{"modelId":"m2","name":"Two"}]}}}})")});
  for (const std::string name : {"cursor-agent", "gemini"}) {
    const auto program = agent_program(data / name, "fake_acp", scenario);
    ASSERT_TRUE(agents.registry.save_instance(AgentInstance{.id = name,
                                                   .harness = AgentHarness::acp,
                                                   .display_name = "Agent " + name,
                                                   .executable = program.string(),
                                                   .enabled = true}));
  }
  auto models = read(agents, "gemini");
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(ids(*models), (std::vector<std::string>{"m1", "m2"}));

  for (const std::string name : {"cursor-agent", "gemini"}) {
    auto started = block_on(agents.launcher.launch(
        agent::adapter::LaunchRequest{.thread_id = "t-" + name, .instance_id = name, .worktree = repo.path()}));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->harness.name(), "Agent " + name);
    EXPECT_EQ(started->steers_live, name == "cursor-agent") << name;
    EXPECT_EQ(started->cursor.id, "S1");
    block_on(started->harness.stop());
  }
}

}  // namespace

namespace {

// runtime::timeout gives up on the read after 1.5 s while model/list is still unanswered. Giving
// up must release the worktree key.
TEST_F(Catalogues, AnAbandonedReadFreesItsKeyAndEndsItsAgent) {
  auto agents = AgentServices::open(data.path(), "1.2.3", runtime, fast());
  auto steps = codex_opening();
  steps.push_back(expect("model/list"));
  steps.push_back(value{{"sleep", 30}});
  auto& scenario = scenario_of(steps);
  const auto id = add_instance(agents, AgentHarness::codex, scenario, "abandoned");
  auto abandoned = block_on(runtime::timeout(agents.launcher.instance_models(id, repo.path(), [] { return true; }), 1500ms));
  EXPECT_FALSE(abandoned);
  EXPECT_EQ(scenario.received().size(), 4u);
  EXPECT_FALSE(agents.helpers.has_live_worktree(repo.path()));
  // TearDown checks that the agent is gone.
}

}  // namespace

}  // namespace agent_services_catalog_reads_test

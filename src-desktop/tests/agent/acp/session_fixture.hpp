/*
 * Builds ACP session tests around child agent processes. The scenario and opening helpers turn
 * JSON step texts into a fake_agent::Scenario. spec_for, fake and sdk build start specs. start and
 * run block the test thread on the fixture's runtime. next and until read session output as text
 * lines rendered by show. Each spawn records its kill handle's owner through on_spawn, and
 * TearDown polls every recorded owner until no process holds its entry.
 */
#pragma once

// Agent Client Protocol sessions against real children: the scenario-driven fake agent
// (fake_acp) and the agent written on the published SDK (tests/support/acp-agent), whose schemas
// reject any message we send wrong. Every process a test starts must be gone when it ends.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "acp_test_support.hpp"
#include "agent/acp/session.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/agent_error.hpp"
#include "support/fake_agent.hpp"

namespace agent::acp::test {

using namespace std::chrono_literals;

// Parses each step in order. A step that is not valid JSON makes boost::json::parse throw, before
// any child starts.
inline fake_agent::Scenario scenario(std::initializer_list<std::string_view> steps) {
  std::vector<boost::json::value> values;
  for (const auto step : steps) values.push_back(boost::json::parse(step));
  return fake_agent::Scenario(values);
}

// The usual opening of a fake agent: initialize (with `capabilities`), then session/new "S1".
inline std::vector<std::string> opening(std::string_view capabilities = R"({})") {
  // Tests index this list: [0] and [1] are the initialize pair, [2] and [3] the session/new pair,
  // so a test can swap in its own session/new steps.
  return {
      R"({"expect":{"method":"initialize"}})",
      R"({"send":{"jsonrpc":"2.0","id":"$id","result":{"protocolVersion":1,"agentCapabilities":)" + std::string(capabilities) + "}}}",
      R"({"expect":{"method":"session/new"}})",
      R"({"send":{"jsonrpc":"2.0","id":"$id","result":{"sessionId":"S1"}}})",
  };
}

// The first steps come before the extra ones, which is how tests append turn steps after
// opening().
inline fake_agent::Scenario scenario(const std::vector<std::string>& first, std::initializer_list<std::string_view> more) {
  std::vector<boost::json::value> values;
  for (const auto& step : first) values.push_back(boost::json::parse(step));
  for (const auto step : more) values.push_back(boost::json::parse(step));
  return fake_agent::Scenario(values);
}

// Renders one output as a line. An item without an id prints "-", and so does an exit without a
// status. Anything that is not an event, a request or a closed request must be an exit, or
// std::get throws.
inline std::string show(const adapter::SessionOutput& output) {
  if (const auto* event = std::get_if<model::AgentEvent>(&output)) return test::show(*event);
  if (const auto* request = std::get_if<adapter::IncomingRequest>(&output)) {
    return "request " + request->id + " item=" + request->item_id.value_or("-") + " " + model::write(request->body) +
           " options=" + model::write(request->options);
  }
  if (const auto* closed = std::get_if<adapter::SessionOutput::RequestClosed>(&output)) return "closed " + closed->id;
  const auto& exited = std::get<adapter::SessionOutput::Exited>(output);
  return "exited " + (exited.status ? std::to_string(*exited.status) : std::string("-"));
}

class AcpSessionTest : public ::testing::Test {
 protected:
  // The owner list is copied under the lock and polled without it, so a 10s wait never holds
  // mutex_ against an on_spawn callback.
  void TearDown() override {
    std::vector<std::string> owners;
    {
      std::lock_guard lock(mutex_);
      owners = owners_;
    }
    for (const auto& owner : owners) {
      // Each owner gets up to 10s for its processes to be gone before the check fails.
      const std::string entry = fake_agent::owner_entry(owner);
      EXPECT_TRUE(fake_agent::eventually([&] { return fake_agent::holding_entry(entry).empty(); }, 10s))
          << "an agent process outlived the test";
    }
  }

  // Every spec starts with a 10s request limit, a 5s write limit and a 2s kill grace. Tests lower
  // timings.request to reach timeouts in 1s. app_version is the version sent as clientInfo in
  // initialize.
  adapter::StartSpec spec_for(model::AgentInstance instance, const std::filesystem::path& worktree) {
    adapter::StartSpec setup;
    setup.executor = rt.executor();
    setup.instance = std::move(instance);
    setup.worktree = worktree;
    setup.app_version = "9.9.9";
    setup.timings = {.request = 10s, .write = 5s, .kill_grace = 2s};
    // Each spawned child's owner is recorded under mutex_ so that TearDown can wait for it.
    setup.on_spawn = [this](jsonrpc::KillHandle handle) {
      std::lock_guard lock(mutex_);
      owners_.push_back(handle.owner());
    };
    return setup;
  }

  // An instance running the fake agent on `scenario`.
  adapter::StartSpec fake(const fake_agent::Scenario& scenario) {
    model::AgentInstance instance{.id = "fake", .harness = model::AgentHarness::acp, .display_name = "Fakey"};
    instance.executable = fake_agent::program("fake_acp").string();
    auto setup = spec_for(std::move(instance), folder.path());
    setup.env_set = scenario.env();
    return setup;
  }

  // An instance running the SDK agent, its sessions kept in `state_file`.
  adapter::StartSpec sdk(const std::filesystem::path& state_file, std::vector<std::string> extra = {}) {
    const auto dir = fake_agent::dir().parent_path() / "acp-agent";
    if (!std::filesystem::exists(dir / "node_modules" / "@agentclientprotocol" / "sdk")) {
      ADD_FAILURE() << "the SDK agent's packages are missing: run scripts/install-deps";
    }
    model::AgentInstance instance{.id = "sdk", .harness = model::AgentHarness::acp, .display_name = "SDK Agent"};
    instance.acp_command = {"node", (dir / "agent.mjs").string(), "--state", state_file.string()};
    for (auto& word : extra) instance.acp_command.push_back(std::move(word));
    return spec_for(std::move(instance), folder.path());
  }

  std::expected<adapter::Started<AcpSession>, agent::AgentError> start(adapter::StartSpec setup) {
    return rt.block_on(AcpSession::start(std::move(setup)));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  // The next output as a line, or nothing at the end of the output.
  std::optional<std::string> next(adapter::OutputReceiver& output, std::chrono::milliseconds limit = 20s) {
    auto got = rt.block_on(runtime::timeout(output.receive(), limit));
    if (!got) {
      ADD_FAILURE() << "no output within " << limit.count() << " ms";
      return std::nullopt;
    }
    if (!*got) return std::nullopt;
    return show(**got);
  }

  // Outputs up to and including the first that `last` accepts (or the end).
  std::vector<std::string> until(adapter::OutputReceiver& output, const std::function<bool(const std::string&)>& last) {
    std::vector<std::string> out;
    while (auto line = next(output)) {
      out.push_back(*line);
      if (last(*line)) break;
    }
    return out;
  }
  // "status active" marks a turn's start, so any other status (idle, error, interrupted) counts as
  // its end.
  static bool turn_over(const std::string& line) { return line.starts_with("status ") && line != "status active"; }

  os_test::TempDir folder;
  runtime::Runtime rt{runtime::RuntimeOptions{.async_threads = 2, .blocking_threads = 2}};

 private:
  std::mutex mutex_;
  std::vector<std::string> owners_;
};

}  // namespace agent::acp::test

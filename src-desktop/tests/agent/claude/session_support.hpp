/*
 * Helpers for Claude session tests. ClaudeSessionTest builds a StartSpec that runs the fake_claude
 * program with a scenario's environment, uses the temp directory as the worktree and puts private
 * files under "private". It starts sessions on its own Runtime and blocks on awaitables there. The
 * output helpers read the session's stream one item at a time under a timeout and name each
 * output, so tests compare sequences of names. on_spawn records each spawned process's owner, and
 * TearDown waits up to 10s per owner for its processes to be gone.
 */
#pragma once

// Claude sessions against the fake Claude program, run as a real child by a scenario.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "agent/claude/session.hpp"
#include "runtime/runtime.hpp"
#include "support/agent_error.hpp"
#include "support/fake_agent.hpp"

namespace agent::claude::testing {

using namespace std::chrono_literals;
using StartResult = std::expected<adapter::Started<ClaudeSession>, agent::AgentError>;

using fake_agent::steps;

// The fake answers "initialize" with one model and a signed-in account.
inline constexpr std::string_view initialize = R"(
{"expect_keep":{"type":"control_request","request":{"subtype":"initialize"}},"keep":["request_id"]}
{"send":{"type":"control_response","response":{"subtype":"success","request_id":"$request_id","response":{"models":[{"value":"claude-opus-4-1-20250805","displayName":"Opus"}],"account":{"subscriptionType":"max"}}}}}
)";

inline std::string output_name(const adapter::SessionOutput& o) {
  // The array is indexed by the AgentEvent variant index, so its 22 entries must stay in the same
  // order as model::AgentEvent's alternatives. Each position names the alternative at that index.
  static constexpr std::array<const char*, 22> events{
      "SessionInfo",   "Reserved1",   "Reserved2",     "ThreadStatus",   "TitleChanged",      "TokenUsageUpdated",
      "ModelSelected", "TurnStarted", "TurnEnded",     "PlanUpdated",    "DiffUpdated",       "ItemStarted",
      "ItemUpdated",   "ItemCompleted", "TextDelta",   "SubagentStarted", "SubagentUpdated",  "RateLimits",
      "Notice",        "UsageLimitReached", "SignInRequired", "Error"};
  if (const auto* e = std::get_if<model::AgentEvent>(&o)) return events[e->index()];
  if (std::holds_alternative<adapter::IncomingRequest>(o)) return "Request";
  if (std::holds_alternative<adapter::SessionOutput::RequestClosed>(o)) return "RequestClosed";
  // Any output that is not an event, a request or RequestClosed is named Exited.
  return "Exited";
}

inline std::vector<std::string> output_names(const std::vector<adapter::SessionOutput>& out) {
  std::vector<std::string> names;
  for (const auto& o : out) names.push_back(output_name(o));
  return names;
}

template <class E>
const E* as_event(const adapter::SessionOutput& o) {
  const auto* e = std::get_if<model::AgentEvent>(&o);
  // Returns nullptr both when the output is not an event and when the event holds another
  // alternative. Tests that dereference the result rely on the type being right.
  return e != nullptr ? std::get_if<E>(e) : nullptr;
}

class ClaudeSessionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& owner : owners_) {
      const std::string entry = fake_agent::owner_entry(owner);
      // For each recorded owner, waits up to 10s until holding_entry reports nothing for that
      // owner's entry.
      EXPECT_TRUE(fake_agent::eventually([&] { return fake_agent::holding_entry(entry).empty(); }, 10s))
          << "a process with the owner marker outlived the test";
    }
  }

  adapter::StartSpec spec_for(const fake_agent::Scenario& scenario) {
    adapter::StartSpec setup;
    setup.executor = rt.executor();
    setup.instance.id = "claude";
    setup.instance.harness = model::AgentHarness::claude;
    setup.instance.display_name = "Claude";
    setup.program = fake_agent::program("fake_claude").string();
    setup.worktree = tmp.path();
    setup.env_set = scenario.env();
    // Git variables set in the test's own environment are removed from the child's environment.
    // session_test sets GIT_INDEX_FILE to check this.
    setup.env_remove = {"GIT_DIR",        "GIT_WORK_TREE",  "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                       "GIT_COMMON_DIR", "GIT_ALTERNATE_OBJECT_DIRECTORIES"};
    setup.private_dir = tmp / "private";
    setup.timings = {.request = 5s, .write = 5s, .kill_grace = 3s};
    // Records the owner of every spawned process for TearDown, including processes from starts
    // that later fail.
    setup.on_spawn = [this](jsonrpc::KillHandle handle) { owners_.push_back(handle.owner()); };
    return setup;
  }

  StartResult start(adapter::StartSpec setup, ClaudeTimings timings = {.control = 10s}) {
    // Runs claude::start to completion on rt and returns its result, either the started session or
    // the error.
    return rt.block_on(claude::start(std::move(setup), timings));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  // The next output, or nothing when the stream ended; a failure past `limit`.
  std::optional<adapter::SessionOutput> next(adapter::OutputReceiver& rx, std::chrono::milliseconds limit = 15s) {
    // An empty `got` means the timeout fired. Otherwise `*got` is the receive result, which itself
    // is empty when the stream has ended.
    auto got = rt.block_on(runtime::timeout(rx.receive(), limit));
    if (!got) {
      ADD_FAILURE() << "no output within " << limit.count() << " ms";
      return std::nullopt;
    }
    return std::move(*got);
  }

  // Outputs up to and including the first that `done` accepts (or the end of the stream).
  std::vector<adapter::SessionOutput> until(adapter::OutputReceiver& rx,
                                            const std::function<bool(const adapter::SessionOutput&)>& done) {
    std::vector<adapter::SessionOutput> out;
    // Also stops at the end of the stream or at a timeout, returning everything read so far.
    while (auto o = next(rx)) {
      out.push_back(std::move(*o));
      if (done(out.back())) break;
    }
    return out;
  }

  std::vector<adapter::SessionOutput> until_named(adapter::OutputReceiver& rx, std::string_view name) {
    return until(rx, [&](const adapter::SessionOutput& o) { return output_name(o) == name; });
  }

  // Two async and two blocking threads; block_on drives the coroutines on this runtime.
  runtime::Runtime rt{runtime::RuntimeOptions{.async_threads = 2, .blocking_threads = 2}};
  os_test::TempDir tmp;

 private:
  std::vector<std::string> owners_;
};

}  // namespace agent::claude::testing

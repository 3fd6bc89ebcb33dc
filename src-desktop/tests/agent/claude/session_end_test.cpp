// How Claude sessions end and fail: the program exiting or crashing mid-turn, bad output, failed
// starts, a program that stops reading, a stop; and a resumed session.

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <thread>

#include "os/log.hpp"
#include "support/agent_error.hpp"
#include "session_support.hpp"

namespace agent::claude {
namespace agent_claude_session_end_test {
namespace {

using model::AgentEvent;
using testing::as_event;
using testing::ClaudeSessionTest;
using testing::initialize;
using testing::output_names;
using testing::steps;
using Names = std::vector<std::string>;
using namespace std::chrono_literals;

TEST_F(ClaudeSessionTest, ExitMidTurnEndsTheSessionAndItsWaiters) {
  // The fake answers initialize, reads the user turn, opens message m1, then reads the interrupt
  // control request and exits with status 1 without ever answering it.
  fake_agent::Scenario scenario(steps(std::string(initialize) + R"(
{"expect":{"type":"user"}}
{"send":{"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}}}
{"expect":{"type":"control_request","request":{"subtype":"interrupt"}}}
{"exit":1}
)"));
  auto started = start(spec_for(scenario));
  ASSERT_TRUE(started) << started.error();
  auto& rx = started->output;
  // Takes the first output, which is the account's RateLimits from the initialize answer, so the
  // names below start at the turn.
  next(rx);
  ASSERT_TRUE(run(started->session->send_turn(adapter::TurnInput{.text = "go"})));

  // The interrupt waits for an answer that never comes: the end of the process answers it.
  auto interrupted = run(started->session->interrupt());
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error(), "The process ended.");

  // The turn's TurnStarted and ThreadStatus come from send_turn. The message_start line adds no
  // named output before the process exits.
  auto out = until_named(rx, "Exited");
  EXPECT_EQ(output_names(out), (Names{"TurnStarted", "ThreadStatus", "Exited"}));
  // Exited carries the scripted exit code, which is 1 here.
  EXPECT_EQ(std::get<adapter::SessionOutput::Exited>(out.back()).status, 1);

  // Writing to the ended process fails with the connection's text.
  auto after = run(started->session->send_turn(adapter::TurnInput{.text = "again"}));
  // Only the failure is checked, not its text.
  EXPECT_FALSE(after);
}

TEST_F(ClaudeSessionTest, CrashGivesExitedWithoutStatus) {
  fake_agent::Scenario scenario(steps(std::string(initialize) + R"(
{"crash":true}
)"));
  auto started = start(spec_for(scenario));
  ASSERT_TRUE(started) << started.error();
  auto out = until_named(started->output, "Exited");
  EXPECT_EQ(output_names(out), (Names{"RateLimits", "Exited"}));
  // A crash gives no exit code, so the status is empty, unlike the exit case above.
  EXPECT_FALSE(std::get<adapter::SessionOutput::Exited>(out.back()).status);
  // Only the session's own sender keeps the stream open now.
  started->session.reset();
  // With the session released, the stream closes and next returns nothing at once. A timeout would
  // also return nothing, but next would add a failure.
  EXPECT_FALSE(next(started->output));
}

TEST_F(ClaudeSessionTest, BadLinesAreSkipped) {
  // Each raw line is malformed in its own way: text that is not JSON, raw bytes given in hex, a
  // JSON array instead of an object, an object cut off at its newline, and a JSON-RPC shaped
  // object. None of them yields output, and the well-formed auth_status after them still does.
  fake_agent::Scenario scenario(steps(std::string(initialize) + R"(
{"expect":{"type":"user"}}
{"raw":"not json at all\n"}
{"raw_hex":"ff fe 0a"}
{"raw":"[1,2,3]\n"}
{"raw":"{\"type\":\"auth_status\",\n"}
{"raw":"{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":{}}\n"}
{"send":{"type":"auth_status","isAuthenticating":true}}
)"));
  auto started = start(spec_for(scenario));
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(run(started->session->send_turn(adapter::TurnInput{.text = "go"})));
  auto out = until_named(started->output, "Notice");
  ASSERT_EQ(output_names(out), (Names{"RateLimits", "TurnStarted", "ThreadStatus", "Notice"}));
  // An auth_status line with isAuthenticating true becomes a Notice with the code auth_signing_in.
  EXPECT_EQ(as_event<AgentEvent::Notice>(out.back())->code, "auth_signing_in");
}

// One scripted start failure. `name` labels assertion messages, `scenario` holds steps that do not
// include the normal initialize answer, and `error` is the exact text start must return.
struct FailedStart {
  std::string name;
  std::string scenario;
  std::string error;
};

TEST_F(ClaudeSessionTest, FailedStarts) {
  // Each case fails initialize in a different way. In the first, the error response echoes the
  // kept request_id. In the second, the fake stays silent past the 3s control limit. In the third,
  // the process exits before answering.
  const std::vector<FailedStart> cases = {
      {"error answer", R"(
{"expect_keep":{"type":"control_request"},"keep":["request_id"]}
{"send":{"type":"control_response","response":{"subtype":"error","request_id":"$request_id","error":"Not signed in"}}}
)",
       "Claude initialize failed: Not signed in"},
      {"silence", R"(
{"expect":{"type":"control_request"}}
{"sleep":30}
)",
       "Claude initialize failed: initialize did not answer within 3s."},
      {"exit", R"(
{"expect":{"type":"control_request"}}
{"exit":3}
)",
       "Claude initialize failed: The process ended."},
  };
  for (const auto& c : cases) {
    fake_agent::Scenario scenario(steps(c.scenario));
    auto setup = spec_for(scenario);
    // An MCP server makes start write a configuration file under tmp/private. The emptiness check
    // after the failed start shows that the file was removed.
    setup.mcp_servers = {{.name = "links", .command = "/bin/true"}};
    // The 3000ms control limit bounds the silence case and is the "3s" in its expected error. The
    // fake's 30s sleep is far longer than this.
    auto started = start(std::move(setup), ClaudeTimings{.control = 3000ms});
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error(), c.error) << c.name;
    // The private configuration is gone with the failed session.
    EXPECT_TRUE(std::filesystem::is_empty(tmp / "private")) << c.name;
  }

  // This start fails at spawn, so the empty scenario never runs. The error names the missing path
  // twice: once as the program that cannot start, once as the one not found.
  fake_agent::Scenario unused(steps(""));
  auto setup = spec_for(unused);
  setup.program = (tmp / "no-such-claude").string();
  auto started = start(std::move(setup));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Cannot start " + (tmp / "no-such-claude").string() + ": The program " +
                                 (tmp / "no-such-claude").string() + " was not found.");
}

// A program that ends during its start leaves its reason in the log, never in the answer: the last
// lines of its error output, control characters removed. Output after the start is not collected.
TEST_F(ClaudeSessionTest, ProgramEndingDuringItsStartLogsItsErrorOutput) {
  // Keeps the last 64 log lines. The "%v" pattern formats only the message text, so substring
  // searches do not depend on timestamps or levels. The sink is attached to the agent::jsonrpc
  // logger and removed at the end of the test.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  sink->set_pattern("%v");
  os::logger("agent::jsonrpc")->sinks().push_back(sink);
  const auto records = [&] { return sink->last_formatted(); };
  // Checks the captured lines every 20ms until `limit` has passed. It returns true as soon as any
  // line contains `needle`, so the check allows for a record written after start has returned.
  const auto logged_within = [&](std::string_view needle, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      for (const auto& line : records())
        if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  };

  // The error output carries an escape sequence and a bell character. The expected log keeps "[0m"
  // but drops both control characters, joins the two text lines with " | " and leaves out the
  // trailing empty line.
  fake_agent::Scenario ending(steps(R"(
{"stderr":"Loading\u001b[0m...\n"}
{"stderr":"Error: --dangerously-skip-permissions cannot be used with root/sudo privileges\u0007\n\n"}
{"expect":{"type":"control_request"}}
{"exit":1}
)"));
  auto failed = start(spec_for(ending), ClaudeTimings{.control = 3000ms});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Claude initialize failed: The process ended.");
  EXPECT_TRUE(logged_within(
      "its error output ends with: Loading[0m... | Error: --dangerously-skip-permissions cannot be used with "
      "root/sudo privileges",
      5s))
      << ::testing::PrintToString(records());

  // A started session's error output is dropped, and its end logs nothing of it. The program waits a
  // moment after its answer, so that the start has finished when it writes.
  fake_agent::Scenario later(steps(std::string(initialize) + R"(
{"sleep":0.5}
{"stderr":"after the start\n"}
{"exit":1}
)"));
  // Default timings apply here; the 0.5s sleep happens after the initialize answer.
  auto started = start(spec_for(later));
  ASSERT_TRUE(started) << started.error();
  until_named(started->output, "Exited");
  // This negative check only shows that nothing matched within 300ms of Exited.
  EXPECT_FALSE(logged_within("after the start", 300ms));
  std::erase(os::logger("agent::jsonrpc")->sinks(), sink);
}

TEST_F(ClaudeSessionTest, TurnThatCannotBeWrittenFails) {
  fake_agent::Scenario scenario(steps(std::string(initialize) + R"(
{"stop_reading":true}
)"));
  auto setup = spec_for(scenario);
  // A write that stays blocked for 300ms is what makes the turn fail with "The process stopped
  // reading."
  setup.timings.write = 300ms;
  auto started = start(std::move(setup));
  ASSERT_TRUE(started) << started.error();
  auto& rx = started->output;
  next(rx);

  // More than a pipe holds, to a program that no longer reads.
  auto turn = run(started->session->send_turn(adapter::TurnInput{.text = std::string(4 << 20, 'x')}));
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error(), "The process stopped reading.");
  // The connection ends the program that stopped reading, so Exited may come before or after the
  // failed turn's end.
  std::vector<adapter::SessionOutput> out;
  // Counts down the three outputs the loop waits for, whatever their order.
  int awaited = 3;  // TurnEnded, its ThreadStatus, Exited
  while (awaited > 0) {
    auto o = next(rx);
    ASSERT_TRUE(o);
    out.push_back(std::move(*o));
    const auto name = testing::output_name(out.back());
    // In the usual order, TurnStarted arrives at size 1 and its ThreadStatus at size 2, which is
    // not counted. The ThreadStatus after TurnEnded arrives at size 3 or more, so it counts.
    if (name == "TurnEnded" || name == "Exited" || (name == "ThreadStatus" && out.size() > 2)) --awaited;
  }
  auto names = output_names(out);
  // Exited is dropped from the names so the comparison does not depend on where it fell.
  names.erase(std::remove(names.begin(), names.end(), "Exited"), names.end());
  ASSERT_EQ(names, (Names{"TurnStarted", "ThreadStatus", "TurnEnded", "ThreadStatus"}));
  // Exited is also removed from `out`, so indexes 0 to 3 line up with the names checked above.
  std::erase_if(out, [](const auto& o) { return testing::output_name(o) == "Exited"; });
  const auto& ended = as_event<AgentEvent::TurnEnded>(out[2])->turn;
  EXPECT_EQ(ended.id, as_event<AgentEvent::TurnStarted>(out[0])->turn.id);
  EXPECT_EQ(ended.status, model::TurnStatus::failed);
  EXPECT_EQ(ended.error, "The process stopped reading.");
  EXPECT_TRUE(ended.completed_at);
  // A failed turn leaves the thread in the error status.
  EXPECT_EQ(as_event<AgentEvent::ThreadStatus>(out[3])->status, AgentEvent::ThreadStatus::Code::error);

  // No turn is left running.
  auto steer = run(started->session->steer_turn("more", {}));
  EXPECT_TRUE(std::holds_alternative<adapter::steer::Refused>(steer));
}

TEST_F(ClaudeSessionTest, StopEndsTheProcess) {
  fake_agent::Scenario scenario(steps(initialize));
  auto started = start(spec_for(scenario));
  ASSERT_TRUE(started) << started.error();
  // The result of stop is not checked; the test only requires that Exited follows.
  run(started->session->stop());
  auto out = until_named(started->output, "Exited");
  EXPECT_EQ(output_names(out).back(), "Exited");
}

TEST_F(ClaudeSessionTest, KillBlockingFromAPlainThread) {
  fake_agent::Scenario scenario(steps(initialize));
  auto started = start(spec_for(scenario));
  ASSERT_TRUE(started) << started.error();
  // kill_blocking is called from a thread outside the runtime, which is joined before the test
  // waits for Exited.
  std::thread([&] { started->session->kill_blocking(); }).join();
  auto out = until_named(started->output, "Exited");
  EXPECT_EQ(output_names(out).back(), "Exited");
}

TEST_F(ClaudeSessionTest, ResumedSessionCarriesItsStandingContext) {
  fake_agent::Scenario scenario(steps(std::string(initialize) + R"(
{"expect":{"type":"user"}}
)"));
  auto setup = spec_for(scenario);
  // Resuming supplies an existing id in place of a new one. The started cursor keeps that id, and
  // `resumed` is true.
  setup.resume = model::ResumeCursor{.id = "0c1d5c8e-old"};
  setup.guidance = "House rules.";
  auto started = start(std::move(setup));
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->resumed);
  EXPECT_EQ(started->cursor.id, "0c1d5c8e-old");

  const auto argv = scenario.argv();
  // A resumed start passes --resume followed by the id and no --session-id. The guidance is the
  // last argument.
  const auto resume = std::find(argv.begin(), argv.end(), "--resume");
  ASSERT_NE(resume, argv.end());
  EXPECT_EQ(*(resume + 1), "0c1d5c8e-old");
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--session-id"), argv.end());
  EXPECT_EQ(argv.back(), "House rules.");

  auto turn = run(started->session->send_turn(adapter::TurnInput{.text = "hi", .context = "note\n"}));
  ASSERT_TRUE(turn);
  // The lines the fake read are its input: index 0 is the initialize request and index 1 is the
  // turn.
  ASSERT_TRUE(fake_agent::eventually([&] { return scenario.received().size() == 2; }));
  // On resume, the guidance is also sent as the first content block, wrapped in the context tag.
  // The turn's context follows with "Current user request:" in its own block, then the text. The
  // session_id is the resumed id.
  EXPECT_EQ(scenario.received()[1],
            R"({"message":{"content":[{"text":"<vantrel_context>\nHouse rules.\n</vantrel_context>","type":"text"},)"
            R"({"text":"note\nCurrent user request:\n","type":"text"},{"text":"hi","type":"text"}],"role":"user"},)"
            R"("parent_tool_use_id":null,"session_id":"0c1d5c8e-old","type":"user"})");
}

}  // namespace
}  // namespace agent_claude_session_end_test
}  // namespace agent::claude

// The Codex session against the fake Codex program as a real child: what we write is checked byte
// for byte from the fake's log, what it sends is checked as session output.

#include "agent/codex/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "agent/adapter/output.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/agent_error.hpp"
#include "support/fake_agent.hpp"

namespace agent::codex {
namespace agent_codex_session_test {
namespace {

using namespace std::chrono_literals;
using boost::json::value;
using fake_agent::Scenario;
using model::AgentEvent;
using Code = AgentEvent::ThreadStatus::Code;

value json(std::string_view text) { return boost::json::parse(text); }

// A steer outcome as "steered: <turn>", "refused: <text>" or "unconfirmed: <text>".
std::string describe(const adapter::SteerOutcome& outcome) {
  if (const auto* steered = std::get_if<adapter::steer::Steered>(&outcome)) return "steered: " + steered->turn_id;
  if (const auto* refused = std::get_if<adapter::steer::Refused>(&outcome)) return "refused: " + refused->text;
  return "unconfirmed: " + std::get<adapter::steer::Unconfirmed>(outcome).text;
}

// The fake's answer to the request it read last.
value answer(value result) { return {{"send", {{"id", "$id"}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}}}; }
value error_answer(std::int64_t code, std::string_view message, value data = nullptr) {
  boost::json::object error{{"code", code}, {"message", message}};
  if (!data.is_null()) error["data"] = std::move(data);
  return {{"send", {{"id", "$id"}, {"jsonrpc", "2.0"}, {"error", std::move(error)}}}};
}
value expect(std::string_view method) { return {{"expect", {{"method", method}}}}; }
value notify(std::string_view method, value params) {
  return {{"send", {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}}};
}

// The opening exchange up to a thread "th-1" on model "gpt-5-codex".
std::vector<value> opening() {
  return {
      expect("initialize"),
      answer(json(R"({"userAgent":"codex/0.1"})")),
      expect("initialized"),
      expect("thread/start"),
      answer(json(R"({"thread":{"id":"th-1"},"model":"gpt-5-codex","reasoningEffort":"medium"})")),
  };
}

std::vector<value> with_opening(std::vector<value> rest) {
  std::vector<value> steps = opening();
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

class CodexSessionTest : public testing::Test {
 protected:
  void TearDown() override {
    for (const auto& owner : owners_) {
      EXPECT_TRUE(fake_agent::eventually([&] { return fake_agent::holding_entry(fake_agent::owner_entry(owner)).empty(); },
                                         5s))
          << "a process with the owner marker outlived the test";
    }
  }

  adapter::StartSpec setup(const Scenario& scenario) {
    adapter::StartSpec out;
    out.executor = rt.executor();
    out.program = fake_agent::program("fake_codex").string();
    out.worktree = worktree.path();
    out.env_set = scenario.env();
    out.env_set.emplace_back("CODEX_HOME", "/home/someone/.codex-work");
    out.env_remove = {"GIT_DIR", "GIT_WORK_TREE"};
    out.mode = model::RuntimeMode::auto_accept_edits;
    out.selection = model::ModelSelection{.model = "gpt-5-codex", .options = {{"speed", "fast"}}};
    out.guidance = "Screenshots go to /tmp/shots.";
    out.app_version = "0.1.3";
    out.timings = {.request = 5s, .write = 5s, .kill_grace = 3s};
    out.on_spawn = [this](jsonrpc::KillHandle handle) {
      ++spawned_;
      owners_.push_back(handle.owner());
    };
    return out;
  }

  std::expected<adapter::Started<CodexSession>, agent::AgentError> start_with(adapter::StartSpec s) {
    return rt.block_on(codex::start(std::move(s)));
  }

  adapter::Started<CodexSession> started(const Scenario& scenario) {
    auto result = start_with(setup(scenario));
    if (!result) throw std::runtime_error(result.error().message());
    return std::move(*result);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  // The next output, or nothing at its end; fails the test past the limit.
  std::optional<adapter::SessionOutput> next(adapter::OutputReceiver& output, std::chrono::milliseconds limit = 15s) {
    auto got = run(runtime::timeout(output.receive(), limit));
    if (!got) {
      ADD_FAILURE() << "no output within " << limit.count() << " ms";
      return std::nullopt;
    }
    return std::move(*got);
  }

  std::vector<AgentEvent> events(adapter::OutputReceiver& output, std::size_t count) {
    std::vector<AgentEvent> out;
    while (out.size() < count) {
      std::optional<adapter::SessionOutput> got = next(output);
      if (!got) break;
      if (auto* event = std::get_if<AgentEvent>(&*got)) {
        out.push_back(std::move(*event));
      } else {
        ADD_FAILURE() << "not an event: output kind " << got->index();
      }
    }
    return out;
  }

  // Everything up to the end of the output.
  std::vector<adapter::SessionOutput> rest(adapter::OutputReceiver& output) {
    std::vector<adapter::SessionOutput> out;
    while (auto got = next(output)) out.push_back(std::move(*got));
    return out;
  }

  runtime::Runtime rt{runtime::RuntimeOptions{.async_threads = 2, .blocking_threads = 2}};
  os_test::TempDir worktree;
  int spawned_ = 0;

 private:
  std::vector<std::string> owners_;
};

// Runs one full turn against the scripted fake: thread start, turn/start, two message deltas, one
// command approval answered for the session, then turn/completed and stop; every line the session
// wrote is then compared byte for byte.
TEST_F(CodexSessionTest, OpensAThreadAndRunsATurnWithAnApproval) {
  Scenario scenario(with_opening({
      expect("turn/start"),
      answer(json(R"({"turn":{"id":"turn-1","status":"inProgress"}})")),
      notify("turn/started", json(R"({"turn":{"id":"turn-1","startedAt":1700000000}})")),
      notify("item/agentMessage/delta", json(R"({"itemId":"m1","delta":"Hel"})")),
      notify("item/agentMessage/delta", json(R"({"itemId":"m1","delta":"lo"})")),
      {{"send",
        json(R"({"id":"srv-1","jsonrpc":"2.0","method":"item/commandExecution/requestApproval",
                 "params":{"threadId":"th-1","turnId":"turn-1","itemId":"c1","command":"make test","cwd":"/w"}})")}},
      {{"expect", {{"id", "srv-1"}}}},
      notify("turn/completed", json(R"({"turn":{"id":"turn-1","status":"completed","startedAt":1700000000,
                                                  "completedAt":1700000005}})")),
  }));
  // One start spawns one process; with no resume cursor the session reports resumed as false and
  // builds a cursor from the new thread id "th-1" and the worktree path as cwd.
  auto s = started(scenario);
  EXPECT_EQ(spawned_, 1);
  EXPECT_FALSE(s.resumed);
  EXPECT_EQ(s.cursor, (model::ResumeCursor{.id = "th-1",
                                           .data = value{{"cwd", worktree.path().string()}},
                                           .harness = model::AgentHarness::codex}));
  // The thread's answer names the model and effort in force; the rest of the request stays.
  EXPECT_EQ(s.selection,
            (model::ModelSelection{.model = "gpt-5-codex", .options = {{"effort", "medium"}, {"speed", "fast"}}}));
  CodexSession& session = *s.session;
  EXPECT_EQ(session.thread_id(), "th-1");

  // The selection is empty, so model and effort come from the thread's answer (gpt-5-codex,
  // medium). The written input joins the context, then "Current user request:\n", then the text,
  // as the expected turn/start line shows.
  auto turn = run(session.send_turn(adapter::TurnInput{.text = "Run the tests.",
                                                       .context = "<ctx>\n",
                                                       .selection = {},
                                                       .mode = model::RuntimeMode::auto_}));
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ(*turn, "turn-1");
  EXPECT_EQ(session.active_turn(), "turn-1");

  // Times from the agent are in seconds and come out in milliseconds: startedAt 1700000000 becomes
  // 1'700'000'000'000. TurnStarted is followed by ThreadStatus active, and each delta notification
  // becomes its own TextDelta.
  const std::vector<AgentEvent> opening_events = events(s.output, 4);
  ASSERT_EQ(opening_events.size(), 4u);
  EXPECT_EQ(opening_events[0], AgentEvent(AgentEvent::TurnStarted{
                                   {.id = "turn-1", .thread_id = "th-1", .started_at = 1'700'000'000'000}}));
  EXPECT_EQ(opening_events[1], AgentEvent(AgentEvent::ThreadStatus{Code::active}));
  EXPECT_EQ(opening_events[2],
            AgentEvent(AgentEvent::TextDelta{AgentEvent::TextDelta::Kind::message, std::nullopt, "m1", "Hel"}));
  EXPECT_EQ(opening_events[3],
            AgentEvent(AgentEvent::TextDelta{AgentEvent::TextDelta::Kind::message, std::nullopt, "m1", "lo"}));

  // The session hands out its own request id, built from the thread id and ending "-req-1",
  // instead of the agent's "srv-1"; the agent's id only appears again in the written reply.
  auto request = next(s.output);
  ASSERT_TRUE(request && std::holds_alternative<adapter::IncomingRequest>(*request));
  const auto& incoming = std::get<adapter::IncomingRequest>(*request);
  EXPECT_EQ(incoming.item_id, "c1");
  EXPECT_TRUE(incoming.id.starts_with("th-1-")) << incoming.id;
  EXPECT_TRUE(incoming.id.ends_with("-req-1")) << incoming.id;
  // allow_for_session is written as decision "acceptForSession" under the agent's id "srv-1", the
  // last expected line.
  auto answered = run(session.respond(model::RequestResponse{.request_id = incoming.id,
                                                             .decision = model::RequestDecision::allow_for_session}));
  EXPECT_TRUE(answered) << answered.error();
  // A second answer finds nothing open and writes nothing.
  auto again = run(session.respond(model::RequestResponse{.request_id = incoming.id,
                                                          .decision = model::RequestDecision::allow}));
  EXPECT_EQ(again, std::unexpected(std::string("This request is no longer open.")));

  // completedAt 1700000005 becomes 1'700'000'005'000, so the turn lasted 5000 ms; the end is
  // followed by ThreadStatus idle and active_turn is cleared.
  const std::vector<AgentEvent> closing = events(s.output, 2);
  ASSERT_EQ(closing.size(), 2u);
  EXPECT_EQ(closing[0], AgentEvent(AgentEvent::TurnEnded{{.id = "turn-1",
                                                           .thread_id = "th-1",
                                                           .started_at = 1'700'000'000'000,
                                                           .completed_at = 1'700'000'005'000,
                                                           .status = model::TurnStatus::completed}}));
  EXPECT_EQ(closing[1], AgentEvent(AgentEvent::ThreadStatus{Code::idle}));
  EXPECT_EQ(session.active_turn(), std::nullopt);

  // The session keeps the turn's completed selection: the model and effort of the thread.
  EXPECT_EQ(session.selection(), (model::ModelSelection{.model = "gpt-5-codex", .options = {{"effort", "medium"}}}));

  // After stop the output holds exactly one more item, Exited, and then ends.
  run(session.stop());
  const auto tail = rest(s.output);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<adapter::SessionOutput::Exited>(tail[0]));

  // The temp path is serialized through boost::json so any characters that need escaping appear
  // exactly as in the session's writes.
  const std::string cwd = boost::json::serialize(value(worktree.path().string()));
  // Written objects have their keys in alphabetical order and initialized carries "params":null.
  // Setup's speed "fast" shows as serviceTier "priority" in thread/start, the guidance as
  // additionalContext, mode auto_ as approvalsReviewer "auto_review".
  const std::vector<std::string> expected{
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"experimentalApi":true},)"
      R"("clientInfo":{"name":"vantrel","title":"Vantrel","version":"0.1.3"}}})",
      R"({"jsonrpc":"2.0","method":"initialized","params":null})",
      R"({"id":2,"jsonrpc":"2.0","method":"thread/start","params":{"approvalPolicy":"on-request",)"
      R"("approvalsReviewer":"user","config":{"tools.update_plan.enabled":true},"cwd":)" +
          cwd + R"(,"model":"gpt-5-codex","sandbox":"workspace-write","serviceTier":"priority"}})",
      R"({"id":3,"jsonrpc":"2.0","method":"turn/start","params":{"additionalContext":{"vantrel":{"kind":"application",)"
      R"("value":"Screenshots go to /tmp/shots."}},"approvalPolicy":"on-request","approvalsReviewer":"auto_review",)"
      R"("collaborationMode":{"mode":"default","settings":{"developer_instructions":null,"model":"gpt-5-codex",)"
      R"("reasoning_effort":"medium"}},"effort":"medium","input":[{"text":"<ctx>\nCurrent user request:\nRun the tests.",)"
      R"("type":"text"}],"model":"gpt-5-codex","sandboxPolicy":{"type":"workspaceWrite"},"serviceTier":"default",)"
      R"("threadId":"th-1"}})",
      R"({"id":"srv-1","jsonrpc":"2.0","result":{"decision":"acceptForSession"}})",
  };
  // received() holds each line the fake read, as a string, in order; the second answer above adds
  // no line.
  EXPECT_EQ(scenario.received(), expected);

  // The program is started with the single argument "app-server", and the environment reaching it
  // has CODEX_HOME set and GIT_DIR removed.
  EXPECT_EQ(scenario.argv(), (std::vector<std::string>{fake_agent::program("fake_codex").string(), "app-server"}));
  const auto env = scenario.environment();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->at("CODEX_HOME"), "/home/someone/.codex-work");
  EXPECT_FALSE(env->contains("GIT_DIR"));
}

// Three starts: a cursor resumes its thread, a refused resume falls back to thread/start, and an
// empty cursor id goes straight to thread/start.
TEST_F(CodexSessionTest, ResumesTheCursorsThreadOrFallsBackToANewOne) {
  {
    Scenario scenario({
        expect("initialize"),
        answer(json("{}")),
        expect("initialized"),
        {{"expect", {{"method", "thread/resume"}, {"params", {{"threadId", "old-thread"}}}}}},
        answer(json(R"({"thread":{"id":"old-thread"}})")),
    });
    auto s = setup(scenario);
    // A cursor whose data is null still leads to thread/resume with its id.
    s.resume = model::ResumeCursor{.id = "old-thread", .data = nullptr, .harness = model::AgentHarness::codex};
    auto result = start_with(std::move(s));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->resumed);
    EXPECT_EQ(result->cursor.id, "old-thread");
    // The resume answer names no model, so the selection stays the requested one with speed "fast"
    // and gains no effort, unlike the first test.
    EXPECT_EQ(result->selection, (model::ModelSelection{.model = "gpt-5-codex", .options = {{"speed", "fast"}}}));
    const auto received = scenario.received();
    ASSERT_EQ(received.size(), 3u);
    // thread/resume carries the same parameters as thread/start plus threadId.
    EXPECT_EQ(json(received[2]).at("params"),
              json(R"({"approvalPolicy":"on-request","approvalsReviewer":"user","config":{"tools.update_plan.enabled":true},
                       "cwd":)" + boost::json::serialize(value(worktree.path().string())) +
                   R"(,"model":"gpt-5-codex","sandbox":"workspace-write","serviceTier":"priority","threadId":"old-thread"})"));
    run(result->session->stop());
  }
  {
    // The error answer to thread/resume is not a failure of the start; the session then sends
    // thread/start and takes its thread "fresh".
    Scenario scenario({
        expect("initialize"),
        answer(json("{}")),
        expect("initialized"),
        expect("thread/resume"),
        error_answer(-32600, "no rollout found"),
        expect("thread/start"),
        answer(json(R"({"thread":{"id":"fresh"}})")),
    });
    auto s = setup(scenario);
    s.resume = model::ResumeCursor{.id = "gone", .data = nullptr, .harness = model::AgentHarness::codex};
    auto result = start_with(std::move(s));
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->resumed);
    EXPECT_EQ(result->cursor.id, "fresh");
    run(result->session->stop());
  }
  {
    // An empty cursor id is no cursor.
    Scenario scenario(opening());
    auto s = setup(scenario);
    // The script here is the plain opening, so any thread/resume would fail to match its
    // thread/start step.
    s.resume = model::ResumeCursor{.id = "", .data = nullptr, .harness = model::AgentHarness::codex};
    auto result = start_with(std::move(s));
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->resumed);
    run(result->session->stop());
  }
}

// Each failing start returns its text: "Codex <method> failed: <message> (code <n>)" for error
// answers, a fixed sentence for a non-string thread id, and "The process ended." when the fake
// exits while the answer is awaited.
TEST_F(CodexSessionTest, FailedStartsEndTheProcessWithTheirText) {
  struct Case {
    const char* name;
    std::vector<value> steps;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"initialize refused", {expect("initialize"), error_answer(-32600, "bad client")},
       "Codex initialize failed: bad client (code -32600)"},
      {"thread/start refused",
       {expect("initialize"), answer(json("{}")), expect("initialized"), expect("thread/start"),
        error_answer(-32001, "overloaded")},
       "Codex thread/start failed: overloaded (code -32001)"},
      {"thread without an id",
       {expect("initialize"), answer(json("{}")), expect("initialized"), expect("thread/start"),
        answer(json(R"({"thread":{"id":42}})"))},
       "Codex returned a thread without an id."},
      {"process ends while starting", {expect("initialize"), {{"exit", 1}}},
       "Codex initialize failed: The process ended."},
      {"initialized cannot be written",
       {expect("initialize"), {{"close_stdin", true}}, answer(json("{}"))},
       "Broken pipe"},
  };
  for (const Case& c : cases) {
    Scenario scenario(c.steps);
    auto result = start_with(setup(scenario));
    ASSERT_FALSE(result) << c.name;
    // With stdin closed the write of initialized fails with the system's error text, so only
    // "Broken pipe" inside the message is checked.
    if (c.expected == "Broken pipe") {
      EXPECT_NE(result.error().message().find("Broken pipe"), std::string::npos) << c.name << ": " << result.error();
    } else {
      EXPECT_EQ(result.error(), c.expected) << c.name;
    }
  }
  // A program that does not exist fails before any kill handle is handed out.
  Scenario scenario({});
  auto s = setup(scenario);
  s.program = (worktree.path() / "no-such-codex").string();
  const int before = spawned_;
  auto result = start_with(std::move(s));
  ASSERT_FALSE(result);
  // The spawn error reads "Cannot start <path>: <system error>", and on_spawn never runs, so
  // spawned_ is unchanged.
  EXPECT_EQ(result.error(), "Cannot start " + (worktree.path() / "no-such-codex").string() + ": No such file or directory");
  EXPECT_EQ(spawned_, before);
}

// The fake reads initialize and then sleeps, so start is waiting for the answer when the test
// kills the process through the handle taken from on_spawn.
TEST_F(CodexSessionTest, AStopDuringTheStartFailsTheWaitingStep) {
  Scenario scenario({expect("initialize"), {{"sleep", 30}}});
  auto s = setup(scenario);
  std::optional<jsonrpc::KillHandle> handle;
  auto inner = s.on_spawn;
  // The fixture's own callback still runs first, so spawn counting and owner tracking for TearDown
  // stay in place.
  s.on_spawn = [&](jsonrpc::KillHandle h) {
    inner(h);
    handle = h;
  };
  // co_spawn with use_future lets start run on the runtime while the test thread goes on; block_on
  // here would wait through the fake's sleep.
  auto pending = boost::asio::co_spawn(rt.executor(), codex::start(std::move(s)), boost::asio::use_future);
  // Once the fake has read exactly one line, start is known to be awaiting the initialize answer,
  // so the kill lands in that wait.
  ASSERT_TRUE(fake_agent::eventually([&] { return scenario.received().size() == 1; }));
  ASSERT_TRUE(handle);
  handle->kill();
  auto result = pending.get();
  ASSERT_FALSE(result);
  // A kill gives "The process was stopped.", a different sentence from the one for a process that
  // exits by itself.
  EXPECT_EQ(result.error(), "Codex initialize failed: The process was stopped.");
}

// Four turn/start attempts each get a different answer, showing which refusals carry a provider
// failure for the engine.
TEST_F(CodexSessionTest, TurnStartFailuresAreKeptForTheRuntime) {
  // The rate limit notification comes before the first turn/start; its resetsAt feeds reset_at of
  // the usage limit failure.
  Scenario scenario(with_opening({
      notify("account/rateLimits/updated",
             json(R"({"rateLimits":{"primary":{"usedPercent":100,"resetsAt":1700000000}}})")),
      expect("turn/start"),
      error_answer(-32000, "You've hit your usage limit.", json(R"({"codexErrorInfo":"usageLimitExceeded"})")),
      expect("turn/start"),
      error_answer(-32000, "Sign in again.", json(R"({"codexErrorInfo":{"x":{"httpStatusCode":401}}})")),
      expect("turn/start"),
      error_answer(-32602, "Invalid params"),
      expect("turn/start"),
      answer(json(R"({"turn":{"status":"inProgress"}})")),
  }));
  auto s = started(scenario);
  CodexSession& session = *s.session;
  // The limit reading reaches the session's snapshot before the turn starts.
  ASSERT_EQ(events(s.output, 1).size(), 1u);

  using engine::contract::ProviderFailure;
  using engine::contract::ProviderFailureClass;
  // A refusal the agent program reported in its own form carries what the engine records of it.
  auto failed = run(session.send_turn(adapter::TurnInput{.text = "go"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Codex turn/start failed: You've hit your usage limit. (code -32000)");
  EXPECT_EQ(failed.error().kind(), agent::AgentError::Kind::Provider);
  EXPECT_EQ(failed.error().provider_failure(),
            (ProviderFailure{.class_ = ProviderFailureClass::usage_limit,
                             .message = "Codex turn/start failed: You've hit your usage limit. (code -32000)",
                             .retryable = true,
                             .reset_at = "2023-11-14T22:13:20.000Z"}));

  // An httpStatusCode of 401 inside codexErrorInfo becomes provider_error with code
  // "sign_in_required" and is not retryable.
  failed = run(session.send_turn(adapter::TurnInput{.text = "go"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().provider_failure(),
            (ProviderFailure{.class_ = ProviderFailureClass::provider_error,
                             .message = "Codex turn/start failed: Sign in again. (code -32000)",
                             .code = "sign_in_required",
                             .retryable = false}));

  // Another failure is a sentence and carries no provider failure.
  failed = run(session.send_turn(adapter::TurnInput{.text = "go"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Codex turn/start failed: Invalid params (code -32602)");
  EXPECT_EQ(failed.error().provider_failure(), std::nullopt);

  // An answer whose turn has no id is a failure of its own and leaves no active turn.
  failed = run(session.send_turn(adapter::TurnInput{.text = "go"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Codex returned a turn without an id.");
  EXPECT_EQ(session.active_turn(), std::nullopt);
  run(session.stop());
}

// Steering, interrupting and renaming with and without a running turn, including refusals from the
// agent, and the exact lines each one writes.
TEST_F(CodexSessionTest, InterruptSteerAndRename) {
  Scenario scenario(with_opening({
      expect("turn/start"),
      answer(json(R"({"turn":{"id":"turn-7"}})")),
      expect("turn/steer"),
      answer(json(R"({"turnId":"turn-7"})")),
      expect("turn/steer"),
      answer(json(R"({})")),
      expect("turn/steer"),
      error_answer(-32600, "expected turn mismatch"),
      expect("turn/interrupt"),
      error_answer(-32600, "no such turn"),
      expect("turn/interrupt"),
      answer(json(R"({})")),
      expect("thread/name/set"),
      error_answer(-32600, "name refused"),
      expect("thread/name/set"),
      answer(json(R"({})")),
  }));
  auto s = started(scenario);
  CodexSession& session = *s.session;

  // Without a running turn nothing is sent.
  auto refused = run(session.steer_turn("more", {}));
  EXPECT_EQ(describe(refused), std::string("refused: ") + "No turn is running.");
  // interrupt and set_mode with no turn running both succeed without writing, which the count of
  // eleven received lines below confirms.
  EXPECT_TRUE(run(session.interrupt()));
  EXPECT_TRUE(run(session.set_mode(model::RuntimeMode::full_access)));

  ASSERT_TRUE(run(session.send_turn(adapter::TurnInput{.text = "go"})));
  // An image attachment is written after the text as a localImage item with its stored path.
  attachments::TurnImage shot;
  shot.attachment.stored_path = "/data/attachments/t/shot.png";
  shot.attachment.kind = model::Attachment::Kind::image;
  auto steered = run(session.steer_turn("look", {shot}));
  EXPECT_EQ(describe(steered), std::string("steered: ") + "turn-7");
  // An empty text and no images give an empty input array, still with expectedTurnId.
  steered = run(session.steer_turn("", {}));
  EXPECT_EQ(describe(steered), std::string("steered: ") + "turn-7");  // no "turnId": the expected one
  // An error answer to turn/steer turns into Refused carrying the formatted failure text.
  steered = run(session.steer_turn("x", {}));
  EXPECT_EQ(describe(steered), "refused: Codex turn/steer failed: expected turn mismatch (code -32600)");

  // A refused interrupt returns the failure text; the next one, again for turn-7, succeeds.
  EXPECT_EQ(run(session.interrupt()),
            std::unexpected(std::string("Codex turn/interrupt failed: no such turn (code -32600)")));
  EXPECT_TRUE(run(session.interrupt()));

  // rename's result is not checked; both names are written, as received shows.
  run(session.rename("Fix the parser"));  // refused: dropped
  run(session.rename("Fix the parser, again"));
  run(session.stop());

  const auto received = scenario.received();
  // Eleven lines: three from the opening, turn/start, three steers, two interrupts and two
  // renames.
  ASSERT_EQ(received.size(), 11u);
  EXPECT_EQ(received[4], R"({"id":4,"jsonrpc":"2.0","method":"turn/steer","params":{"expectedTurnId":"turn-7",)"
                         R"("input":[{"text":"look","type":"text"},{"path":"/data/attachments/t/shot.png",)"
                         R"("type":"localImage"}],"threadId":"th-1"}})");
  EXPECT_EQ(received[5], R"({"id":5,"jsonrpc":"2.0","method":"turn/steer","params":{"expectedTurnId":"turn-7",)"
                         R"("input":[],"threadId":"th-1"}})");
  EXPECT_EQ(received[7], R"({"id":7,"jsonrpc":"2.0","method":"turn/interrupt","params":{"threadId":"th-1",)"
                         R"("turnId":"turn-7"}})");
  EXPECT_EQ(received[9], R"({"id":9,"jsonrpc":"2.0","method":"thread/name/set","params":{"name":"Fix the parser",)"
                         R"("threadId":"th-1"}})");
}

// With no answer to turn/steer within the request limit, the steer cannot be told apart from one
// that took effect, so it comes back Unconfirmed.
TEST_F(CodexSessionTest, ASteerWithoutAnAnswerIsUnconfirmed) {
  Scenario scenario(with_opening({
      expect("turn/start"),
      answer(json(R"({"turn":{"id":"turn-1"}})")),
      expect("turn/steer"),
  }));
  auto s = setup(scenario);
  // The limit is lowered so the test does not wait 5s; the message gives it in whole seconds, so
  // 1500 ms reads as "1s".
  s.timings.request = 1500ms;
  auto result = start_with(std::move(s));
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(run(result->session->send_turn(adapter::TurnInput{.text = "go"})));
  auto steered = run(result->session->steer_turn("more", {}));
  EXPECT_EQ(describe(steered), "unconfirmed: Codex turn/steer failed: turn/steer did not answer within 1s.");
  // The connection ended the unanswering process.
  const auto tail = rest(result->output);
  // Other outputs may come first; only the last one must be Exited.
  ASSERT_FALSE(tail.empty());
  EXPECT_TRUE(std::holds_alternative<adapter::SessionOutput::Exited>(tail.back()));
}

// Three requests from the agent: a file change approval (id 10), a user input question (id 11) and
// a method the session does not support (id "odd-1").
TEST_F(CodexSessionTest, RequestsOfTheAgentAnsweredWithdrawnOrRefused) {
  // The unsupported request is answered at once, then the agent withdraws request 10 with
  // serverRequest/resolved, then waits for the reply to 11.
  Scenario scenario(with_opening({
      {{"send", json(R"({"id":10,"jsonrpc":"2.0","method":"item/fileChange/requestApproval",
                        "params":{"itemId":"f1","reason":"write"}})")}},
      {{"send", json(R"({"id":11,"jsonrpc":"2.0","method":"item/tool/requestUserInput",
                        "params":{"questions":[{"id":"q","question":"Name?"}]}})")}},
      {{"send", json(R"({"id":"odd-1","jsonrpc":"2.0","method":"item/teleport/requestApproval","params":{}})")}},
      {{"expect", {{"id", "odd-1"}}}},
      notify("serverRequest/resolved", json(R"({"threadId":"th-1","requestId":10})")),
      {{"expect", {{"id", 11}}}},
      {{"log", "answered"}},
  }));
  auto s = started(scenario);
  CodexSession& session = *s.session;

  auto first = next(s.output);
  ASSERT_TRUE(first && std::holds_alternative<adapter::IncomingRequest>(*first));
  const std::string file_request = std::get<adapter::IncomingRequest>(*first).id;
  auto second = next(s.output);
  ASSERT_TRUE(second && std::holds_alternative<adapter::IncomingRequest>(*second));
  const std::string input_request = std::get<adapter::IncomingRequest>(*second).id;
  // Session request ids are numbered in arrival order; the unsupported request gets a warning
  // notice instead of an id.
  EXPECT_TRUE(file_request.ends_with("-req-1"));
  EXPECT_TRUE(input_request.ends_with("-req-2"));

  auto notice = next(s.output);
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, adapter::SessionOutput(AgentEvent(AgentEvent::Notice{
                         model::NoticeLevel::warning, "unsupported_request", "item/teleport/requestApproval"})));
  auto closed = next(s.output);
  ASSERT_TRUE(closed);
  // A request the agent resolved itself closes under the session's id, and a later answer to it
  // fails without writing anything.
  EXPECT_EQ(*closed, adapter::SessionOutput(adapter::SessionOutput::RequestClosed{file_request}));
  auto late = run(session.respond(model::RequestResponse{.request_id = file_request,
                                                         .decision = model::RequestDecision::allow}));
  EXPECT_EQ(late, std::unexpected(std::string("This request is no longer open.")));

  // A decision the request cannot take is declined.
  auto declined = run(session.respond(model::RequestResponse{.request_id = input_request,
                                                             .decision = model::RequestDecision::allow}));
  EXPECT_TRUE(declined);
  // Waiting for the fake's log makes sure the decline was read before stop ends the process.
  ASSERT_TRUE(fake_agent::eventually([&] { return !scenario.logged("note").empty(); }));
  run(session.stop());

  const auto received = scenario.received();
  // Five lines: three from the opening, the -32601 refusal of "odd-1" and the decline of 11; the
  // late answer to 10 wrote nothing.
  ASSERT_EQ(received.size(), 5u);
  EXPECT_EQ(received[3],
            R"({"error":{"code":-32601,"message":"Not supported by this client."},"id":"odd-1","jsonrpc":"2.0"})");
  EXPECT_EQ(received[4], R"({"error":{"code":-32000,"message":"The user declined."},"id":11,"jsonrpc":"2.0"})");
}

// The agent's request ids go back exactly as sent; one that could not (2^70, a fraction, an
// object) is refused under the id null and never reaches the user.
TEST_F(CodexSessionTest, RequestIdsAreEchoedExactlyOrRefused) {
  // Each raw id text with whether the session can echo it: 2^70 does not fit 64 bits, 1.5 is a
  // fraction, an object is neither string nor integer; -5, "s-1" and null are echoed.
  const std::vector<std::pair<std::string, bool>> ids = {
      {"1180591620717411303424", false}, {"-5", true}, {"1.5", false}, {R"("s-1")", true}, {"null", true},
      {R"({"k":1})", false},
  };
  std::vector<value> steps;
  for (const auto& [id, kept] : ids) {
    // The request is written raw so the id reaches the session as exactly these characters.
    steps.push_back({{"raw", R"({"id":)" + id + R"(,"jsonrpc":"2.0","method":"item/commandExecution/requestApproval",)"
                                R"("params":{"itemId":"c1","command":"ls","cwd":"/"}})" "\n"}});
    // Kept ids must come back in a result under the same id; refused ones under id null with error
    // -32600.
    steps.push_back({{"expect", kept ? json(R"({"id":)" + id + R"(,"result":"*"})")
                                     : json(R"({"id":null,"error":{"code":-32600}})")}});
  }
  steps.push_back({{"log", "answered"}});
  Scenario scenario(with_opening(steps));
  auto s = started(scenario);
  // Three of the six ids are kept, and only those reach the output as requests to answer.
  for (int i = 0; i < 3; ++i) {
    auto got = next(s.output);
    ASSERT_TRUE(got && std::holds_alternative<adapter::IncomingRequest>(*got));
    auto answered = run(s.session->respond(model::RequestResponse{.request_id = std::get<adapter::IncomingRequest>(*got).id,
                                                                  .decision = model::RequestDecision::allow}));
    EXPECT_TRUE(answered);
  }
  ASSERT_TRUE(fake_agent::eventually([&] { return !scenario.logged("note").empty(); }));
  // No mismatch was logged, so every reply matched its expect step.
  EXPECT_TRUE(scenario.logged("mismatch").empty());
  run(s.session->stop());

  const std::string refused =
      R"({"error":{"code":-32600,"message":"Invalid Request: an id must be a string or an integer of at most 64 bits."},)"
      R"("id":null,"jsonrpc":"2.0"})";
  const auto received = scenario.received();
  // Nine lines: three from the opening and six replies in the order the requests arrived.
  ASSERT_EQ(received.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(received.begin() + 3, received.end()),
            (std::vector<std::string>{
                refused,
                R"({"id":-5,"jsonrpc":"2.0","result":{"decision":"accept"}})",
                refused,
                R"({"id":"s-1","jsonrpc":"2.0","result":{"decision":"accept"}})",
                R"({"id":null,"jsonrpc":"2.0","result":{"decision":"accept"}})",
                refused,
            }));
}

// Lines that are not JSON, carry invalid bytes, are an array or blank, or have non-object params
// must not stop the stream.
TEST_F(CodexSessionTest, MalformedLinesAreSkipped) {
  Scenario scenario(with_opening({
      {{"raw", "not json at all\n"}},
      {{"raw_hex", "7b226a736f6e727063223a22322e30222c226d6574686f64223a2277617261ff6e696e67227d0a"}},
      {{"raw", "[1,2,3]\n\n"}},
      {{"raw", R"({"jsonrpc":"2.0","method":"item/agentMessage/delta","params":"odd"})" "\n"}},
      notify("item/agentMessage/delta", json(R"({"itemId":"m","delta":"ok"})")),
  }));
  auto s = started(scenario);
  // The line with invalid UTF-8 is a notification of an unknown method: nothing.
  const auto got = events(s.output, 2);
  ASSERT_EQ(got.size(), 2u);
  // A delta whose params is a string still becomes a message TextDelta, with an empty item id and
  // empty text.
  EXPECT_EQ(got[0], AgentEvent(AgentEvent::TextDelta{AgentEvent::TextDelta::Kind::message, std::nullopt, "", ""}));
  EXPECT_EQ(got[1], AgentEvent(AgentEvent::TextDelta{AgentEvent::TextDelta::Kind::message, std::nullopt, "m", "ok"}));
  run(s.session->stop());
}

// A stream that arrives at once is handled in batches: its outputs keep the order of the lines, a
// request refused in the middle gives its notice in its place, and Exited comes last.
TEST_F(CodexSessionTest, AStreamKeepsItsOrderAroundARefusedRequestAndEndsWithExited) {
  // The whole burst is written in one raw step, so the session reads many lines at once.
  constexpr int deltas = 600;  // more than one batch
  constexpr int refused_at = 300;
  std::string burst;
  for (int i = 0; i < deltas; ++i) {
    if (i == refused_at)
      burst += R"({"id":"odd","jsonrpc":"2.0","method":"item/teleport/requestApproval","params":{}})" "\n";
    burst += boost::json::serialize(boost::json::object{
                 {"jsonrpc", "2.0"},
                 {"method", "item/agentMessage/delta"},
                 {"params", {{"itemId", "m"}, {"delta", "d" + std::to_string(i)}}}}) +
             "\n";
  }
  Scenario scenario(with_opening({{{"raw", burst}}, {{"expect", {{"id", "odd"}}}}, {{"exit", 0}}}));
  auto s = started(scenario);

  const auto outputs = rest(s.output);
  // 602 outputs: 600 deltas, one notice for the refused request and Exited.
  ASSERT_EQ(outputs.size(), deltas + 2u);
  std::size_t at = 0;
  // at runs one ahead of i after the notice, so delta i sits at output i before the refusal and at
  // i + 1 after it.
  for (int i = 0; i < deltas; ++i, ++at) {
    if (i == refused_at) {
      EXPECT_EQ(outputs[at], adapter::SessionOutput(AgentEvent(AgentEvent::Notice{
                                 model::NoticeLevel::warning, "unsupported_request", "item/teleport/requestApproval"})));
      ++at;
    }
    ASSERT_EQ(outputs[at], adapter::SessionOutput(AgentEvent(AgentEvent::TextDelta{
                               AgentEvent::TextDelta::Kind::message, std::nullopt, "m", "d" + std::to_string(i)})))
        << "output " << at;
  }
  EXPECT_EQ(outputs.back(), adapter::SessionOutput(adapter::SessionOutput::Exited{0}));
  const auto received = scenario.received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(),
            R"({"error":{"code":-32601,"message":"Not supported by this client."},"id":"odd","jsonrpc":"2.0"})");
}

// A process that exits or is killed by a signal mid-turn ends the output with Exited carrying its
// status, none for a signal.
TEST_F(CodexSessionTest, AnExitOrCrashMidTurnEndsTheOutputWithItsStatus) {
  struct Case {
    const char* name;
    value end;
    std::optional<int> status;
  };
  const Case cases[] = {
      {"exit 3", {{"exit", 3}}, 3},
      {"crash", {{"crash", true}}, std::nullopt},  // killed by a signal: no status
  };
  for (const Case& c : cases) {
    Scenario scenario(with_opening({
        expect("turn/start"),
        answer(json(R"({"turn":{"id":"turn-1"}})")),
        notify("item/agentMessage/delta", json(R"({"itemId":"m","delta":"half"})")),
        c.end,
    }));
    auto s = started(scenario);
    ASSERT_TRUE(run(s.session->send_turn(adapter::TurnInput{.text = "go"}))) << c.name;
    const auto tail = rest(s.output);
    // Two outputs: the "half" delta event, then Exited.
    ASSERT_EQ(tail.size(), 2u) << c.name;
    EXPECT_TRUE(std::holds_alternative<AgentEvent>(tail[0])) << c.name;
    EXPECT_EQ(tail[1], adapter::SessionOutput(adapter::SessionOutput::Exited{c.status})) << c.name;
    // Later operations fail without waiting.
    auto after = run(s.session->send_turn(adapter::TurnInput{.text = "again"}));
    EXPECT_FALSE(after) << c.name;
  }
}

// kill_blocking called from a thread outside the runtime; the fake ignores SIGTERM and has a
// grandchild, and both must end.
TEST_F(CodexSessionTest, KillBlockingFromAPlainThreadEndsTheSession) {
  Scenario scenario(with_opening({{{"spawn_grandchild", nullptr}}, {{"ignore_sigterm", true}}}));
  auto s = started(scenario);
  ASSERT_TRUE(fake_agent::eventually([&] { return !scenario.pids("grandchild").empty(); }));
  // join returns only after kill_blocking does, so the output and process checks follow the kill.
  std::thread([&] { s.session->kill_blocking(); }).join();
  const auto tail = rest(s.output);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0], adapter::SessionOutput(adapter::SessionOutput::Exited{std::nullopt}));
  EXPECT_FALSE(fake_agent::running(scenario.pids("grandchild").at(0)));
}

// Resetting the session pointer while the pump is waiting for output must still end the process
// and its grandchild.
TEST_F(CodexSessionTest, DroppingTheSessionEndsTheProcessWhileThePumpWaits) {
  Scenario scenario(with_opening({{{"spawn_grandchild", nullptr}}}));
  auto s = started(scenario);
  ASSERT_TRUE(fake_agent::eventually([&] { return !scenario.pids("grandchild").empty(); }));
  // The pid is read before the reset, since the session and its connection go away with it.
  const int pid = s.session->connection()->pid();
  s.session.reset();  // the pump holds no reference that would keep the process
  const auto tail = rest(s.output);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<adapter::SessionOutput::Exited>(tail[0]));
  EXPECT_FALSE(fake_agent::running(pid));
  EXPECT_FALSE(fake_agent::running(scenario.pids("grandchild").at(0)));
}

}  // namespace
}  // namespace agent_codex_session_test
}  // namespace agent::codex

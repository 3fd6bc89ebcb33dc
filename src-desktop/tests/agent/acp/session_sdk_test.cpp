// The session against an agent written on the published Agent Client Protocol SDK, run with Node.js:
// the SDK parses every request we send with the protocol's schemas and refuses a wrong one, and the
// agent checks the outcome of each permission answer.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "session_fixture.hpp"
#include "support/agent_error.hpp"

namespace agent::acp::test {
namespace agent_acp_session_sdk_test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Adds to the session fixture a scratch data folder and small predicates over output lines. Tests
// read those lines with next and until; until returns lines up to and including the first that
// matches, so the matching line is back().
class AcpSdkTest : public AcpSessionTest {
 protected:
  // Item and request ids begin with the session's creation time. For a session created at
  // 1704067200000 every id starts with acp-1704067200000-, so expected ids are built from this
  // rather than written out.
  std::string prefix(const AcpSession& session) const { return "acp-" + std::to_string(session.state().created_at) + "-"; }
  // Marks a permission request line, so until(output, asks) stops at the first request and leaves
  // it at the back.
  static bool asks(const std::string& line) { return line.starts_with("request "); }
  static bool any_starts(const Lines& lines, std::string_view start) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
  }

  // Each test gets its own empty folder, so no saved sessions leak between tests.
  os_test::TempDir data;
  // Passed to every sdk(...) call in a test, so sessions started one after another within a test
  // share the same file.
  fs::path sessions = data / "sessions.json";
};

// Covers one plain turn, then a turn that asks for permission, the user's answer, and a second
// answer to the same request.
TEST_F(AcpSdkTest, ATurnAndAPermissionTheUserAnswers) {
  auto setup = sdk(sessions);
  // Giving an MCP server with an env entry makes session creation carry that server list through
  // the SDK's schema check; start succeeding is what shows it passed.
  setup.mcp_servers = {{.name = "links", .command = "/usr/bin/env", .args = {"true"}, .env = {{"TOKEN", "t"}}}};
  auto started = start(std::move(setup));
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& session = *started->session;
  const std::string p = prefix(session);
  EXPECT_TRUE(session.takes_images());
  // The third field marks the current model: fast here, and deep once deep is selected in the
  // models test.
  EXPECT_EQ(session.models(), (std::vector<model::ModelDescriptor>{{"fast", "Fast", true, false, {}}, {"deep", "Deep", false, false, {}}}));
  EXPECT_EQ(started->selection.model, "fast");
  // Startup always writes the agent's version notice first and then the chosen model.
  EXPECT_EQ(next(started->output), "notice info version sdk-agent 2.4.0");
  EXPECT_EQ(next(started->output), "model fast");

  const auto turn = run(session.send_turn({.text = "hi"}));
  ASSERT_TRUE(turn.has_value()) << turn.error();
  // Middle part shared by every item line of this turn; these items have no title, so title=-
  // appears.
  const std::string t = " turn=" + *turn + " title=- ";
  // The thought item closes as soon as message text begins, and the plan line arrives between
  // them. The agent echoes back the prompt it received, which shows the user's text wrapped under
  // a "Current user request:" line.
  EXPECT_EQ(until(started->output, turn_over),
            (Lines{
                "turn-started " + *turn,
                "status active",
                "item-started " + p + "thought-1" + t + "running thought:-",
                "delta thought " + p + "thought-1 Thinking.",
                "plan turn=" + *turn + " [Answer:in_progress]",
                "item-completed " + p + "thought-1" + t + "completed thought:Thinking.",
                "item-started " + p + "text-2" + t + "running message:",
                "delta message " + p + "text-2 Hello",
                "delta message " + p + "text-2 , you said: Current user request:\nhi",
                "item-completed " + p + "text-2" + t + "completed message:Hello, you said: Current user request:\nhi",
                "turn-ended " + *turn + " completed error=- stop=end_turn usage=-",
                "status idle",
            }));

  // The word permission makes the agent ask before editing notes.txt, so the turn pauses until the
  // request is answered.
  const auto second = run(session.send_turn({.text = "permission"}));
  ASSERT_TRUE(second.has_value());
  const auto asked = until(started->output, asks);
  ASSERT_FALSE(asked.empty());
  // The request id is the session prefix plus req-1, because this is the first request in the
  // session.
  const std::string request = p + "req-1";
  // The request line names the tool item it belongs to and carries the file change with its pseudo
  // diff, followed by the agent's three options mapped to allow_once, allow_always and
  // reject_once.
  EXPECT_TRUE(asked.back().starts_with("request " + request + " item=" + p + "tool-edit-")) << asked.back();
  EXPECT_NE(asked.back().find(R"({"kind":"file_change_approval","changes":[{"path":"notes.txt","kind":"modify","diff":"-old\n+new"}]})"),
            std::string::npos)
      << asked.back();
  EXPECT_NE(asked.back().find(R"(options=[{"id":"yes","label":"Allow","kind":"allow_once"},{"id":"always","label":"Always","kind":"allow_always"},{"id":"no","label":"Reject","kind":"reject_once"}])"),
            std::string::npos);

  // Allowing lets the edit finish: the tool item completes first, and the agent then writes a text
  // item before the turn ends.
  auto answered = run(session.respond({.request_id = request, .decision = model::RequestDecision::allow}));
  ASSERT_TRUE(answered.has_value()) << answered.error();
  const auto rest = until(started->output, turn_over);
  // At least the tool completion, turn-ended and the final status line must be present; the last
  // line is the status, so turn-ended is second from the end.
  ASSERT_GE(rest.size(), 3u);
  EXPECT_TRUE(rest[0].starts_with("item-completed " + p + "tool-edit-")) << rest[0];
  EXPECT_TRUE(any_starts(rest, "item-completed " + p + "text-")) << rest.back();
  EXPECT_EQ(rest[rest.size() - 2], "turn-ended " + *second + " completed error=- stop=end_turn usage=-");
  // Answered once: a second answer finds nothing open.
  EXPECT_EQ(run(session.respond({.request_id = request, .decision = model::RequestDecision::deny})).error(),
            "This request is no longer open.");
  // Stopping the session ends the agent process without an exit code, shown as exited -.
  run(session.stop());
  EXPECT_EQ(next(started->output), "exited -");
}

// In auto_accept_edits mode an edit is approved without asking only when its path stays inside the
// session folder once links are resolved.
TEST_F(AcpSdkTest, AutomaticApprovalOnlyInsideTheFolder) {
  fs::create_directories(data / "outside");
  // A link inside the folder that points outside it, so a path through the link looks local but
  // resolves outside.
  fs::create_directory_symlink(data / "outside", folder / "escape");
  auto setup = sdk(sessions);
  setup.mode = model::RuntimeMode::auto_accept_edits;
  auto started = start(std::move(setup));
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& session = *started->session;
  // auto_accept_edits is sent to the agent as its mode id acceptEdits.
  EXPECT_EQ(session.state().current_mode.get(), "acceptEdits");

  // Inside the folder: answered at once, the edit goes through.
  ASSERT_TRUE(run(session.send_turn({.text = "permission src/new.txt"})).has_value());
  const auto inside = until(started->output, turn_over);
  // No request line appears: the edit was approved on the user's behalf and the agent reports
  // Edited.
  EXPECT_FALSE(any_starts(inside, "request ")) << inside.back();
  EXPECT_TRUE(any_starts(inside, "item-completed " + prefix(session) + "tool-edit-"));
  EXPECT_TRUE(std::any_of(inside.begin(), inside.end(), [](const std::string& l) { return l.ends_with("message:Edited."); }));

  // Through a link out of the folder, or up and out: the user decides, and here refuses.
  for (const std::string path : {"escape/x.txt", "../x.txt", "/etc/hosts"}) {
    // The three ways out of the folder are a link, a parent step and an absolute path; each one
    // must reach the user as a request.
    SCOPED_TRACE(path);
    ASSERT_TRUE(run(session.send_turn({.text = "permission " + path})).has_value());
    const auto asked = until(started->output, asks);
    ASSERT_FALSE(asked.empty());
    ASSERT_TRUE(asked.back().starts_with("request ")) << asked.back();
    // The id runs from after the 8 characters of "request " up to the next space; for example,
    // "request acp-1-req-2 item=..." gives acp-1-req-2.
    const std::string id = asked.back().substr(8, asked.back().find(' ', 8) - 8);
    ASSERT_TRUE(run(session.respond({.request_id = id, .decision = model::RequestDecision::deny})).has_value());
    const auto refused = until(started->output, turn_over);
    // After a deny the agent replies Left alone. and the turn still ends normally.
    EXPECT_TRUE(std::any_of(refused.begin(), refused.end(), [](const std::string& l) { return l.ends_with("message:Left alone."); }));
  }
  run(session.stop());
}

// Checks both an interrupt during a turn and a cancelled permission request; each ends the turn as
// interrupted.
TEST_F(AcpSdkTest, CancellingATurn) {
  auto started = start(sdk(sessions));
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& session = *started->session;
  // Drains the startup lines so that later until calls see only this turn's output.
  until(started->output, [](const std::string& l) { return l.starts_with("model "); });

  // An interrupt while the agent works.
  const auto waiting = run(session.send_turn({.text = "wait"}));
  ASSERT_TRUE(waiting.has_value());
  // Waiting for the first thought delta makes sure the interrupt lands while the agent is still
  // working.
  until(started->output, [](const std::string& l) { return l.starts_with("delta thought"); });
  ASSERT_TRUE(run(session.interrupt()).has_value());
  const auto ended = until(started->output, turn_over);
  // An interrupt ends the turn with stop=cancelled, and the session status becomes interrupted,
  // which is the last line.
  EXPECT_EQ(ended[ended.size() - 2], "turn-ended " + *waiting + " interrupted error=- stop=cancelled usage=-");
  EXPECT_EQ(ended.back(), "status interrupted");

  // The user's cancel of a permission request cancels the whole turn.
  const auto asking = run(session.send_turn({.text = "permission"}));
  ASSERT_TRUE(asking.has_value());
  const auto asked = until(started->output, asks);
  const std::string id = asked.back().substr(8, asked.back().find(' ', 8) - 8);
  // Answering with cancel first closes the open request and then cancels the whole turn, so closed
  // <id> comes before turn-ended.
  ASSERT_TRUE(run(session.respond({.request_id = id, .decision = model::RequestDecision::cancel})).has_value());
  const auto cancelled = until(started->output, turn_over);
  EXPECT_EQ(cancelled.front(), "closed " + id);
  EXPECT_EQ(cancelled[cancelled.size() - 2], "turn-ended " + *asking + " interrupted error=- stop=cancelled usage=-");
  run(session.stop());
}

// Resuming a session must not write the earlier conversation into the output. An unknown id, or an
// agent that cannot load sessions, falls back to a new session.
TEST_F(AcpSdkTest, LoadingReplaysNothingIntoTheOutput) {
  std::string earlier;
  {
    auto started = start(sdk(sessions));
    ASSERT_TRUE(started.has_value()) << started.error();
    // The cursor id from the first start is the key that later resume attempts use.
    earlier = started->cursor.id;
    ASSERT_TRUE(run(started->session->send_turn({.text = "remember me"})).has_value());
    until(started->output, turn_over);
    run(started->session->stop());
  }
  {
    SCOPED_TRACE("the earlier session");
    auto setup = sdk(sessions);
    setup.resume = model::ResumeCursor{earlier, nullptr, model::AgentHarness::acp};
    auto started = start(std::move(setup));
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_TRUE(started->resumed);
    EXPECT_EQ(started->cursor.id, earlier);
    run(started->session->stop());
    const auto lines = until(started->output, [](const std::string& l) { return l.starts_with("exited"); });
    // Only the startup lines appear; none of the earlier remember me turn is replayed.
    EXPECT_EQ(lines, (Lines{"notice info version sdk-agent 2.4.0", "model fast", "exited -"}));
  }
  {
    // The agent refuses the unknown id with error -32002, so a new session starts with a different
    // id.
    SCOPED_TRACE("a session the agent does not know");
    auto setup = sdk(sessions);
    setup.resume = model::ResumeCursor{"nope", nullptr, model::AgentHarness::acp};
    auto started = start(std::move(setup));
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_FALSE(started->resumed);
    EXPECT_NE(started->cursor.id, "nope");
    const auto lines = until(started->output, [](const std::string& l) { return l.starts_with("model"); });
    // The warning comes between the version notice and the model line, and it carries the agent's
    // message and error code.
    EXPECT_EQ(lines[1], "notice warning resume_failed SDK Agent could not load the previous session: Session nope not found (code -32002)");
    run(started->session->stop());
  }
  {
    SCOPED_TRACE("an agent without loading");
    // With --no-load the agent offers no loading, so resume falls back to a new session without
    // any warning line.
    auto setup = sdk(sessions, {"--no-load"});
    setup.resume = model::ResumeCursor{earlier, nullptr, model::AgentHarness::acp};
    auto started = start(std::move(setup));
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_FALSE(started->resumed);
    EXPECT_NE(started->cursor.id, earlier);
    run(started->session->stop());
    const auto lines = until(started->output, [](const std::string& l) { return l.starts_with("exited"); });
    EXPECT_EQ(lines, (Lines{"notice info version sdk-agent 2.4.0", "model fast", "exited -"}));
  }
}

// Model, its effort option and permission mode are applied at start through the agent's own
// options, and can be changed later.
TEST_F(AcpSdkTest, ModelsAndModesThroughTheAgentsOptions) {
  auto setup = sdk(sessions);
  // Asks for deep with effort low instead of the agent's default, fast.
  setup.selection = {"deep", {{"effort", "low"}}};
  setup.mode = model::RuntimeMode::full_access;
  auto started = start(std::move(setup));
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& session = *started->session;
  EXPECT_EQ(started->selection, (model::ModelSelection{"deep", {{"effort", "low"}}}));
  EXPECT_EQ(session.models().at(1), (model::ModelDescriptor{"deep", "Deep", true, false, {}}));
  // full_access is sent to the agent as its mode id bypassPermissions.
  EXPECT_EQ(session.state().current_mode.get(), "bypassPermissions");

  auto back = run(session.set_model({"fast", {}}));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->model, "fast");
  // The agent has no option value huge, so the change fails and the error text contains unknown
  // option.
  auto unknown = run(session.set_model({"huge", {}}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().message().find("unknown option"), std::string::npos) << unknown.error();
  ASSERT_TRUE(run(session.set_mode(model::RuntimeMode::auto_)).has_value());  // no "auto" mode: a notice
  // approval_required is sent to the agent as its mode id default.
  ASSERT_TRUE(run(session.set_mode(model::RuntimeMode::approval_required)).has_value());
  EXPECT_EQ(session.state().current_mode.get(), "default");
  run(session.stop());
  const auto lines = until(started->output, [](const std::string& l) { return l.starts_with("exited"); });
  // No model line appears in this run. Besides the version, the only notice is the one from the
  // unmatched auto mode, which names the mode that was kept.
  EXPECT_EQ(lines, (Lines{"notice info version sdk-agent 2.4.0", "notice info agent_mode bypassPermissions", "exited -"}));
}

// The exit prompt makes the agent write some message text and then quit during the turn.
TEST_F(AcpSdkTest, AnAgentThatEndsDuringATurn) {
  auto started = start(sdk(sessions));
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(run(started->session->send_turn({.text = "exit"})).has_value());
  const auto lines = until(started->output, [](const std::string& l) { return l.starts_with("exited"); });
  // The exited line carries the agent's exit status, here 3.
  EXPECT_EQ(lines.back(), "exited 3");
  EXPECT_TRUE(any_starts(lines, "delta message"));
}

}  // namespace
}  // namespace agent_acp_session_sdk_test
}  // namespace agent::acp::test

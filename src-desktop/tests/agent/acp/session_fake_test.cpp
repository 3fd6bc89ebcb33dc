// The session against the scenario-driven fake agent: every line we send is checked byte for byte.

#include <string>
#include <thread>
#include <vector>

#include "session_fixture.hpp"
#include "support/agent_error.hpp"

namespace agent::acp::test {
namespace agent_acp_session_fake_test {
namespace {

using Lines = std::vector<std::string>;
const std::string turn_item = "item-";

// Serializes the folder path as a JSON string, quotes and escapes included, so expected wire lines
// can be assembled around it whatever characters the temporary path contains.
std::string folder_json(const os_test::TempDir& folder) { return boost::json::serialize(boost::json::value(folder.path().string())); }

// One full start with mode, model, guidance and an MCP server set, then one turn. Afterwards every
// request the fake agent received is compared as an exact string, so any change to key order, ids
// or field spelling in what the session writes fails here.
TEST_F(AcpSessionTest, StartThenATurnSendExactlyTheseLines) {
  // Expect steps pair with the send that follows them, and "$id" echoes the expected request's id.
  // The prompt is tagged "as":"p" so its answer, sent after the message chunk, can use "$p". The
  // respond_to steps answer set_mode and set_model whenever they arrive.
  auto s = scenario({
      R"({"expect":{"method":"initialize"}})",
      R"({"send":{"jsonrpc":"2.0","id":"$id","result":{"protocolVersion":1,"agentInfo":{"name":"fakey-cli","version":"1.2"},"agentCapabilities":{"loadSession":false,"promptCapabilities":{"image":true}}}}})",
      R"({"expect":{"method":"session/new"}})",
      R"({"send":{"jsonrpc":"2.0","id":"$id","result":{"sessionId":"S1","modes":{"currentModeId":"default","availableModes":[{"id":"default","name":"D"},{"id":"yolo","name":"Y"}]},"models":{"currentModelId":"m1","availableModels":[{"modelId":"m1","name":"One"},{"modelId":"m2"}]}}}})",
      R"({"respond_to":"session/set_mode","result":{}})",
      R"({"respond_to":"session/set_model","result":{}})",
      R"({"expect":{"method":"session/prompt"},"as":"p"})",
      R"({"send":{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"S1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}}})",
      R"({"send":{"jsonrpc":"2.0","id":"$p","result":{"stopReason":"end_turn"}}})",
  });
  auto setup = fake(s);
  // full_access is what turns into the agent's "yolo" mode. The expected lines show
  // session/set_mode with modeId "yolo" as request 3, and the state below reports "yolo" instead
  // of the agent's initial "default".
  setup.mode = model::RuntimeMode::full_access;
  // The model id goes out as session/set_model with modelId "m2" (request 4). The effort option is
  // not sent, yet it survives unchanged in started->selection.
  setup.selection = {"m2", {{"effort", "high"}}};
  // The guidance ends the prompt as its own text block wrapped in context tags, after the user's
  // text and the images.
  setup.guidance = "standing";
  // The env map goes out in session/new as a list of {"name","value"} objects, and the server's
  // keys are written as args, command, env, name.
  setup.mcp_servers = {{.name = "links", .command = "srv", .args = {"--x"}, .env = {{"K", "V"}}}};
  auto started = start(std::move(setup));
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& session = *started->session;
  EXPECT_EQ(started->cursor.id, "S1");
  // The resume cursor's data holds only cwd, the worktree folder. Nothing the agent returned is
  // kept there.
  EXPECT_EQ(boost::json::serialize(started->cursor.data), "{\"cwd\":" + folder_json(folder) + "}");
  EXPECT_EQ(started->cursor.harness, model::AgentHarness::acp);
  EXPECT_EQ(started->selection, (model::ModelSelection{"m2", {{"effort", "high"}}}));
  EXPECT_FALSE(started->resumed);
  EXPECT_TRUE(session.takes_images());
  // The display name comes from the instance ("Fakey"). The name the agent reports, "fakey-cli",
  // only appears in the version notice.
  EXPECT_EQ(session.display_name(), "Fakey");
  // m2 has no name from the agent, so its id doubles as its name. Only m1, the agent's
  // currentModelId, carries true in the third field.
  EXPECT_EQ(session.models(), (std::vector<model::ModelDescriptor>{{"m1", "One", true, false, {}}, {"m2", "m2", false, false, {}}}));
  EXPECT_EQ(session.state().current_mode.get(), "yolo");

  // No image type is set here, yet the expected prompt block carries mimeType image/png.
  std::vector<attachments::TurnImage> images(1);
  images[0].data = "AAAA";
  // The context comes first and the user's text follows a "Current user request:" line, giving
  // "CTX\nCurrent user request:\nhello" as the first prompt block.
  auto turn = run(session.send_turn({.text = "hello", .context = "CTX\n", .images = images}));
  ASSERT_TRUE(turn.has_value()) << turn.error();
  const std::string id = *turn;
  // Turn ids are "acp-" plus the session's created_at, then "-turn-" and a count starting at 1.
  // Items use the same prefix with their own kind and count, e.g. "-text-1" for the first message.
  EXPECT_EQ(id, "acp-" + std::to_string(session.state().created_at) + "-turn-1");
  const std::string text = "acp-" + std::to_string(session.state().created_at) + "-text-1";
  // The version notice queued during start is read first. Reading stops at the first status other
  // than active, here "status idle" after the turn ends.
  EXPECT_EQ(until(started->output, turn_over),
            (Lines{
                "notice info version fakey-cli 1.2",
                "turn-started " + id,
                "status active",
                "item-started " + text + " turn=" + id + " title=- running message:",
                "delta message " + text + " hi",
                "item-completed " + text + " turn=" + id + " title=- completed message:hi",
                "turn-ended " + id + " completed error=- stop=end_turn usage=-",
                "status idle",
            }));

  // stop() ends the agent, and the output's last entry is an exit with no status, shown as "-".
  run(session.stop());
  EXPECT_EQ(next(started->output), "exited -");
  // Request ids are integers counting from 1 across start and turn. The client declares fs reads,
  // fs writes and terminal all false, and reports the fixture's app_version.
  EXPECT_EQ(s.received(),
            (Lines{
                R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":{"name":"vantrel","version":"9.9.9"},"protocolVersion":1}})",
                R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":)" + folder_json(folder) +
                    R"(,"mcpServers":[{"args":["--x"],"command":"srv","env":[{"name":"K","value":"V"}],"name":"links"}]}})",
                R"({"id":3,"jsonrpc":"2.0","method":"session/set_mode","params":{"modeId":"yolo","sessionId":"S1"}})",
                R"({"id":4,"jsonrpc":"2.0","method":"session/set_model","params":{"modelId":"m2","sessionId":"S1"}})",
                R"({"id":5,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"CTX\nCurrent user request:\nhello","type":"text"},{"data":"AAAA","mimeType":"image/png","type":"image"},{"text":"<vantrel_context>\nstanding\n</vantrel_context>","type":"text"}],"sessionId":"S1"}})",
            }));
}

// The fake agent records its environment and working directory, which lets the test check what the
// spawned child actually inherited.
TEST_F(AcpSessionTest, GitVariablesNeverReachTheAgent) {
  auto s = scenario(opening(), {});
  ::setenv("GIT_DIR", "/somewhere/.git", 1);
  ::setenv("GIT_INDEX_FILE", "/somewhere/index", 1);
  // The Git variables are set only around start(), the point where the child is spawned. They are
  // removed right after so later tests in the same process do not inherit them.
  auto started = start(fake(s));
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_INDEX_FILE");
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto env = s.environment();
  ASSERT_TRUE(env.has_value());
  EXPECT_FALSE(env->contains("GIT_DIR"));
  EXPECT_FALSE(env->contains("GIT_INDEX_FILE"));
  // The agent's working directory is the session folder that spec_for set as the worktree.
  EXPECT_EQ(s.logged("cwd").at(0).as_string(), folder.path().string());
  run(started->session->stop());
}

// Each case makes start() fail and compares the whole error text. Every message starts with the
// instance's display name and, for a refused or unanswered request, names the method that failed.
TEST_F(AcpSessionTest, StartFailuresEndTheAgentWithTheirText) {
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::string error;
  };
  // Every case begins by waiting for initialize. The cases differ in how the agent answers it, or
  // in what comes after the usual opening.
  const std::string init = R"({"expect":{"method":"initialize"}})";
  // The version message prints protocolVersion as JSON, so a missing field reads null and a string
  // keeps its quotes. An error answer is shown as its message followed by its code.
  const std::vector<Case> cases = {
      {"another protocol version", {init, R"({"send":{"jsonrpc":"2.0","id":"$id","result":{"protocolVersion":2}}})"},
       "Fakey speaks ACP version 2; this app speaks version 1."},
      {"no protocol version", {init, R"({"send":{"jsonrpc":"2.0","id":"$id","result":{"agentCapabilities":{}}}})"},
       "Fakey speaks ACP version null; this app speaks version 1."},
      {"a version written as text", {init, R"({"send":{"jsonrpc":"2.0","id":"$id","result":{"protocolVersion":"1"}}})"},
       "Fakey speaks ACP version \"1\"; this app speaks version 1."},
      {"initialize refused",
       {init, R"({"send":{"jsonrpc":"2.0","id":"$id","error":{"code":-32603,"message":"broken"}}})"},
       "Fakey initialize failed: broken (code -32603)"},
      {"silent agent", {init, R"({"sleep":30})"}, "Fakey initialize failed: initialize did not answer within 1s."},
      {"the agent exits", {init, R"({"exit":4})"}, "Fakey initialize failed: The process ended."},
      {"session/new refused",
       {opening()[0], opening()[1], R"({"expect":{"method":"session/new"}})",
        R"({"send":{"jsonrpc":"2.0","id":"$id","error":{"code":-32000,"message":"Authentication required"}}})"},
       "Fakey session/new failed: Authentication required (code -32000)"},
      {"an empty session id",
       {opening()[0], opening()[1], R"({"expect":{"method":"session/new"}})",
        R"({"send":{"jsonrpc":"2.0","id":"$id","result":{"sessionId":""}}})"},
       "Fakey returned no session id."},
      {"no session id",
       {opening()[0], opening()[1], R"({"expect":{"method":"session/new"}})", R"({"send":{"jsonrpc":"2.0","id":"$id","result":{}}})"},
       "Fakey returned no session id."},
  };
  // SCOPED_TRACE tags any failure inside the loop with the case name, since all the cases share
  // one set of assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<boost::json::value> steps;
    for (const auto& step : c.steps) steps.push_back(boost::json::parse(step));
    // The scenario is built directly from a parsed vector because the steps are a runtime list
    // here, not an initializer list.
    fake_agent::Scenario s(steps);
    auto setup = fake(s);
    // The 1s limit keeps the silent case short, and it is also the "within 1s" that the expected
    // message quotes.
    setup.timings.request = 1s;
    auto started = start(std::move(setup));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.error);
  }
}

// Commands that fail before any child runs. An empty executable string is refused even while
// acp_command is set. So are an empty acp_command and one whose first word is empty. A missing
// program reports the path followed by the system's error text.
TEST_F(AcpSessionTest, ProgramsThatCannotRun) {
  model::AgentInstance instance{.id = "x", .harness = model::AgentHarness::acp, .display_name = "Nobody"};
  instance.executable = "";
  instance.acp_command = {"node", "agent.js"};
  auto started = start(spec_for(instance, folder.path()));
  EXPECT_EQ(started.error(), "No command is configured for Nobody.");
  instance.executable.reset();
  instance.acp_command = {};
  EXPECT_EQ(start(spec_for(instance, folder.path())).error(), "No command is configured for Nobody.");
  instance.acp_command = {"", "acp"};
  EXPECT_EQ(start(spec_for(instance, folder.path())).error(), "No command is configured for Nobody.");
  instance.acp_command = {"/nonexistent/cursor-agent", "acp"};
  EXPECT_EQ(start(spec_for(instance, folder.path())).error(),
            "Cannot start /nonexistent/cursor-agent: No such file or directory");
}

// Resuming requires the loadSession capability. What happens otherwise depends on how the agent
// answers session/load.
TEST_F(AcpSessionTest, LoadingAnEarlierSession) {
  const std::string caps = R"({"loadSession":true})";
  // mcpServers is an empty list because no servers are configured, and cwd is not matched here but
  // is checked later in the received line.
  const auto load = R"({"expect":{"method":"session/load","params":{"sessionId":"OLD","mcpServers":[]}}})";
  const auto replay =
      R"({"send":{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"OLD","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"from before"}}}}})";
  const auto after =
      R"({"send":{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"OLD","update":{"sessionUpdate":"session_info_update","title":"after"}}}})";

  {
    // The two replayed chunks arrive before the load's answer and produce no output. The first
    // output is the title sent after the answer.
    SCOPED_TRACE("loaded: the replay is not output, what follows is");
    auto s = scenario({opening(caps)[0], opening(caps)[1], load, replay, replay,
                       R"({"send":{"jsonrpc":"2.0","id":"$id","result":{"modes":{"currentModeId":"default","availableModes":[{"id":"default","name":"d"}]}}}})",
                       after});
    auto setup = fake(s);
    // The cursor carries no data. The cwd in session/load therefore comes from the worktree, as
    // the received line shows.
    setup.resume = model::ResumeCursor{"OLD", nullptr, model::AgentHarness::acp};
    auto started = start(std::move(setup));
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_TRUE(started->resumed);
    EXPECT_EQ(started->cursor.id, "OLD");
    EXPECT_EQ(next(started->output), "title after");
    run(started->session->stop());
    const auto received = s.received();
    // Only initialize and session/load were received, so a successful load sends no session/new.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1], R"({"id":2,"jsonrpc":"2.0","method":"session/load","params":{"cwd":)" + folder_json(folder) +
                               R"(,"mcpServers":[],"sessionId":"OLD"}})");
  }
  {
    // A load answered with an error does not fail the start. It becomes a warning notice quoting
    // the agent's message and code, and a fresh session S1 follows with resumed false.
    SCOPED_TRACE("refused: the agent's reason, then a new session");
    auto s = scenario({opening(caps)[0], opening(caps)[1], load,
                       R"({"send":{"jsonrpc":"2.0","id":"$id","error":{"code":-32002,"message":"Session OLD not found"}}})",
                       opening()[2], opening()[3]});
    auto setup = fake(s);
    setup.resume = model::ResumeCursor{"OLD", nullptr, model::AgentHarness::acp};
    auto started = start(std::move(setup));
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_FALSE(started->resumed);
    EXPECT_EQ(started->cursor.id, "S1");
    EXPECT_EQ(next(started->output),
              "notice warning resume_failed Fakey could not load the previous session: Session OLD not found (code -32002)");
    run(started->session->stop());
    EXPECT_EQ(next(started->output), "exited -");
  }
  {
    // Without loadSession no load is attempted and no notice is emitted, so the first output after
    // stop is the exit.
    SCOPED_TRACE("an agent that cannot load: a new session, no notice");
    auto s = scenario(opening(R"({"loadSession":false})"), {});
    auto setup = fake(s);
    setup.resume = model::ResumeCursor{"OLD", nullptr, model::AgentHarness::acp};
    auto started = start(std::move(setup));
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_FALSE(started->resumed);
    run(started->session->stop());
    EXPECT_EQ(next(started->output), "exited -");
  }
  {
    // An agent that exits mid-load fails the whole start. There is no fallback to a new session in
    // that case.
    SCOPED_TRACE("the agent ends while loading");
    auto s = scenario({opening(caps)[0], opening(caps)[1], load, replay, R"({"exit":1})"});
    auto setup = fake(s);
    setup.resume = model::ResumeCursor{"OLD", nullptr, model::AgentHarness::acp};
    EXPECT_EQ(start(std::move(setup)).error(), "Fakey session/load failed: The process ended.");
  }
  {
    // A load that times out also fails the start, unlike an error answer, which falls back to a
    // new session.
    SCOPED_TRACE("the agent never answers the load");
    auto s = scenario({opening(caps)[0], opening(caps)[1], load, R"({"sleep":30})"});
    auto setup = fake(s);
    setup.resume = model::ResumeCursor{"OLD", nullptr, model::AgentHarness::acp};
    setup.timings.request = 1s;
    EXPECT_EQ(start(std::move(setup)).error(), "Fakey session/load failed: session/load did not answer within 1s.");
  }
}

// auto_accept_edits maps to the agent's "acceptEdits" mode. Because the agent lists its model as a
// configOption in the model category, the model is asked for through session/set_config_option
// with configId "model". Both refusals become warning notices instead of start errors.
TEST_F(AcpSessionTest, ModeAndModelTroubleDoesNotFailTheStart) {
  auto s = scenario({
      opening()[0],
      opening()[1],
      R"({"expect":{"method":"session/new"}})",
      R"({"send":{"jsonrpc":"2.0","id":"$id","result":{"sessionId":"S1","modes":{"currentModeId":"default","availableModes":[{"id":"default","name":"d"},{"id":"acceptEdits","name":"a"}]},"configOptions":[{"id":"model","name":"Model","category":"model","type":"select","currentValue":"fast","options":[{"value":"fast","name":"Fast"}]}]}}})",
      R"({"expect":{"method":"session/set_mode","params":{"modeId":"acceptEdits"}}})",
      R"({"send":{"jsonrpc":"2.0","id":"$id","error":{"code":-32602,"message":"no such mode"}}})",
      R"({"expect":{"method":"session/set_config_option","params":{"configId":"model","value":"slow","sessionId":"S1"}}})",
      R"({"send":{"jsonrpc":"2.0","id":"$id","error":{"code":-32602,"message":"unknown model"}}})",
  });
  auto setup = fake(s);
  setup.mode = model::RuntimeMode::auto_accept_edits;
  setup.selection = {"slow", {}};
  auto started = start(std::move(setup));
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(next(started->output), "notice warning mode_failed Fakey did not switch to acceptEdits: no such mode (code -32602)");
  EXPECT_EQ(next(started->output), "notice warning model_failed Fakey kept its model: unknown model (code -32602)");
  // After the refusal, the reported selection is the agent's currentValue "fast", not the
  // requested "slow".
  EXPECT_EQ(started->selection.model, "fast");
  // The thread's mode still rules the automatic approvals, whatever the agent's own mode.
  EXPECT_EQ(started->session->state().runtime_mode.get(), model::RuntimeMode::auto_accept_edits);
  run(started->session->stop());
}

// Lines that are not JSON, that are not a JSON object, or whose fields have the wrong type are
// dropped without output. The unsupported client request is answered with -32601 and shown as a
// warning notice. The later title proves reading went on past all of them.
TEST_F(AcpSessionTest, BadInputIsSkippedAndUnknownRequestsRefused) {
  auto s = scenario(opening(), {
      R"({"raw":"this is not json\n"})",
      R"({"raw_hex":"7b22ff220a"})",
      R"({"raw":"[1,2,3]\n"})",
      R"({"raw":"{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"sessionId\":\"S1\",\"update\":{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":5}}}}\n"})",
      R"({"send":{"jsonrpc":"2.0","id":"r1","method":"fs/read_text_file","params":{"path":"/etc/passwd"}}})",
      R"({"expect":{"id":"r1","error":{"code":-32601,"message":"Not supported by this client."}}})",
      R"({"send":{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"S1","update":{"sessionUpdate":"session_info_update","title":"still here"}}}})",
  });
  auto started = start(fake(s));
  ASSERT_TRUE(started.has_value()) << started.error();
  // The message chunk whose text is a number produced no item, so the notice is the first output.
  EXPECT_EQ(next(started->output), "notice warning unsupported_request fs/read_text_file");
  EXPECT_EQ(next(started->output), "title still here");
  run(started->session->stop());
  EXPECT_EQ(next(started->output), "exited -");
  // The refusal echoes the agent's string id "r1" and is the last line the agent received.
  EXPECT_EQ(s.received().back(), R"({"error":{"code":-32601,"message":"Not supported by this client."},"id":"r1","jsonrpc":"2.0"})");
}

// With steers_live, each steer is sent as another session/prompt carrying only the steer text,
// with no context wrapping (see p2's expected params). The answers to p1 and p2 arrive first, and
// only p3's answer ends the turn.
TEST_F(AcpSessionTest, SteeringAddsPromptsToTheRunningTurn) {
  auto s = scenario(opening(), {
      R"({"expect":{"method":"session/prompt"},"as":"p1"})",
      R"({"expect":{"method":"session/prompt","params":{"prompt":[{"type":"text","text":"also this"}]}},"as":"p2"})",
      R"({"expect":{"method":"session/prompt"},"as":"p3"})",
      R"({"send":{"jsonrpc":"2.0","id":"$p1","result":{"stopReason":"end_turn"}}})",
      R"({"send":{"jsonrpc":"2.0","id":"$p2","result":{"stopReason":"end_turn"}}})",
      R"({"send":{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"S1","update":{"sessionUpdate":"session_info_update","title":"between"}}}})",
      R"({"send":{"jsonrpc":"2.0","id":"$p3","result":{"stopReason":"end_turn"}}})",
      R"({"expect":{"method":"session/prompt"}})",
      R"({"send":{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"S1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"bye"}}}}})",
      R"({"exit":3})",
  });
  auto setup = fake(s);
  // steers_live is what lets steer_turn send prompts. Without it the session refuses, as
  // AgentsThatDoNotSteerRefuse shows.
  setup.steers_live = true;
  auto started = start(std::move(setup));
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& session = *started->session;

  // A steer with no turn running is refused with text instead of being sent.
  auto idle = run(session.steer_turn("early", {}));
  EXPECT_EQ(std::get<adapter::steer::Refused>(idle).text, "No turn is running.");
  const auto turn = run(session.send_turn({.text = "go"}));
  ASSERT_TRUE(turn.has_value());
  // Both steers report the running turn's id.
  auto first = run(session.steer_turn("also this", {}));
  EXPECT_EQ(std::get<adapter::steer::Steered>(first).turn_id, *turn);
  auto second = run(session.steer_turn("and that", {}));
  EXPECT_EQ(std::get<adapter::steer::Steered>(second).turn_id, *turn);

  // Only the answer to the last prompt ends the turn.
  EXPECT_EQ(until(started->output, turn_over),
            (Lines{"turn-started " + *turn, "status active", "title between",
                   "turn-ended " + *turn + " completed error=- stop=end_turn usage=-", "status idle"}));

  // An agent that ends during a turn: its exit status, then the end of the output.
  const auto again = run(session.send_turn({.text = "again"}));
  ASSERT_TRUE(again.has_value());
  // The agent sends a chunk and then exits with 3 during the second turn. Reading stops at the
  // exit line, which must come after at least one other line.
  const auto lines = until(started->output, [](const std::string& line) { return line.starts_with("exited"); });
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "exited 3");
  // Writing to an agent that is gone fails the turn with the write's text.
  const auto dead = run(session.send_turn({.text = "anyone?"}));
  ASSERT_FALSE(dead.has_value());
  // The failed send still uses a turn number, so after "go" and "again" it is turn 3.
  const std::string failed = "acp-" + std::to_string(session.state().created_at) + "-turn-3";
  EXPECT_EQ(until(started->output, turn_over),
            (Lines{"turn-started " + failed, "status active",
                   "turn-ended " + failed + " failed error=" + dead.error().message() + " stop=- usage=-", "status error"}));
  // The failed turn is cleared, so no turn remains active.
  EXPECT_EQ(session.state().active_turn(), std::nullopt);
}

// Each block must leave no agent process behind. TearDown checks this for every spawn, including
// the grandchild the fake starts.
TEST_F(AcpSessionTest, TheAgentEndsWithItsSessionOrAKillFromAnyThread) {
  {
    // The fake spawns a grandchild, and the test waits until its pid is recorded so the drop below
    // really has a stray to take along.
    auto s = scenario(opening(), {R"({"spawn_grandchild":{}})"});
    auto started = start(fake(s));
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(fake_agent::eventually([&] { return !s.pids("grandchild").empty(); }));
    // Dropped without a stop: the connection's end takes the agent and its strays along.
  }
  auto s = scenario(opening(), {});
  auto started = start(fake(s));
  ASSERT_TRUE(started.has_value()) << started.error();
  // kill_blocking is called from a plain thread outside the runtime, and the output still ends
  // with an exit with no status.
  std::thread([session = started->session] { session->kill_blocking(); }).join();
  EXPECT_EQ(next(started->output), "exited -");
}

// Without steers_live, a steer is refused with the display name even when no turn is running.
TEST_F(AcpSessionTest, AgentsThatDoNotSteerRefuse) {
  auto s = scenario(opening(), {});
  auto started = start(fake(s));
  ASSERT_TRUE(started.has_value()) << started.error();
  auto outcome = run(started->session->steer_turn("x", {}));
  EXPECT_EQ(std::get<adapter::steer::Refused>(outcome).text, "Fakey does not take messages during a turn.");
  run(started->session->stop());
}

// Permission requests come with a numeric id 50 and a string id "51". The session names them req-1
// and req-2 in its own numbering. On interrupt it answers each one cancelled under the agent's
// exact id, then sends session/cancel. The turn ends as interrupted once the prompt's answer
// arrives with stopReason cancelled.
TEST_F(AcpSessionTest, InterruptCancelsOpenRequestsThenTheTurn) {
  auto s = scenario(opening(), {
      R"({"expect":{"method":"session/prompt"},"as":"p"})",
      R"({"send":{"jsonrpc":"2.0","id":50,"method":"session/request_permission","params":{"sessionId":"S1","toolCall":{"toolCallId":"t","title":"rm -rf build","kind":"execute"},"options":[{"optionId":"ok","name":"OK","kind":"allow_once"},{"optionId":"no","name":"No","kind":"reject_once"}]}}})",
      R"({"send":{"jsonrpc":"2.0","id":"51","method":"session/request_permission","params":{"sessionId":"S1","toolCall":{"toolCallId":"u","title":"Fetch","kind":"fetch"},"options":[]}}})",
      R"({"expect":{"id":50,"result":{"outcome":{"outcome":"cancelled"}}}})",
      R"({"expect":{"id":"51","result":{"outcome":{"outcome":"cancelled"}}}})",
      R"({"expect":{"method":"session/cancel","params":{"sessionId":"S1"}}})",
      R"({"send":{"jsonrpc":"2.0","id":"$p","result":{"stopReason":"cancelled"}}})",
  });
  auto started = start(fake(s));
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& session = *started->session;
  EXPECT_TRUE(run(session.interrupt()).has_value());  // nothing runs: nothing sent
  const auto turn = run(session.send_turn({.text = "clean up"}));
  ASSERT_TRUE(turn.has_value());
  const std::string prefix = "acp-" + std::to_string(session.state().created_at) + "-";
  // Six lines up to req-2: turn start, status, then an item and a request for each tool call.
  const auto asked = until(started->output, [&](const std::string& line) { return line.starts_with("request " + prefix + "req-2"); });
  ASSERT_EQ(asked.size(), 6u);
  // An execute call becomes a command item whose command is the call's title.
  EXPECT_EQ(asked[2], "item-started " + prefix + "tool-t turn=" + *turn + " title=rm -rf build running command:rm -rf build cwd=- out=- exit=-");
  // The request points at that tool item, asks for command approval with the session folder as
  // cwd, and relabels the agent's options as id, label and kind.
  EXPECT_EQ(asked[3], "request " + prefix + "req-1 item=" + prefix + "tool-t " +
                          R"({"kind":"command_execution_approval","command":"rm -rf build","cwd":)" + folder_json(folder) +
                          R"(} options=[{"id":"ok","label":"OK","kind":"allow_once"},{"id":"no","label":"No","kind":"reject_once"}])");

  EXPECT_TRUE(run(session.interrupt()).has_value());
  EXPECT_EQ(until(started->output, turn_over),
            (Lines{"closed " + prefix + "req-1", "closed " + prefix + "req-2",
                   "turn-ended " + *turn + " interrupted error=- stop=cancelled usage=-", "status interrupted"}));
  // Once interrupt has closed a request, answering it fails.
  auto late = run(session.respond({.request_id = prefix + "req-1", .decision = model::RequestDecision::allow}));
  EXPECT_EQ(late.error(), "This request is no longer open.");
  run(session.stop());
}

// Automatic approval judges the paths of a call against the session's own folder: what lies in it
// goes ahead, while a move out of it or an edit through a link that leaves it waits for the user.
TEST_F(AcpSessionTest, AutomaticApprovalLooksAtEveryPathAgainstTheSessionFolder) {
  // The "out" link inside the session folder points at another temporary folder, so a path through
  // it leaves the session folder.
  os_test::TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), folder.path() / "out");
  const std::string here = folder.path().string();
  const std::string options =
      R"("options":[{"optionId":"ok","name":"OK","kind":"allow_once"},{"optionId":"no","name":"No","kind":"reject_once"}])";
  const auto permission = [&](int id, std::string_view call_id, std::string_view kind, std::string_view locations,
                              std::string_view raw_input) {
    return R"({"send":{"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"session/request_permission","params":{"sessionId":"S1","toolCall":{"toolCallId":")" +
           std::string(call_id) + R"(","title":"T","kind":")" + std::string(kind) + R"(","locations":)" +
           std::string(locations) + R"(,"rawInput":)" + std::string(raw_input) + "}," + options + "}}}";
  };
  // A locations entry that lies inside the folder. It is reused by the move and the link edit to
  // show that rawInput paths are judged too.
  const std::string inside = R"([{"path":")" + here + R"(/a.txt"}])";
  // Move 60 targets the other folder. Edit 61 names a relative path and an absolute path, both
  // inside. Edit 62 writes through the link. Only 61 is approved at once ("ok"), so its answer is
  // expected before the user's denials of 60 and 62.
  const std::vector<std::string> steps = {
      R"({"expect":{"method":"session/prompt"},"as":"p"})",
      permission(60, "mv", "move", inside, R"({"source":")" + here + R"(/a.txt","destination":")" +
                                               elsewhere.path().string() + R"(/a.txt"})"),
      permission(61, "ed", "edit", "[]", R"({"path":"notes/b.txt","file_path":")" + here + R"(/notes/b.txt"})"),
      permission(62, "ln", "edit", inside, R"({"file_path":"out/x"})"),
      R"({"expect":{"id":61,"result":{"outcome":{"outcome":"selected","optionId":"ok"}}}})",
      R"({"expect":{"id":60,"result":{"outcome":{"outcome":"selected","optionId":"no"}}}})",
      R"({"expect":{"id":62,"result":{"outcome":{"outcome":"selected","optionId":"no"}}}})",
      R"({"send":{"jsonrpc":"2.0","id":"$p","result":{"stopReason":"end_turn"}}})",
  };
  auto first = opening();
  first.insert(first.end(), steps.begin(), steps.end());
  auto s = scenario(first, {});
  auto setup = fake(s);
  // Automatic approval of file edits applies only in this mode, and the call kinds tested here are
  // move and edit.
  setup.mode = model::RuntimeMode::auto_accept_edits;
  auto started = start(std::move(setup));
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& session = *started->session;
  const auto turn = run(session.send_turn({.text = "tidy up"}));
  ASSERT_TRUE(turn.has_value());
  const std::string prefix = "acp-" + std::to_string(session.state().created_at) + "-";

  // Only the move and the link edit reach the user, as req-1 and req-2.
  const auto asked = until(started->output, [&](const std::string& line) { return line.starts_with("request " + prefix + "req-2"); });
  std::vector<std::string> requests;
  for (const auto& line : asked) {
    // Each request line is cut after its item id, so the JSON body, which holds folder paths,
    // stays out of the comparison.
    if (line.starts_with("request ")) requests.push_back(line.substr(0, line.find(' ', line.find("item="))));
  }
  EXPECT_EQ(requests, (Lines{"request " + prefix + "req-1 item=" + prefix + "tool-mv",
                             "request " + prefix + "req-2 item=" + prefix + "tool-ln"}));
  for (const auto* id : {"req-1", "req-2"}) {
    // A deny selects the reject_once option "no", which is what the fake expects for 60 and 62.
    auto answered = run(session.respond({.request_id = prefix + id, .decision = model::RequestDecision::deny}));
    EXPECT_TRUE(answered.has_value()) << answered.error();
  }
  const auto rest = until(started->output, turn_over);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "status idle");
  run(session.stop());
  // The answers themselves are checked by the fake's expect steps, and this asserts it logged no
  // mismatch.
  EXPECT_EQ(s.logged("mismatch").size(), 0u);
}

// The agent's request ids go back exactly as sent; one that could not (2^70, a fraction, an
// object) is refused under the id null and never reaches the user.
TEST_F(AcpSessionTest, RequestIdsAreEchoedExactlyOrRefused) {
  // Each id goes into a raw line as written, paired with whether the session keeps it. -5, a
  // string and null are kept. The others are refused.
  const std::vector<std::pair<std::string, bool>> ids = {
      {"1180591620717411303424", false}, {"-5", true}, {"1.5", false}, {R"("s-1")", true}, {"null", true},
      {R"({"k":1})", false},
  };
  std::vector<std::string> steps = opening();
  for (const auto& [id, kept] : ids) {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + id +
                             R"(,"method":"session/request_permission","params":{"sessionId":"S1","toolCall":{"title":"ls","kind":"execute"},)"
                             R"("options":[{"optionId":"ok","name":"OK","kind":"allow_once"}]}})" "\n";
    // Raw lines keep the id text exactly as written, so the number reaches the session without
    // passing through a JSON value first.
    steps.push_back(boost::json::serialize(boost::json::object{{"raw", line}}));
    // A kept id expects any result under that same id. A refused one expects a -32600 error under
    // null.
    steps.push_back(kept ? R"({"expect":{"id":)" + id + R"(,"result":"*"}})"
                         : std::string(R"({"expect":{"id":null,"error":{"code":-32600}}})"));
  }
  steps.push_back(R"({"log":"answered"})");
  auto s = scenario(steps, {});
  auto started = start(fake(s));
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& session = *started->session;
  // Only the three kept ids become requests for the user, so exactly three are read and allowed.
  for (int i = 0; i < 3; ++i) {
    // The raw output is read instead of next() so that the request id can be taken from the
    // IncomingRequest itself.
    auto got = run(runtime::timeout(started->output.receive(), 20s));
    ASSERT_TRUE(got && *got);
    const auto* request = std::get_if<adapter::IncomingRequest>(&**got);
    ASSERT_TRUE(request) << show(**got);
    auto answered = run(session.respond({.request_id = request->id, .decision = model::RequestDecision::allow}));
    EXPECT_TRUE(answered.has_value()) << answered.error();
  }
  // Waiting for the fake's final log step ensures it has read every answer before the agent is
  // stopped.
  ASSERT_TRUE(fake_agent::eventually([&] { return !s.logged("note").empty(); }));
  EXPECT_TRUE(s.logged("mismatch").empty());
  run(session.stop());

  const std::string refused =
      R"({"error":{"code":-32600,"message":"Invalid Request: an id must be a string or an integer of at most 64 bits."},)"
      R"("id":null,"jsonrpc":"2.0"})";
  const std::string allowed = R"("jsonrpc":"2.0","result":{"outcome":{"optionId":"ok","outcome":"selected"}}})";
  const auto received = s.received();
  // Eight lines: initialize, session/new, then one answer per id in sending order. A null id that
  // was kept gets a normal result under null, unlike the error for refused ids.
  ASSERT_EQ(received.size(), 8u);
  EXPECT_EQ(Lines(received.begin() + 2, received.end()),
            (Lines{refused, R"({"id":-5,)" + allowed, refused, R"({"id":"s-1",)" + allowed, R"({"id":null,)" + allowed,
                   refused}));
}

}  // namespace
}  // namespace agent_acp_session_fake_test
}  // namespace agent::acp::test

/*
 * Tests a fresh Claude session's start and one full turn against the fake program. The start test
 * checks the command line, the environment, the private MCP file and its permissions, and the
 * initialize request the session writes. The turn test covers streamed text, a tool use and a
 * permission prompt answered through respond. Each test scripts the fake with steps, then compares
 * output names and the exact JSON lines the fake received.
 */
#include "agent/claude/session.hpp"
#include "support/agent_error.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "agent/claude/launch.hpp"
#include "session_support.hpp"

namespace agent::claude {
namespace agent_claude_session_test {
namespace {

using model::AgentEvent;
using testing::as_event;
using testing::ClaudeSessionTest;
using testing::initialize;
using testing::output_names;
using testing::steps;
using Names = std::vector<std::string>;
using namespace std::chrono_literals;

bool is_uuid(const std::string& s) {
  // The shape of a lowercase version 4 UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  static const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(s, shape);
}

// The request id of a control request line we wrote.
std::string request_id_of(const std::string& line) {
  // boost::json throws if the line is not JSON, lacks request_id, or holds a non-string there.
  return std::string(boost::json::parse(line).at("request_id").as_string());
}

TEST_F(ClaudeSessionTest, StartsWithItsArgumentsEnvironmentAndInitialize) {
  fake_agent::Scenario scenario(steps(initialize));
  auto setup = spec_for(scenario);
  // Each setting shows up in the arguments checked below. auto_ gives "--permission-mode auto"
  // plus --allow-dangerously-skip-permissions. The effort option gives "--effort high", and the
  // guidance follows --append-system-prompt. config_dir becomes CLAUDE_CONFIG_DIR, and
  // attachment_dir becomes --add-dir and is created.
  setup.mode = model::RuntimeMode::auto_;
  setup.selection = {.model = "opus", .options = {{"effort", "high"}}};
  setup.guidance = "Be brief.";
  setup.instance.config_dir = (tmp / "config").string();
  setup.attachment_dir = tmp / "attachments" / "t1";
  const std::vector<browser::McpServerSpec> servers{
      {.name = "links", .command = "/bin/links", .args = {"--stdio"}, .env = {{"VANTREL_LINKS_TOKEN", "tok-123"}}}};
  setup.mcp_servers = servers;
  ::setenv("GIT_INDEX_FILE", "/elsewhere/index", 1);
  auto started = start(std::move(setup));
  ::unsetenv("GIT_INDEX_FILE");
  ASSERT_TRUE(started) << started.error();

  const std::string session_id = started->cursor.id;
  EXPECT_TRUE(is_uuid(session_id)) << session_id;
  EXPECT_FALSE(started->resumed);
  EXPECT_EQ(started->cursor.harness, model::AgentHarness::claude);
  // The cursor data records the worktree as "cwd".
  EXPECT_EQ(started->cursor.data, boost::json::parse(R"({"cwd":")" + tmp.path().string() + R"("})"));
  EXPECT_EQ(started->selection, (model::ModelSelection{.model = "opus", .options = {{"effort", "high"}}}));
  ASSERT_EQ(started->session->models().size(), 1u);
  // The name comes from the answer's model value, not its displayName "Opus".
  EXPECT_EQ(started->session->models()[0].name, "Claude Opus 4.1");
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "attachments" / "t1"));

  // The account from the answer is the session's first output.
  auto first = next(started->output);
  ASSERT_TRUE(first);
  ASSERT_NE(as_event<AgentEvent::RateLimits>(*first), nullptr);
  // The answer's subscriptionType "max" becomes the account label, and the signed-in account
  // becomes authenticated.
  EXPECT_EQ(*as_event<AgentEvent::RateLimits>(*first),
            (AgentEvent::RateLimits{.account_label = "max", .sign_in = model::AgentAuthState::authenticated}));

  // The MCP configuration travels as the path of a private file, never as text on the command line.
  const auto argv = scenario.argv();
  const auto config_at = std::find(argv.begin(), argv.end(), "--mcp-config");
  ASSERT_NE(config_at, argv.end());
  const std::filesystem::path config = *(config_at + 1);
  EXPECT_EQ(config.parent_path(), tmp / "private");
  EXPECT_EQ(os_test::read_text(config), mcp_config_text(servers));
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  // The file is readable by its owner only (0600), and the private directory is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The server's token travels only inside the file, never in any argument.
  for (const auto& arg : argv) EXPECT_EQ(arg.find("tok-123"), std::string::npos) << arg;

  const std::vector<std::string> expected_args{
      fake_agent::program("fake_claude").string(),
      "-p", "--output-format", "stream-json", "--input-format", "stream-json", "--verbose",
      "--include-partial-messages", "--replay-user-messages", "--permission-prompt-tool", "stdio",
      "--permission-mode", "auto", "--allow-dangerously-skip-permissions", "--model", "opus", "--effort", "high",
      "--session-id", session_id, "--mcp-config", config.string(), "--add-dir", (tmp / "attachments" / "t1").string(),
      "--append-system-prompt", "Be brief."};
  // The comparison is exact, so argument order matters as well as content.
  EXPECT_EQ(argv, expected_args);

  const auto env = scenario.environment();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->at("CLAUDE_CONFIG_DIR"), boost::json::value((tmp / "config").string()));
  EXPECT_FALSE(env->contains("GIT_INDEX_FILE"));
  // The owner marker is in the child's environment; TearDown uses it to find leftover processes.
  EXPECT_TRUE(env->contains("VANTREL_AGENT_PROCESS_OWNER"));
  EXPECT_EQ(scenario.logged("cwd").at(0), boost::json::value(tmp.path().string()));

  const auto received = scenario.received();
  ASSERT_EQ(received.size(), 1u);
  const std::string id = request_id_of(received[0]);
  EXPECT_TRUE(is_uuid(id));
  // This is a string comparison, so key order and spacing must match what the session writes.
  EXPECT_EQ(received[0], R"({"request":{"subtype":"initialize"},"request_id":")" + id + R"(","type":"control_request"})");

  // The file goes with the session.
  started->session.reset();
  // Releasing the session deletes the MCP configuration file.
  EXPECT_FALSE(std::filesystem::exists(config));
}

TEST_F(ClaudeSessionTest, TurnWithTextAToolAndAnAnsweredPrompt) {
  // After initialize, the fake reads the turn and sends a system init line with `session_id` set
  // to "$request_id". It then streams two text deltas and sends an assistant message holding the
  // full text plus a Bash tool_use. Next it asks can_use_tool as request cli-1, waits for a
  // control_response, and finally sends the tool result and a success result with usage.
  fake_agent::Scenario scenario(steps(std::string(initialize) + R"(
{"expect":{"type":"user"}}
{"send":{"type":"system","subtype":"init","session_id":"$request_id","claude_code_version":"2.1.0"}}
{"send":{"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}}}
{"send":{"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text"}}}}
{"send":{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}}}}
{"send":{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}}}}
{"send":{"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Hello"},{"type":"tool_use","id":"tu_1","name":"Bash","input":{"command":"make test"}}]}}}
{"send":{"type":"control_request","request_id":"cli-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"make test"},"tool_use_id":"tu_1"}}}
{"expect":{"type":"control_response"}}
{"send":{"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu_1","content":"ok"}]}}}
{"send":{"type":"result","subtype":"success","usage":{"input_tokens":3,"output_tokens":2}}}
)"));
  auto started = start(spec_for(scenario));
  ASSERT_TRUE(started) << started.error();
  auto& session = *started->session;
  auto& rx = started->output;
  next(rx);  // the account

  auto turn = run(session.send_turn(adapter::TurnInput{.text = "Run the tests", .context = "ctx\n"}));
  ASSERT_TRUE(turn) << turn.error();
  // Turn ids take the form "claude-…-turn-1" for the first turn.
  EXPECT_TRUE(turn->starts_with("claude-") && turn->ends_with("-turn-1")) << *turn;

  auto out = until_named(rx, "Request");
  // SessionInfo comes from the system init line. ItemStarted and the two TextDelta outputs come
  // from the text block, and ItemCompleted comes when the assistant message carries "Hello". The
  // second ItemStarted is the tool use, and Request is the can_use_tool prompt.
  EXPECT_EQ(output_names(out), (Names{"TurnStarted", "ThreadStatus", "SessionInfo", "ItemStarted", "TextDelta",
                                      "TextDelta", "ItemCompleted", "ItemStarted", "Request"}));
  EXPECT_EQ(as_event<AgentEvent::TurnStarted>(out[0])->turn.id, *turn);
  EXPECT_EQ(as_event<AgentEvent::TextDelta>(out[4])->delta, "Hel");
  EXPECT_EQ(std::get<model::ItemBody::AssistantMessage>(as_event<AgentEvent::ItemCompleted>(out[6])->item.body).text,
            "Hello");
  const auto request = std::get<adapter::IncomingRequest>(out.back());
  // The request links to its tool use through item_id "tu_1".
  EXPECT_EQ(request.item_id, "tu_1");

  auto answered = run(session.respond(model::RequestResponse{.request_id = request.id,
                                                             .decision = model::RequestDecision::allow}));
  ASSERT_TRUE(answered) << answered.error();
  out = until_named(rx, "ThreadStatus");
  // The tool result completes the tool item, and the result line ends the turn with its usage and
  // a final ThreadStatus.
  EXPECT_EQ(output_names(out), (Names{"ItemCompleted", "TurnEnded", "TokenUsageUpdated", "ThreadStatus"}));
  EXPECT_EQ(as_event<AgentEvent::TurnEnded>(out[1])->turn.status, model::TurnStatus::completed);
  EXPECT_EQ(as_event<AgentEvent::TurnEnded>(out[1])->turn.id, *turn);

  // Answered once: a second answer reaches nothing.
  auto again = run(session.respond(model::RequestResponse{.request_id = request.id,
                                                          .decision = model::RequestDecision::allow}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "This request is no longer open.");

  const auto received = scenario.received();
  ASSERT_EQ(received.size(), 3u);
  const std::string session_id = started->cursor.id;
  // The turn's context precedes "Current user request:" in one block, and the text follows in its
  // own block. A fresh session sends no guidance block here, since its guidance went on the
  // command line.
  EXPECT_EQ(received[1], R"({"message":{"content":[{"text":"ctx\nCurrent user request:\n","type":"text"},)"
                         R"({"text":"Run the tests","type":"text"}],"role":"user"},"parent_tool_use_id":null,)"
                         R"("session_id":")" + session_id + R"(","type":"user"})");
  // Allowing answers request cli-1 and echoes the tool's original input as updatedInput.
  EXPECT_EQ(received[2], R"({"response":{"request_id":"cli-1","response":{"behavior":"allow","updatedInput":)"
                         R"({"command":"make test"}},"subtype":"success"},"type":"control_response"})");
}

}  // namespace
}  // namespace agent_claude_session_test
}  // namespace agent::claude

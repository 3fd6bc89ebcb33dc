/*
 * Checks the pieces that start and feed the agent's command-line program, each by calling it and
 * comparing the output with a literal. launch_args builds the argument list: the fixed prefix,
 * then the permission mode's name, then flags for the options. The same tests cover the MCP
 * configuration text, the user content built from a text and its images, and the account status
 * read from the program's JSON answer.
 */
#include "agent/claude/launch.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agent/attachments/attachments.hpp"

namespace agent::claude {
namespace agent_claude_launch_test {
namespace {

using Args = std::vector<std::string>;

// Every expected list begins with these flags. The prefix ends with "--permission-mode", so each
// test's tail starts with the mode name.
const Args fixed{"-p",
                 "--output-format",
                 "stream-json",
                 "--input-format",
                 "stream-json",
                 "--verbose",
                 "--include-partial-messages",
                 "--replay-user-messages",
                 "--permission-prompt-tool",
                 "stdio",
                 "--permission-mode"};

// Copies the prefix and appends rest, so that each test states only the part that varies.
Args with_fixed(std::initializer_list<std::string> rest) {
  Args out = fixed;
  out.insert(out.end(), rest);
  return out;
}

// A new session passes its id with --session-id, and auto_ mode is named "auto".
TEST(ClaudeLaunchArgs, NewSessionInAutoMode) {
  EXPECT_EQ(launch_args({.mode = model::RuntimeMode::auto_, .session_id = "0f0e"}),
            with_fixed({"auto", "--allow-dangerously-skip-permissions", "--session-id", "0f0e"}));
}

// With resume_id set, --resume replaces --session-id even though session_id is also set. The model
// flag comes before the option flags. Only "effort" becomes a flag: "speed" leaves no trace in the
// expected list.
TEST(ClaudeLaunchArgs, EveryOption) {
  const LaunchOptions o{
      .mode = model::RuntimeMode::approval_required,
      .selection = {.model = "opus", .options = {{"effort", "high"}, {"speed", "fast"}}},
      .resume_id = "old-session",
      .session_id = "old-session",
      .mcp_config = "/private/mcp-1.json",
      .add_dir = "/data/attachments/t1",
  };
  EXPECT_EQ(launch_args(o), with_fixed({"default", "--allow-dangerously-skip-permissions", "--model", "opus", "--effort",
                                        "high", "--resume", "old-session", "--mcp-config", "/private/mcp-1.json",
                                        "--add-dir", "/data/attachments/t1"}));
}

// An empty model name gives no --model flag, but effort is still passed. full_access is named
// "bypassPermissions".
TEST(ClaudeLaunchArgs, ModesAndEffortWithoutModel) {
  const auto args = launch_args({.mode = model::RuntimeMode::full_access,
                                 .selection = {.model = "", .options = {{"effort", "low"}}},
                                 .session_id = "s"});
  EXPECT_EQ(args, with_fixed({"bypassPermissions", "--allow-dangerously-skip-permissions", "--effort", "low",
                              "--session-id", "s"}));
  EXPECT_EQ(mode_name(model::RuntimeMode::auto_accept_edits), "acceptEdits");
  EXPECT_EQ(mode_name(model::RuntimeMode::approval_required), "default");
}

// For duplicate names the later entry wins, so alpha runs /bin/a. Servers and env keys come out
// sorted, a repeated env key keeps its last value (TOKEN is "2"), and each server is given type
// "stdio".
TEST(ClaudeMcpConfig, SortedAndLaterNamesWin) {
  const std::vector<browser::McpServerSpec> servers{
      {.name = "zeta", .command = "/bin/z", .args = {"--a", "b"}, .env = {{"TOKEN", "1"}, {"A", "x"}, {"TOKEN", "2"}}},
      {.name = "alpha", .command = "/bin/old", .args = {}, .env = {}},
      {.name = "alpha", .command = "/bin/a", .args = {"x"}, .env = {}},
  };
  EXPECT_EQ(mcp_config_text(servers),
            R"({"mcpServers":{"alpha":{"args":["x"],"command":"/bin/a","env":{},"type":"stdio"},)"
            R"("zeta":{"args":["--a","b"],"command":"/bin/z","env":{"A":"x","TOKEN":"2"},"type":"stdio"}}})");
}

// The images come before the text. The second image has no media type and comes out as image/png.
// An empty text adds no text part, so no images and no text give an empty list.
TEST(ClaudeUserContent, ImagesComeFirst) {
  std::vector<attachments::TurnImage> images(2);
  images[0].attachment.media_type = "image/jpeg";
  images[0].data = "AAA=";
  images[1].data = "BBB=";
  EXPECT_EQ(boost::json::value(user_content("look", images)), boost::json::parse(R"([
      {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"AAA="}},
      {"type":"image","source":{"type":"base64","media_type":"image/png","data":"BBB="}},
      {"type":"text","text":"look"}])"));
  EXPECT_EQ(user_content("", images).size(), 2u);
  EXPECT_TRUE(user_content("", {}).empty());
}

// A string subscriptionType is the label. A non-string one is passed over: 3 falls through to
// organizationName "Acme". Any account object, even an empty one, means authenticated. A
// non-object account, or none at all, leaves the state unknown.
TEST(ClaudeAccountStatus, LabelFromTheFirstTextMember) {
  struct Case {
    std::string answer;
    AccountStatus expected;
  };
  using S = model::AgentAuthState;
  const std::vector<Case> cases = {
      {R"({"account":{"subscriptionType":"max","plan":"p","organizationName":"o","email":"e@x"}})", {"max", std::nullopt, S::authenticated}},
      {R"({"account":{"subscriptionType":3,"organizationName":"Acme"}})", {"Acme", std::nullopt, S::authenticated}},
      {R"({"account":{}})", {std::nullopt, std::nullopt, S::authenticated}},
      {R"({"account":"someone"})", {std::nullopt, std::nullopt, S::unknown}},
      {R"({})", {std::nullopt, std::nullopt, S::unknown}},
  };
  // The raw answer is printed when a case fails.
  for (const auto& c : cases) EXPECT_EQ(account_status(boost::json::parse(c.answer)), c.expected) << c.answer;
}

}  // namespace
}  // namespace agent_claude_launch_test
}  // namespace agent::claude

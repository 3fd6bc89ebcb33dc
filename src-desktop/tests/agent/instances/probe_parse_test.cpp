/*
 * Tests the parsers that read a CLI's answers about sign-in, plan, email and version, and the
 * shell commands that ask for them. parse_auth takes the probe's raw output and returns unknown
 * when there is none. It tries the known JSON forms first and then plain sentences. codex_account
 * reads an already parsed JSON answer and returns nothing when the answer is not of its form.
 * auth_command shell-quotes the program and picks the sub-command from the harness, or from
 * whether the record runs cursor-agent.
 */
#include "agent/instances/probe_parse.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "agent/instances/printers.hpp"

namespace agent_instances_probe_parse_test {

namespace {

using agent::model::AgentAuthState;
using agent::model::AgentAuthStatus;
using agent::model::AgentHarness;
using agent::model::AgentInstance;

AgentAuthStatus authenticated(std::optional<std::string> label = std::nullopt,
                              std::optional<std::string> email = std::nullopt) {
  return {AgentAuthState::authenticated, std::move(label), std::move(email)};
}
// Fixed states for cases that carry no label or email.
const AgentAuthStatus unauthenticated{AgentAuthState::unauthenticated};
const AgentAuthStatus unknown{AgentAuthState::unknown};

// With isAuthenticated true, the user is signed in only if userInfo is an object. An email that
// does not look like an address is dropped, and the status stays authenticated. loggedIn must be a
// real boolean: the string "true" gives unknown. authMethod is matched ignoring case and "-", "_"
// or spaces. A known apiProvider overrides the authMethod label. An unknown provider is
// title-cased only for a "third-party" method, so "my_gateway-eu" becomes "My Gateway Eu". JSON
// that is not one of these forms, such as an array or a number, gives unknown and is not read as a
// sentence. Sentences are matched ignoring case and extra spaces.
TEST(ProbeParse, SignInAnswers) {
  struct Case {
    std::optional<std::string> output;
    AgentAuthStatus expected;
  };
  const Case cases[] = {
      {std::nullopt, unknown},
      // Cursor's JSON form.
      {R"({"isAuthenticated": true, "userInfo": {"email": " dev@example.com "}})", authenticated(std::nullopt, "dev@example.com")},
      {R"({"isAuthenticated": true, "userInfo": {"email": "not an address"}})", authenticated()},
      {R"({"isAuthenticated": true})", unauthenticated},
      {R"({"isAuthenticated": true, "userInfo": null})", unauthenticated},
      {R"({"isAuthenticated": false, "userInfo": {"email": "dev@example.com"}})", unauthenticated},
      {R"({"isAuthenticated": "yes", "userInfo": {}})", unauthenticated},
      // Claude Code's JSON form.
      {R"({"loggedIn": false, "email": "dev@example.com"})", unauthenticated},
      {R"({"loggedIn": true, "authMethod": "claude.ai", "subscriptionType": "max", "email": "dev@example.com"})",
       authenticated("Claude Max", "dev@example.com")},
      {R"({"loggedIn": true, "authMethod": "API Key"})", authenticated("Anthropic API key")},
      {R"({"loggedIn": true, "authMethod": "api-key"})", authenticated("Anthropic API key")},
      {R"({"loggedIn": true, "authMethod": "Api_KEY"})", authenticated("Anthropic API key")},
      {R"({"loggedIn": true, "authMethod": "anthropic_auth_token"})", authenticated("Anthropic API key")},
      {R"({"loggedIn": true, "authMethod": "api key", "apiProvider": "bedrock"})", authenticated("Amazon Bedrock")},
      {R"({"loggedIn": true, "apiProvider": "vertex", "subscriptionType": "pro"})", authenticated("Google Vertex AI")},
      {R"({"loggedIn": true, "apiProvider": "foundry"})", authenticated("Microsoft Foundry")},
      {R"({"loggedIn": true, "authMethod": "third-party", "apiProvider": "my_gateway-eu"})",
       authenticated("My Gateway Eu")},
      {R"({"loggedIn": true, "authMethod": "oauth", "apiProvider": "my_gateway"})", authenticated()},
      {R"({"loggedIn": true, "subscriptionType": ""})", authenticated()},
      {R"({"loggedIn": true, "subscriptionType": "default_claude_max_20x"})", authenticated("Claude Max 20x")},
      {R"({"loggedIn": "true"})", unknown},
      {R"({"other": 1})", unknown},
      {"[1, 2]", unknown},
      {"42", unknown},
      // Sentences.
      {"You are NOT LOGGED IN. Run login first.", unauthenticated},
      {"Error: Not authenticated", unauthenticated},
      {"Unable to fetch user details (network)", unauthenticated},
      {"Logged in using ChatGPT", authenticated()},
      {"  Logged in as dev@example.com (Pro plan)\n", authenticated(std::nullopt, "dev@example.com")},
      {"Logged in as Dev Person", authenticated()},
      {"logged in   as   dev@example.com", authenticated(std::nullopt, "dev@example.com")},
      {"Something else entirely", unknown},
      {"", unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent::instances::parse_auth(c.output), c.expected) << c.output.value_or("<nothing>");
}

// Without a boolean requiresOpenaiAuth the answer is not recognized, even if an account is
// present. With no account, true means signed out and false means unknown. Account types map to
// labels, and an unknown chatgpt planType is title-cased. A plan of "unknown" or "", or an email
// that is not a string, adds nothing.
TEST(ProbeParse, CodexAccountAnswers) {
  struct Case {
    std::string answer;
    std::optional<AgentAuthStatus> expected;
  };
  const Case cases[] = {
      {"null", std::nullopt},
      {R"({"account": {"type": "apiKey"}})", std::nullopt},
      {R"({"requiresOpenaiAuth": "yes"})", std::nullopt},
      {R"({"requiresOpenaiAuth": true})", unauthenticated},
      {R"({"requiresOpenaiAuth": false})", unknown},
      {R"({"requiresOpenaiAuth": true, "account": null})", unauthenticated},
      {R"({"requiresOpenaiAuth": true, "account": {"type": "apiKey"}})", authenticated("OpenAI API key")},
      {R"({"requiresOpenaiAuth": false, "account": {"type": "amazonBedrock"}})", authenticated("Amazon Bedrock")},
      {R"({"requiresOpenaiAuth": true, "account": {"type": "chatgpt", "email": "dev@example.com", "planType": "pro"}})",
       authenticated("ChatGPT Pro 20x", "dev@example.com")},
      {R"({"requiresOpenaiAuth": true, "account": {"type": "chatgpt", "planType": "some_new_plan"}})",
       authenticated("ChatGPT Some New Plan")},
      {R"({"requiresOpenaiAuth": true, "account": {"type": "chatgpt", "planType": "unknown"}})", authenticated()},
      {R"({"requiresOpenaiAuth": true, "account": {"type": "chatgpt", "planType": ""}})", authenticated()},
      {R"({"requiresOpenaiAuth": true, "account": {"type": "chatgpt", "email": 7}})", authenticated()},
      {R"({"requiresOpenaiAuth": true, "account": {"type": "somethingElse"}})", authenticated()},
      {R"({"requiresOpenaiAuth": true, "account": {}})", authenticated()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent::instances::codex_account(boost::json::parse(c.answer)), c.expected) << c.answer;
}

// The tier is trimmed, its "_" words are title-cased and "Cursor" is put in front, so " pro_plus "
// becomes "Cursor Pro Plus". A blank or non-string tier, a non-object and non-JSON text all give
// nothing.
TEST(ProbeParse, CursorPlan) {
  EXPECT_EQ(agent::instances::cursor_plan(R"( {"subscriptionTier": " pro_plus "} )"), "Cursor Pro Plus");
  EXPECT_EQ(agent::instances::cursor_plan(R"({"subscriptionTier": "ultra"})"), "Cursor Ultra");
  EXPECT_EQ(agent::instances::cursor_plan(R"({"subscriptionTier": "  "})"), std::nullopt);
  EXPECT_EQ(agent::instances::cursor_plan(R"({"subscriptionTier": 3})"), std::nullopt);
  EXPECT_EQ(agent::instances::cursor_plan(R"(["pro"])"), std::nullopt);
  EXPECT_EQ(agent::instances::cursor_plan("Pro plan"), std::nullopt);
}

// Surrounding whitespace is trimmed; any whitespace inside refuses the text, a no-break space
// included. The check only needs an "@", so "@" alone passes.
TEST(ProbeParse, Email) {
  EXPECT_EQ(agent::instances::email(" dev@example.com\n"), "dev@example.com");
  EXPECT_EQ(agent::instances::email("@"), "@");
  EXPECT_EQ(agent::instances::email("dev @example.com"), std::nullopt);
  EXPECT_EQ(agent::instances::email("dev\u00a0@example.com"), std::nullopt);
  EXPECT_EQ(agent::instances::email("dev.example.com"), std::nullopt);
  EXPECT_EQ(agent::instances::email(""), std::nullopt);
}

// The version is the first word that starts with a digit, where any Unicode space separates words.
// "v1.2" does not start with a digit, so nothing is found.
TEST(ProbeParse, VersionWord) {
  EXPECT_EQ(agent::instances::version_word("2.1.4 (Claude Code)\n"), "2.1.4");
  EXPECT_EQ(agent::instances::version_word("codex-cli 0.46.0"), "0.46.0");
  EXPECT_EQ(agent::instances::version_word("tool\u3000version\u30009.9"), "9.9");
  EXPECT_EQ(agent::instances::version_word("tool version v1.2"), std::nullopt);
  EXPECT_EQ(agent::instances::version_word(""), std::nullopt);
}

// The program is single-quoted, and each quote inside it becomes '\''. The sign-in commands merge
// stderr into the output with 2>&1, so error sentences reach parse_auth. An acp record gets a
// command only if it runs cursor-agent, judged from its executable when one is set.
TEST(ProbeParse, SignInCommands) {
  AgentInstance claude{.id = "claude", .harness = AgentHarness::claude};
  AgentInstance codex{.id = "codex", .harness = AgentHarness::codex};
  AgentInstance cursor{.id = "cursor", .harness = AgentHarness::acp, .acp_command = {"cursor-agent", "acp"}};
  AgentInstance cursor_path{.id = "c2", .harness = AgentHarness::acp, .executable = "/opt/bin/cursor-agent"};
  AgentInstance cursor_like{.id = "c3", .harness = AgentHarness::acp, .acp_command = {"my-cursor-agent"}};
  AgentInstance other{.id = "gemini", .harness = AgentHarness::acp, .acp_command = {"gemini", "--acp"}};
  // The executable decides, not the command behind it.
  AgentInstance not_cursor{
      .id = "c4", .harness = AgentHarness::acp, .executable = "/opt/agent", .acp_command = {"cursor-agent"}};

  EXPECT_EQ(agent::instances::auth_command(claude, "it's claude"), "'it'\\''s claude' auth status 2>&1");
  EXPECT_EQ(agent::instances::auth_command(codex, "codex"), "'codex' login status 2>&1");
  EXPECT_EQ(agent::instances::auth_command(cursor, "cursor-agent"), "'cursor-agent' status --format json 2>&1");
  EXPECT_EQ(agent::instances::auth_command(cursor_path, "/opt/bin/cursor-agent"),
            "'/opt/bin/cursor-agent' status --format json 2>&1");
  // runs_cursor_agent accepts "my-cursor-agent", which steers_live refuses.
  EXPECT_TRUE(agent::instances::runs_cursor_agent(cursor_like));
  EXPECT_EQ(agent::instances::auth_command(other, "gemini"), std::nullopt);
  EXPECT_EQ(agent::instances::auth_command(not_cursor, "/opt/agent"), std::nullopt);
  // This command discards stderr instead of merging it, so only the JSON answer reaches
  // cursor_plan.
  EXPECT_EQ(agent::instances::cursor_plan_command("cursor-agent"), "'cursor-agent' about --format json 2>/dev/null");
}

}  // namespace

}  // namespace agent_instances_probe_parse_test

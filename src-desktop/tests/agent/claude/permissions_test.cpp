/*
 * Tests how control_request lines from the agent program become user prompts, automatic allowances
 * or direct control replies, and how encode_permission turns the user's decision back into a reply
 * body. A can_use_tool prompt put to the user is stored in state.permissions under a generated id.
 * The entry keeps the program's request_id, tool, tool_use_id, input and suggestions, so a later
 * answer can be encoded and a control_cancel_request can close the prompt. Mode, counters and
 * pending prompts live in the fixture's state and carry over between feed calls.
 */
#include "agent/claude/permissions.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>

#include "translate_support.hpp"

namespace agent::claude {
namespace agent_claude_permissions_test {
namespace {

using testing::names;
using testing::Names;
using testing::output;

class ClaudePermissions : public testing::Translator {
 protected:
  // Every prompt uses request_id "cli-7". extra is spliced after input inside the request object,
  // so it must begin with a comma.
  std::vector<Translated> prompt(std::string_view tool, std::string_view input, std::string_view extra = "") {
    std::string line = R"({"type":"control_request","request_id":"cli-7","request":{"subtype":"can_use_tool","tool_name":")" +
                       std::string(tool) + R"(","input":)" + std::string(input) + std::string(extra) + "}}";
    return feed(line);
  }
  // Expects exactly one Request output and returns it.
  const adapter::IncomingRequest& request(const std::vector<Translated>& out) {
    EXPECT_EQ(names(out), Names{"Request"});
    return output<adapter::IncomingRequest>(out, 0);
  }
};

TEST_F(ClaudePermissions, CommandPromptBecomesARequestAndStaysOpen) {
  const auto out = prompt("Bash", R"({"command":"rm -rf build"})",
                          R"(,"tool_use_id":"tu_1","decision_reason":"writes outside","blocked_path":"/x","title":null)");
  const auto& r = request(out);
  // The id joins the state's created_at_ms and a per-state counter that starts at 1.
  EXPECT_EQ(r.id, "claude-" + std::to_string(state.created_at_ms) + "-req-1");
  EXPECT_EQ(r.item_id, "tu_1");
  EXPECT_TRUE(r.blocking);
  // Without permission_suggestions the prompt has no options.
  EXPECT_TRUE(r.options.empty());
  // context gathers tool_use_id and blocked_path. The null title is left out.
  EXPECT_EQ(r.body, model::RequestBody(model::CommandExecutionApproval{
                        .command = "rm -rf build",
                        .cwd = "/work/tree",  // the session's folder when the input names none
                        .reason = "writes outside",
                        .context = boost::json::parse(R"({"blocked_path":"/x","tool_use_id":"tu_1"})"),
                    }));

  // The pending entry is keyed by the generated id but keeps the program's own id "cli-7" for the
  // reply.
  const auto pending = state.permissions.get();
  ASSERT_EQ(pending.size(), 1u);
  const auto& p = pending.at(r.id);
  EXPECT_EQ(p.request_id, "cli-7");
  EXPECT_EQ(p.tool_name, "Bash");
  EXPECT_EQ(p.tool_use_id, "tu_1");
  EXPECT_EQ(p.input, boost::json::parse(R"({"command":"rm -rf build"})"));
  EXPECT_TRUE(p.suggestions.is_null());

  // The next prompt gets the next number.
  EXPECT_EQ(request(prompt("Bash", "{}")).id, "claude-" + std::to_string(state.created_at_ms) + "-req-2");
}

// Write becomes a file change with the diff "+x". Read takes file_path, then path, and otherwise
// an empty path. Other tools pass their input as arguments. Bash uses the input's cwd when there
// is one.
TEST_F(ClaudePermissions, BodiesByTool) {
  struct Case {
    std::string tool;
    std::string input;
    model::RequestBody body;
  };
  const std::vector<Case> cases = {
      {"Write", R"({"file_path":"/f","content":"x"})",
       model::FileChangeApproval{.changes = {{.path = "/f", .diff = "+x"}}}},
      {"Read", R"({"file_path":"/r"})", model::FileReadApproval{.path = "/r"}},
      {"Read", R"({"path":"/p"})", model::FileReadApproval{.path = "/p"}},
      {"Read", R"({})", model::FileReadApproval{.path = ""}},
      {"WebFetch", R"({"url":"u"})", model::ToolUseApproval{.tool = "WebFetch", .arguments = boost::json::parse(R"({"url":"u"})")}},
      {"Bash", R"({"command":"ls","cwd":"/elsewhere"})", model::CommandExecutionApproval{.command = "ls", .cwd = "/elsewhere"}},
  };
  for (const auto& c : cases) EXPECT_EQ(request(prompt(c.tool, c.input)).body, c.body) << c.tool << c.input;
}

TEST_F(ClaudePermissions, SuggestionsOfferOneSessionOption) {
  // A non-empty suggestion list adds one "suggested" option. An empty list adds none.
  auto r = request(prompt("Bash", "{}", R"(,"permission_suggestions":[{"type":"addRules"}])"));
  ASSERT_EQ(r.options.size(), 1u);
  EXPECT_EQ(r.options[0], (model::RequestOption{.id = "suggested", .label = "Allow for this session"}));
  EXPECT_TRUE(request(prompt("Bash", "{}", R"(,"permission_suggestions":[])")).options.empty());
}

// full_access allows every tool except AskUserQuestion. The two named MCP tools are also allowed
// in approval_required and auto_accept_edits, while auto_ still asks for Bash. An allowance
// answers at once, echoing the input as updatedInput.
TEST_F(ClaudePermissions, AutomaticAllowanceByMode) {
  struct Case {
    model::RuntimeMode mode;
    std::string tool;
    bool asks;
  };
  using M = model::RuntimeMode;
  const std::vector<Case> cases = {
      {M::full_access, "Bash", false},
      {M::full_access, "mcp__other__x", false},
      {M::full_access, "AskUserQuestion", true},
      {M::approval_required, "mcp__vantrel__html_preview", false},
      {M::auto_accept_edits, "mcp__vantrel__html_render", false},
      {M::auto_, "Bash", true},
      {M::approval_required, "mcp__vantrel__other", true},
  };
  for (const auto& c : cases) {
    state.mode.set(c.mode);
    const auto out = prompt(c.tool, R"({"k":[1]})");
    if (c.asks) {
      EXPECT_EQ(names(out), Names{"Request"}) << c.tool;
      continue;
    }
    ASSERT_EQ(names(out), Names{"ControlSuccess"}) << c.tool;
    const auto& s = output<Translated::ControlSuccess>(out, 0);
    EXPECT_EQ(s.request_id, "cli-7");
    EXPECT_EQ(s.response, boost::json::parse(R"({"behavior":"allow","updatedInput":{"k":[1]}})"));
  }
  // Only the prompts put to the user are recorded.
  EXPECT_EQ(state.permissions.get().size(), 3u);
}

TEST_F(ClaudePermissions, OtherControlRequests) {
  // hook_callback gets an empty success reply. Other subtypes get an error that names the subtype,
  // with an empty name when the subtype is missing.
  auto out = feed(R"({"type":"control_request","request_id":"h1","request":{"subtype":"hook_callback","callback_id":"c"}})");
  ASSERT_EQ(names(out), Names{"ControlSuccess"});
  EXPECT_EQ(output<Translated::ControlSuccess>(out, 0).request_id, "h1");
  EXPECT_EQ(output<Translated::ControlSuccess>(out, 0).response, boost::json::object());

  out = feed(R"({"type":"control_request","request_id":"m1","request":{"subtype":"mcp_message"}})");
  ASSERT_EQ(names(out), Names{"ControlError"});
  EXPECT_EQ(output<Translated::ControlError>(out, 0).request_id, "m1");
  EXPECT_EQ(output<Translated::ControlError>(out, 0).error, "mcp_message is not supported by this client.");

  out = feed(R"({"type":"control_request","request_id":"x2","request":{}})");
  ASSERT_EQ(names(out), Names{"ControlError"});
  EXPECT_EQ(output<Translated::ControlError>(out, 0).request_id, "x2");
  EXPECT_EQ(output<Translated::ControlError>(out, 0).error, " is not supported by this client.");
  EXPECT_TRUE(state.permissions.get().empty());
}

// The program finds its answer by the request's text id. A request with any other id is refused:
// nothing is put to the user and nothing is answered under an id the program never sent.
TEST_F(ClaudePermissions, RequestsWithoutATextIdAreRefused) {
  // Numbers of several forms, null, an object, an array, and no id at all.
  const std::string_view ids[] = {R"(,"request_id":1180591620717411303424)", R"(,"request_id":-3)",
                                  R"(,"request_id":1.5)", R"(,"request_id":7)", R"(,"request_id":null)",
                                  R"(,"request_id":{"k":1})", R"(,"request_id":["a"])", ""};
  const std::string_view requests[] = {
      R"({"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}})",
      R"({"subtype":"can_use_tool","tool_name":"mcp__vantrel__html_render","input":{}})",
      R"({"subtype":"hook_callback","callback_id":"c"})",
      R"({"subtype":"mcp_message"})",
  };
  // Each of the 8 ids is tried with each of the 4 requests, and every line must yield no output.
  for (const auto id : ids) {
    for (const auto request : requests) {
      const std::string line = R"({"type":"control_request")" + std::string(id) + R"(,"request":)" + std::string(request) + "}";
      EXPECT_TRUE(feed(line).empty()) << line;
    }
  }
  EXPECT_TRUE(state.permissions.get().empty());

  // A text id goes back exactly, the empty one included.
  for (const std::string_view id : {"", "2", "\\u00e9\\n"}) {
    // The expected id is the JSON-decoded form of the literal, so escaped text is compared after
    // decoding.
    const auto out = feed(R"({"type":"control_request","request_id":")" + std::string(id) +
                          R"(","request":{"subtype":"hook_callback"}})");
    ASSERT_EQ(names(out), Names{"ControlSuccess"});
    EXPECT_EQ(output<Translated::ControlSuccess>(out, 0).request_id,
              std::string(boost::json::parse("\"" + std::string(id) + "\"").as_string()));
  }
}

TEST_F(ClaudePermissions, QuestionsAndTheirSecrecy) {
  // A question's id is its text. Options keep label and description, and the non-object option 7
  // becomes an empty label. Secrecy is judged per question from its header and text, and a secret
  // question marks its tool use in secret_tool_uses.
  const auto r = request(prompt("AskUserQuestion", R"({"questions":[
      {"header":"Deploy","question":"Which target?","options":[{"label":"prod","description":"live"},{"label":"dev"},7],
       "multiSelect":true},
      {"header":"Access","question":"Enter the PIN"},
      {"header":"Access","question":"Enter the pin"},
      {"header":"Your API TOKEN","question":"?"}]})",
                                   R"(,"tool_use_id":"tu_q")"));
  const auto* body = std::get_if<model::ToolUserInput>(&r.body);
  ASSERT_NE(body, nullptr);
  EXPECT_TRUE(body->is_blocking);
  ASSERT_EQ(body->questions.size(), 4u);
  const auto& q = body->questions[0];
  EXPECT_EQ(q.id, "Which target?");
  EXPECT_EQ(q.header, "Deploy");
  EXPECT_EQ(q.question, "Which target?");
  const std::vector<model::UserInputOption> options{{"prod", "live", std::nullopt}, {"dev", std::nullopt, std::nullopt},
                                                    {"", std::nullopt, std::nullopt}};
  EXPECT_EQ(q.options, options);
  EXPECT_TRUE(q.allow_custom_answer);
  EXPECT_TRUE(q.multi_select);
  EXPECT_FALSE(q.is_secret);
  EXPECT_TRUE(body->questions[1].is_secret);   // PIN as a word in capitals
  EXPECT_FALSE(body->questions[2].is_secret);  // the same word in lower case
  EXPECT_TRUE(body->questions[3].is_secret);   // "token" in any case
  EXPECT_TRUE(state.secret_tool_uses.get().contains("tu_q"));
}

// is_secret_question joins header and question with a space and lowers capitals, including Latin-1
// ones. It then looks for whole words or phrases, so "pass" + "word" gives "pass word", which does
// not match.
TEST(ClaudeSecretQuestion, PhrasesAndTokens) {
  struct Case {
    std::string header, question;
    bool secret;
  };
  const std::vector<Case> cases = {
      {"", "Your Password please", true},
      {"Mot De Passe", "", true},
      {"CLÉ API", "", true},  // capitals of Latin-1 are lowered too
      {"", "Contraseña", true},
      {"", "credentials", true},
      {"", "2FA code", true},
      {"", "code (OTP)", true},
      {"", "TOTPS", false},  // a token must be a whole run of letters and digits
      {"", "SSN-1", true},
      {"", "Spinach", false},
      {"Choose", "a colour", false},
      {"pass", "word", false},  // header and question are joined by a space
  };
  for (const auto& c : cases) EXPECT_EQ(is_secret_question(c.header, c.question), c.secret) << c.header << "|" << c.question;
}

TEST_F(ClaudePermissions, WithdrawalClosesTheMatchingPrompt) {
  // A withdrawal is matched by the program's request_id. An unknown id and a repeated withdrawal
  // produce nothing.
  const auto id = request(prompt("Bash", "{}")).id;
  EXPECT_TRUE(feed(R"({"type":"control_cancel_request","request_id":"other"})").empty());
  const auto out = feed(R"({"type":"control_cancel_request","request_id":"cli-7"})");
  ASSERT_EQ(names(out), Names{"RequestClosed"});
  EXPECT_EQ(output<Translated::RequestClosed>(out, 0).id, id);
  EXPECT_TRUE(state.permissions.get().empty());
  EXPECT_TRUE(feed(R"({"type":"control_cancel_request","request_id":"cli-7"})").empty());
}

TEST_F(ClaudePermissions, OnlyATextIdWithdrawsAPrompt) {
  // The empty text id is a valid id. Non-string ids and a missing id withdraw nothing, and the
  // prompt stays pending until the same empty id arrives.
  const auto out = feed(R"({"type":"control_request","request_id":"","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{}}})");
  ASSERT_EQ(names(out), Names{"Request"});
  for (const std::string_view id : {"5", "null", "{}", "[]", "false"}) {
    EXPECT_TRUE(feed(R"({"type":"control_cancel_request","request_id":)" + std::string(id) + "}").empty()) << id;
  }
  EXPECT_TRUE(feed(R"({"type":"control_cancel_request"})").empty());
  EXPECT_EQ(state.permissions.get().size(), 1u);
  EXPECT_EQ(names(feed(R"({"type":"control_cancel_request","request_id":""})")), Names{"RequestClosed"});
}

// A response with a fixed request id and the given decision. The tests fill in the other fields as
// needed.
model::RequestResponse answer(model::RequestDecision decision) {
  return model::RequestResponse{.request_id = "r", .decision = decision};
}

TEST(ClaudeEncodePermission, EachDecision) {
  using D = model::RequestDecision;
  const auto input = boost::json::parse(R"({"command":"ls"})");
  // The string "skip" shows that only object suggestions are kept.
  const auto suggestions = boost::json::parse(R"([{"type":"addRules","destination":"localSettings"},"skip",{"type":"setMode"}])");
  const auto enc = [&](const model::RequestResponse& r) {
    return boost::json::value(encode_permission("Bash", input, suggestions, r));
  };

  EXPECT_EQ(enc(answer(D::allow)), boost::json::parse(R"({"behavior":"allow","updatedInput":{"command":"ls"}})"));
  // Session scope copies each object suggestion with its destination changed to "session". The
  // option "suggested" gives the same body.
  const auto scoped = boost::json::parse(R"({"behavior":"allow","updatedInput":{"command":"ls"},"updatedPermissions":[
      {"type":"addRules","destination":"session"},{"type":"setMode","destination":"session"}]})");
  EXPECT_EQ(enc(answer(D::allow_for_session)), scoped);
  auto option = answer(D::option);
  option.option_id = "suggested";
  EXPECT_EQ(enc(option), scoped);
  // When no suggestion is an object, updatedPermissions is left out.
  EXPECT_EQ(boost::json::value(encode_permission("Bash", input, boost::json::parse(R"(["x"])"), answer(D::allow_for_session))),
            boost::json::parse(R"({"behavior":"allow","updatedInput":{"command":"ls"}})"));

  // cancel denies and also asks for the turn to be interrupted.
  EXPECT_EQ(enc(answer(D::cancel)),
            boost::json::parse(R"({"behavior":"deny","message":"The user cancelled the turn.","interrupt":true})"));
  EXPECT_EQ(enc(answer(D::deny)), boost::json::parse(R"({"behavior":"deny","message":"The user declined."})"));
  auto deny = answer(D::deny);
  deny.message = "Not now.";
  EXPECT_EQ(enc(deny), boost::json::parse(R"({"behavior":"deny","message":"Not now."})"));
  // cleared is answered like a plain deny with the default message.
  EXPECT_EQ(enc(answer(D::cleared)), boost::json::parse(R"({"behavior":"deny","message":"The user declined."})"));

  // answer echoes the original input unless updated_input replaces it.
  auto other = answer(D::answer);
  EXPECT_EQ(enc(other), boost::json::parse(R"({"behavior":"allow","updatedInput":{"command":"ls"}})"));
  other.updated_input = boost::json::parse(R"({"command":"ls -a"})");
  EXPECT_EQ(enc(other), boost::json::parse(R"({"behavior":"allow","updatedInput":{"command":"ls -a"}})"));
}

TEST(ClaudeEncodePermission, QuestionAnswersBecomeTexts) {
  // The answers replace the input's answers object. Arrays are joined with ", ", numbers become
  // text, and non-string members are serialised as JSON, as in a, {"k":1}.
  auto r = answer(model::RequestDecision::answer);
  r.answers["Which?"] = boost::json::parse(R"(["a","b"])");
  r.answers["Count?"] = 3;
  r.answers["Name?"] = "x";
  r.answers["Mixed?"] = boost::json::parse(R"(["a",{"k":1}])");
  const auto input = boost::json::parse(R"({"questions":[],"answers":{"old":"gone"}})");
  const auto body = encode_permission("AskUserQuestion", input, nullptr, r);
  EXPECT_EQ(boost::json::value(body), boost::json::parse(R"({"behavior":"allow","updatedInput":{"questions":[],"answers":{
      "Count?":"3","Mixed?":"a, {\"k\":1}","Name?":"x","Which?":"a, b"}}})"));

  // With null input, updatedInput holds only the answers.
  const auto fresh = encode_permission("AskUserQuestion", nullptr, nullptr, r);
  EXPECT_EQ(fresh.at("updatedInput").as_object().size(), 1u);
}

}  // namespace
}  // namespace agent_claude_permissions_test
}  // namespace agent::claude

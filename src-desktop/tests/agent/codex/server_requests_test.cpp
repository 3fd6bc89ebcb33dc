/*
 * Tests how incoming server requests become typed request bodies with session-scoped ids, and how
 * PumpState keeps their JSON-RPC ids until they are answered or withdrawn. The tests also cover
 * how a user's RequestResponse is encoded back for each method. The fixture holds one PumpState
 * built from "thr" and 1234, which yields ids such as thr-1234-req-1. accept_request builds the
 * body and records a PendingRpc, which take_pending or take_pending_by_rpc_id later remove exactly
 * once. A patch notification fed through translate_notification shows that notification handling
 * and request acceptance share that state.
 */
#include "agent/codex/server_requests.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agent/codex/notifications.hpp"
#include "agent/codex/state.hpp"

namespace agent::codex {
namespace agent_codex_server_requests_test {
namespace {

using model::RequestDecision;
using model::RequestResponse;

boost::json::value json(std::string_view text) { return boost::json::parse(text); }

// The session-wide allow option; the table expects it only on command-execution and file-change
// approvals.
const model::RequestOption for_session{.id = "acceptForSession", .label = "Allow for this session"};

class CodexServerRequests : public testing::Test {
 protected:
  // Defaults the JSON-RPC id to 1 because the table rows do not depend on it; the generated
  // request id is checked separately.
  std::optional<adapter::IncomingRequest> accept(std::string_view method, std::string_view params,
                                                 boost::json::value rpc_id = 1) {
    return accept_request(state, method, rpc_id, json(params));
  }
  // Both constructor values appear in every generated request id, followed by a per-state counter.
  PumpState state{"thr", 1234};
};

// Checks the body, options, item id and blocking flag built for each method, with the generated id
// copied over from the result.
TEST_F(CodexServerRequests, BodiesByMethod) {
  struct Case {
    const char* method;
    const char* params;
    adapter::IncomingRequest expected;  // the id is checked apart
  };
  // Wrong-typed fields become nullopt, as with command 5. Only approvalId and
  // proposedExecpolicyAmendment are kept as the command approval's extra JSON. An unknown itemId
  // gives an empty change list. A non-string option label becomes "", and a question with a
  // non-string id becomes a default question. isBlocking false clears blocking, which otherwise
  // defaults to true. serverName wins over server, a nested elicitation object supplies message,
  // schema, mode, url and id, and null params give empty strings. Legacy methods become
  // UnknownRequest carrying their raw params.
  const Case cases[] = {
      {"item/commandExecution/requestApproval",
       R"({"itemId":"c1","command":"rm -rf x","cwd":"/w","reason":"cleanup","commandActions":[],"host":null,
           "approvalId":"a","proposedExecpolicyAmendment":["rm"]})",
       {.options = {for_session},
        .item_id = "c1",
        .body = model::CommandExecutionApproval{"rm -rf x", "/w", "cleanup",
                                                json(R"({"approvalId":"a","proposedExecpolicyAmendment":["rm"]})")},
        .blocking = true}},
      {"item/commandExecution/requestApproval", R"({"commandActions":[],"host":null,"command":5})",
       {.options = {for_session},
        .body = model::CommandExecutionApproval{std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        .blocking = true}},
      {"item/fileChange/requestApproval", R"({"itemId":"never-seen","reason":"r","grantRoot":"/w"})",
       {.options = {for_session},
        .item_id = "never-seen",
        .body = model::FileChangeApproval{{}, "r", "/w"},
        .blocking = true}},
      {"item/permissions/requestApproval", R"({"reason":"net","permissions":{"network":true}})",
       {.body = model::PermissionApproval{json(R"({"network":true})"), "net"}, .blocking = true}},
      {"item/permissions/requestApproval", R"({})", {.body = model::PermissionApproval{nullptr, std::nullopt}, .blocking = true}},
      {"item/tool/requestUserInput",
       R"({"isBlocking":false,"questions":[{"id":"q1","header":"H","question":"Which?","isOther":true,"isSecret":true,
           "options":[{"label":"A","description":"first"},{"label":3}]},{"id":2}]})",
       {.body = model::ToolUserInput{{model::UserInputQuestion{.id = "q1",
                                                               .header = "H",
                                                               .question = "Which?",
                                                               .options = {{"A", "first", std::nullopt},
                                                                           {"", std::nullopt, std::nullopt}},
                                                               .allow_custom_answer = true,
                                                               .is_secret = true},
                                      model::UserInputQuestion{}},
                                     false},
        .blocking = false}},
      {"item/tool/requestUserInput", R"({"questions":{}})", {.body = model::ToolUserInput{{}, true}, .blocking = true}},
      {"mcpServer/elicitation/request",
       R"({"serverName":"named","server":"plain","message":"Allow?","requestedSchema":{"type":"object"},
           "mode":"form","url":"https://x","elicitationId":"e1"})",
       {.body = model::McpElicitation{"named", "Allow?", json(R"({"type":"object"})"), "form", "https://x", "e1"},
        .blocking = true}},
      {"mcpServer/elicitation/request",
       R"({"server":"plain","requestedSchema":null,
           "elicitation":{"message":"Nested?","requestedSchema":{"a":1},"mode":"url","url":"u","elicitationId":"e2"}})",
       {.body = model::McpElicitation{"plain", "Nested?", json(R"({"a":1})"), "url", "u", "e2"}, .blocking = true}},
      {"mcpServer/elicitation/request", R"(null)",
       {.body = model::McpElicitation{"", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, .blocking = true}},
      {"execCommandApproval", R"({"command":["ls"]})",
       {.body = model::UnknownRequest{"execCommandApproval", json(R"({"command":["ls"]})")}, .blocking = true}},
      {"applyPatchApproval", R"({"x":1})",
       {.body = model::UnknownRequest{"applyPatchApproval", json(R"({"x":1})")}, .blocking = true}},
  };
  for (const Case& c : cases) {
    std::optional<adapter::IncomingRequest> got = accept(c.method, c.params);
    ASSERT_TRUE(got) << c.method;
    // Copies the expected request and adopts the generated id, since id numbering is covered by
    // the next test.
    adapter::IncomingRequest expected = c.expected;
    expected.id = got->id;
    EXPECT_EQ(*got, expected) << c.method << " " << c.params;
  }
}

// Ids count up from 1 in the order requests are accepted, no matter whether the JSON-RPC id is a
// string or a number.
TEST_F(CodexServerRequests, IdsCountPerSessionAndPendingEntriesAreTakenOnce) {
  const auto first = accept("item/commandExecution/requestApproval", R"({})", json(R"("rpc-a")"));
  const auto second = accept("item/commandExecution/requestApproval", R"({})", 7);
  const auto third = accept("item/permissions/requestApproval", R"({})", 8);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->id, "thr-1234-req-1");
  EXPECT_EQ(second->id, "thr-1234-req-2");
  EXPECT_EQ(third->id, "thr-1234-req-3");

  // Answered out of order.
  const std::optional<PendingRpc> taken = state.take_pending(second->id);
  ASSERT_TRUE(taken);
  // The taken entry keeps the original JSON-RPC id and method, which the reply needs later.
  EXPECT_EQ(taken->id, boost::json::value(7));
  EXPECT_EQ(taken->method, "item/commandExecution/requestApproval");
  // A second take finds nothing, so one pending request cannot be answered twice.
  EXPECT_FALSE(state.take_pending(second->id));

  // A withdrawal finds the entry by its JSON-RPC id (the number kind does not matter), then never again.
  EXPECT_EQ(state.take_pending_by_rpc_id(boost::json::value(std::uint64_t{8})), third->id);
  // The withdrawal removed the entry, so the same id now finds nothing.
  EXPECT_EQ(state.take_pending_by_rpc_id(8), std::nullopt);
  EXPECT_EQ(state.take_pending_by_rpc_id(json(R"("rpc-a")")), first->id);
  // Withdrawing by JSON-RPC id also removes the entry that take_pending would find, so both
  // lookups share one record.
  EXPECT_FALSE(state.take_pending(first->id));
}

// accept returns nullopt for a method outside the supported set, and unsupported_notice builds a
// warning that carries the code "unsupported_request" and the method.
TEST_F(CodexServerRequests, UnknownMethodsAreNotAccepted) {
  EXPECT_FALSE(accept("item/teleport/requestApproval", R"({})"));
  EXPECT_EQ(unsupported_notice("item/teleport/requestApproval"),
            model::AgentEvent(model::AgentEvent::Notice{model::NoticeLevel::warning, "unsupported_request",
                                                        "item/teleport/requestApproval"}));
  // The refused request took no number.
  EXPECT_EQ(accept("item/permissions/requestApproval", R"({})")->id, "thr-1234-req-1");
}

// Changes reported by patchUpdated are kept per itemId, and a later approval for the same itemId
// copies them. Here the "add" kind maps to FileChangeKind::add with both optional fields empty,
// and the missing reason and grant root stay nullopt.
TEST_F(CodexServerRequests, FileChangeApprovalsShowTheKnownChanges) {
  translate_notification("item/fileChange/patchUpdated",
                         json(R"({"itemId":"f","changes":[{"path":"a.txt","kind":{"type":"add"}}]})"), state, 1);
  const auto request = accept("item/fileChange/requestApproval", R"({"itemId":"f"})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->body, model::RequestBody(model::FileChangeApproval{
                               {{"a.txt", model::FileChangeKind::add, std::nullopt, std::nullopt}}, std::nullopt,
                               std::nullopt}));
}

// Checks the reply encode_response builds from a pending entry and a decision, including the cases
// where it builds nothing.
TEST(CodexAnswers, EncodingsByMethodAndDecision) {
  const auto answer = [](RequestDecision decision, std::optional<std::string> option = std::nullopt,
                         std::map<std::string, boost::json::value> answers = {}) {
    return RequestResponse{.request_id = "r", .decision = decision, .option_id = std::move(option),
                           .answers = std::move(answers)};
  };
  const char* const none = nullptr;
  struct Case {
    const char* method;
    const char* params;
    RequestResponse response;
    const char* expected;  // nullptr: no encoding
  };
  // Legacy methods send this denial for every decision except allow, allow_for_session and cancel.
  const char* denied = R"({"decision":{"denied":{"rejection":"The user declined."}}})";
  // Approval methods map allow, allow_for_session, deny and cancel to their own strings. An option
  // decision sends its id as the decision, but with no id, or with answer or cleared, nothing is
  // encoded. Permission replies echo the requested permissions with scope turn or session, and
  // deny sends an empty object. An elicitation accepts with the answers as content, or with empty
  // content on allow; anything other than cancel is declined. User input turns each answer into a
  // string list, turns other JSON into its text, and encodes only on answer.
  const Case cases[] = {
      {"execCommandApproval", "{}", answer(RequestDecision::allow), R"({"decision":"approved"})"},
      {"applyPatchApproval", "{}", answer(RequestDecision::allow_for_session), R"({"decision":"approved_for_session"})"},
      {"execCommandApproval", "{}", answer(RequestDecision::cancel), R"({"decision":"abort"})"},
      {"execCommandApproval", "{}", answer(RequestDecision::deny), denied},
      {"applyPatchApproval", "{}", answer(RequestDecision::option, "x"), denied},
      {"applyPatchApproval", "{}", answer(RequestDecision::answer), denied},
      {"applyPatchApproval", "{}", answer(RequestDecision::cleared), denied},
      {"item/commandExecution/requestApproval", "{}", answer(RequestDecision::allow), R"({"decision":"accept"})"},
      {"item/fileChange/requestApproval", "{}", answer(RequestDecision::allow_for_session),
       R"({"decision":"acceptForSession"})"},
      {"item/commandExecution/requestApproval", "{}", answer(RequestDecision::deny), R"({"decision":"decline"})"},
      {"item/fileChange/requestApproval", "{}", answer(RequestDecision::cancel), R"({"decision":"cancel"})"},
      {"item/commandExecution/requestApproval", "{}", answer(RequestDecision::option, "acceptForSession"),
       R"({"decision":"acceptForSession"})"},
      {"item/commandExecution/requestApproval", "{}", answer(RequestDecision::option), none},
      {"item/commandExecution/requestApproval", "{}", answer(RequestDecision::answer), none},
      {"item/fileChange/requestApproval", "{}", answer(RequestDecision::cleared), none},
      {"item/permissions/requestApproval", R"({"permissions":{"net":true}})", answer(RequestDecision::allow),
       R"({"permissions":{"net":true},"scope":"turn"})"},
      {"item/permissions/requestApproval", R"({"permissions":{"net":true}})", answer(RequestDecision::allow_for_session),
       R"({"permissions":{"net":true},"scope":"session"})"},
      {"item/permissions/requestApproval", R"({})", answer(RequestDecision::allow), R"({"permissions":null,"scope":"turn"})"},
      {"item/permissions/requestApproval", R"({"permissions":{"net":true}})", answer(RequestDecision::deny),
       R"({"permissions":{},"scope":"turn"})"},
      {"mcpServer/elicitation/request", "{}", answer(RequestDecision::answer, std::nullopt, {{"name", "Ada"}, {"n", 3}}),
       R"({"action":"accept","content":{"n":3,"name":"Ada"}})"},
      {"mcpServer/elicitation/request", "{}", answer(RequestDecision::allow), R"({"action":"accept","content":{}})"},
      {"mcpServer/elicitation/request", "{}", answer(RequestDecision::cancel), R"({"action":"cancel"})"},
      {"mcpServer/elicitation/request", "{}", answer(RequestDecision::deny), R"({"action":"decline"})"},
      {"mcpServer/elicitation/request", "{}", answer(RequestDecision::option, "o"), R"({"action":"decline"})"},
      {"item/tool/requestUserInput", "{}",
       answer(RequestDecision::answer, std::nullopt,
              {{"q1", "yes"}, {"q2", json(R"(["a","b"])")}, {"q3", nullptr}, {"q4", json(R"({"k":1})")}, {"q5", 2}}),
       R"({"answers":{"q1":{"answers":["yes"]},"q2":{"answers":["a","b"]},"q3":{"answers":[]},
                      "q4":{"answers":["{\"k\":1}"]},"q5":{"answers":["2"]}}})"},
      {"item/tool/requestUserInput", "{}", answer(RequestDecision::allow), none},
      {"some/other/method", "{}", answer(RequestDecision::allow), none},
  };
  for (const Case& c : cases) {
    // The pending entry carries the original params because the permissions reply echoes them
    // back.
    const PendingRpc pending{c.method, 1, json(c.params)};
    const std::optional<boost::json::value> encoded = encode_response(pending, c.response);
    // A null expectation means encode_response must return nullopt for that method and decision.
    if (c.expected == nullptr) {
      EXPECT_FALSE(encoded) << c.method << " " << static_cast<int>(c.response.decision);
    } else {
      EXPECT_EQ(encoded, json(c.expected)) << c.method << " " << static_cast<int>(c.response.decision);
    }
  }
}

}  // namespace
}  // namespace agent_codex_server_requests_test
}  // namespace agent::codex

/*
 * Turns the app server's requests into adapter requests for the user and encodes the user's
 * answers back into the reply shape each method expects. accept_request reads the item's recorded
 * file changes from the PumpState and builds the body through request_body, which returns nothing
 * for unknown methods. Each accepted request gets a fresh id from the state and is recorded as
 * pending with its method, JSON-RPC id and params. Later, encode_response takes that pending
 * record and dispatches on the stored method to the matching encoder. A nullopt from
 * encode_response means no reply can be built for that answer.
 */
#include "agent/codex/server_requests.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <string>

#include "agent/codex/state.hpp"
#include "base/lenient_json.hpp"

namespace agent::codex {

namespace lenient = base::lenient;

namespace {

namespace json = boost::json;

using lenient::at;
using lenient::text;
using lenient::text_or_empty;

// Any non-bool, including a missing member or the text "true", gives the fallback.
bool flag(const json::value& value, bool fallback) { return value.is_bool() ? value.get_bool() : fallback; }

// The first of `keys` present as a text at the top of the params, else in "elicitation".
std::optional<std::string> text_here_or_nested(const json::value& params, std::string_view key) {
  // A top-level text wins. A non-text top-level value falls through to the nested one, so
  // {"message": 3, "elicitation": {"message": "hi"}} gives "hi".
  if (std::optional<std::string> found = text(at(params, key))) return found;
  return text(at(at(params, "elicitation"), key));
}

// This option is offered only with command and file-change approvals; its id is later sent back
// verbatim as the decision.
model::RequestOption accept_for_session_option() {
  return model::RequestOption{.id = "acceptForSession", .label = "Allow for this session"};
}

// Copies only the listed keys that are present, non-null and not empty arrays; empty objects and
// empty texts are kept. When no key survives the result is nullopt, so the approval carries no
// context.
std::optional<json::value> command_context(const json::value& params) {
  static constexpr std::array<std::string_view, 11> keys{
      "kind",          "approvalId",           "commandActions",
      "host",          "protocol",             "networkHost",
      "networkApprovalContext", "proposedExecpolicyAmendment", "proposedNetworkPolicyAmendment",
      "proposedNetworkPolicyAmendments", "additionalPermissions"};
  json::object context;
  for (const std::string_view key : keys) {
    const json::value& value = at(params, key);
    if (value.is_null()) continue;
    if (const json::array* list = value.if_array(); list != nullptr && list->empty()) continue;
    context[key] = value;
  }
  if (context.empty()) return std::nullopt;
  return json::value(std::move(context));
}

std::vector<model::UserInputQuestion> questions(const json::value& list) {
  std::vector<model::UserInputQuestion> out;
  const json::array* members = list.if_array();
  // A non-array gives no questions, and any member missing a field gets an empty text for it.
  if (members == nullptr) return out;
  for (const json::value& member : *members) {
    // "isOther" becomes allow_custom_answer, and multi_select is always false.
    model::UserInputQuestion question{
        .id = text_or_empty(at(member, "id")),
        .header = text_or_empty(at(member, "header")),
        .question = text_or_empty(at(member, "question")),
        .options = {},
        .allow_custom_answer = flag(at(member, "isOther"), false),
        .multi_select = false,
        .is_secret = flag(at(member, "isSecret"), false),
    };
    // A non-array "options" gives no options; a label defaults to empty, while the description
    // stays optional.
    if (const json::array* options = at(member, "options").if_array()) {
      for (const json::value& option : *options) {
        question.options.push_back(model::UserInputOption{
            .label = text_or_empty(at(option, "label")), .description = text(at(option, "description"))});
      }
    }
    out.push_back(std::move(question));
  }
  return out;
}

// blocking defaults to true; only tool user input can set it otherwise.
struct Accepted {
  model::RequestBody body;
  std::vector<model::RequestOption> options;
  bool blocking = true;
};

std::optional<Accepted> request_body(std::string_view method, const json::value& params,
                                     const std::optional<std::vector<model::FileChange>>& item_changes) {
  // The reason is read for every method but used only by the three approval bodies.
  const std::optional<std::string> reason = text(at(params, "reason"));
  if (method == "item/commandExecution/requestApproval") {
    return Accepted{model::CommandExecutionApproval{text(at(params, "command")), text(at(params, "cwd")), reason,
                                                    command_context(params)},
                    {accept_for_session_option()}};
  }
  if (method == "item/fileChange/requestApproval") {
    // Without an itemId, or without changes recorded for it, the approval lists no changes.
    return Accepted{model::FileChangeApproval{item_changes.value_or(std::vector<model::FileChange>{}), reason,
                                              text(at(params, "grantRoot"))},
                    {accept_for_session_option()}};
  }
  if (method == "item/permissions/requestApproval") {
    return Accepted{model::PermissionApproval{at(params, "permissions"), reason}, {}};
  }
  if (method == "item/tool/requestUserInput") {
    // A missing or non-bool "isBlocking" counts as blocking; the value goes into both the body and
    // the request.
    const bool blocking = flag(at(params, "isBlocking"), true);
    return Accepted{model::ToolUserInput{questions(at(params, "questions")), blocking}, {}, blocking};
  }
  if (method == "mcpServer/elicitation/request") {
    // "serverName" is preferred, then "server", else an empty text.
    std::optional<std::string> server = text(at(params, "serverName"));
    if (!server) server = text(at(params, "server"));
    std::optional<json::value> schema;
    // A non-null top-level schema is preferred over the nested one; when both are null the schema
    // stays unset.
    if (const json::value& own = at(params, "requestedSchema"); !own.is_null()) {
      schema = own;
    } else if (const json::value& nested = at(at(params, "elicitation"), "requestedSchema"); !nested.is_null()) {
      schema = nested;
    }
    return Accepted{model::McpElicitation{
                        .server = server.value_or(std::string()),
                        .message = text_here_or_nested(params, "message").value_or(std::string()),
                        .schema = std::move(schema),
                        .mode = text_here_or_nested(params, "mode"),
                        .url = text_here_or_nested(params, "url"),
                        .elicitation_id = text_here_or_nested(params, "elicitationId"),
                    },
                    {}};
  }
  // Legacy methods travel as UnknownRequest with their raw params and are answered through
  // legacy_approval.
  if (method == "applyPatchApproval" || method == "execCommandApproval") {
    return Accepted{model::UnknownRequest{std::string(method), params}, {}};
  }
  // Any other method gives nullopt, which makes the pump refuse the request.
  return std::nullopt;
}

json::value decision(std::string_view word) { return json::object{{"decision", word}}; }

// The default branch covers deny and every other decision, answering with a rejection that carries
// declined_message.
std::optional<json::value> legacy_approval(model::RequestDecision chosen) {
  using D = model::RequestDecision;
  switch (chosen) {
    case D::allow:
      return decision("approved");
    case D::allow_for_session:
      return decision("approved_for_session");
    case D::cancel:
      return decision("abort");
    default:
      return json::object{{"decision", {{"denied", {{"rejection", declined_message}}}}}};
  }
}

std::optional<json::value> item_approval(const model::RequestResponse& answer) {
  using D = model::RequestDecision;
  switch (answer.decision) {
    case D::allow:
      return decision("accept");
    case D::allow_for_session:
      return decision("acceptForSession");
    case D::deny:
      return decision("decline");
    case D::cancel:
      return decision("cancel");
    case D::option:
      // An option decision without an option id builds no reply; with an id, that id is sent as
      // the decision verbatim.
      if (!answer.option_id) return std::nullopt;
      return decision(*answer.option_id);
    default:
      return std::nullopt;
  }
}

// allow echoes the requested permissions for the turn, and allow_for_session does the same for the
// session. Anything else grants an empty permission set for the turn.
std::optional<json::value> permissions(const PendingRpc& request, model::RequestDecision chosen) {
  using D = model::RequestDecision;
  if (chosen == D::allow || chosen == D::allow_for_session) {
    return json::object{{"permissions", at(request.params, "permissions")},
                        {"scope", chosen == D::allow ? "turn" : "session"}};
  }
  return json::object{{"permissions", json::object()}, {"scope", "turn"}};
}

json::object answers_object(const model::RequestResponse& answer) {
  json::object content;
  for (const auto& [key, value] : answer.answers) content[key] = value;
  return content;
}

std::optional<json::value> elicitation(const model::RequestResponse& answer) {
  using D = model::RequestDecision;
  // allow, allow_for_session and answer all accept and carry the answers as content; cancel
  // cancels, and everything else declines.
  switch (answer.decision) {
    case D::allow:
    case D::allow_for_session:
    case D::answer:
      return json::object{{"action", "accept"}, {"content", answers_object(answer)}};
    case D::cancel:
      return json::object{{"action", "cancel"}};
    default:
      return json::object{{"action", "decline"}};
  }
}

// Normalizes an answer to an array: null gives [], an array is kept, a text gives [text], and
// anything else becomes its serialized JSON, so 3 gives ["3"].
json::array answer_list(const json::value& value) {
  if (value.is_null()) return {};
  if (const json::array* list = value.if_array()) return *list;
  if (value.is_string()) return {value};
  return {json::value(json::serialize(value))};
}

std::optional<json::value> user_input(const model::RequestResponse& answer) {
  // Only the answer decision builds a reply. For example, answers {"q1": "yes"} give {"answers":
  // {"q1": {"answers": ["yes"]}}}.
  if (answer.decision != model::RequestDecision::answer) return std::nullopt;
  json::object answers;
  for (const auto& [question, value] : answer.answers) answers[question] = json::object{{"answers", answer_list(value)}};
  return json::object{{"answers", std::move(answers)}};
}

}  // namespace

std::optional<adapter::IncomingRequest> accept_request(PumpState& state, std::string_view method,
                                                       const json::value& rpc_id, const json::value& params) {
  // The item's recorded file changes are read before the body is built so that a file-change
  // approval can list them; the item id is also returned with the request.
  std::optional<std::string> item_id = text(at(params, "itemId"));
  std::optional<std::vector<model::FileChange>> item_changes;
  if (item_id) item_changes = state.file_changes(*item_id);
  std::optional<Accepted> accepted = request_body(method, params, item_changes);
  if (!accepted) return std::nullopt;

  // An id is drawn and a pending record is stored only after the method has been accepted.
  std::string id = state.next_request_id();
  state.add_pending(id, PendingRpc{std::string(method), rpc_id, params});
  return adapter::IncomingRequest{
      .id = std::move(id),
      .options = std::move(accepted->options),
      .item_id = std::move(item_id),
      .body = std::move(accepted->body),
      .blocking = accepted->blocking,
  };
}

// The notice carries the refused method as its text.
model::AgentEvent unsupported_notice(std::string_view method) {
  return model::AgentEvent::Notice{model::NoticeLevel::warning, "unsupported_request", std::string(method)};
}

std::optional<json::value> encode_response(const PendingRpc& request, const model::RequestResponse& answer) {
  const std::string_view method = request.method;
  // Dispatch is on the method stored when the request was accepted: legacy methods use the legacy
  // decision words, while item approvals use the item vocabulary.
  if (method == "applyPatchApproval" || method == "execCommandApproval") return legacy_approval(answer.decision);
  if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval") {
    return item_approval(answer);
  }
  if (method == "item/permissions/requestApproval") return permissions(request, answer.decision);
  if (method == "mcpServer/elicitation/request") return elicitation(answer);
  if (method == "item/tool/requestUserInput") return user_input(answer);
  // A pending method with no encoder gets no reply.
  return std::nullopt;
}

}  // namespace agent::codex

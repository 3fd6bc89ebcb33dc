#pragma once

// Runtime requests: a question an agent asks during a turn and then waits on (may it run a command,
// read or change files, grant a permission, call a tool; what does the user answer), with how an
// answer can reach it and the answer once given. Also the records that the conversation's
// "approval_request" and "user_input_request" items carry: the answer buttons, the questions and the
// agent program's own description of the request. The body and the options inside that description
// are the agent side's records (agent/model/request.hpp); their forms are declared there and
// instantiated here, so the engine does not link the agent library.
//
// The records here that hold lists, optional records or variants are copied, moved, destroyed and
// compared by functions defined once, in request.cpp, where the lists of them are built too: a unit
// that copies a request calls those functions instead of compiling them again.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "agent/engine/contract/provider.hpp"
#include "agent/engine/time.hpp"
#include "agent/model/request.hpp"
#include "model/json/declare.hpp"

namespace agent::engine::contract {

// The spellings mix hyphens and underscores ("file-read" beside "dynamic_tool_call"); both are kept
// exactly, since stored events and the thread-list row carry them.
enum class RuntimeRequestKind : std::uint8_t {
  command,
  file_read,
  file_change,
  mcp_elicitation,
  permission,
  dynamic_tool_call,
  user_input,
  auth_refresh,
};

// A request leaves "pending" once, for one of the three others, and is not changed again.
enum class RuntimeRequestStatus : std::uint8_t { pending, resolved, expired, cancelled };

namespace response_capability {
// The agent waits on this provider session; the answer goes back through it.
struct Live {
  std::string provider_session_id;
  bool operator==(const Live&) const = default;
};
struct Message {
  bool operator==(const Message&) const = default;
};
struct NotResumable {
  std::string reason;
  bool operator==(const NotResumable&) const = default;
};
}  // namespace response_capability

// How an answer can reach the agent. Fixed when the request is recorded.
struct ResponseCapability
    : std::variant<response_capability::Live, response_capability::Message, response_capability::NotResumable> {
  using variant::variant;

  ResponseCapability();
  ResponseCapability(const ResponseCapability&);
  ResponseCapability(ResponseCapability&&) noexcept;
  ResponseCapability& operator=(const ResponseCapability&);
  ResponseCapability& operator=(ResponseCapability&&) noexcept;
  ~ResponseCapability();
  bool operator==(const ResponseCapability&) const;
};

// Two spellings are camelCase ("acceptForSession", "acceptAlways"), unlike the enumerations around.
enum class ApprovalDecision : std::uint8_t { accept, accept_for_session, accept_always, decline, cancel };

// One answer button of an approval item.
struct ApprovalOption {
  ApprovalDecision decision = ApprovalDecision::accept;
  std::string label;
  std::optional<std::string> warning;

  bool operator==(const ApprovalOption&) const = default;
};

// The agent program's own description of a request.
struct RequestDetail {
  agent::model::RequestBody body;
  // The choices the agent program itself offers; a reply that picks one names it by id.
  std::vector<agent::model::RequestOption> options;
  std::optional<std::string> native_item_id;
  bool blocking = false;

  RequestDetail();
  RequestDetail(const RequestDetail&);
  RequestDetail(RequestDetail&&) noexcept;
  RequestDetail& operator=(const RequestDetail&);
  RequestDetail& operator=(RequestDetail&&) noexcept;
  ~RequestDetail();
  bool operator==(const RequestDetail&) const;
};

// One choice of a question. The engine writes an empty description when the agent gave none.
struct UserInputOption {
  std::string label;
  std::string description;
  std::optional<std::string> value;

  bool operator==(const UserInputOption&) const = default;
};

// One question of a "user_input_request" item; not the agent side's question of the same name.
// The flags are optional: absent differs from false.
struct UserInputQuestion {
  std::string id;
  std::string header;
  std::string question;
  std::vector<UserInputOption> options;
  std::optional<bool> multi_select;
  std::optional<bool> allow_custom_answer;
  std::optional<bool> required;

  bool operator==(const UserInputQuestion&) const = default;
};

// The engine's record of one request, every version of which is the whole payload of a
// "runtime-request.updated" event. `answers` holds one member per answered question, keyed by its
// id; an answer to a secret question arrives already replaced by "[secret]". It compares as a JSON
// object (member order does not matter).
struct RuntimeRequest {
  std::string id;
  std::string node_id;
  std::optional<std::string> provider_turn_id;
  std::optional<ProviderRef> native_request_ref;
  RuntimeRequestKind kind = RuntimeRequestKind::command;
  RuntimeRequestStatus status = RuntimeRequestStatus::pending;
  ResponseCapability response_capability;
  time::DateTimeUtc created_at;
  std::optional<time::DateTimeUtc> resolved_at;
  std::optional<ApprovalDecision> decision;
  std::optional<boost::json::object> answers;

  RuntimeRequest();
  RuntimeRequest(const RuntimeRequest&);
  RuntimeRequest(RuntimeRequest&&) noexcept;
  RuntimeRequest& operator=(const RuntimeRequest&);
  RuntimeRequest& operator=(RuntimeRequest&&) noexcept;
  ~RuntimeRequest();
  bool operator==(const RuntimeRequest&) const;
};

// ---- JSON forms ----

std::string to_json(RuntimeRequestKind kind);
boost::json::value to_json_value(RuntimeRequestKind kind);
std::expected<RuntimeRequestKind, json::Error> read_runtime_request_kind(std::string_view text);

std::string to_json(ApprovalDecision decision);
boost::json::value to_json_value(ApprovalDecision decision);

std::string to_json(const ResponseCapability& capability);
boost::json::value to_json_value(const ResponseCapability& capability);
std::expected<ResponseCapability, json::Error> read_response_capability(std::string_view text);
std::expected<ResponseCapability, json::Error> read_response_capability_value(const boost::json::value& value);

std::string to_json(const ApprovalOption& option);
boost::json::value to_json_value(const ApprovalOption& option);
std::expected<ApprovalOption, json::Error> read_approval_option(std::string_view text);
std::expected<ApprovalOption, json::Error> read_approval_option_value(const boost::json::value& value);

std::string to_json(const RequestDetail& detail);
boost::json::value to_json_value(const RequestDetail& detail);
std::expected<RequestDetail, json::Error> read_request_detail(std::string_view text);
std::expected<RequestDetail, json::Error> read_request_detail_value(const boost::json::value& value);

std::string to_json(const UserInputQuestion& question);
boost::json::value to_json_value(const UserInputQuestion& question);
std::expected<UserInputQuestion, json::Error> read_user_input_question(std::string_view text);
std::expected<UserInputQuestion, json::Error> read_user_input_question_value(const boost::json::value& value);

std::string to_json(const RuntimeRequest& request);
boost::json::value to_json_value(const RuntimeRequest& request);
std::expected<RuntimeRequest, json::Error> read_runtime_request(std::string_view text);
std::expected<RuntimeRequest, json::Error> read_runtime_request_value(const boost::json::value& value);

}  // namespace agent::engine::contract

// Built once, in request.cpp.
extern template class std::vector<agent::engine::contract::ApprovalOption>;
extern template class std::vector<agent::engine::contract::UserInputQuestion>;
extern template class std::vector<agent::engine::contract::RuntimeRequest>;

// Read and written out of line: the tables live in request_codec.hpp, the reader and
// writer are built once, in request.cpp.
JSON_CODEC(agent::engine::contract::RuntimeRequestKind, enumeration, "RuntimeRequestKind");
JSON_CODEC(agent::engine::contract::RuntimeRequestStatus, enumeration, "RuntimeRequestStatus");
JSON_CODEC(agent::engine::contract::response_capability::Live, record, "Live");
JSON_CODEC(agent::engine::contract::response_capability::Message, unit_record, "Message");
JSON_CODEC(agent::engine::contract::response_capability::NotResumable, record, "NotResumable");
JSON_CODEC(agent::engine::contract::ResponseCapability, internal_union, "ResponseCapability");
JSON_CODEC(agent::engine::contract::ApprovalDecision, enumeration, "ApprovalDecision");
JSON_CODEC(agent::engine::contract::ApprovalOption, record, "ApprovalOption");
JSON_CODEC(agent::engine::contract::RequestDetail, record, "RequestDetail");
JSON_CODEC(agent::engine::contract::UserInputOption, record, "UserInputOption");
JSON_CODEC(agent::engine::contract::UserInputQuestion, record, "UserInputQuestion");
JSON_CODEC(agent::engine::contract::RuntimeRequest, record, "RuntimeRequest");


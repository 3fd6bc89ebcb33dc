#include "agent/engine/contract/request.hpp"

#include "model/json/codec.hpp"

namespace agent::engine::contract {

std::string to_json(RuntimeRequestKind kind) { return json::write(kind); }
boost::json::value to_json_value(RuntimeRequestKind kind) { return json::to_value(kind); }
std::expected<RuntimeRequestKind, json::Error> read_runtime_request_kind(std::string_view text) {
  return json::read<RuntimeRequestKind>(text);
}

std::string to_json(ApprovalDecision decision) { return json::write(decision); }
boost::json::value to_json_value(ApprovalDecision decision) { return json::to_value(decision); }

std::string to_json(const ResponseCapability& capability) { return json::write(capability); }
boost::json::value to_json_value(const ResponseCapability& capability) { return json::to_value(capability); }
std::expected<ResponseCapability, json::Error> read_response_capability(std::string_view text) {
  return json::read<ResponseCapability>(text);
}
std::expected<ResponseCapability, json::Error> read_response_capability_value(const boost::json::value& value) {
  return json::read_value<ResponseCapability>(value);
}

std::string to_json(const ApprovalOption& option) { return json::write(option); }
boost::json::value to_json_value(const ApprovalOption& option) { return json::to_value(option); }
std::expected<ApprovalOption, json::Error> read_approval_option(std::string_view text) {
  return json::read<ApprovalOption>(text);
}
std::expected<ApprovalOption, json::Error> read_approval_option_value(const boost::json::value& value) {
  return json::read_value<ApprovalOption>(value);
}

std::string to_json(const RequestDetail& detail) { return json::write(detail); }
boost::json::value to_json_value(const RequestDetail& detail) { return json::to_value(detail); }
std::expected<RequestDetail, json::Error> read_request_detail(std::string_view text) {
  return json::read<RequestDetail>(text);
}
std::expected<RequestDetail, json::Error> read_request_detail_value(const boost::json::value& value) {
  return json::read_value<RequestDetail>(value);
}

std::string to_json(const UserInputQuestion& question) { return json::write(question); }
boost::json::value to_json_value(const UserInputQuestion& question) { return json::to_value(question); }
std::expected<UserInputQuestion, json::Error> read_user_input_question(std::string_view text) {
  return json::read<UserInputQuestion>(text);
}
std::expected<UserInputQuestion, json::Error> read_user_input_question_value(const boost::json::value& value) {
  return json::read_value<UserInputQuestion>(value);
}

std::string to_json(const RuntimeRequest& request) { return json::write(request); }
boost::json::value to_json_value(const RuntimeRequest& request) { return json::to_value(request); }
std::expected<RuntimeRequest, json::Error> read_runtime_request(std::string_view text) {
  return json::read<RuntimeRequest>(text);
}
std::expected<RuntimeRequest, json::Error> read_runtime_request_value(const boost::json::value& value) {
  return json::read_value<RuntimeRequest>(value);
}

}  // namespace agent::engine::contract

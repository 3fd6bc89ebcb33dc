/*
 * Builds the JSON readers and writers that request.hpp declares from the tables in
 * request_codec.hpp, and wraps them in named functions. Each record gets to_json for text and
 * to_json_value for a boost::json::value. It also gets a pair of readers that return the record or
 * a json::Error in std::expected: one parses text and one takes an already parsed value. The
 * special members the header declares out of line and the std::vector instantiations it marks
 * extern are defined here, so every other unit links against these single copies.
 */
#include "agent/engine/contract/request.hpp"

#include "agent/engine/contract/request_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers request.hpp declares.
JSON_CODEC_BUILD(agent::engine::contract::RuntimeRequestKind);
// RuntimeRequestStatus and UserInputOption have no named wrapper below; the tables in
// request_codec.hpp use them as the types of RuntimeRequest::status and
// UserInputQuestion::options.
JSON_CODEC_BUILD(agent::engine::contract::RuntimeRequestStatus);
JSON_CODEC_BUILD(agent::engine::contract::response_capability::Live);
JSON_CODEC_BUILD(agent::engine::contract::response_capability::Message);
JSON_CODEC_BUILD(agent::engine::contract::response_capability::NotResumable);
// The union codec handles whichever of Live, Message or NotResumable the variant holds, using the
// tag key and words given in request_codec.hpp.
JSON_CODEC_BUILD(agent::engine::contract::ResponseCapability);
JSON_CODEC_BUILD(agent::engine::contract::ApprovalDecision);
JSON_CODEC_BUILD(agent::engine::contract::ApprovalOption);
JSON_CODEC_BUILD(agent::engine::contract::RequestDetail);
JSON_CODEC_BUILD(agent::engine::contract::UserInputOption);
JSON_CODEC_BUILD(agent::engine::contract::UserInputQuestion);
JSON_CODEC_BUILD(agent::engine::contract::RuntimeRequest);

namespace agent::engine::contract {

std::string to_json(RuntimeRequestKind kind) { return json::write(kind); }
boost::json::value to_json_value(RuntimeRequestKind kind) { return json::to_value(kind); }
// Only the kind has a text reader among the enumerations here; a status or decision is read here
// only as a member of a larger record.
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
// Takes a value that is already parsed, as when the capability sits inside a larger document, so
// the text is not parsed a second time.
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

// ---- Special members, built here only ----------------------------------------------------------

namespace agent::engine::contract {

// Defaulted out of line, these give the same memberwise copy, move and destruction an inline
// default would, but they are compiled only in this unit. The moves are noexcept so that
// std::vector moves rather than copies these records when it grows.
ResponseCapability::ResponseCapability() = default;
ResponseCapability::ResponseCapability(const ResponseCapability&) = default;
ResponseCapability::ResponseCapability(ResponseCapability&&) noexcept = default;
ResponseCapability& ResponseCapability::operator=(const ResponseCapability&) = default;
ResponseCapability& ResponseCapability::operator=(ResponseCapability&&) noexcept = default;
ResponseCapability::~ResponseCapability() = default;
// Compares the variant base: equal only when both hold the same alternative and those values are
// equal, so Live{"a"} and NotResumable{"a"} differ.
bool ResponseCapability::operator==(const ResponseCapability&) const = default;

RequestDetail::RequestDetail() = default;
RequestDetail::RequestDetail(const RequestDetail&) = default;
RequestDetail::RequestDetail(RequestDetail&&) noexcept = default;
RequestDetail& RequestDetail::operator=(const RequestDetail&) = default;
RequestDetail& RequestDetail::operator=(RequestDetail&&) noexcept = default;
RequestDetail::~RequestDetail() = default;
// Compares body, options, native_item_id and blocking in member order and stops at the first pair
// that differs.
bool RequestDetail::operator==(const RequestDetail&) const = default;

RuntimeRequest::RuntimeRequest() = default;
RuntimeRequest::RuntimeRequest(const RuntimeRequest&) = default;
RuntimeRequest::RuntimeRequest(RuntimeRequest&&) noexcept = default;
RuntimeRequest& RuntimeRequest::operator=(const RuntimeRequest&) = default;
RuntimeRequest& RuntimeRequest::operator=(RuntimeRequest&&) noexcept = default;
RuntimeRequest::~RuntimeRequest() = default;
// Memberwise as well: two versions of one request with the same id but a different status compare
// unequal.
bool RuntimeRequest::operator==(const RuntimeRequest&) const = default;

}  // namespace agent::engine::contract

// These explicit instantiation definitions match the extern template declarations in request.hpp;
// without them, other units are left with references to vector members that nothing defines.
template class std::vector<agent::engine::contract::ApprovalOption>;
template class std::vector<agent::engine::contract::UserInputQuestion>;
template class std::vector<agent::engine::contract::RuntimeRequest>;

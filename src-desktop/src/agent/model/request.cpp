#include "agent/model/request.hpp"

#include "model/json/codec.hpp"

namespace agent::model {

std::string write(const RequestBody& body) { return json::write(body); }

boost::json::value to_value(const RequestBody& body) { return json::to_value(body); }

std::expected<RequestBody, json::Error> read_request_body(std::string_view text) {
  return json::read<RequestBody>(text);
}

std::expected<RequestBody, json::Error> read_request_body_value(const boost::json::value& value) {
  return json::read_value<RequestBody>(value);
}

std::string write(const std::vector<RequestOption>& options) { return json::write(options); }

std::expected<std::vector<RequestOption>, json::Error> read_request_options(std::string_view text) {
  return json::read<std::vector<RequestOption>>(text);
}

}  // namespace agent::model

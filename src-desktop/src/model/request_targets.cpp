/*
 * Builds the JSON codec for RequestTargets and exposes it: one record or the whole per-repository
 * map is written as text or as a value, but only the map is read back.
 */
#include "model/request_targets.hpp"

#include "model/request_targets_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers request_targets.hpp declares.
JSON_CODEC_BUILD(model::RequestTargets);

namespace model {

std::string to_json(const RequestTargets& value) { return json::write(value); }
boost::json::value to_json_value(const RequestTargets& value) { return json::to_value(value); }
boost::json::value to_json_value(const RequestTargetsMap& value) { return json::to_value(value); }

std::expected<RequestTargetsMap, json::Error> read_request_targets_map(std::string_view text) {
  return json::read<RequestTargetsMap>(text);
}

}  // namespace model

/*
 * Builds the JSON readers and writers of the mode records from the tables in mode_codec.hpp and
 * wraps them in the named functions mode.hpp declares. Each wrapper only forwards to the json
 * library: to_json writes text, to_json_value a boost::json::value, read_* parses text and
 * read_*_value an already parsed value, both returning json::Error instead of a record when the
 * input does not fit the table. DispatchMode gets writers only, and the vector of option
 * selections is instantiated here once, matching the extern template in mode.hpp.
 */
#include "agent/engine/contract/mode.hpp"

#include "agent/engine/contract/mode_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers mode.hpp declares.
JSON_CODEC_BUILD(agent::engine::contract::OptionSelection);
// OptionSelection has no named function: it is read and written only as an entry of
// ModelSelection's options.
JSON_CODEC_BUILD(agent::engine::contract::ModelSelection);
JSON_CODEC_BUILD(agent::engine::contract::RuntimeMode);
JSON_CODEC_BUILD(agent::engine::contract::InteractionMode);
// The dispatch alternatives have no functions of their own; their codecs serve DispatchMode's
// tagged form.
JSON_CODEC_BUILD(agent::engine::contract::dispatch::DeferStart);
JSON_CODEC_BUILD(agent::engine::contract::dispatch::SteerActive);
JSON_CODEC_BUILD(agent::engine::contract::dispatch::RestartActive);
JSON_CODEC_BUILD(agent::engine::contract::dispatch::QueueAfterActive);
JSON_CODEC_BUILD(agent::engine::contract::dispatch::StartImmediately);
JSON_CODEC_BUILD(agent::engine::contract::DispatchMode);

namespace agent::engine::contract {

std::string to_json(const ModelSelection& selection) { return json::write(selection); }
boost::json::value to_json_value(const ModelSelection& selection) { return json::to_value(selection); }
std::expected<ModelSelection, json::Error> read_model_selection(std::string_view text) {
  return json::read<ModelSelection>(text);
}
std::expected<ModelSelection, json::Error> read_model_selection_value(const boost::json::value& value) {
  return json::read_value<ModelSelection>(value);
}

std::string to_json(RuntimeMode mode) { return json::write(mode); }
boost::json::value to_json_value(RuntimeMode mode) { return json::to_value(mode); }
std::expected<RuntimeMode, json::Error> read_runtime_mode(std::string_view text) {
  return json::read<RuntimeMode>(text);
}
std::expected<RuntimeMode, json::Error> read_runtime_mode_value(const boost::json::value& value) {
  return json::read_value<RuntimeMode>(value);
}

std::string to_json(InteractionMode mode) { return json::write(mode); }
boost::json::value to_json_value(InteractionMode mode) { return json::to_value(mode); }
std::expected<InteractionMode, json::Error> read_interaction_mode(std::string_view text) {
  return json::read<InteractionMode>(text);
}
std::expected<InteractionMode, json::Error> read_interaction_mode_value(const boost::json::value& value) {
  return json::read_value<InteractionMode>(value);
}

std::string to_json(const DispatchMode& mode) { return json::write(mode); }
boost::json::value to_json_value(const DispatchMode& mode) { return json::to_value(mode); }

}  // namespace agent::engine::contract

// ---- Special members, built here only ----------------------------------------------------------

template class std::vector<agent::engine::contract::OptionSelection>;

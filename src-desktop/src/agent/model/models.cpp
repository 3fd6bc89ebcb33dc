/*
 * Instantiates the JSON readers and writers for the model types from the tables in
 * models_codec.hpp and exposes them through thin forwarding functions, so other units need only
 * models.hpp.
 */
#include "agent/model/models.hpp"

#include "agent/model/models_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers models.hpp declares.
JSON_CODEC_BUILD(agent::model::ModelOptionValue);
JSON_CODEC_BUILD(agent::model::ModelOption);
JSON_CODEC_BUILD(agent::model::ModelDescriptor);
JSON_CODEC_BUILD(agent::model::ModelSelection);
JSON_CODEC_BUILD(agent::model::RuntimeMode);

namespace agent::model {

std::string write(const std::vector<ModelDescriptor>& models) { return json::write(models); }

boost::json::value to_value(const std::vector<ModelDescriptor>& models) { return json::to_value(models); }

// Reads an already parsed value rather than text; a failure comes back as a json::Error.
std::expected<ModelSelection, json::Error> read_model_selection(const boost::json::value& argument) {
  return json::read_value<ModelSelection>(argument);
}

std::expected<RuntimeMode, json::Error> read_runtime_mode(const boost::json::value& argument) {
  return json::read_value<RuntimeMode>(argument);
}

}  // namespace agent::model

#pragma once

// The models an agent program offers, the front end's choice of model and options, and how freely
// the agent may act. These are the agent side's own forms: the engine keeps its own model selection
// and runtime mode, spelt differently.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "model/json/declare.hpp"

namespace agent::model {

struct ModelOptionValue {
  std::string id;
  std::string label;
  bool is_default = false;
  bool operator==(const ModelOptionValue&) const = default;
};

// A setting the user can choose for a model, with the values it takes.
struct ModelOption {
  std::string id;
  std::string label;
  std::vector<ModelOptionValue> values;
  bool operator==(const ModelOption&) const = default;
};

struct ModelDescriptor {
  std::string id;  // as the agent program names the model
  std::string name;
  bool is_default = false;
  bool is_legacy = false;
  std::vector<ModelOption> options;
  bool operator==(const ModelDescriptor&) const = default;
};

// The chosen model, and for each chosen setting the option id mapped to the value id, in byte order
// of the option id whatever order the front end sent.
struct ModelSelection {
  std::string model;
  std::map<std::string, std::string> options;
  bool operator==(const ModelSelection&) const = default;
};

enum class RuntimeMode : std::uint8_t { approval_required, auto_accept_edits, auto_, full_access };

// Command answers; the value tree is for remote answers, which write their keys sorted.
std::string write(const std::vector<ModelDescriptor>& models);
boost::json::value to_value(const std::vector<ModelDescriptor>& models);

// The "model" and "mode" arguments of the chat commands.
std::expected<ModelSelection, json::Error> read_model_selection(const boost::json::value& argument);
std::expected<RuntimeMode, json::Error> read_runtime_mode(const boost::json::value& argument);

}  // namespace agent::model

// Read and written out of line: the tables live in models_codec.hpp, the reader and
// writer are built once, in models.cpp.
JSON_CODEC(agent::model::ModelOptionValue, record, "ModelOptionValue");
JSON_CODEC(agent::model::ModelOption, record, "ModelOption");
JSON_CODEC(agent::model::ModelDescriptor, record, "ModelDescriptor");
JSON_CODEC(agent::model::ModelSelection, record, "ModelSelection");
JSON_CODEC(agent::model::RuntimeMode, enumeration, "RuntimeMode");


#pragma once

// Which model does a thread's work and under which rules: the model selection with its chosen
// option values, the runtime mode (permission level), the interaction mode and how a dispatched
// message starts its run. The front end's model and mode arguments are other types with other
// spellings (agent::model); they are converted before they reach the engine.
//
// Lists of option selections are built once, in mode.cpp, not in every unit that copies a
// selection.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "model/json/declare.hpp"

namespace agent::engine::contract {

// A chosen option value: text or a truth value, decided only by the JSON type read. The string
// "true" stays text, and text never equals a boolean.
using OptionSelectionValue = std::variant<std::string, bool>;

struct OptionSelection {
  std::string id;
  OptionSelectionValue value;

  bool operator==(const OptionSelection&) const = default;
};

// Equality is positional: the same options in another order make another selection, which the
// engine treats as a change.
struct ModelSelection {
  std::string instance_id;
  std::string model;
  std::vector<OptionSelection> options;

  bool operator==(const ModelSelection&) const = default;
};

enum class RuntimeMode : std::uint8_t { approval_required, auto_accept_edits, auto_, full_access };

enum class InteractionMode : std::uint8_t { default_, plan };

namespace dispatch {
struct DeferStart {
  bool operator==(const DeferStart&) const = default;
};
struct SteerActive {
  std::string target_run_id;
  bool operator==(const SteerActive&) const = default;
};
struct RestartActive {
  std::string target_run_id;
  bool operator==(const RestartActive&) const = default;
};
struct QueueAfterActive {
  bool operator==(const QueueAfterActive&) const = default;
};
struct StartImmediately {
  bool operator==(const StartImmediately&) const = default;
};
}  // namespace dispatch

// How the run of a dispatched message starts with respect to the thread's current run. Written
// into command receipts only; nothing reads it back.
struct DispatchMode : std::variant<dispatch::DeferStart, dispatch::SteerActive, dispatch::RestartActive,
                                   dispatch::QueueAfterActive, dispatch::StartImmediately> {
  using variant::variant;
};

// ---- JSON forms ----

std::string to_json(const ModelSelection& selection);
boost::json::value to_json_value(const ModelSelection& selection);
std::expected<ModelSelection, json::Error> read_model_selection(std::string_view text);
std::expected<ModelSelection, json::Error> read_model_selection_value(const boost::json::value& value);

std::string to_json(RuntimeMode mode);
boost::json::value to_json_value(RuntimeMode mode);
std::expected<RuntimeMode, json::Error> read_runtime_mode(std::string_view text);
std::expected<RuntimeMode, json::Error> read_runtime_mode_value(const boost::json::value& value);

std::string to_json(InteractionMode mode);
boost::json::value to_json_value(InteractionMode mode);
std::expected<InteractionMode, json::Error> read_interaction_mode(std::string_view text);
std::expected<InteractionMode, json::Error> read_interaction_mode_value(const boost::json::value& value);

std::string to_json(const DispatchMode& mode);
boost::json::value to_json_value(const DispatchMode& mode);

}  // namespace agent::engine::contract

// Built once, in mode.cpp.
extern template class std::vector<agent::engine::contract::OptionSelection>;

// Read and written out of line: the tables live in mode_codec.hpp, the reader and
// writer are built once, in mode.cpp.
JSON_CODEC(agent::engine::contract::OptionSelection, record, "OptionSelection");
JSON_CODEC(agent::engine::contract::ModelSelection, record, "ModelSelection");
JSON_CODEC(agent::engine::contract::RuntimeMode, enumeration, "RuntimeMode");
JSON_CODEC(agent::engine::contract::InteractionMode, enumeration, "InteractionMode");
JSON_CODEC(agent::engine::contract::dispatch::DeferStart, unit_record, "DeferStart");
JSON_CODEC(agent::engine::contract::dispatch::SteerActive, record, "SteerActive");
JSON_CODEC(agent::engine::contract::dispatch::RestartActive, record, "RestartActive");
JSON_CODEC(agent::engine::contract::dispatch::QueueAfterActive, unit_record, "QueueAfterActive");
JSON_CODEC(agent::engine::contract::dispatch::StartImmediately, unit_record, "StartImmediately");
JSON_CODEC(agent::engine::contract::DispatchMode, internal_union, "DispatchMode");


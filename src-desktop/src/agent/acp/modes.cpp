/*
 * Reads an agent's session answers into AcpState and picks one of the agent's modes for a runtime
 * mode. absorb_session takes the model choices from the first "configOptions" entry of category
 * "model", else from catalog::acp when a "configOptions" array or a "models" object is present. It
 * also stores the offered mode ids with the current mode, and how a model change must be sent.
 * choose_mode reads only what absorb_session stored. current_model looks at the same two sources
 * in the same order.
 */
#include "agent/acp/modes.hpp"

#include <array>
#include <algorithm>

#include <boost/json/value.hpp>

#include "agent/acp/state.hpp"
#include "agent/catalog/acp.hpp"
#include "base/lenient_json.hpp"

namespace agent::acp {

namespace lenient = base::lenient;

namespace {

// Each list is in order of preference: choose_mode takes the first entry the agent offers,
// whatever order the agent lists them in.
constexpr std::array<std::string_view, 2> approval_required_modes{"default", "normal"};
constexpr std::array<std::string_view, 3> accept_edits_modes{"acceptEdits", "accept_edits", "auto-edit"};
constexpr std::array<std::string_view, 1> auto_modes{"auto"};
constexpr std::array<std::string_view, 4> full_access_modes{"bypassPermissions", "yolo", "full-access",
                                                            "full_access"};


// The first object of category "model" in a "configOptions" array.
const boost::json::object* model_option(const boost::json::array& options) {
  for (const auto& option : options) {
    const auto* object = option.if_object();
    if (!object) continue;
    if (lenient::is_text(object->if_contains("category"), "model")) return object;
  }
  return nullptr;
}

// The choices of a model option: its "options", a group (an element with an "options" array)
// standing for its inner elements.
std::vector<model::ModelDescriptor> option_models(const boost::json::object& option) {
  std::vector<model::ModelDescriptor> out;
  const auto* current = lenient::text_of(option, "currentValue");
  // A choice without a text "value" is dropped, and the name falls back to the value; with
  // "currentValue" "m1", the choice {"value":"m1"} becomes id "m1", name "m1", default.
  const auto add = [&](const boost::json::value& choice) {
    const auto* value = lenient::text_of(choice, "value");
    if (!value) return;
    const auto* name = lenient::text_of(choice, "name");
    out.push_back({
        .id = std::string(*value),
        .name = std::string(name ? *name : *value),
        .is_default = current && *current == *value,
    });
  };
  const auto* options = lenient::array_of(option, "options");
  if (!options) return out;
  for (const auto& element : *options) {
    // Only one level of grouping is opened: an inner element that is itself a group reaches add,
    // which drops it unless it also has a text "value".
    if (const auto* inner = lenient::array_of(element, "options")) {
      for (const auto& choice : *inner) add(choice);
    } else {
      add(element);
    }
  }
  return out;
}

}  // namespace

std::span<const std::string_view> mode_candidates(model::RuntimeMode mode) {
  switch (mode) {
    case model::RuntimeMode::approval_required: return approval_required_modes;
    case model::RuntimeMode::auto_accept_edits: return accept_edits_modes;
    case model::RuntimeMode::auto_: return auto_modes;
    case model::RuntimeMode::full_access: return full_access_modes;
  }
  // Reached only for a value outside the enumerators; the empty span leads choose_mode to
  // no_match.
  return {};
}

std::optional<std::string> current_model(const boost::json::value& answer) {
  if (const auto* options = lenient::array_of(answer, "configOptions")) {
    if (const auto* option = model_option(*options)) {
      if (const auto* value = lenient::text_of(*option, "currentValue")) return std::string(*value);
    }
  }
  if (const auto* models = lenient::member(answer, "models")) {
    if (const auto* id = lenient::text_of(*models, "currentModelId")) return std::string(*id);
  }
  return std::nullopt;
}

void AcpState::absorb_session(const boost::json::value& answer) {
  const auto* options = lenient::array_of(answer, "configOptions");
  const auto* option = options ? model_option(*options) : nullptr;
  const auto* models_value = lenient::member(answer, "models");
  const bool has_models = models_value && models_value->is_object();

  // An answer with neither "configOptions" nor a "models" object leaves the stored models
  // untouched.
  if (option) {
    models.set(option_models(*option));
  } else if (options || has_models) {
    models.set(catalog::acp(answer));
  }

  if (const auto* modes_value = lenient::member(answer, "modes")) {
    const auto* available = lenient::member(*modes_value, "availableModes");
    const auto* current = lenient::member(*modes_value, "currentModeId");
    // The protocol requires both; an answer that lacks either is not a report of the modes.
    if (available && current) {
      std::vector<std::string> ids;
      // A non-array "availableModes" still stores an empty list, so choose_mode answers no_modes
      // afterwards.
      if (const auto* list = available->if_array()) {
        for (const auto& mode : *list) {
          if (const auto* id = lenient::text_of(mode, "id")) ids.emplace_back(*id);
        }
      }
      modes.set(std::move(ids));
      const auto* current_text = current->if_string();
      current_mode.set(current_text ? std::optional<std::string>(*current_text) : std::nullopt);
    }
  }

  // A model option without a text "id" falls through: a "models" object then selects set_model,
  // otherwise the bare "configOptions" array clears the switch. An answer with neither keeps the
  // previous switch.
  if (const auto* id = option ? lenient::text_of(*option, "id") : nullptr) {
    model_switch.set({ModelSwitch::Kind::config_option, std::string(*id)});
  } else if (has_models) {
    model_switch.set({ModelSwitch::Kind::set_model, {}});
  } else if (options) {
    model_switch.set({});
  }
}

ModeChoice choose_mode(const AcpState& state, model::RuntimeMode mode) {
  const auto offered = state.modes.get();
  if (offered.empty()) return {ModeChoice::Kind::no_modes, {}};
  const auto current = state.current_mode.get();
  // Candidates are tried in preference order: for full_access with offered ["yolo",
  // "bypassPermissions"], "bypassPermissions" is chosen.
  for (const auto candidate : mode_candidates(mode)) {
    if (std::find(offered.begin(), offered.end(), candidate) == offered.end()) continue;
    if (current == candidate) return {ModeChoice::Kind::already_current, std::string(candidate)};
    return {ModeChoice::Kind::switch_to, std::string(candidate)};
  }
  // The current mode is passed on so the user can be told it, "" when the agent reported none.
  return {ModeChoice::Kind::no_match, current.value_or("")};
}

}  // namespace agent::acp

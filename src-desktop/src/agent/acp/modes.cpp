#include "agent/acp/modes.hpp"

#include <array>
#include <algorithm>

#include <boost/json/value.hpp>

#include "agent/acp/state.hpp"
#include "agent/catalog/acp.hpp"

namespace agent::acp {

namespace {

constexpr std::array<std::string_view, 2> approval_required_modes{"default", "normal"};
constexpr std::array<std::string_view, 3> accept_edits_modes{"acceptEdits", "accept_edits", "auto-edit"};
constexpr std::array<std::string_view, 1> auto_modes{"auto"};
constexpr std::array<std::string_view, 4> full_access_modes{"bypassPermissions", "yolo", "full-access",
                                                            "full_access"};

const boost::json::value* member(const boost::json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// The first object of category "model" in a "configOptions" array.
const boost::json::object* model_option(const boost::json::array& options) {
  for (const auto& option : options) {
    const auto* object = option.if_object();
    if (!object) continue;
    const auto* category = object->if_contains("category");
    if (category && category->is_string() && category->get_string() == "model") return object;
  }
  return nullptr;
}

const boost::json::string* text(const boost::json::value* value) { return value ? value->if_string() : nullptr; }

// The choices of a model option: its "options", a group (an element with an "options" array)
// standing for its inner elements.
std::vector<model::ModelDescriptor> option_models(const boost::json::object& option) {
  std::vector<model::ModelDescriptor> out;
  const auto* current = text(option.if_contains("currentValue"));
  const auto add = [&](const boost::json::value& choice) {
    const auto* value = text(member(choice, "value"));
    if (!value) return;
    const auto* name = text(member(choice, "name"));
    out.push_back({
        .id = std::string(*value),
        .name = std::string(name ? *name : *value),
        .is_default = current && *current == *value,
    });
  };
  const auto* options = option.if_contains("options");
  if (!options || !options->is_array()) return out;
  for (const auto& element : options->get_array()) {
    const auto* inner = member(element, "options");
    if (inner && inner->is_array()) {
      for (const auto& choice : inner->get_array()) add(choice);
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
  return {};
}

std::optional<std::string> current_model(const boost::json::value& answer) {
  if (const auto* options = member(answer, "configOptions"); options && options->is_array()) {
    if (const auto* option = model_option(options->get_array())) {
      if (const auto* value = text(option->if_contains("currentValue"))) return std::string(*value);
    }
  }
  if (const auto* models = member(answer, "models")) {
    if (const auto* id = text(member(*models, "currentModelId"))) return std::string(*id);
  }
  return std::nullopt;
}

void AcpState::absorb_session(const boost::json::value& answer) {
  const auto* options_value = member(answer, "configOptions");
  const auto* options = options_value ? options_value->if_array() : nullptr;
  const auto* option = options ? model_option(*options) : nullptr;
  const auto* models_value = member(answer, "models");
  const bool has_models = models_value && models_value->is_object();

  if (option) {
    models.set(option_models(*option));
  } else if (options || has_models) {
    models.set(catalog::acp(answer));
  }

  if (const auto* modes_value = member(answer, "modes")) {
    const auto* available = member(*modes_value, "availableModes");
    const auto* current = member(*modes_value, "currentModeId");
    // The protocol requires both; an answer that lacks either is not a report of the modes.
    if (available && current) {
      std::vector<std::string> ids;
      if (const auto* list = available->if_array()) {
        for (const auto& mode : *list) {
          if (const auto* id = text(member(mode, "id"))) ids.emplace_back(*id);
        }
      }
      modes.set(std::move(ids));
      const auto* current_text = current->if_string();
      current_mode.set(current_text ? std::optional<std::string>(*current_text) : std::nullopt);
    }
  }

  if (option && option->contains("id") && option->at("id").is_string()) {
    model_switch.set({ModelSwitch::Kind::config_option, std::string(option->at("id").get_string())});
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
  for (const auto candidate : mode_candidates(mode)) {
    if (std::find(offered.begin(), offered.end(), candidate) == offered.end()) continue;
    if (current == candidate) return {ModeChoice::Kind::already_current, std::string(candidate)};
    return {ModeChoice::Kind::switch_to, std::string(candidate)};
  }
  return {ModeChoice::Kind::no_match, current.value_or("")};
}

}  // namespace agent::acp

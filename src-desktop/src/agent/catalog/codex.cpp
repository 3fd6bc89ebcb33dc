#include "agent/catalog/codex.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace agent::catalog {

namespace {

const boost::json::string* text_member(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  return value == nullptr ? nullptr : value->if_string();
}

// The reasoning-effort option, the only one a catalogue offers; none without values.
std::vector<model::ModelOption> effort_option(std::vector<model::ModelOptionValue> values) {
  std::vector<model::ModelOption> options;
  if (values.empty()) return options;
  options.push_back(model::ModelOption{.id = "effort", .label = "Effort", .values = std::move(values)});
  return options;
}

std::vector<model::ModelOptionValue> effort_values(const boost::json::object& entry) {
  std::vector<model::ModelOptionValue> values;
  const boost::json::value* supported = entry.if_contains("supportedReasoningEfforts");
  if (supported == nullptr || !supported->is_array()) return values;
  const boost::json::string* preferred = text_member(entry, "defaultReasoningEffort");
  for (const boost::json::value& element : supported->get_array()) {
    const boost::json::object* effort = element.if_object();
    if (effort == nullptr) continue;
    const boost::json::string* name = text_member(*effort, "reasoningEffort");
    if (name == nullptr) continue;
    values.push_back(model::ModelOptionValue{
        .id = std::string(*name), .label = std::string(*name), .is_default = preferred != nullptr && *preferred == *name});
  }
  return values;
}

std::optional<model::ModelDescriptor> descriptor(const boost::json::value& element) {
  const boost::json::object* entry = element.if_object();
  if (entry == nullptr) return std::nullopt;
  if (const boost::json::value* hidden = entry->if_contains("hidden"); hidden != nullptr && hidden->is_bool() &&
                                                                      hidden->get_bool()) {
    return std::nullopt;
  }
  const boost::json::string* id = text_member(*entry, "model");
  if (id == nullptr) id = text_member(*entry, "id");
  if (id == nullptr) return std::nullopt;
  const boost::json::string* name = text_member(*entry, "displayName");
  const boost::json::value* is_default = entry->if_contains("isDefault");
  return model::ModelDescriptor{
      .id = std::string(*id),
      .name = std::string(name != nullptr ? *name : *id),
      .is_default = is_default != nullptr && is_default->is_bool() && is_default->get_bool(),
      .is_legacy = false,
      .options = effort_option(effort_values(*entry)),
  };
}

}  // namespace

std::vector<model::ModelDescriptor> codex(const boost::json::value& page) {
  std::vector<model::ModelDescriptor> models;
  const boost::json::object* object = page.if_object();
  if (object == nullptr) return models;
  const boost::json::value* data = object->if_contains("data");
  if (data == nullptr || !data->is_array()) return models;
  for (const boost::json::value& element : data->get_array()) {
    if (std::optional<model::ModelDescriptor> model = descriptor(element)) models.push_back(std::move(*model));
  }
  return models;
}

}  // namespace agent::catalog

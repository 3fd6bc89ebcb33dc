/*
 * Turns one page of a model-list answer into descriptors: codex walks "data", descriptor turns
 * each object into a descriptor or drops it, and effort_values and effort_option build its one
 * reasoning-effort option. Missing or wrongly typed members read as absent, so a bad entry is
 * dropped instead of failing the page.
 */
#include "agent/catalog/codex.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "base/lenient_json.hpp"

namespace agent::catalog {

namespace lenient = base::lenient;

namespace {

// The reasoning-effort option, the only one a catalogue offers; none without values.
std::vector<model::ModelOption> effort_option(std::vector<model::ModelOptionValue> values) {
  std::vector<model::ModelOption> options;
  // With no values there is no option at all, so a model without efforts offers no empty selector.
  if (values.empty()) return options;
  options.push_back(model::ModelOption{.id = "effort", .label = "Effort", .values = std::move(values)});
  return options;
}

std::vector<model::ModelOptionValue> effort_values(const boost::json::object& entry) {
  std::vector<model::ModelOptionValue> values;
  const boost::json::array* supported = lenient::array_of(entry, "supportedReasoningEfforts");
  // An absent or non-array "supportedReasoningEfforts" gives no values.
  if (supported == nullptr) return values;
  // Without a default text no value is marked default; every value whose name equals it is.
  const boost::json::string* preferred = lenient::text_of(entry, "defaultReasoningEffort");
  for (const boost::json::value& element : *supported) {
    const boost::json::object* effort = element.if_object();
    // Elements that are not objects, or have no text "reasoningEffort", are skipped.
    if (effort == nullptr) continue;
    const boost::json::string* name = lenient::text_of(*effort, "reasoningEffort");
    if (name == nullptr) continue;
    values.push_back(model::ModelOptionValue{
        .id = std::string(*name), .label = std::string(*name), .is_default = preferred != nullptr && *preferred == *name});
  }
  return values;
}

std::optional<model::ModelDescriptor> descriptor(const boost::json::value& element) {
  const boost::json::object* entry = element.if_object();
  if (entry == nullptr) return std::nullopt;
  if (lenient::is_true(entry->if_contains("hidden"))) return std::nullopt;
  const boost::json::string* id = lenient::text_of(*entry, "model");
  // "model" wins over "id": {"id":"x","model":"y"} gives id "y".
  if (id == nullptr) id = lenient::text_of(*entry, "id");
  if (id == nullptr) return std::nullopt;
  const boost::json::string* name = lenient::text_of(*entry, "displayName");
  return model::ModelDescriptor{
      .id = std::string(*id),
      .name = std::string(name != nullptr ? *name : *id),
      .is_default = lenient::is_true(entry->if_contains("isDefault")),
      .is_legacy = false,
      .options = effort_option(effort_values(*entry)),
  };
}

}  // namespace

std::vector<model::ModelDescriptor> codex(const boost::json::value& page) {
  std::vector<model::ModelDescriptor> models;
  const boost::json::array* data = lenient::array_of(page, "data");
  if (data == nullptr) return models;
  for (const boost::json::value& element : *data) {
    // Dropped entries leave no gap; the rest keep the page's order.
    if (std::optional<model::ModelDescriptor> model = descriptor(element)) models.push_back(std::move(*model));
  }
  return models;
}

}  // namespace agent::catalog

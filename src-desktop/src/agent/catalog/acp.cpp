#include "agent/catalog/acp.hpp"

#include <boost/json/value.hpp>

namespace agent::catalog {

std::vector<model::ModelDescriptor> acp(const boost::json::value& session) {
  std::vector<model::ModelDescriptor> out;
  const auto* root = session.if_object();
  const auto* models_value = root ? root->if_contains("models") : nullptr;
  const auto* models = models_value ? models_value->if_object() : nullptr;
  if (!models) return out;
  const auto* available_value = models->if_contains("availableModels");
  const auto* available = available_value ? available_value->if_array() : nullptr;
  if (!available) return out;
  const auto* current_value = models->if_contains("currentModelId");
  const auto* current = current_value ? current_value->if_string() : nullptr;
  for (const auto& entry : *available) {
    const auto* object = entry.if_object();
    const auto* id_value = object ? object->if_contains("modelId") : nullptr;
    const auto* id = id_value ? id_value->if_string() : nullptr;
    if (!id) continue;
    const auto* name_value = object->if_contains("name");
    const auto* name = name_value ? name_value->if_string() : nullptr;
    out.push_back({
        .id = std::string(*id),
        .name = std::string(name ? *name : *id),
        .is_default = current && *current == *id,
    });
  }
  return out;
}

}  // namespace agent::catalog

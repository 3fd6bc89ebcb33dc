/*
 * Each ACP model entry becomes one descriptor in the answer's order. A missing "models" object or
 * "availableModels" array gives an empty list rather than an error.
 */
#include "agent/catalog/acp.hpp"

#include <boost/json/value.hpp>

#include "base/lenient_json.hpp"

namespace agent::catalog {

namespace lenient = base::lenient;

std::vector<model::ModelDescriptor> acp(const boost::json::value& session) {
  std::vector<model::ModelDescriptor> out;
  const auto* models = lenient::object_of(session, "models");
  if (!models) return out;
  const auto* available = lenient::array_of(*models, "availableModels");
  if (!available) return out;
  // Without a string currentModelId, no entry is marked default. If several entries share the
  // current id, each of them is marked default.
  const auto* current = lenient::text_of(*models, "currentModelId");
  for (const auto& entry : *available) {
    const auto* id = lenient::text_of(entry, "modelId");
    if (!id) continue;
    const auto* name = lenient::text_of(entry, "name");
    out.push_back({
        .id = std::string(*id),
        .name = std::string(name ? *name : *id),
        .is_default = current && *current == *id,
    });
  }
  return out;
}

}  // namespace agent::catalog

#include "agent/engine/effects/request.hpp"

#include "model/json/codec.hpp"

namespace agent::engine::effects {

std::string to_json(const EffectRequest& request) {
  return json::write(request);
}

std::expected<EffectRequest, json::Error> read_effect_request(std::string_view text) {
  return json::read<EffectRequest>(text);
}

}  // namespace agent::engine::effects

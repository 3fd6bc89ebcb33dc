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

// ---- Special members, built here only ----------------------------------------------------------

namespace agent::engine::effects {

EffectRequest::EffectRequest() = default;
EffectRequest::EffectRequest(const EffectRequest&) = default;
EffectRequest::EffectRequest(EffectRequest&&) noexcept = default;
EffectRequest& EffectRequest::operator=(const EffectRequest&) = default;
EffectRequest& EffectRequest::operator=(EffectRequest&&) noexcept = default;
EffectRequest::~EffectRequest() = default;
bool EffectRequest::operator==(const EffectRequest&) const = default;

}  // namespace agent::engine::effects

template class std::vector<agent::engine::effects::PendingEffect>;

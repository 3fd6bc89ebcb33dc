/*
 * Builds the JSON reader and writer for each effect request record and for the tagged union, and
 * defines once EffectRequest's special members and the PendingEffect vector that the header
 * declares extern. to_json and read_effect_request just forward to json::write and json::read.
 */
#include "agent/engine/effects/request.hpp"

#include "agent/engine/effects/request_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers request.hpp declares.
JSON_CODEC_BUILD(agent::engine::effects::request::ProviderTurnStart);
JSON_CODEC_BUILD(agent::engine::effects::request::ProviderTurnInterrupt);
JSON_CODEC_BUILD(agent::engine::effects::request::ProviderTurnSteer);
JSON_CODEC_BUILD(agent::engine::effects::request::ProviderSessionDetach);
JSON_CODEC_BUILD(agent::engine::effects::request::CheckpointCapture);
JSON_CODEC_BUILD(agent::engine::effects::request::RuntimeRequestRespond);
JSON_CODEC_BUILD(agent::engine::effects::EffectRequest);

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

// The single instantiation that matches the extern template declaration in request.hpp.
template class std::vector<agent::engine::effects::PendingEffect>;

// Looks up the tag word by variant index. A valueless variant reports variant_npos, which is not
// below the count, so it yields an empty view.
std::string_view agent::engine::effects::EffectRequest::type_name() const noexcept {
  return index() < effect_type_count ? json::Union<EffectRequest>::words[index()] : std::string_view{};
}

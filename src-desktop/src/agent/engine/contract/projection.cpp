/*
 * Builds the projection's JSON codecs from projection_codec.hpp, defines once the ThreadProjection
 * special members declared out of line, and instantiates the vector of visible turn items.
 */
#include "agent/engine/contract/projection.hpp"

#include "agent/engine/contract/projection_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers projection.hpp declares.
JSON_CODEC_BUILD(agent::engine::contract::TurnItemVisibility);
JSON_CODEC_BUILD(agent::engine::contract::ProjectedTurnItem);
JSON_CODEC_BUILD(agent::engine::contract::ThreadProjection);

// ---- Special members, built here only ----------------------------------------------------------

namespace agent::engine::contract {

ThreadProjection::ThreadProjection() = default;
ThreadProjection::ThreadProjection(const ThreadProjection&) = default;
// The move is noexcept, so a vector of projections moves them instead of copying every list when
// it grows.
ThreadProjection::ThreadProjection(ThreadProjection&&) noexcept = default;
ThreadProjection& ThreadProjection::operator=(const ThreadProjection&) = default;
ThreadProjection& ThreadProjection::operator=(ThreadProjection&&) noexcept = default;
ThreadProjection::~ThreadProjection() = default;

}  // namespace agent::engine::contract

template class std::vector<agent::engine::contract::ProjectedTurnItem>;

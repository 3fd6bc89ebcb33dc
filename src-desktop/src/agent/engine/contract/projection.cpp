#include "agent/engine/contract/projection.hpp"

// ---- Special members, built here only ----------------------------------------------------------

namespace agent::engine::contract {

ThreadProjection::ThreadProjection() = default;
ThreadProjection::ThreadProjection(const ThreadProjection&) = default;
ThreadProjection::ThreadProjection(ThreadProjection&&) noexcept = default;
ThreadProjection& ThreadProjection::operator=(const ThreadProjection&) = default;
ThreadProjection& ThreadProjection::operator=(ThreadProjection&&) noexcept = default;
ThreadProjection::~ThreadProjection() = default;

}  // namespace agent::engine::contract

template class std::vector<agent::engine::contract::ProjectedTurnItem>;

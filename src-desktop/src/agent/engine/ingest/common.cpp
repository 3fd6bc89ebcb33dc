/*
 * Holds the small helpers that provider output translation shares: a lookup of child projections
 * by id, the conversion of adapter milliseconds to a UTC time, and the choice of which run output
 * belongs to.
 */
#include <limits>

#include "agent/engine/decide/closing.hpp"
#include "agent/engine/ingest/ingested.hpp"
#include "agent/engine/projection/projection.hpp"

namespace agent::engine::ingest {

void Children::add(std::string child_thread_id, const contract::ThreadProjection& projection) {
  // A linear scan keeps insertion order, and a repeated id keeps its first position while its
  // projection is replaced.
  for (auto& entry : entries_) {
    if (entry.first == child_thread_id) {
      entry.second = &projection;
      return;
    }
  }
  entries_.emplace_back(std::move(child_thread_id), &projection);
}

const contract::ThreadProjection* Children::find(std::string_view child_thread_id) const {
  for (const auto& entry : entries_) {
    if (entry.first == child_thread_id) return entry.second;
  }
  return nullptr;
}

time::DateTimeUtc adapter_time(std::uint64_t ms) noexcept {
  // Any value above the largest signed 64-bit count would wrap in the cast, so it yields the
  // default time instead.
  if (ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
  return time::DateTimeUtc::from_ms(static_cast<std::int64_t>(ms));
}

const contract::Run* current_run(const contract::ThreadProjection& projection) {
  // A run in flight is preferred even over a later executed one.
  if (const auto* run = projection::run_in_flight(projection)) return run;
  return projection::latest_executed_run(projection.runs);
}

}  // namespace agent::engine::ingest

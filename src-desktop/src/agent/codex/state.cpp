/*
 * Implements the shared session state. Each method takes the single mutex of the member it
 * touches, copies or updates it, and releases it. No method holds two locks or calls out while
 * locked. TurnTracker decides which turn is active. The pending map is what connects the pump,
 * which adds server requests, to the session, which takes them when the user answers; the pump
 * also takes them by JSON-RPC id when Codex withdraws a request.
 */
#include "agent/codex/state.hpp"

#include <fmt/format.h>

#include "agent/usage_limits/usage_limits.hpp"

namespace agent::codex {

void TurnTracker::started(const std::string& id) {
  // A turn already completed never becomes active again.
  if (completed_.contains(id)) return;
  active_ = id;
}

void TurnTracker::completed(const std::string& id) {
  // Completed ids stay in the set for the tracker's lifetime, so a late start for any of them is
  // still ignored.
  completed_.insert(id);
  // Completing a different turn leaves the active one in place.
  if (active_ == id) active_.reset();
}

PumpState::PumpState(std::string thread_id, std::uint64_t created_at_ms)
    : thread_id_(std::move(thread_id)), created_at_(created_at_ms) {}

PumpState::~PumpState() = default;

void PumpState::turn_started(const std::string& id) {
  std::lock_guard lock(turns_mutex_);
  turns_.started(id);
}

void PumpState::turn_completed(const std::string& id) {
  std::lock_guard lock(turns_mutex_);
  turns_.completed(id);
}

std::optional<std::string> PumpState::active_turn() const {
  std::lock_guard lock(turns_mutex_);
  return turns_.active();
}

boost::json::value PumpState::rate_limits() const {
  std::lock_guard lock(rate_limits_mutex_);
  return rate_limits_;
}

boost::json::value PumpState::merge_rate_limits(const boost::json::object& reading) {
  std::lock_guard lock(rate_limits_mutex_);
  // The first reading replaces the null snapshot with an empty object.
  if (!rate_limits_.is_object()) rate_limits_ = boost::json::object();
  boost::json::object& snapshot = rate_limits_.get_object();
  // The merge is shallow: a top-level member is replaced whole. Snapshot {"a":{...},"b":1} merged
  // with {"b":2} keeps "a" and gives "b" 2.
  for (const auto& member : reading) snapshot[member.key()] = member.value();
  // The copy is made under the lock, so the caller sees exactly this merge's result.
  return rate_limits_;
}

std::optional<std::string> PumpState::limit_reset() const {
  std::lock_guard lock(rate_limits_mutex_);
  // Computed under the lock so the snapshot cannot change during the read.
  return usage_limits::codex_reset(rate_limits_);
}

void PumpState::set_file_changes(const std::string& item_id, std::vector<model::FileChange> changes) {
  std::lock_guard lock(file_changes_mutex_);
  file_changes_[item_id] = std::move(changes);
}

std::optional<std::vector<model::FileChange>> PumpState::file_changes(const std::string& item_id) const {
  std::lock_guard lock(file_changes_mutex_);
  const auto found = file_changes_.find(item_id);
  if (found == file_changes_.end()) return std::nullopt;
  return found->second;
}

void PumpState::set_item(const std::string& item_id, model::Item item) {
  std::lock_guard lock(items_mutex_);
  // A later item with the same id replaces the stored one.
  items_.insert_or_assign(item_id, std::move(item));
}

std::optional<model::Item> PumpState::update_item_changes(const std::string& item_id,
                                                          std::vector<model::FileChange> changes) {
  std::lock_guard lock(items_mutex_);
  const auto found = items_.find(item_id);
  // Changes for an item that was never stored are dropped here.
  if (found == items_.end()) return std::nullopt;
  found->second.body = model::ItemBody::FileChange{std::move(changes)};
  return found->second;
}

std::string PumpState::next_request_id() {
  // Relaxed ordering is enough because only uniqueness of n matters. The counter starts at 1, so
  // the first id ends "-req-1".
  const std::uint64_t n = next_request_.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("{}-{}-req-{}", thread_id_, created_at_, n);
}

void PumpState::add_pending(const std::string& request_id, PendingRpc request) {
  std::lock_guard lock(pending_mutex_);
  // An existing entry with the same request id is replaced.
  pending_.insert_or_assign(request_id, std::move(request));
}

std::optional<PendingRpc> PumpState::take_pending(const std::string& request_id) {
  std::lock_guard lock(pending_mutex_);
  const auto found = pending_.find(request_id);
  if (found == pending_.end()) return std::nullopt;
  PendingRpc request = std::move(found->second);
  pending_.erase(found);
  return request;
}

std::optional<std::string> PumpState::take_pending_by_rpc_id(const boost::json::value& rpc_id) {
  std::lock_guard lock(pending_mutex_);
  // Scans linearly and compares whole JSON values, so the string "7" does not match the number 7.
  // The first match is removed.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second.id == rpc_id) {
      std::string request_id = it->first;
      pending_.erase(it);
      return request_id;
    }
  }
  return std::nullopt;
}

}  // namespace agent::codex

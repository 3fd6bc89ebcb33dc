#pragma once

// The state a Codex session shares with its pump task: the Codex thread id, which turn runs, the
// merged rate-limit snapshot, why the last turn start failed, the last known changes of each
// file-change item, and the server requests waiting for the user.
//
// Every member has its own lock, held only for one copy or update and never while another is
// held, so the pump (the only writer of the snapshot and the item maps) and the session's
// operations on runtime tasks never wait on each other for long. Nothing here waits or does I/O.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/model/request.hpp"
#include "agent/model/vocabulary.hpp"

namespace agent::codex {

// Which turn is active. A completion that arrives before the turn's start is reported (the
// turn/start answer and the "turn/started" notification race the "turn/completed" one) wins: the
// turn does not become active afterwards.
class TurnTracker {
 public:
  void started(const std::string& id);
  void completed(const std::string& id);
  const std::optional<std::string>& active() const { return active_; }

 private:
  std::optional<std::string> active_;
  std::set<std::string, std::less<>> completed_;
};

// A server request waiting for the user's answer, as it came.
struct PendingRpc {
  std::string method;
  boost::json::value id;  // the JSON-RPC id exactly as received
  boost::json::value params;
};

class PumpState {
 public:
  PumpState(std::string thread_id, std::uint64_t created_at_ms);
  PumpState(const PumpState&) = delete;
  PumpState& operator=(const PumpState&) = delete;
  ~PumpState();

  const std::string& thread_id() const { return thread_id_; }
  std::uint64_t created_at() const { return created_at_; }

  void turn_started(const std::string& id);
  void turn_completed(const std::string& id);
  std::optional<std::string> active_turn() const;

  // A copy of the merged snapshot (null until the first accepted reading).
  boost::json::value rate_limits() const;
  // Copies each member of `reading` into the snapshot (which becomes an object first) and answers a
  // copy of the result.
  boost::json::value merge_rate_limits(const boost::json::object& reading);
  // The reset time of the exhausted windows of the snapshot.
  std::optional<std::string> limit_reset() const;

  void set_file_changes(const std::string& item_id, std::vector<model::FileChange> changes);
  std::optional<std::vector<model::FileChange>> file_changes(const std::string& item_id) const;
  void set_item(const std::string& item_id, model::Item item);
  // Gives the stored item the changes as its body and answers a copy; nothing when none is stored.
  std::optional<model::Item> update_item_changes(const std::string& item_id, std::vector<model::FileChange> changes);

  // "{thread id}-{created at}-req-{n}", n counting from 1.
  std::string next_request_id();
  void add_pending(const std::string& request_id, PendingRpc request);
  std::optional<PendingRpc> take_pending(const std::string& request_id);
  // Removes the pending request whose JSON-RPC id equals `rpc_id` and answers its request id.
  std::optional<std::string> take_pending_by_rpc_id(const boost::json::value& rpc_id);

 private:
  const std::string thread_id_;
  const std::uint64_t created_at_;

  mutable std::mutex turns_mutex_;
  TurnTracker turns_;
  mutable std::mutex rate_limits_mutex_;
  boost::json::value rate_limits_;
  mutable std::mutex file_changes_mutex_;
  std::map<std::string, std::vector<model::FileChange>, std::less<>> file_changes_;
  mutable std::mutex items_mutex_;
  std::map<std::string, model::Item, std::less<>> items_;
  mutable std::mutex pending_mutex_;
  std::map<std::string, PendingRpc, std::less<>> pending_;
  std::atomic<std::uint64_t> next_request_{1};
};

}  // namespace agent::codex

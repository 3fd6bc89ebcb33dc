#pragma once

// The engine's record of one chat thread, carried whole by every thread event, and the small records
// it is made of: where the thread comes from (lineage, fork source), its explicit settle state and
// its plan for resuming after a provider usage limit.
//
// The records here that hold lists, optional records or variants are copied, moved, destroyed and
// compared by functions defined once, in thread.cpp, where the lists of them are built too: a unit
// that copies a thread record calls those functions instead of compiling them again.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "agent/engine/contract/actor.hpp"
#include "agent/engine/contract/mode.hpp"
#include "agent/engine/contract/pull_request_link.hpp"
#include "agent/engine/time.hpp"
#include "model/json/declare.hpp"

namespace agent::engine::contract {

enum class ThreadRelationship : std::uint8_t { fork, subagent };

// A thread's place in its family. A thread made on request has no parent and is its own root.
struct AppThreadLineage {
  std::optional<std::string> parent_thread_id;
  std::optional<ThreadRelationship> relationship_to_parent;
  std::string root_thread_id;

  bool operator==(const AppThreadLineage&) const = default;
};

// The execution node a forked thread starts from.
struct NodeForkSource {
  std::string node_id;

  bool operator==(const NodeForkSource&) const = default;
};

// Where a thread was started from; the execution node is the one kind of starting point.
struct ThreadForkSource : std::variant<NodeForkSource> {
  using variant::variant;
};

// A settle state set explicitly; while a thread has none the engine settles it by itself.
enum class SettledOverride : std::uint8_t { settled, active };

// The pending resume of a thread after a provider usage limit. "resetAt" is kept as the provider gave
// it: it is parsed only where the engine works out when to resume, so a text that does not parse
// stops the automatic resume instead of failing the whole thread record.
struct LimitRecovery {
  std::optional<std::string> request_id;
  std::string run_id;
  std::string reset_at;
  bool auto_resume = false;

  bool operator==(const LimitRecovery&) const = default;
};

// The front end's change of a thread's limit recovery (argument "recovery" of
// set_agent_limit_recovery). The engine's command rules, not this record, insist on "autoResume".
struct LimitRecoveryUpdate {
  std::string run_id;
  std::string reset_at;
  std::optional<bool> auto_resume;

  bool operator==(const LimitRecoveryUpdate&) const = default;
};

// Why a thread was unsettled; written as "reason" into the engine's command receipts.
enum class UnsettleReason : std::uint8_t { user };

struct AppThread {
  Actor created_by = Actor::user;
  CreationSource creation_source = CreationSource::web;
  std::string id;
  std::string title;
  std::string provider_instance_id;
  ModelSelection model_selection;
  RuntimeMode runtime_mode = RuntimeMode::approval_required;
  InteractionMode interaction_mode = InteractionMode::default_;
  std::optional<std::string> branch;
  std::string worktree_path;
  // Absent and empty are different values: a thread that never had links has no list at all.
  std::optional<std::vector<ThreadPullRequestLink>> pull_requests;
  std::optional<LimitRecovery> limit_recovery;
  std::optional<std::string> active_provider_thread_id;
  AppThreadLineage lineage;
  std::optional<ThreadForkSource> forked_from;
  time::DateTimeUtc created_at;
  time::DateTimeUtc updated_at;
  std::optional<time::DateTimeUtc> archived_at;
  std::optional<SettledOverride> settled_override;
  std::optional<time::DateTimeUtc> settled_at;
  std::optional<time::DateTimeUtc> unsettled_at;

  AppThread();
  AppThread(const AppThread&);
  AppThread(AppThread&&) noexcept;
  AppThread& operator=(const AppThread&);
  AppThread& operator=(AppThread&&) noexcept;
  ~AppThread();
  bool operator==(const AppThread&) const;
};

// ---- JSON forms (instantiated once, in thread.cpp) ------------------------------------------------

std::string to_json(const AppThread& thread);
boost::json::value to_json_value(const AppThread& thread);
std::expected<AppThread, json::Error> read_app_thread(std::string_view text);
// The payload of a stored thread event, already parsed.
std::expected<AppThread, json::Error> read_app_thread_value(const boost::json::value& value);

std::string to_json(const LimitRecoveryUpdate& update);
boost::json::value to_json_value(const LimitRecoveryUpdate& update);
// The command argument "recovery", already parsed; null is refused.
std::expected<LimitRecoveryUpdate, json::Error> read_limit_recovery_update_value(const boost::json::value& value);

}  // namespace agent::engine::contract

// Read and written out of line: the tables live in thread_codec.hpp, the reader and
// writer are built once, in thread.cpp.
JSON_CODEC(agent::engine::contract::ThreadRelationship, enumeration, "ThreadRelationship");
JSON_CODEC(agent::engine::contract::SettledOverride, enumeration, "SettledOverride");
JSON_CODEC(agent::engine::contract::UnsettleReason, enumeration, "UnsettleReason");
JSON_CODEC(agent::engine::contract::AppThreadLineage, record, "AppThreadLineage");
JSON_CODEC(agent::engine::contract::NodeForkSource, record, "NodeForkSource");
JSON_CODEC(agent::engine::contract::ThreadForkSource, internal_union, "ThreadForkSource");
JSON_CODEC(agent::engine::contract::LimitRecovery, record, "LimitRecovery");
JSON_CODEC(agent::engine::contract::LimitRecoveryUpdate, record, "LimitRecoveryUpdate");
JSON_CODEC(agent::engine::contract::AppThread, record, "AppThread");


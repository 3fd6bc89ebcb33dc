#pragma once

// The engine's mirror of each agent program working for a thread: a session (one running
// connection to the program, with the capability matrix set for it at start), a provider thread
// (one conversation of the program as the engine tracks it) and a provider turn (one turn sent to
// such a conversation). Each travels whole as an event payload and is kept one per "id" in the
// projection. Equality covers every field, the capability matrix and all references included: the
// engine lists an identical event body once when it closes a session or settles lost work.
//
// The records here that hold lists, optional records or variants are copied, moved, destroyed and
// compared by functions defined once, in provider_session.cpp, where the lists of them are built
// too: a unit that copies one of them calls those functions instead of compiling them again.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/fwd.hpp>

#include "agent/engine/capabilities.hpp"
#include "agent/engine/contract/provider.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/contract/work.hpp"
#include "agent/engine/time.hpp"
#include "model/json/declare.hpp"

namespace agent::engine::contract {

enum class ProviderSessionStatus : std::uint8_t { starting, ready, running, waiting, stopped, error };

struct ProviderSession {
  std::string id;
  // The kind of agent program that runs the session.
  std::string driver;
  std::string provider_instance_id;
  ProviderSessionStatus status = ProviderSessionStatus::starting;
  std::string cwd;
  std::optional<std::string> model;
  capabilities::ProviderCapabilities capabilities;
  time::DateTimeUtc created_at;
  time::DateTimeUtc updated_at;
  std::optional<std::string> last_error;

  ProviderSession();
  ProviderSession(const ProviderSession&);
  ProviderSession(ProviderSession&&) noexcept;
  ProviderSession& operator=(const ProviderSession&);
  ProviderSession& operator=(ProviderSession&&) noexcept;
  ~ProviderSession();
  bool operator==(const ProviderSession&) const;
};

// The payload of "provider-session.detached".
struct ProviderSessionDetached {
  std::string provider_session_id;
  time::DateTimeUtc detached_at;
  std::optional<std::string> reason;

  bool operator==(const ProviderSessionDetached&) const = default;
};

enum class ProviderThreadStatus : std::uint8_t { not_loaded, idle, active, archived, closed, error };

struct ProviderThread {
  // The context hand-offs recorded for this provider thread.
  std::vector<std::string> handoff_ids;
  std::string id;
  std::string driver;
  std::string provider_instance_id;
  std::optional<std::string> provider_session_id;
  std::optional<std::string> app_thread_id;
  std::optional<std::string> owner_node_id;
  std::optional<ProviderRef> native_thread_ref;
  std::optional<ProviderRef> native_conversation_head_ref;
  ProviderThreadStatus status = ProviderThreadStatus::not_loaded;
  // The range of the thread's run ordinals that this provider thread served.
  std::optional<std::uint32_t> first_run_ordinal;
  std::optional<std::uint32_t> last_run_ordinal;
  std::vector<PendingBackgroundTask> pending_background_tasks;
  std::optional<ThreadTokenUsageSnapshot> context_usage;
  std::optional<ProviderThreadNativeMetadata> native_metadata;
  time::DateTimeUtc created_at;
  time::DateTimeUtc updated_at;

  ProviderThread();
  ProviderThread(const ProviderThread&);
  ProviderThread(ProviderThread&&) noexcept;
  ProviderThread& operator=(const ProviderThread&);
  ProviderThread& operator=(ProviderThread&&) noexcept;
  ~ProviderThread();
  bool operator==(const ProviderThread&) const;
};

// "completed" and the statuses after it are a finished turn.
enum class ProviderTurnStatus : std::uint8_t { pending, running, completed, interrupted, failed, cancelled };

struct ProviderTurn {
  std::string id;
  std::string provider_thread_id;
  std::string node_id;
  std::optional<std::string> run_attempt_id;
  std::optional<ProviderRef> native_turn_ref;
  // Number of the turn within its provider thread.
  std::uint32_t ordinal = 0;
  ProviderTurnStatus status = ProviderTurnStatus::pending;
  std::optional<time::DateTimeUtc> started_at;
  std::optional<time::DateTimeUtc> completed_at;
  std::optional<ProviderTurnTokenUsage> token_usage;

  ProviderTurn();
  ProviderTurn(const ProviderTurn&);
  ProviderTurn(ProviderTurn&&) noexcept;
  ProviderTurn& operator=(const ProviderTurn&);
  ProviderTurn& operator=(ProviderTurn&&) noexcept;
  ~ProviderTurn();
  bool operator==(const ProviderTurn&) const;
};

// ---- JSON forms ----

std::string to_json(const ProviderSession& session);
boost::json::value to_json_value(const ProviderSession& session);
std::expected<ProviderSession, json::Error> read_provider_session(std::string_view text);
std::expected<ProviderSession, json::Error> read_provider_session_value(const boost::json::value& value);

std::string to_json(const ProviderSessionDetached& detached);
boost::json::value to_json_value(const ProviderSessionDetached& detached);
std::expected<ProviderSessionDetached, json::Error> read_provider_session_detached(std::string_view text);
std::expected<ProviderSessionDetached, json::Error> read_provider_session_detached_value(
    const boost::json::value& value);

std::string to_json(const ProviderThread& thread);
boost::json::value to_json_value(const ProviderThread& thread);
std::expected<ProviderThread, json::Error> read_provider_thread(std::string_view text);
std::expected<ProviderThread, json::Error> read_provider_thread_value(const boost::json::value& value);

// The status alone is also a value of its own: usage telemetry copies it into a finished-turn event.
std::string to_json(ProviderTurnStatus status);
boost::json::value to_json_value(ProviderTurnStatus status);

std::string to_json(const ProviderTurn& turn);
boost::json::value to_json_value(const ProviderTurn& turn);
std::expected<ProviderTurn, json::Error> read_provider_turn(std::string_view text);
std::expected<ProviderTurn, json::Error> read_provider_turn_value(const boost::json::value& value);

}  // namespace agent::engine::contract

// Built once, in provider_session.cpp.
extern template class std::vector<agent::engine::contract::ProviderSession>;
extern template class std::vector<agent::engine::contract::ProviderThread>;
extern template class std::vector<agent::engine::contract::ProviderTurn>;

// Read and written out of line: the tables live in provider_session_codec.hpp, the reader and
// writer are built once, in provider_session.cpp.
JSON_CODEC(agent::engine::contract::ProviderSessionStatus, enumeration, "ProviderSessionStatus");
JSON_CODEC(agent::engine::contract::ProviderSession, record, "ProviderSession");
JSON_CODEC(agent::engine::contract::ProviderSessionDetached, record, "ProviderSessionDetached");
JSON_CODEC(agent::engine::contract::ProviderThreadStatus, enumeration, "ProviderThreadStatus");
JSON_CODEC(agent::engine::contract::ProviderThread, record, "ProviderThread");
JSON_CODEC(agent::engine::contract::ProviderTurnStatus, enumeration, "ProviderTurnStatus");
JSON_CODEC(agent::engine::contract::ProviderTurn, record, "ProviderTurn");


#pragma once

// The state one Agent Client Protocol session shares between its operations (start, turns,
// steering, interrupt, mode and model changes, answers) and its pump task, which reads the agent's
// messages.
//
// Every mutable field sits behind a lock of its own, held for one read or read-modify-write and
// never across a wait; the only nesting is tool calls, then the turn tracker (a tool-call merge
// reads the active turn). Counters are atomics. Nothing here talks to the agent: the session and
// the pump do, and the functions over this state (updates, tool calls, permissions, modes) are
// plain code that tests drive with JSON fixtures.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "agent/model/models.hpp"
#include "agent/model/vocabulary.hpp"
#include "base/clock.hpp"
#include "runtime/locked.hpp"

namespace agent::acp {

using runtime::Locked;

// The running turn: its id, when it started, whether the user asked to cancel it, and the ids of
// the session/prompt requests that belong to it (the first prompt, then each steering message).
// The answer to the last id ends the turn.
struct TurnTracker {
  std::vector<std::uint64_t> prompt_ids;
  std::optional<std::string> active_turn;
  std::uint64_t started_at = 0;
  bool interrupted = false;
};

enum class TextKind : std::uint8_t { message, thought };

// A streamed text item still receiving chunks.
struct OpenText {
  std::string item_id;
  std::string text;
  TextKind kind = TextKind::message;
};

// A tool call as known so far: every update merged into one object.
struct ToolCall {
  boost::json::object merged;
  std::uint64_t started = 0;
};

// One option of a permission request, as the agent offered it.
struct PermissionOption {
  std::string id;
  std::string kind;  // "allow_once", "allow_always", "reject_once", "reject_always" or anything else
  bool operator==(const PermissionOption&) const = default;
};

// A permission request waiting for the user's answer.
struct PendingPermission {
  boost::json::value rpc_id;  // the agent's JSON-RPC id, as received
  std::vector<PermissionOption> options;
};

// How this agent switches models.
struct ModelSwitch {
  enum class Kind : std::uint8_t { none, config_option, set_model };
  Kind kind = Kind::none;
  std::string config_id;  // with config_option: the agent's model option
  bool operator==(const ModelSwitch&) const = default;
};

// The rest of `path` after the folder `base` (component-wise), when `path` lies strictly inside it.
std::optional<std::string_view> path_inside(std::string_view path, std::string_view base);

class AcpState {
 public:
  // `cwd` is the session folder; its canonical form is resolved here (once) for relative paths
  // and for the folder check of automatic approvals.
  AcpState(std::string cwd, std::string agent_name, model::RuntimeMode mode, model::ModelSelection selection,
           std::vector<boost::json::value> mcp_servers, const base::Clock& clock = base::SystemClock::instance());
  AcpState(const AcpState&) = delete;
  AcpState& operator=(const AcpState&) = delete;
  ~AcpState();

  // Fixed at start.
  const std::string cwd;
  const std::string agent_name;
  const std::vector<boost::json::value> mcp_servers;
  // The canonical folder when it differs from cwd (through a symbolic link); none when equal or
  // not resolvable.
  const std::optional<std::string> real_cwd;
  // The canonical folder whatever it is; none when it cannot be resolved (then nothing counts as
  // inside it).
  const std::optional<std::string> canonical_cwd;
  const base::Clock& clock;
  const std::uint64_t created_at;  // ms since the epoch; first number of every id made here

  // Wall-clock milliseconds since the epoch, 0 before it.
  std::uint64_t now_ms() const;

  // The agent's session id, "" while unknown.
  std::string session_id() const;
  void set_session_id(std::optional<std::string> id);
  std::optional<std::string> active_turn() const;
  // The path as shown to the user: relative to the session folder (or its canonical form) when
  // it lies strictly inside, else unchanged.
  std::string relative(std::string_view path) const;
  // Every pending permission, leaving none.
  std::vector<std::pair<std::string, PendingPermission>> drain_pending();
  // Takes in the modes, models and model switch of a session/new, session/load, session/set_model
  // or session/set_config_option answer, or of a config_option_update.
  void absorb_session(const boost::json::value& answer);

  Locked<std::optional<std::string>> session;
  Locked<TurnTracker> turn;
  std::atomic<std::uint64_t> turn_sequence{1};
  Locked<std::map<std::string, PendingPermission>> permissions;
  std::atomic<std::uint64_t> request_sequence{1};
  Locked<std::optional<OpenText>> message_text;
  Locked<std::optional<OpenText>> thought_text;
  std::atomic<std::uint64_t> item_sequence{1};
  Locked<std::map<std::string, ToolCall>> tool_calls;
  Locked<std::vector<std::string>> modes;
  Locked<std::optional<std::string>> current_mode;
  Locked<ModelSwitch> model_switch;
  Locked<model::ModelSelection> model_selection;
  Locked<std::vector<model::ModelDescriptor>> models;
  Locked<model::RuntimeMode> runtime_mode;
  Locked<model::TokenUsage> usage;
  std::atomic<bool> image_prompts{false};
};

}  // namespace agent::acp

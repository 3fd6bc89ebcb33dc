#pragma once

// The state one Claude Code session shares between its operations (turn start, steering,
// interrupt, answers, mode and model changes) and its pump task, which translates every line the
// program writes. Each field sits behind its own lock, held for one lookup or update and never
// across a wait or a write. Where two are held at once the order is fixed: `subagents` before
// `turn`; nothing else nests.
//
// This header and the translators built on it use no Asio: they are plain functions over this
// record, tested line by line with JSON fixtures.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/adapter/output.hpp"
#include "agent/model/models.hpp"
#include "agent/model/vocabulary.hpp"
#include "runtime/locked.hpp"

namespace base {
class Clock;
}  // namespace base

namespace agent::claude {

using runtime::Locked;

// The running turn, as the session's operations and the translator see it.
struct TurnTracker {
  std::optional<std::string> active;        // the running turn's id
  std::set<std::string> pending_steers;     // uuids of user lines written into the running turn, not yet echoed
  std::set<std::string> carried_steers;     // such uuids still unechoed when their turn ended
  std::uint64_t started_at_ms = 0;          // the running turn's start
  bool interrupted = false;                 // the user asked to interrupt the running turn
};

// A permission prompt of the program that waits for the user's answer.
struct PendingPermission {
  std::string request_id;  // the program's id of its control request, exactly as it sent it
  std::string tool_name;
  std::optional<std::string> tool_use_id;
  boost::json::value input;        // null when absent
  boost::json::value suggestions;  // the program's "permission_suggestions", null when absent
};

// A text or thinking block being streamed, started as an item before the complete message arrives.
struct StreamBlock {
  enum class Kind : std::uint8_t { text, thinking };
  std::string item_id;
  Kind kind = Kind::text;
};

struct StreamBlocks {
  std::optional<std::string> message_id;     // the message whose blocks are being streamed
  std::map<std::uint64_t, StreamBlock> open;  // by block index: started, not yet completed
};

class ClaudeState {
 public:
  // `cwd` is the session's working folder as text; `clock` gives the times put into events.
  explicit ClaudeState(std::string cwd);
  ClaudeState(std::string cwd, const base::Clock& clock);
  ClaudeState(const ClaudeState&) = delete;
  ClaudeState& operator=(const ClaudeState&) = delete;
  ~ClaudeState();

  std::optional<std::string> active_turn() const;
  // Wall-clock milliseconds since 1970; 0 when the clock reads earlier.
  std::uint64_t now_ms() const;

  // "claude-{created_at_ms}-turn-{n}" with the next turn number.
  std::string next_turn_id();
  // "claude-{created_at_ms}-req-{n}" with the next request number.
  std::string next_request_id();

  const base::Clock& clock;
  const std::string cwd;
  const std::uint64_t created_at_ms;

  Locked<std::optional<std::string>> session_id;  // set at start, replaced by the program's report
  Locked<TurnTracker> turn;
  Locked<std::map<std::string, PendingPermission>> permissions;  // by the request id the runtime knows
  Locked<StreamBlocks> stream;
  Locked<std::map<std::string, model::Item>> items;  // tool items by tool_use id, until their result
  Locked<model::TokenUsage> usage;                   // the session's running totals
  Locked<std::map<std::string, std::optional<std::string>>> limit_resets;  // rejecting limits and their reset time
  Locked<std::map<std::string, std::string>> task_parents;  // tool_use id to subagent task id
  Locked<std::map<std::string, model::SubagentTask>> subagents;
  Locked<std::map<std::string, std::uint64_t>> block_counts;  // completed blocks without a streamed start
  Locked<std::set<std::string>> secret_tool_uses;             // tool uses whose results are shown masked
  Locked<model::ModelSelection> selection;                    // what the program runs with
  Locked<std::vector<model::ModelDescriptor>> models;
  Locked<model::RuntimeMode> mode{model::RuntimeMode::approval_required};

  std::atomic<std::uint64_t> next_turn{1};
  std::atomic<std::uint64_t> next_request{1};
  std::atomic<bool> auth_failed{false};  // an assistant line reported a lost sign-in
};

// What translating one line yields; the pump handles the list in order.
// The answer value of a control request, or its error text.
using ControlResult = std::variant<boost::json::value, std::string>;

namespace translated {
// The answer to one of the session's own control requests.
struct ControlAnswer {
  std::string request_id;
  ControlResult result;
};
// A success control response to write for one of the program's control requests.
struct ControlSuccess {
  std::string request_id;
  boost::json::value response;
};
// An error control response to write.
struct ControlError {
  std::string request_id;
  std::string error;
};
}  // namespace translated

struct Translated : std::variant<model::AgentEvent, adapter::IncomingRequest, adapter::session_output::RequestClosed,
                                 translated::ControlAnswer, translated::ControlSuccess, translated::ControlError> {
  using variant::variant;
  using Event = model::AgentEvent;
  using Request = adapter::IncomingRequest;
  using RequestClosed = adapter::session_output::RequestClosed;
  using ControlAnswer = translated::ControlAnswer;
  using ControlSuccess = translated::ControlSuccess;
  using ControlError = translated::ControlError;

  Translated(const Translated&);
  Translated(Translated&&) noexcept;
  Translated& operator=(const Translated&);
  Translated& operator=(Translated&&) noexcept;
  ~Translated();
};

}  // namespace agent::claude

extern template class std::vector<agent::claude::Translated>;

#pragma once

// What an Agent Client Protocol agent's session/update notifications and its answers to
// session/prompt become: agent events, in order. Plain functions over the session state; the pump
// feeds them and sends what they return.
//
// Streamed text: the chunks of one kind (agent message or thought) make one item, started by its
// first chunk and completed when a chunk of the other kind, a tool call, a plan given as text or
// the end of the turn closes it. Chunk texts are passed on whole; the longer texts that are shown
// as results (plans, summaries, tool output) are cut by `adapter::bounded`.
//
// The translators never fail: members of the wrong JSON type count as absent, unknown kinds give
// nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "agent/acp/state.hpp"
#include "agent/model/vocabulary.hpp"

namespace agent::acp {

using Events = std::vector<model::AgentEvent>;

// The update object of a session/update's params, or null when the update must be dropped: one
// for another session (once the session id is known), or one without a text "sessionUpdate".
const boost::json::object* session_update(const boost::json::value& params, const AcpState& state);

// The events of one update object.
Events translate_update(const boost::json::object& update, AcpState& state);

// The events of one streamed content block of `kind`: the other kind's open text closed first,
// then item started (for a new item) and the text delta. A block without usable text gives none.
Events text_chunk(const boost::json::value& block, TextKind kind, AcpState& state);
// Completes the open text of `kind`, if any.
Events close_text(AcpState& state, TextKind kind);
// The thought, then the message.
Events close_texts(AcpState& state);

std::vector<model::PlanStep> plan_steps(const boost::json::value& entries);

// The place of an answered session/prompt id in the running turn.
enum class PromptAnswer : std::uint8_t {
  unknown,    // not a prompt of this turn: ignored
  earlier,    // an earlier prompt of a steered turn: removed from the list, the turn goes on
  ends_turn,  // the turn's last prompt: the turn ends (finish_turn)
};
PromptAnswer take_prompt_answer(AcpState& state, std::uint64_t id);

// A failed session/prompt as the turn end needs it.
struct PromptFailure {
  std::int64_t code = -32000;
  std::string message;
  bool from_agent = false;  // an error answer of the agent, not one made by the connection
};

// The events that end the turn after its last prompt was answered with `result` or `failure`
// (exactly one of them), once the pending permissions are withdrawn: the closed texts, the
// sign-in notice of a -32000 error of the agent, the turn end, the usage, the thread status.
// Resets the turn tracker.
Events finish_turn(AcpState& state, const boost::json::value* result, const PromptFailure* failure);

}  // namespace agent::acp

#pragma once

// Replaying a thread's history to a provider conversation that has not seen all of it. Before a run's
// turn starts, `prepare` decides whether the target conversation misses earlier runs, picks what of
// their history fits the conversation's remaining window and renders it as text for the turn's input;
// once the turn has started, `delivered` marks that hand-off as sent. Everything here is pure: it
// reads the projection and returns records and observations for the engine to commit.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/contract/context.hpp"
#include "agent/engine/contract/fwd.hpp"
#include "agent/engine/contract/observation.hpp"
#include "agent/engine/time.hpp"

namespace agent::engine::handoff {

// The texts `prepare` fails with. The last is a code the front end turns into its own message.
inline constexpr std::string_view no_provider_thread = "The run has no provider thread.";
inline constexpr std::string_view no_conversation_id = "The provider has no conversation id.";
inline constexpr std::string_view user_message_gone = "The user message is gone.";
inline constexpr std::string_view context_full = "agent_handoff_context_full";

// The history entry of one turn item, or nothing for kinds that are not replayed (reasoning, tool
// calls, requests, notices, ...).
std::optional<contract::HistoricalMessage> historical(const contract::TurnItem& item, contract::RunStatus run_status);

// One line of the hand-off text: the message's compact JSON and a line feed. Its byte length is what
// the message costs in every budget.
std::string render(const contract::HistoricalMessage& message);

// A hand-off ready to be sent: `handoff.summary_text` goes in front of the user's request, and the
// observations (the hand-off, its transfer, the target provider thread, the run and the hand-off's
// turn item, in that order, each tied to the run and its root node) record it.
struct Prepared {
  contract::ContextHandoff handoff;
  std::vector<contract::Observation> observations;
};

// The hand-off for the run about to start, nothing when the target conversation needs none, or one of
// the texts above. `fresh_conversation` treats the target conversation as holding nothing of the
// thread, whatever the projection says it has seen.
std::expected<std::optional<Prepared>, std::string> prepare(const contract::ThreadProjection& projection,
                                                            std::string_view run_id, bool fresh_conversation,
                                                            time::DateTimeUtc now);

// The rows that mark the run's pending hand-off as delivered inline, its transfer as consumed and its
// turn item as completed; empty when the run has no pending hand-off. None names a run or a node.
std::vector<contract::Observation> delivered(const contract::ThreadProjection& projection, std::string_view run_id,
                                             time::DateTimeUtc now);

}  // namespace agent::engine::handoff

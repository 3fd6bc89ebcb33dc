#pragma once

// The chat facade's decisions over records it already holds: the texts it answers with, the
// window's model selection and answer in the engine's terms, and what a thread's projection says
// about an open request, a queued message and the agent's turn. Pure functions, no Asio.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "agent/error/error.hpp"
#include "agent/engine/contract/fwd.hpp"
#include "agent/engine/contract/request.hpp"
#include "agent/engine/host/records.hpp"
#include "agent/model/response.hpp"
#include "storage/error.hpp"

namespace agent::engine::host {

inline constexpr std::string_view unknown_thread = "Unknown thread.";
inline constexpr std::string_view request_not_open = "This request is no longer open.";
inline constexpr std::string_view choice_not_offered = "This request does not offer that choice.";
inline constexpr std::string_view decision_needed = "An answer needs a decision.";
// Codes the window translates.
inline constexpr std::string_view settings_locked = "agent_queue_settings_locked";
inline constexpr std::string_view request_pending = "agent_queue_request_pending";
inline constexpr std::string_view queue_missing = "agent_queue_missing";
// What a secret answer is stored as.
inline constexpr std::string_view secret_mark = "[secret]";
// The title every new thread starts with.
inline constexpr std::string_view new_chat_title = "New chat";

// A failed dispatch as the facade's error: a refusal the engine wrote as a code (see is_code) is a
// code, every other one its sentence.
AgentError error(const contract::DispatchError& error);
// A failed storage call: its sentence.
AgentError error(const storage::StorageError& error);
// A failure the engine's services answer as text (the checkpoint store, the attachments): a code
// when it is one, else the sentence.
AgentError error(std::string text);
// Whether an engine text is a code the window translates rather than a sentence: lower-case words
// joined by '_' ("agent_queue_missing"), nothing else.
bool is_code(std::string_view text);

// A fresh version-4 UUID: the command id of every command that has no id of its own.
std::string fresh_id();

// The window's selection on an instance: its options in ascending option id, each value as text.
contract::ModelSelection model_selection(std::string instance_id, const model::ModelSelection& selection);

// The window's runtime mode in the agent side's spelling.
model::RuntimeMode agent_mode(contract::RuntimeMode mode);

// The engine's decision for the window's answer: "allow" accept, "allow_for_session"
// acceptForSession, "deny" decline, "cancel" cancel, "answer" none, "option" by the kind of the
// offered option it names. Fails with `choice_not_offered` or `decision_needed`.
std::expected<std::optional<contract::ApprovalDecision>, AgentError> approval_decision(
    const model::RequestResponse& answer, std::span<const model::RequestOption> offered);

// The answers as the engine may store them, by question id: the secret ones (listed by the answer,
// or marked secret by a question of a user-input request) replaced by `secret_mark`. Nothing when
// the answer carries none.
std::optional<boost::json::object> masked_answers(const model::RequestResponse& answer,
                                                  const model::RequestBody& body);

// The pending request with this id that the agent can still be answered for, with the detail its
// turn item carries; `request_not_open` otherwise.
std::expected<PendingRequest, AgentError> find_pending_request(const contract::ThreadProjection& projection,
                                                                std::string_view request_id);

// The queued run of the message, the run in flight and whether a request is pending;
// `queue_missing` when the message is not queued.
std::expected<QueuedMessage, AgentError> find_queued(const contract::ThreadProjection& projection,
                                                      std::string_view message_id);

// How far the agent got with the newest run that is not queued.
TurnState turn_state(const contract::ThreadProjection& projection);

}  // namespace agent::engine::host

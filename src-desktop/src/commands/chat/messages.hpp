#pragma once

// Chat commands that talk to a thread's agent: sending a message, the messages waiting in the
// thread's queue, interrupting a turn, stopping the agent's session, the thread's model and
// permission mode, and the user's answers to the agent's requests.
//
// Every body first resolves the thread as a live one (its worktree open and not being removed),
// then hands one operation to the chat facade; the facade builds the engine command and the engine
// judges it against the thread as it finds it under its lock, so nothing checked here is final. A
// body that dispatches passes its caller (the window, or a remote browser) with the command. Every
// failure is one text the front end shows: a resolution's, the facade's, or the engine's own words.
// `core` must outlive the awaited call.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/engine/contract/message_context.hpp"
#include "agent/engine/policy/caller.hpp"
#include "agent/model/models.hpp"
#include "agent/model/response.hpp"
#include "agent/model/uploads.hpp"
#include "commands/core.hpp"
#include "commands/router.hpp"

namespace commands {

// Sends one message (text, uploads, context) to the thread and answers its id. The engine command's
// id is "send-" and the message id (`message_id`, else a fresh one), so a message the engine already
// accepted is answered with its id again and neither saved nor dispatched a second time.
// `generate_names` asks for a generated title and branch name.
boost::asio::awaitable<std::expected<agent::model::MessageReceipt, std::string>> send_agent_message(
    const Core& core, std::string thread_id, std::string text,
    std::optional<std::vector<agent::model::ImageUpload>> images,
    std::optional<std::vector<agent::model::FileUpload>> files,
    std::optional<agent::engine::contract::MessageContext> context, std::optional<bool> generate_names,
    std::optional<std::string> message_id, agent::engine::policy::Caller caller);

// The queued message sent under `message_id`: replaced text and context, cancelled, or handed to
// the agent now (steering the active turn, else starting the queue with it). "agent_queue_missing"
// once it is no longer queued.
boost::asio::awaitable<std::expected<void, std::string>> edit_queued_agent_message(
    const Core& core, std::string thread_id, std::string message_id, std::string text,
    std::optional<agent::engine::contract::MessageContext> context, agent::engine::policy::Caller caller);
boost::asio::awaitable<std::expected<void, std::string>> cancel_queued_agent_message(
    const Core& core, std::string thread_id, std::string message_id, agent::engine::policy::Caller caller);
boost::asio::awaitable<std::expected<void, std::string>> send_queued_agent_message_now(
    const Core& core, std::string thread_id, std::string message_id, agent::engine::policy::Caller caller);
// Lets a held queue run again.
boost::asio::awaitable<std::expected<void, std::string>> resume_agent_queue(const Core& core, std::string thread_id,
                                                                            agent::engine::policy::Caller caller);

// Interrupts the newest active run (holding the queue), else detaches every provider session of
// the thread; nothing to do is no failure.
boost::asio::awaitable<std::expected<void, std::string>> interrupt_agent_turn(const Core& core, std::string thread_id,
                                                                              agent::engine::policy::Caller caller);
// Stops the thread's live agent session through the provider runtime; no engine command.
boost::asio::awaitable<std::expected<void, std::string>> stop_agent_session(const Core& core, std::string thread_id);

// The thread's model selection on `instance_id`, or on the thread's own agent instance when none.
boost::asio::awaitable<std::expected<void, std::string>> set_agent_model(const Core& core, std::string thread_id,
                                                                         agent::model::ModelSelection model,
                                                                         std::optional<std::string> instance_id,
                                                                         agent::engine::policy::Caller caller);
// The thread's permission mode; an idle live session is switched at once, a busy one at its next
// turn.
boost::asio::awaitable<std::expected<void, std::string>> set_agent_mode(const Core& core, std::string thread_id,
                                                                        agent::model::RuntimeMode mode,
                                                                        agent::engine::policy::Caller caller);

// The user's answer to one of the agent's open requests: the engine records it (secret answers as
// "[secret]"), the agent gets it whole.
boost::asio::awaitable<std::expected<void, std::string>> respond_agent_request(const Core& core, std::string thread_id,
                                                                               agent::model::RequestResponse response,
                                                                               agent::engine::policy::Caller caller);

void register_chat_messages(Router& router);

}  // namespace commands

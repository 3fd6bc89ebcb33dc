/*
 * Implements the chat commands that act on a thread's live agent and registers them with the
 * router. Every body resolves the thread through chat_thread before touching the facade:
 * send_agent_message and stop_agent_session spell the steps out, the others pass a lambda to
 * on_thread, which resolves the thread, hands the facade and the thread id to the lambda and turns
 * the facade's error into text. Lambdas that capture moved values are mutable so they can move
 * them once more into the facade call. register_chat_messages binds each body to its command name
 * and the names of its arguments.
 */
#include "commands/chat/messages.hpp"

#include <utility>

#include "agent/engine/host/provider_sessions.hpp"
#include "agent/engine/host/records.hpp"
#include "commands/chat/on_thread.hpp"
#include "commands/declare.hpp"

namespace commands {

namespace contract = agent::engine::contract;
namespace host = agent::engine::host;

boost::asio::awaitable<std::expected<agent::model::MessageReceipt, std::string>> send_agent_message(
    const Core& core, std::string thread_id, std::string text,
    std::optional<std::vector<agent::model::ImageUpload>> images,
    std::optional<std::vector<agent::model::FileUpload>> files, std::optional<contract::MessageContext> context,
    std::optional<bool> generate_names, std::optional<std::string> message_id, Caller caller) {
  // The message is assembled before the thread is resolved, and thread_id is moved into it, so
  // later steps read the id from the message.
  host::NewMessage message;
  message.thread_id = std::move(thread_id);
  message.text = std::move(text);
  // An absent image or file list leaves that upload field as the message was built.
  if (images) message.uploads.images = std::move(*images);
  if (files) message.uploads.files = std::move(*files);
  message.context = std::move(context);
  // A missing generateNames means no generated title or branch name.
  message.generate_names = generate_names.value_or(false);
  message.message_id = std::move(message_id);
  // chat_thread takes its id by value, so message.thread_id is copied here and stays set for
  // send_message.
  auto resolving = chat_thread(core, message.thread_id);
  auto place = co_await std::move(resolving);
  if (!place) co_return std::unexpected(std::move(place.error()));
  // The whole message is moved into the facade together with the caller, after which message is no
  // longer used.
  auto sending = place->chat.send_message(std::move(message), caller);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(err(std::move(sent.error())));
  // The facade's answer, the message's id, is wrapped as the receipt.
  co_return agent::model::MessageReceipt{std::move(*sent)};
}

boost::asio::awaitable<std::expected<void, std::string>> edit_queued_agent_message(
    const Core& core, std::string thread_id, std::string message_id, std::string text,
    std::optional<contract::MessageContext> context, Caller caller) {
  // on_thread keeps the lambda in its coroutine frame, so the captured strings stay alive until
  // the facade call takes them.
  return on_thread(core, std::move(thread_id), chat_thread,
                   [message_id = std::move(message_id), text = std::move(text), context = std::move(context), caller](
                       const Chat& chat, std::string id) mutable {
                     // Because the captures are moved into edit_queued, the lambda serves one call
                     // only, which is all on_thread makes.
                     return chat.edit_queued(std::move(id), std::move(message_id), std::move(text), std::move(context),
                                             caller);
                   });
}

boost::asio::awaitable<std::expected<void, std::string>> cancel_queued_agent_message(const Core& core,
                                                                                     std::string thread_id,
                                                                                     std::string message_id,
                                                                                     Caller caller) {
  // Same shape as editing, with only the message id and the caller captured.
  return on_thread(core, std::move(thread_id), chat_thread,
                   [message_id = std::move(message_id), caller](const Chat& chat, std::string id) mutable {
                     return chat.cancel_queued(std::move(id), std::move(message_id), caller);
                   });
}

boost::asio::awaitable<std::expected<void, std::string>> send_queued_agent_message_now(const Core& core,
                                                                                       std::string thread_id,
                                                                                       std::string message_id,
                                                                                       Caller caller) {
  return on_thread(core, std::move(thread_id), chat_thread,
                   [message_id = std::move(message_id), caller](const Chat& chat, std::string id) mutable {
                     return chat.send_queued_now(std::move(id), std::move(message_id), caller);
                   });
}

boost::asio::awaitable<std::expected<void, std::string>> resume_agent_queue(const Core& core, std::string thread_id,
                                                                            Caller caller) {
  // Nothing but the caller is captured, so the lambda needs no mutable.
  return on_thread(core, std::move(thread_id), chat_thread,
                   [caller](const Chat& chat, std::string id) { return chat.resume_queue(std::move(id), caller); });
}

boost::asio::awaitable<std::expected<void, std::string>> interrupt_agent_turn(const Core& core, std::string thread_id,
                                                                              Caller caller) {
  return on_thread(core, std::move(thread_id), chat_thread,
                   [caller](const Chat& chat, std::string id) { return chat.interrupt(std::move(id), caller); });
}

boost::asio::awaitable<std::expected<void, std::string>> stop_agent_session(const Core& core, std::string thread_id) {
  auto resolving = chat_thread(core, thread_id);
  auto place = co_await std::move(resolving);
  if (!place) co_return std::unexpected(std::move(place.error()));
  // sessions() reaches the provider sessions directly instead of dispatching an engine command, so
  // no caller is passed.
  auto stopping = place->chat.sessions().stop(std::move(thread_id));
  // Whatever the stop answers is discarded; once the thread resolves, the command answers success.
  co_await std::move(stopping);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> set_agent_model(const Core& core, std::string thread_id,
                                                                         agent::model::ModelSelection model,
                                                                         std::optional<std::string> instance_id,
                                                                         Caller caller) {
  return on_thread(core, std::move(thread_id), chat_thread,
                   [instance_id = std::move(instance_id), model = std::move(model), caller](const Chat& chat,
                                                                                            std::string id) mutable {
                     // set_provider_model takes the instance before the model, unlike the
                     // command's model, instanceId order.
                     return chat.set_provider_model(std::move(id), std::move(instance_id), std::move(model), caller);
                   });
}

boost::asio::awaitable<std::expected<void, std::string>> set_agent_mode(const Core& core, std::string thread_id,
                                                                        agent::model::RuntimeMode mode, Caller caller) {
  return on_thread(core, std::move(thread_id), chat_thread, [mode, caller](const Chat& chat, std::string id) {
    // engine_mode converts the window's mode to the engine's at the moment of the call.
    return chat.set_mode(std::move(id), engine_mode(mode), caller);
  });
}

boost::asio::awaitable<std::expected<void, std::string>> respond_agent_request(const Core& core, std::string thread_id,
                                                                               agent::model::RequestResponse response,
                                                                               Caller caller) {
  return on_thread(core, std::move(thread_id), chat_thread,
                   [response = std::move(response), caller](const Chat& chat, std::string id) mutable {
                     // The response is moved into the facade whole.
                     return chat.respond(std::move(id), std::move(response), caller);
                   });
}

void register_chat_messages(Router& router) {
  // The names after the command name follow the body's parameters after core, in order; core and
  // the caller are not named.
  declare<&send_agent_message>(router, "send_agent_message", "threadId", "text", "images", "files", "context",
                               "generateNames", "messageId");
  declare<&edit_queued_agent_message>(router, "edit_queued_agent_message", "threadId", "messageId", "text", "context");
  declare<&cancel_queued_agent_message>(router, "cancel_queued_agent_message", "threadId", "messageId");
  declare<&send_queued_agent_message_now>(router, "send_queued_agent_message_now", "threadId", "messageId");
  declare<&resume_agent_queue>(router, "resume_agent_queue", "threadId");
  declare<&interrupt_agent_turn>(router, "interrupt_agent_turn", "threadId");
  // stop_agent_session takes no caller, so only the thread id is named.
  declare<&stop_agent_session>(router, "stop_agent_session", "threadId");
  declare<&set_agent_model>(router, "set_agent_model", "threadId", "model", "instanceId");
  declare<&set_agent_mode>(router, "set_agent_mode", "threadId", "mode");
  declare<&respond_agent_request>(router, "respond_agent_request", "threadId", "response");
}

}  // namespace commands

/*
 * Turns the window's message and session commands into calls on the chat facade. Each handler
 * reads its arguments from the command context, fetches the shared application state, and awaits a
 * body that takes only plain values and a Caller, so other routing can run the same body with a
 * different caller. Every body resolves the thread through chat_thread before touching the facade,
 * and most go through on_live_thread for that step. Records with codecs of their own, such as
 * uploads, message context, model selection, runtime mode and request responses, are read through
 * their reader functions. register_chat_messages binds each command name to its handler.
 */
#include "commands/chat_messages.hpp"
#include "commands/helpers.hpp"

#include <memory>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/engine/host/provider_sessions.hpp"
#include "agent/model/uploads.hpp"
#include "commands/answer.hpp"
#include "commands/chat_frame.hpp"

namespace commands::chat {

namespace {

namespace contract = agent::engine::contract;
namespace host = agent::engine::host;

// --- Reading the arguments -------------------------------------------------------------------------
// The records with readers of their own are read through them, so that this unit does not compile
// their codecs again; a refusal is framed like every other argument error.

template <class T>
using Reader = std::expected<T, json::Error> (*)(const boost::json::value&);

// The argument under `key` read by `reader`; absent or null is none.
template <class T>
std::expected<std::optional<T>, std::string> optional_record(const Context& ctx, std::string_view key,
                                                             Reader<T> reader) {
  // Reading as an optional JSON value lets a missing key and an explicit null both mean none,
  // while a present value of the wrong kind still fails in get itself.
  auto raw = ctx.args().get<std::optional<boost::json::value>>(key);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (!*raw) return std::optional<T>();
  // Only a present, non-null value reaches the reader; its error message is wrapped by
  // invalid_args with the key and command name, so it looks like any other argument error.
  auto read = reader(**raw);
  if (!read) return std::unexpected(invalid_args(key, ctx.command(), read.error().message));
  return std::optional<T>(std::move(*read));
}

// The argument under `key` read by `reader`; it must be there.
template <class T>
std::expected<T, std::string> required_record(const Context& ctx, std::string_view key, Reader<T> reader) {
  // Unlike optional_record, a missing key is an error here, and it comes from get, not from the
  // reader.
  auto raw = ctx.args().get<boost::json::value>(key);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto read = reader(*raw);
  if (!read) return std::unexpected(invalid_args(key, ctx.command(), read.error().message));
  return std::move(*read);
}

// Every argument is read and checked before any field of the message is filled, so the first bad
// argument returns its error and no partly built message escapes.
std::expected<host::NewMessage, std::string> new_message(const Context& ctx) {
  host::NewMessage message;
  auto thread_id = ctx.args().get<std::string>("threadId");
  if (!thread_id) return std::unexpected(std::move(thread_id.error()));
  auto text = ctx.args().get<std::string>("text");
  if (!text) return std::unexpected(std::move(text.error()));
  auto images = optional_record(
      ctx, "images", Reader<std::vector<agent::model::ImageUpload>>(&agent::model::read_image_uploads_value));
  if (!images) return std::unexpected(std::move(images.error()));
  auto files = optional_record(ctx, "files",
                               Reader<std::vector<agent::model::FileUpload>>(&agent::model::read_file_uploads_value));
  if (!files) return std::unexpected(std::move(files.error()));
  auto context =
      optional_record(ctx, "context", Reader<contract::MessageContext>(&contract::read_message_context_value));
  if (!context) return std::unexpected(std::move(context.error()));
  // generateNames is optional; when it is absent or null it counts as false below.
  auto generate_names = ctx.args().get<std::optional<bool>>("generateNames");
  if (!generate_names) return std::unexpected(std::move(generate_names.error()));
  auto message_id = ctx.args().get<std::optional<std::string>>("messageId");
  if (!message_id) return std::unexpected(std::move(message_id.error()));

  message.thread_id = std::move(*thread_id);
  message.text = std::move(*text);
  // Images and files replace the default uploads only when they were given, so an absent list
  // leaves the NewMessage default untouched rather than clearing it.
  if (*images) message.uploads.images = std::move(**images);
  if (*files) message.uploads.files = std::move(**files);
  // context and message_id stay optional: none is passed on as none, not as an empty value.
  message.context = std::move(*context);
  message.generate_names = generate_names->value_or(false);
  message.message_id = std::move(*message_id);
  return message;
}

// The application state, kept alive by the handler across its waits.
std::expected<std::shared_ptr<Core>, std::string> core_of(const Context& ctx) { return ctx.state<Core>("core"); }

// --- Handlers ------------------------------------------------------------------------------------

boost::asio::awaitable<shell::Answer> send_agent_message(Context& ctx) {
  // The arguments are checked before the state is fetched, so a malformed request fails without
  // touching the application state.
  auto message = new_message(ctx);
  if (!message) co_return fail(message.error());
  auto core = core_of(ctx);
  if (!core) co_return fail(core.error());
  // The shared pointer is copied into a local for the whole coroutine because the body takes the
  // Core by reference and suspends; this copy keeps the Core alive until the body is done.
  const std::shared_ptr<Core> held = *core;
  auto sending = chat::send_agent_message(*held, std::move(*message), Caller::Window);
  auto sent = co_await std::move(sending);
  if (!sent) co_return fail(sent.error());
  // A successful send answers its string wrapped in a MessageReceipt, not the bare string.
  co_return ok(agent::model::MessageReceipt{std::move(*sent)});
}

boost::asio::awaitable<shell::Answer> edit_queued_agent_message(Context& ctx) {
  auto thread_id = ctx.args().get<std::string>("threadId");
  if (!thread_id) co_return fail(thread_id.error());
  auto message_id = ctx.args().get<std::string>("messageId");
  if (!message_id) co_return fail(message_id.error());
  auto text = ctx.args().get<std::string>("text");
  if (!text) co_return fail(text.error());
  // The edit may carry a new message context; absent or null sends none.
  auto context =
      optional_record(ctx, "context", Reader<contract::MessageContext>(&contract::read_message_context_value));
  if (!context) co_return fail(context.error());
  auto core = core_of(ctx);
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = *core;
  auto editing = chat::edit_queued_agent_message(*held, std::move(*thread_id), std::move(*message_id), std::move(*text),
                                                 std::move(*context), Caller::Window);
  auto edited = co_await std::move(editing);
  // reply turns the void-or-text result into the answer: success when empty, the text as a
  // failure.
  co_return reply(edited);
}

// The queue commands that name a queued message: threadId and messageId.
template <class Body>
boost::asio::awaitable<shell::Answer> queued_message_command(Context& ctx, Body body) {
  // Shared by the cancel and send-now commands: both take exactly threadId and messageId and
  // always run as Caller::Window.
  auto thread_id = ctx.args().get<std::string>("threadId");
  if (!thread_id) co_return fail(thread_id.error());
  auto message_id = ctx.args().get<std::string>("messageId");
  if (!message_id) co_return fail(message_id.error());
  auto core = core_of(ctx);
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = *core;
  // body must return an awaitable of the same void-or-text result that reply accepts; it is
  // created and awaited while held keeps the Core alive.
  auto running = body(*held, std::move(*thread_id), std::move(*message_id), Caller::Window);
  auto done = co_await std::move(running);
  co_return reply(done);
}

// The commands that name only a thread.
template <class Body>
boost::asio::awaitable<shell::Answer> thread_command(Context& ctx, Body body) {
  // Unlike queued_message_command, no Caller is passed here: each registered lambda chooses its
  // own, and stop_agent_session takes none at all.
  auto thread_id = ctx.args().get<std::string>("threadId");
  if (!thread_id) co_return fail(thread_id.error());
  auto core = core_of(ctx);
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = *core;
  auto running = body(*held, std::move(*thread_id));
  auto done = co_await std::move(running);
  co_return reply(done);
}

boost::asio::awaitable<shell::Answer> set_agent_model(Context& ctx) {
  auto thread_id = ctx.args().get<std::string>("threadId");
  if (!thread_id) co_return fail(thread_id.error());
  // The model selection must be present; the instance id is optional and passed on as none when
  // absent.
  auto model = required_record(ctx, "model", Reader<agent::model::ModelSelection>(&agent::model::read_model_selection));
  if (!model) co_return fail(model.error());
  auto instance_id = ctx.args().get<std::optional<std::string>>("instanceId");
  if (!instance_id) co_return fail(instance_id.error());
  auto core = core_of(ctx);
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = *core;
  auto setting =
      chat::set_agent_model(*held, std::move(*thread_id), std::move(*model), std::move(*instance_id), Caller::Window);
  auto set = co_await std::move(setting);
  co_return reply(set);
}

boost::asio::awaitable<shell::Answer> set_agent_mode(Context& ctx) {
  auto thread_id = ctx.args().get<std::string>("threadId");
  if (!thread_id) co_return fail(thread_id.error());
  // The runtime mode is a required record in the window's model, and set_agent_mode below converts
  // it for the engine.
  auto mode = required_record(ctx, "mode", Reader<agent::model::RuntimeMode>(&agent::model::read_runtime_mode));
  if (!mode) co_return fail(mode.error());
  auto core = core_of(ctx);
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = *core;
  auto setting = chat::set_agent_mode(*held, std::move(*thread_id), *mode, Caller::Window);
  auto set = co_await std::move(setting);
  co_return reply(set);
}

boost::asio::awaitable<shell::Answer> respond_agent_request(Context& ctx) {
  auto thread_id = ctx.args().get<std::string>("threadId");
  if (!thread_id) co_return fail(thread_id.error());
  // The response to an agent request must be present and is read through its own codec before the
  // thread is resolved.
  auto response = required_record(ctx, "response",
                                  Reader<agent::model::RequestResponse>(&agent::model::read_request_response_value));
  if (!response) co_return fail(response.error());
  auto core = core_of(ctx);
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = *core;
  auto answering = chat::respond_agent_request(*held, std::move(*thread_id), std::move(*response), Caller::Window);
  auto answered = co_await std::move(answering);
  co_return reply(answered);
}

}  // namespace

// --- Bodies --------------------------------------------------------------------------------------

boost::asio::awaitable<std::expected<std::string, std::string>> send_agent_message(const Core& core,
                                                                                   host::NewMessage message,
                                                                                   Caller caller) {
  // The thread is resolved first, and its failure is returned as is, before the message is moved
  // into the facade.
  auto resolving = chat_thread(core, message.thread_id);
  auto place = co_await std::move(resolving);
  if (!place) co_return std::unexpected(std::move(place.error()));
  auto sending = place->chat.send_message(std::move(message), caller);
  auto sent = co_await std::move(sending);
  // with_text hands back the facade's result in this function's string-error form; a success
  // carries the string the handler wraps in a MessageReceipt.
  co_return with_text(std::move(sent));
}

namespace {

// Resolves the thread for work on its live session, then awaits what `act` starts on the facade
// (given the facade and the thread's id).
template <class Act>
boost::asio::awaitable<std::expected<void, std::string>> on_live_thread(const Core& core, std::string thread_id,
                                                                        Act act) {
  // The thread id is used here to resolve the thread and only moved into act after that await has
  // finished, so the id cannot be empty while resolution still reads it.
  auto resolving = chat_thread(core, thread_id);
  auto place = co_await std::move(resolving);
  if (!place) co_return std::unexpected(std::move(place.error()));
  // act gets the resolved place's facade and the id, and returns an awaitable that is awaited
  // here, so every caller's lambda must return what with_text accepts.
  auto acting = act(place->chat, std::move(thread_id));
  auto acted = co_await std::move(acting);
  co_return with_text(std::move(acted));
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> edit_queued_agent_message(
    const Core& core, std::string thread_id, std::string message_id, std::string text,
    std::optional<contract::MessageContext> context, Caller caller) {
  // The lambda is mutable so that its captured message id, text and context can be moved out on
  // its single call.
  auto task = on_live_thread(
      core, std::move(thread_id),
      [message_id = std::move(message_id), text = std::move(text), context = std::move(context), caller](
          const Chat& chat, std::string id) mutable {
        return chat.edit_queued(std::move(id), std::move(message_id), std::move(text), std::move(context), caller);
      });
  co_return co_await std::move(task);
}

boost::asio::awaitable<std::expected<void, std::string>> cancel_queued_agent_message(const Core& core,
                                                                                     std::string thread_id,
                                                                                     std::string message_id,
                                                                                     Caller caller) {
  // Cancelling names a queued message by thread and message id; resolution failures come back
  // before the facade is asked.
  auto task = on_live_thread(core, std::move(thread_id),
                             [message_id = std::move(message_id), caller](const Chat& chat, std::string id) mutable {
                               return chat.cancel_queued(std::move(id), std::move(message_id), caller);
                             });
  co_return co_await std::move(task);
}

boost::asio::awaitable<std::expected<void, std::string>> send_queued_agent_message_now(const Core& core,
                                                                                       std::string thread_id,
                                                                                       std::string message_id,
                                                                                       Caller caller) {
  // Sends the named queued message right away, through the same resolve-then-act path as cancel.
  auto task = on_live_thread(core, std::move(thread_id),
                             [message_id = std::move(message_id), caller](const Chat& chat, std::string id) mutable {
                               return chat.send_queued_now(std::move(id), std::move(message_id), caller);
                             });
  co_return co_await std::move(task);
}

boost::asio::awaitable<std::expected<void, std::string>> resume_agent_queue(const Core& core, std::string thread_id,
                                                                            Caller caller) {
  // Only the id and the caller are needed, so the lambda needs no mutable capture.
  auto task = on_live_thread(core, std::move(thread_id), [caller](const Chat& chat, std::string id) {
    return chat.resume_queue(std::move(id), caller);
  });
  co_return co_await std::move(task);
}

boost::asio::awaitable<std::expected<void, std::string>> interrupt_agent_turn(const Core& core, std::string thread_id,
                                                                              Caller caller) {
  // Interrupts the thread's current turn once the thread resolves.
  auto task = on_live_thread(core, std::move(thread_id), [caller](const Chat& chat, std::string id) {
    return chat.interrupt(std::move(id), caller);
  });
  co_return co_await std::move(task);
}

// Unlike the other bodies, this one takes no Caller and does not go through on_live_thread: it
// stops the session through sessions() and ignores whatever stop gives back.
boost::asio::awaitable<std::expected<void, std::string>> stop_agent_session(const Core& core, std::string thread_id) {
  auto resolving = chat_thread(core, thread_id);
  auto place = co_await std::move(resolving);
  if (!place) co_return std::unexpected(std::move(place.error()));
  auto stopping = place->chat.sessions().stop(std::move(thread_id));
  co_await std::move(stopping);
  // Once the thread has resolved, the answer is success whatever the stop did.
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> set_agent_model(const Core& core, std::string thread_id,
                                                                         agent::model::ModelSelection model,
                                                                         std::optional<std::string> instance_id,
                                                                         Caller caller) {
  auto task = on_live_thread(
      core, std::move(thread_id),
      [instance_id = std::move(instance_id), model = std::move(model), caller](const Chat& chat,
                                                                               std::string id) mutable {
        // The facade takes the instance id before the model, the reverse of this function's
        // parameters.
        return chat.set_provider_model(std::move(id), std::move(instance_id), std::move(model), caller);
      });
  co_return co_await std::move(task);
}

boost::asio::awaitable<std::expected<void, std::string>> set_agent_mode(const Core& core, std::string thread_id,
                                                                        agent::model::RuntimeMode mode, Caller caller) {
  auto task = on_live_thread(core, std::move(thread_id), [mode, caller](const Chat& chat, std::string id) {
    // engine_mode converts the window's RuntimeMode into the engine's mode before the call.
    return chat.set_mode(std::move(id), engine_mode(mode), caller);
  });
  co_return co_await std::move(task);
}

boost::asio::awaitable<std::expected<void, std::string>> respond_agent_request(const Core& core, std::string thread_id,
                                                                               agent::model::RequestResponse response,
                                                                               Caller caller) {
  auto task = on_live_thread(core, std::move(thread_id),
                             [response = std::move(response), caller](const Chat& chat, std::string id) mutable {
                               // The response record is moved into the facade along with the
                               // resolved id.
                               return chat.respond(std::move(id), std::move(response), caller);
                             });
  co_return co_await std::move(task);
}

// --- Registration --------------------------------------------------------------------------------

void register_chat_messages(Router& router) {
  // Every command registered here runs as Caller::Window; stop_agent_session takes no caller.
  router.add_async("send_agent_message", [](Context& ctx) { return send_agent_message(ctx); });
  router.add_async("edit_queued_agent_message", [](Context& ctx) { return edit_queued_agent_message(ctx); });
  router.add_async("cancel_queued_agent_message", [](Context& ctx) {
    return queued_message_command(
        ctx, [](const Core& core, std::string thread_id, std::string message_id, Caller caller) {
          return cancel_queued_agent_message(core, std::move(thread_id), std::move(message_id), caller);
        });
  });
  router.add_async("send_queued_agent_message_now", [](Context& ctx) {
    return queued_message_command(
        ctx, [](const Core& core, std::string thread_id, std::string message_id, Caller caller) {
          return send_queued_agent_message_now(core, std::move(thread_id), std::move(message_id), caller);
        });
  });
  router.add_async("resume_agent_queue", [](Context& ctx) {
    return thread_command(ctx, [](const Core& core, std::string thread_id) {
      return resume_agent_queue(core, std::move(thread_id), Caller::Window);
    });
  });
  router.add_async("interrupt_agent_turn", [](Context& ctx) {
    return thread_command(ctx, [](const Core& core, std::string thread_id) {
      return interrupt_agent_turn(core, std::move(thread_id), Caller::Window);
    });
  });
  router.add_async("stop_agent_session", [](Context& ctx) {
    return thread_command(
        ctx, [](const Core& core, std::string thread_id) { return stop_agent_session(core, std::move(thread_id)); });
  });
  router.add_async("set_agent_model", [](Context& ctx) { return set_agent_model(ctx); });
  router.add_async("set_agent_mode", [](Context& ctx) { return set_agent_mode(ctx); });
  router.add_async("respond_agent_request", [](Context& ctx) { return respond_agent_request(ctx); });
}

}  // namespace commands::chat

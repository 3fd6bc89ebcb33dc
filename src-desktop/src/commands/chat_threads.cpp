/*
 * Serves the window's commands that list, create, rename, open and close agent threads. Each body
 * checks that the chat facade and the project worktree are there, calls the facade, and answers
 * thread rows that row_answer and rows_answer turn into JSON. Opening a thread subscribes a
 * channel through item_writer and answers a subscription id, and close_agent_thread later takes
 * that id back to close_chat_subscription. Failures travel as text and the handlers answer them
 * with fail.
 */
#include "commands/chat_threads.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <boost/json/array.hpp>

#include "agent/engine/contract/stream.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/host/records.hpp"
#include "commands/answer.hpp"
#include "commands/chat_frame.hpp"
#include "commands/helpers.hpp"
#include "git/error.hpp"

namespace commands::chat {

namespace asio = boost::asio;
namespace contract = agent::engine::contract;
using agent::engine::dispatch::SubscriptionId;
using agent::engine::policy::Caller;
using contract::ThreadShell;

namespace {

shell::Answer row_answer(const std::expected<ThreadShell, std::string>& row) {
  // A failed lookup answers its text; a found row answers as its JSON form.
  if (!row) return fail(row.error());
  return contract::to_json_value(*row);
}

shell::Answer rows_answer(const std::expected<std::vector<ThreadShell>, std::string>& rows) {
  if (!rows) return fail(rows.error());
  boost::json::array out;
  // Reserving once keeps the array from growing step by step for a project with many threads.
  out.reserve(rows->size());
  for (const ThreadShell& row : *rows) out.push_back(contract::to_json_value(row));
  return boost::json::value(std::move(out));
}

// The subscriber of one channel: each item as one message of its compact JSON, handed to the page
// as written (a thread's snapshot can run to megabytes). It runs on the task that publishes, for
// committed events under the thread's lock, so it only hands the message to the channel. False once
// the page behind the channel has gone: the engine then drops it. An item that cannot be written is
// passed over and the subscription stays.
agent::engine::dispatch::Subscriber item_writer(shell::Channel events) {
  // The channel is moved into the lambda, so it lives as long as the subscription does.
  return [events = std::move(events)](const contract::ThreadStreamItem& item) -> bool {
    std::string message;
    try {
      message = contract::to_json(item);
    } catch (const std::exception&) {
      // A write that throws skips only this item: returning true keeps the subscription alive.
      return true;
    }
    // send_json's result is the answer, so a channel whose page is gone gives false and the engine
    // drops the subscriber.
    return events.send_json(message);
  };
}

}  // namespace

asio::awaitable<std::expected<std::vector<ThreadShell>, std::string>> list_agent_threads(const Core& core,
                                                                                        std::string path) {
  // The facade is checked before the path, so with no chat running the answer is its error even
  // for a bad path.
  auto chat = take_chat(core);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  // check_open yields the opened worktree; its native path goes to the facade as UTF-8 through
  // git::lossy_utf8, and only that worktree's threads are asked for.
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto listing = chat->threads_in({git::lossy_utf8(open->native())});
  auto rows = co_await std::move(listing);
  co_return with_text(std::move(rows));
}

asio::awaitable<std::expected<ThreadShell, std::string>> create_agent_thread(const Core& core, NewThreadArgs args,
                                                                            Caller caller) {
  auto chat = take_chat(core);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  auto open = check_open(core, args.path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // The facade checks the naming branch against the worktree's current branch, records it only when
  // it is a temporary chat branch, and makes the command id "create-" and the thread id.
  agent::engine::host::NewThread request;
  // The worktree comes from check_open, not from the raw path argument.
  request.worktree = std::move(*open);
  request.instance_id = std::move(args.instance_id);
  request.selection = std::move(args.model);
  // engine_mode converts the window's runtime mode into the engine's value.
  request.runtime_mode = engine_mode(args.mode);
  // A thread id of none is passed on as none.
  request.thread_id = std::move(args.thread_id);
  request.branch = std::move(args.naming_branch);
  auto creating = chat->create_thread(std::move(request), caller);
  auto created = co_await std::move(creating);
  co_return with_text(std::move(created));
}

asio::awaitable<std::expected<ThreadShell, std::string>> rename_agent_thread(const Core& core, std::string path,
                                                                            std::string thread_id, std::string title,
                                                                            Caller caller) {
  // The thread must belong to the project at path before anything else; thread_id is copied here,
  // not moved, because the rename below still needs it.
  auto belongs = co_await check_project_thread(core, std::move(path), thread_id);
  if (!belongs) co_return std::unexpected(std::move(belongs.error()));
  auto chat = take_chat(core);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  // The title goes as it came: the engine trims it and refuses an empty or unchanged one.
  auto renaming = chat->rename_thread(std::move(thread_id), std::move(title), caller);
  auto renamed = co_await std::move(renaming);
  // rename_thread already answers in the string-error form, so it is returned without with_text.
  co_return renamed;
}

asio::awaitable<std::expected<SubscriptionId, std::string>> open_agent_thread(const Core& core, std::string thread_id,
                                                                             shell::Channel events) {
  // The thread's worktree may be a remembered one, or under removal: reading its history is allowed.
  auto place = co_await chat_history_thread(core, thread_id);
  // The history lookup is used in place of chat_thread, so a thread whose worktree is not live can
  // still be read.
  if (!place) co_return std::unexpected(std::move(place.error()));
  // The thread's items are delivered to the given channel through item_writer.
  auto subscribing = place->chat.open_thread(std::move(thread_id), std::nullopt, item_writer(std::move(events)));
  auto subscribed = co_await std::move(subscribing);
  // The answer is the subscription id that close_agent_thread takes to end this subscription.
  co_return with_text(std::move(subscribed));
}

void close_chat_subscription(const Core& core, std::string_view thread_id, SubscriptionId subscription) {
  // Without a running chat there is nothing to close, and the call quietly does nothing.
  if (!core.chat) return;
  core.chat->close_thread(thread_id, subscription);
}

void register_chat_threads(Router& router) {
  router.add_async("list_agent_threads", [](Context& ctx) -> asio::awaitable<shell::Answer> {
    auto path = ctx.args().get<std::string>("path");
    if (!path) co_return fail(path.error());
    auto core = ctx.state<Core>("core");
    if (!core) co_return fail(core.error());
    // Both list commands take only a path and answer a JSON array of thread rows.
    auto rows = co_await list_agent_threads(**core, std::move(*path));
    co_return rows_answer(rows);
  });

  router.add_async("list_project_agent_threads", [](Context& ctx) -> asio::awaitable<shell::Answer> {
    auto path = ctx.args().get<std::string>("path");
    if (!path) co_return fail(path.error());
    auto core = ctx.state<Core>("core");
    if (!core) co_return fail(core.error());
    auto rows = co_await list_project_agent_threads(**core, std::move(*path));
    co_return rows_answer(rows);
  });

  router.add_async("create_agent_thread", [](Context& ctx) -> asio::awaitable<shell::Answer> {
    // All arguments are read and checked before the state is fetched; mode and model must be
    // present, while namingBranch and threadId may be absent or null.
    const Args& a = ctx.args();
    auto path = a.get<std::string>("path");
    if (!path) co_return fail(path.error());
    auto instance_id = a.get<std::string>("instanceId");
    if (!instance_id) co_return fail(instance_id.error());
    auto mode = a.get<agent::model::RuntimeMode>("mode");
    if (!mode) co_return fail(mode.error());
    auto model = a.get<agent::model::ModelSelection>("model");
    if (!model) co_return fail(model.error());
    auto naming_branch = a.get<std::optional<std::string>>("namingBranch");
    if (!naming_branch) co_return fail(naming_branch.error());
    auto thread_id = a.get<std::optional<std::string>>("threadId");
    if (!thread_id) co_return fail(thread_id.error());
    auto core = ctx.state<Core>("core");
    if (!core) co_return fail(core.error());
    NewThreadArgs args{.path = std::move(*path),
                       .instance_id = std::move(*instance_id),
                       .mode = *mode,
                       .model = std::move(*model),
                       .naming_branch = std::move(*naming_branch),
                       .thread_id = std::move(*thread_id)};
    // Commands from the window always create as Caller::Window.
    auto row = co_await create_agent_thread(**core, std::move(args), Caller::Window);
    co_return row_answer(row);
  });

  router.add_async("rename_agent_thread", [](Context& ctx) -> asio::awaitable<shell::Answer> {
    const Args& a = ctx.args();
    auto path = a.get<std::string>("path");
    if (!path) co_return fail(path.error());
    auto thread_id = a.get<std::string>("threadId");
    if (!thread_id) co_return fail(thread_id.error());
    auto title = a.get<std::string>("title");
    if (!title) co_return fail(title.error());
    auto core = ctx.state<Core>("core");
    if (!core) co_return fail(core.error());
    // The raw title is passed on untouched; trimming and refusing it is left to the engine.
    auto row = co_await rename_agent_thread(**core, std::move(*path), std::move(*thread_id), std::move(*title),
                                            Caller::Window);
    co_return row_answer(row);
  });

  router.add_async("open_agent_thread", [](Context& ctx) -> asio::awaitable<shell::Answer> {
    auto thread_id = ctx.args().get<std::string>("threadId");
    if (!thread_id) co_return fail(thread_id.error());
    // events is the channel the page opened to receive the thread's stream items.
    auto events = ctx.args().get<shell::Channel>("events");
    if (!events) co_return fail(events.error());
    auto core = ctx.state<Core>("core");
    if (!core) co_return fail(core.error());
    auto subscribed = co_await open_agent_thread(**core, std::move(*thread_id), std::move(*events));
    co_return reply(subscribed);
  });

  // Registered as sync: closing does not wait, and it answers ok even when no chat is running.
  router.add_sync("close_agent_thread", [](Context& ctx) -> shell::Answer {
    auto thread_id = ctx.args().get<std::string>("threadId");
    if (!thread_id) return fail(thread_id.error());
    auto subscription = ctx.args().get<SubscriptionId>("subscription");
    if (!subscription) return fail(subscription.error());
    auto core = ctx.state<Core>("core");
    if (!core) return fail(core.error());
    close_chat_subscription(**core, *thread_id, *subscription);
    return ok();
  });
}

}  // namespace commands::chat

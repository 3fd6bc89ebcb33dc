#include "commands/chat/threads.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <boost/json/array.hpp>

#include "agent/engine/contract/stream.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/host/records.hpp"
#include "base/text.hpp"
#include "commands/chat/frame.hpp"
#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "git/error.hpp"
#include "remote/mod/connection.hpp"

namespace commands {

namespace asio = boost::asio;
namespace contract = agent::engine::contract;
using agent::engine::dispatch::SubscriptionId;
using agent::engine::policy::Caller;
using contract::ThreadShell;

namespace {

// The subscriber of one channel: each item as one message of its compact JSON, written straight
// into the page's output (a thread's snapshot runs to megabytes, and is never held whole as text).
// It runs on the task that publishes, for committed events under the thread's lock, so it does no
// more than write the message. False once the page behind the channel has gone: the engine then
// drops it. An item that cannot be written is passed over and the subscription stays.
agent::engine::dispatch::Subscriber item_writer(shell::Channel events) {
  return [events = std::move(events)](const contract::ThreadStreamItem& item) -> bool {
    try {
      return events.send_streamed(
          [&item](json::Writer& w) { json::Codec<contract::ThreadStreamItem>::write(w, item); });
    } catch (const std::exception&) {
      return true;
    }
  };
}

}  // namespace

asio::awaitable<std::expected<std::vector<ThreadShell>, std::string>> list_agent_threads(const Core& core,
                                                                                        std::string path) {
  auto chat = take_chat(core);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto listing = chat->threads_in({base::lossy_utf8(open->native())});
  auto rows = co_await std::move(listing);
  co_return with_text(std::move(rows));
}

asio::awaitable<std::expected<ThreadShell, std::string>> create_agent_thread(
    const Core& core, std::string path, std::string instance_id, agent::model::RuntimeMode mode,
    agent::model::ModelSelection model, std::optional<std::string> naming_branch, std::optional<std::string> thread_id,
    Caller caller) {
  auto chat = take_chat(core);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // The facade checks the naming branch against the worktree's current branch, records it only when
  // it is a temporary chat branch, and makes the command id "create-" and the thread id.
  agent::engine::host::NewThread request;
  request.worktree = std::move(*open);
  request.instance_id = std::move(instance_id);
  request.selection = std::move(model);
  request.runtime_mode = engine_mode(mode);
  request.thread_id = std::move(thread_id);
  request.branch = std::move(naming_branch);
  auto creating = chat->create_thread(std::move(request), caller);
  auto created = co_await std::move(creating);
  co_return with_text(std::move(created));
}

asio::awaitable<std::expected<ThreadShell, std::string>> rename_agent_thread(const Core& core, std::string path,
                                                                            std::string thread_id, std::string title,
                                                                            Caller caller) {
  auto belongs = co_await check_project_thread(core, std::move(path), thread_id);
  if (!belongs) co_return std::unexpected(std::move(belongs.error()));
  auto chat = take_chat(core);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  // The title goes as it came: the engine trims it and refuses an empty or unchanged one.
  auto renaming = chat->rename_thread(std::move(thread_id), std::move(title), caller);
  auto renamed = co_await std::move(renaming);
  co_return with_text(std::move(renamed));
}

asio::awaitable<std::expected<SubscriptionId, std::string>> open_agent_thread(const Core& core,
                                                                             const remote::Connection* connection,
                                                                             std::string thread_id,
                                                                             shell::Channel events) {
  // The thread's worktree may be a remembered one, or under removal: reading its history is allowed.
  auto place = co_await chat_history_thread(core, thread_id);
  if (!place) co_return std::unexpected(std::move(place.error()));
  auto subscribing = place->chat.open_thread(thread_id, std::nullopt, item_writer(std::move(events)));
  auto subscribed = co_await std::move(subscribing);
  // On a socket that closed meanwhile, track() ends the subscription at once.
  if (subscribed && connection != nullptr) connection->track(std::move(thread_id), *subscribed);
  co_return with_text(std::move(subscribed));
}

void close_chat_subscription(const Core& core, std::string thread_id, SubscriptionId subscription) {
  if (!core.chat) return;
  core.chat->close_thread(thread_id, subscription);
}

void close_agent_thread(const Core& core, const remote::Connection* connection, std::string thread_id,
                        SubscriptionId subscription) {
  if (connection != nullptr) {
    connection->unsubscribe(thread_id, subscription);
    return;
  }
  close_chat_subscription(core, std::move(thread_id), subscription);
}

void register_chat_threads(Router& router) {
  declare<&list_agent_threads, RecordAnswer>(router, "list_agent_threads", "path");
  declare<&list_project_agent_threads, RecordAnswer>(router, "list_project_agent_threads", "path");
  declare<&create_agent_thread, RecordAnswer>(router, "create_agent_thread", "path", "instanceId", "mode", "model",
                                              "namingBranch", "threadId");
  declare<&rename_agent_thread, RecordAnswer>(router, "rename_agent_thread", "path", "threadId", "title");
  declare<&open_agent_thread>(router, "open_agent_thread", "threadId", "events");
  declare<&close_agent_thread>(router, "close_agent_thread", "threadId", "subscription");
}

}  // namespace commands

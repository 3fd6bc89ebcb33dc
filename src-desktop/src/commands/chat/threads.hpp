#pragma once

// Chat commands: the thread list, creation, renaming and the thread stream.
//
// Listing reads only; creating and renaming hand one engine command each to the engine and answer
// the thread's row as the engine then holds it. Creating is keyed by the thread id ("create-" and
// the id is its command id), so a repeated call is answered from the engine's receipt.
//
// The stream subscribes a channel of the page to one thread: under the thread's engine lock it gets
// a "snapshot" and a "synchronized" item, then every committed event and every live turn item the
// engine publishes for the thread, each as one message, in the engine's order. A channel whose page
// has gone ends its subscription at the next item; closing ends it at once (an item being published
// at that moment may still arrive).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/engine/dispatch/engine.hpp"
#include "agent/engine/policy/caller.hpp"
#include "agent/model/models.hpp"
#include "commands/core.hpp"
#include "commands/router.hpp"
#include "shell/invoke.hpp"

namespace remote {
class Connection;
}

namespace commands {

// The rows of the threads of one open worktree, archived ones included, newest first.
boost::asio::awaitable<std::expected<std::vector<agent::engine::contract::ThreadShell>, std::string>>
list_agent_threads(const Core& core, std::string path);

// The new thread's row in the open repository `path` (the thread's worktree); the same row again for
// a repeated call with the same arguments. `naming_branch` is the branch the window created the
// thread on: the worktree must still be on it, and a temporary chat branch is recorded with the
// thread. `thread_id` is chosen by the window, or a fresh one.
boost::asio::awaitable<std::expected<agent::engine::contract::ThreadShell, std::string>> create_agent_thread(
    const Core& core, std::string path, std::string instance_id, agent::model::RuntimeMode mode,
    agent::model::ModelSelection model, std::optional<std::string> naming_branch,
    std::optional<std::string> thread_id, agent::engine::policy::Caller caller);

// The thread's row with its new title; `path` is any worktree of the thread's open project.
boost::asio::awaitable<std::expected<agent::engine::contract::ThreadShell, std::string>> rename_agent_thread(
    const Core& core, std::string path, std::string thread_id, std::string title,
    agent::engine::policy::Caller caller);

// Subscribes `events` to the thread and answers the subscription's number. For a remote browser
// (`connection` given) the subscription is also kept on its connection, which ends it when the
// socket closes.
boost::asio::awaitable<std::expected<agent::engine::dispatch::SubscriptionId, std::string>> open_agent_thread(
    const Core& core, const remote::Connection* connection, std::string thread_id, shell::Channel events);

// Ends one subscription; nothing happens for one that is not registered or without an engine.
void close_chat_subscription(const Core& core, std::string thread_id,
                             agent::engine::dispatch::SubscriptionId subscription);

// The command's way of ending a subscription: a remote browser (`connection` given) ends only one
// that its own connection keeps under that thread id; the window ends any.
void close_agent_thread(const Core& core, const remote::Connection* connection, std::string thread_id,
                        agent::engine::dispatch::SubscriptionId subscription);

void register_chat_threads(Router& router);

}  // namespace commands

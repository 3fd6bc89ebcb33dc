#pragma once

// The shape of a chat body that hands one operation to the facade on a resolved thread: resolve the
// thread (for work on its live session, or for reading its history), then await the operation.
// Kept apart from frame.hpp so that only the bodies that use it compile the coroutine.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "commands/chat/frame.hpp"
#include "commands/helpers.hpp"

namespace commands {

// chat_thread or chat_history_thread.
using ThreadResolver = boost::asio::awaitable<std::expected<ThreadPlace, std::string>> (*)(const Core&, std::string);

template <class Act>
using ActedValue = typename std::invoke_result_t<Act&, const Chat&, std::string>::value_type::value_type;

// Resolves the thread with `resolve`, then awaits what `act` starts on the facade (given the facade
// and the thread's id); the failure of either as its text. `core` must outlive the awaited call.
template <class Act>
boost::asio::awaitable<std::expected<ActedValue<Act>, std::string>> on_thread(
    const Core& core, std::string thread_id, ThreadResolver resolve, Act act) {
  auto resolving = resolve(core, thread_id);
  auto place = co_await std::move(resolving);
  if (!place) co_return std::unexpected(std::move(place.error()));
  auto acting = act(place->chat, std::move(thread_id));
  co_return with_text(co_await std::move(acting));
}

}  // namespace commands

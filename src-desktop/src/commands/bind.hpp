#pragma once

// The handler most asynchronous commands need, written once: read the named arguments, take the
// application state, await the body with both, and answer its outcome. A family then registers a
// command in one line:
//
//   router.add_async("drop_stash", async_command<std::string, std::string>({"path", "oid"}, drop_stash));
//
// The body is called as body(const Core&, values...) and returns an awaitable of
// std::expected<R, std::string>. The application state stays alive until the body has finished.

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "commands/answer.hpp"
#include "commands/context.hpp"
#include "commands/core.hpp"
#include "commands/router.hpp"

namespace commands {

// A result as its JSON (through the codec), or the message.
struct ReplyAnswer {
  template <class T>
  shell::Answer operator()(const std::expected<T, std::string>& outcome) const {
    return reply(outcome);
  }
};

// A model record through the JSON form its own unit builds (model::to_json_value), or the message.
struct RecordAnswer {
  template <class T>
  shell::Answer operator()(const std::expected<T, std::string>& outcome) const {
    if (!outcome) return fail(outcome.error());
    return to_json_value(*outcome);
  }
};

template <class... T, class Body, class Answerer = ReplyAnswer>
AsyncHandler async_command(std::array<std::string_view, sizeof...(T)> keys, Body body, Answerer answer = {}) {
  return [keys, body = std::move(body), answer = std::move(answer)](Context& ctx) -> boost::asio::awaitable<shell::Answer> {
    auto read = std::apply([&](auto... key) { return ctx.args().template get_all<T...>(key...); }, keys);
    if (!read) co_return fail(read.error());
    auto core = ctx.state<Core>("core");
    if (!core) co_return fail(core.error());
    auto task = std::apply([&](auto&... value) { return body(**core, std::move(value)...); }, *read);
    auto outcome = co_await std::move(task);
    co_return answer(outcome);
  };
}

}  // namespace commands

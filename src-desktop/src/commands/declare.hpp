#pragma once

// A command is a body and one declaration. The body is a plain function over the application
// state and typed values that returns its outcome (or an awaitable of it, for a command that runs
// on the async runtime); it is tested without the shell. Its declaration names the command and the
// keys of its arguments in the order of the body's parameters:
//
//   std::expected<void, std::string> drop_stash(const Core& core, std::string path, std::string oid);
//   declare<&drop_stash>(router, "drop_stash", "path", "oid");
//
// From that one declaration every router reads the arguments (their failure texts are Args'),
// runs the body and answers. Parameters of these types are not arguments but filled from the call:
//   const Core&        the application state, kept alive until the body has finished
//   const shell::App&  the application (its runtime, its windows), for the few bodies that need it
//   Caller             who sent the call (the desktop window, a remote browser)
//   const remote::Connection*  the connection of the remote browser that sent the call, null for
//                      any other caller (for the few bodies that keep something on it)
// Every other parameter is read, in order, under the next key. The body's mode (an awaitable result
// runs on the async runtime, anything else at once on the main thread) must be the command table's.
//
// The outcome is answered by `Answerer` (default: Answered): a result through the JSON codec (none
// as null), a failure as its display text, or, for a failure type the front end tells apart, as
// that type's JSON form.

#include <array>
#include <concepts>
#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include "agent/engine/policy/caller.hpp"
#include "commands/answer.hpp"
#include "commands/context.hpp"
#include "commands/core.hpp"
#include "commands/router.hpp"

namespace commands {

using Caller = agent::engine::policy::Caller;

// The failure of a command as the front end receives it: a text as it is, an error with a display
// text as that text, any other failure type (a reason word, a record of facts) as its JSON form.
template <class E>
shell::Answer fail_of(const E& failure) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return fail(std::string_view(failure));
  } else if constexpr (requires { { failure.message() } -> std::convertible_to<std::string>; }) {
    return fail(failure.message());
  } else {
    return fail_with(failure);
  }
}

// The default answer: a result through the codec, a failure through fail_of.
struct Answered {
  template <class T, class E>
  shell::Answer operator()(const std::expected<T, E>& outcome) const {
    if (!outcome) return fail_of(outcome.error());
    if constexpr (std::is_void_v<T>) {
      return ok();
    } else {
      return ok(*outcome);
    }
  }
  // A body that cannot fail.
  template <class T>
  shell::Answer operator()(const T& result) const {
    return ok(result);
  }
  shell::Answer operator()() const { return ok(); }
};

// A model record (or a list of them) through the JSON form its own unit builds (to_json_value; for a
// list without a writer of its own, record by record), or the failure.
struct RecordAnswer {
  template <class T, class E>
  shell::Answer operator()(const std::expected<T, E>& outcome) const {
    if (!outcome) return fail_of(outcome.error());
    return value(*outcome);
  }

 private:
  template <class T>
  static boost::json::value value(const T& record) {
    return to_json_value(record);
  }
  template <class T>
    requires(!requires(const std::vector<T>& list) { to_json_value(list); })
  static boost::json::value value(const std::vector<T>& records) {
    boost::json::array out;
    out.reserve(records.size());
    for (const T& record : records) out.push_back(to_json_value(record));
    return out;
  }
};

namespace declared {

template <class P>
inline constexpr bool filled_from_call = std::is_same_v<P, const Core&> || std::is_same_v<P, const shell::App&> ||
                                         std::is_same_v<std::remove_cvref_t<P>, Caller> ||
                                         std::is_same_v<std::remove_cvref_t<P>, const remote::Connection*>;

template <class R>
struct Awaited {
  static constexpr bool async = false;
  using type = R;
};
template <class R>
struct Awaited<boost::asio::awaitable<R>> {
  static constexpr bool async = true;
  using type = R;
};

template <class F>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using Result = R;
  using Params = std::tuple<P...>;
  // The parameters read from arguments, as values.
  using Values = decltype(std::tuple_cat(
      std::declval<std::conditional_t<filled_from_call<P>, std::tuple<>, std::tuple<std::decay_t<P>>>>()...));
  static constexpr std::size_t arguments = std::tuple_size_v<Values>;
  static constexpr bool needs_core = (std::is_same_v<P, const Core&> || ...);
  // For each parameter, its place among the arguments (none for one filled from the call).
  static constexpr std::array<std::size_t, sizeof...(P)> slot = [] {
    std::array<std::size_t, sizeof...(P)> slots{};
    std::size_t next = 0;
    std::size_t index = 0;
    ((slots[index++] = filled_from_call<P> ? std::numeric_limits<std::size_t>::max() : next++), ...);
    return slots;
  }();
};
template <class R, class... P>
struct Signature<R (*)(P...) noexcept> : Signature<R (*)(P...)> {};

template <class... T, std::size_t N>
std::expected<std::tuple<T...>, std::string> read(const Args& args, std::tuple<T...>*,
                                                  const std::array<std::string_view, N>& keys) {
  static_assert(sizeof...(T) == N);
  return [&]<std::size_t... I>(std::index_sequence<I...>) { return args.template get_all<T...>(keys[I]...); }(
      std::make_index_sequence<N>{});
}

// What a body is called with, besides its read arguments.
struct Filled {
  const Core* core = nullptr;
  const shell::App* app = nullptr;
  Caller caller = Caller::Window;
  const remote::Connection* connection = nullptr;
};

template <auto Body, std::size_t I, class Values>
decltype(auto) parameter(const Filled& filled, Values& values) {
  using S = Signature<decltype(Body)>;
  using P = std::tuple_element_t<I, typename S::Params>;
  if constexpr (std::is_same_v<P, const Core&>) {
    return static_cast<const Core&>(*filled.core);
  } else if constexpr (std::is_same_v<P, const shell::App&>) {
    return static_cast<const shell::App&>(*filled.app);
  } else if constexpr (std::is_same_v<std::remove_cvref_t<P>, Caller>) {
    return Caller(filled.caller);
  } else if constexpr (std::is_same_v<std::remove_cvref_t<P>, const remote::Connection*>) {
    return filled.connection;
  } else {
    return std::move(std::get<S::slot[I]>(values));
  }
}

template <auto Body, class Values>
decltype(auto) call(const Filled& filled, Values& values) {
  using S = Signature<decltype(Body)>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
    return Body(parameter<Body, I>(filled, values)...);
  }(std::make_index_sequence<std::tuple_size_v<typename S::Params>>{});
}

}  // namespace declared

// Registers `Body` under `name`, reading its arguments under `keys` (one per parameter that is not
// filled from the call, in order).
template <auto Body, class Answerer = Answered, class... Key>
void declare(Router& router, std::string_view name, Key... keys) {
  using S = declared::Signature<decltype(Body)>;
  using A = declared::Awaited<typename S::Result>;
  static_assert(sizeof...(Key) == S::arguments, "one key for each argument the body reads");
  std::array<std::string_view, sizeof...(Key)> names{std::string_view(keys)...};
  if constexpr (A::async) {
    router.add_async(name, [names](Context& ctx) -> boost::asio::awaitable<shell::Answer> {
      typename S::Values* type = nullptr;
      auto read = declared::read(ctx.args(), type, names);
      if (!read) co_return fail(read.error());
      std::shared_ptr<Core> core;
      if constexpr (S::needs_core) {
        auto managed = ctx.state<Core>("core");
        if (!managed) co_return fail(managed.error());
        core = std::move(*managed);
      }
      const declared::Filled filled{
          .core = core.get(), .app = &ctx.app(), .caller = ctx.caller(), .connection = ctx.connection()};
      auto running = declared::call<Body>(filled, *read);
      if constexpr (std::is_void_v<typename A::type>) {
        co_await std::move(running);
        co_return Answerer{}();
      } else {
        auto outcome = co_await std::move(running);
        co_return Answerer{}(outcome);
      }
    });
  } else {
    router.add_sync(name, [names](Context& ctx) -> shell::Answer {
      typename S::Values* type = nullptr;
      auto read = declared::read(ctx.args(), type, names);
      if (!read) return fail(read.error());
      std::shared_ptr<Core> core;
      if constexpr (S::needs_core) {
        auto managed = ctx.state<Core>("core");
        if (!managed) return fail(managed.error());
        core = std::move(*managed);
      }
      const declared::Filled filled{
          .core = core.get(), .app = &ctx.app(), .caller = ctx.caller(), .connection = ctx.connection()};
      if constexpr (std::is_void_v<typename A::type>) {
        declared::call<Body>(filled, *read);
        return Answerer{}();
      } else {
        auto outcome = declared::call<Body>(filled, *read);
        return Answerer{}(outcome);
      }
    });
  }
}

}  // namespace commands

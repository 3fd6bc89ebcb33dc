#pragma once

// Reading a command's arguments from its body by camelCase key. Every failure is already the full
// text the front end receives: "invalid args `{key}` for command `{command}`: {reason}". Values are
// read with the JSON codec, so a value of the wrong shape gives the codec's own message as reason.
//
// A remote browser's call is read by the same rules in its own form: a failure is
// "Invalid argument: {key}" (the reason stays inside: a browser learns only which argument it got
// wrong), and a channel is the bare number the browser chose instead of {"$channel": C}.
//
//   auto path = args.get<std::string>("path");                     // required
//   auto note = args.get<std::optional<std::string>>("note");      // absent or null: not given
//   auto progress = args.get<shell::Channel>("progress");          // {"$channel": C}

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/json/value.hpp>

#include "model/json/codec.hpp"
#include "shell/invoke.hpp"

namespace commands {

// "invalid args `{}` for command `{}`: {}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// An optional text that a remote browser may send in any form: in its call a value that is not a
// string counts as not given and never fails; in the window's it reads as an optional text (absent
// or null: not given; any other non-string refused).
struct LenientText {
  std::optional<std::string> text;
};

// The reference to a streaming channel that the page writes in place of an argument value.
struct ChannelRef {
  std::uint64_t id = 0;
};

class Args {
 public:
  // Whose form the call is written in.
  enum class Form : std::uint8_t {
    window,  // the desktop window's
    remote,  // a remote browser's
  };

  // Keeps references: the invocation must outlive the reader.
  explicit Args(const shell::Invocation& invocation, Form form = Form::window) noexcept
      : invocation_(invocation), form_(form) {}

  const std::string& command() const noexcept { return invocation_.command; }

  // The argument under `key` read as T. std::optional<U> reads an optional argument: an absent key
  // or null gives an empty optional. shell::Channel reads a channel reference.
  template <class T>
  std::expected<T, std::string> get(std::string_view key) const;

  // Several arguments at once, in the order of their keys; the first that cannot be read gives its
  // failure:
  //   auto read = ctx.args().get_all<std::string, model::ResetMode>("path", "mode");
  //   if (!read) return fail(read.error());
  //   auto& [path, mode] = *read;
  template <class... T, class... K>
    requires(sizeof...(T) == sizeof...(K))
  std::expected<std::tuple<T...>, std::string> get_all(K... keys) const;

  // The raw byte body of a command that accepts one; null when the body is a JSON value.
  const shell::Bytes* bytes() const noexcept { return std::get_if<shell::Bytes>(&invocation_.body); }
  const shell::InvokeBody& body() const noexcept { return invocation_.body; }

 private:
  template <class T>
  struct optional_of {
    using type = void;
  };
  template <class U>
  struct optional_of<std::optional<U>> {
    using type = U;
  };

  // The value under `key`; null when the key is absent (or the body is no object); a failure text
  // when the body is raw bytes.
  std::expected<const boost::json::value*, std::string> find(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view reason) const;

  template <class T>
  std::expected<T, std::string> read(std::string_view key, const boost::json::value& value) const;

  const shell::Invocation& invocation_;
  Form form_;
};

}  // namespace commands

// Read out of line: its table lives in args.cpp.
JSON_CODEC(commands::ChannelRef, record, "ChannelRef");

namespace commands {

template <class T>
std::expected<T, std::string> Args::read(std::string_view key, const boost::json::value& value) const {
  if constexpr (std::is_same_v<T, shell::Channel>) {
    if (form_ == Form::remote) {
      auto id = json::read_value<std::uint64_t>(value);
      if (!id) return std::unexpected(invalid(key, id.error().message));
      return invocation_.channel(*id);
    }
    auto ref = json::read_value<ChannelRef>(value);
    if (!ref) return std::unexpected(invalid(key, ref.error().message));
    return invocation_.channel(ref->id);
  } else {
    auto read = json::read_value<T>(value);
    if (!read) return std::unexpected(invalid(key, read.error().message));
    return std::move(*read);
  }
}

template <class T>
std::expected<T, std::string> Args::get(std::string_view key) const {
  auto found = find(key);
  if (!found) return std::unexpected(std::move(found.error()));
  const boost::json::value* value = *found;
  using Inner = typename optional_of<T>::type;
  if constexpr (std::is_same_v<T, LenientText>) {
    if (value == nullptr || value->is_null()) return LenientText{};
    if (form_ == Form::remote) {
      if (!value->is_string()) return LenientText{};
      return LenientText{std::string(value->get_string())};
    }
    auto text = read<std::string>(key, *value);
    if (!text) return std::unexpected(std::move(text.error()));
    return LenientText{std::move(*text)};
  } else if constexpr (!std::is_void_v<Inner>) {
    if (value == nullptr || value->is_null()) return T(std::nullopt);
    auto inner = read<Inner>(key, *value);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T(std::move(*inner));
  } else {
    if (value == nullptr) return std::unexpected(missing(key));
    return read<T>(key, *value);
  }
}

template <class... T, class... K>
  requires(sizeof...(T) == sizeof...(K))
std::expected<std::tuple<T...>, std::string> Args::get_all(K... keys) const {
  std::optional<std::string> failure;
  // Unused when a command reads no key.
  [[maybe_unused]] auto one = [&]<class U>(std::string_view key) -> std::optional<U> {
    if (failure) return std::nullopt;
    auto value = get<U>(key);
    if (!value) {
      failure = std::move(value.error());
      return std::nullopt;
    }
    return std::optional<U>(std::move(*value));
  };
  // Braced initialisation reads the keys from left to right.
  std::tuple<std::optional<T>...> read{one.template operator()<T>(std::string_view(keys))...};
  if (failure) return std::unexpected(std::move(*failure));
  return std::apply([](auto&... values) { return std::tuple<T...>(std::move(*values)...); }, read);
}

}  // namespace commands

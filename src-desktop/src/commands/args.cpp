/*
 * Builds the JSON codec of the channel reference and the failure texts of the argument reader.
 * find locates a key in the call's object body. invalid shapes every failure: a remote browser's
 * call gets only the key's name, and the window's call gets the full invalid_args text with the
 * command and the reason.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

template <>
struct json::Record<commands::ChannelRef> {
  static constexpr std::string_view name = "ChannelRef";
  // The page writes a channel as {"$channel": C}, and this single field reads C into id.
  static constexpr auto fields = std::tuple{json::field("$channel", &commands::ChannelRef::id)};
};

JSON_CODEC_BUILD(commands::ChannelRef);

namespace commands {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::expected<const boost::json::value*, std::string> Args::find(std::string_view key) const {
  if (std::holds_alternative<shell::Bytes>(invocation_.body))
    return std::unexpected(invalid(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                         invocation_.command, key)));
  const auto& value = std::get<boost::json::value>(invocation_.body);
  const boost::json::object* object = value.if_object();
  // A body that is not an object has no keys: every argument is absent.
  if (object == nullptr) return nullptr;
  return object->if_contains(key);
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  // missing also goes through here, so a remote call learns only the key, never that it was absent
  // rather than malformed.
  if (form_ == Form::remote) return fmt::format("Invalid argument: {}", key);
  return invalid_args(key, invocation_.command, reason);
}

std::string Args::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", invocation_.command, key));
}

}  // namespace commands

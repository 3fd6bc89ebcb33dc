/*
 * Reads one text frame as a Call through the JSON record codec. Unknown keys are refused and a
 * missing "args" stays null.
 */
#include "remote/mod/call.hpp"

#include "model/json/codec.hpp"

template <>
struct json::Record<remote::Call> {
  using T = remote::Call;
  static constexpr std::string_view name = "Call";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{json::field("id", &T::id), json::field("command", &T::command), json::field("args", &T::args, json::defaulted)};
};

namespace remote {

std::optional<Call> read_call(std::string_view text) {
  auto read = json::read<Call>(text);
  // The reader's message is dropped, because only whether the frame was a call matters.
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace remote

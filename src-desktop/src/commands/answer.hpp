#pragma once

// Turning a handler's outcome into the answer of its call: a result as JSON in its declared key
// order, a failure as the message string the front end shows, or, for the families whose failures
// the front end tells apart, as the failure type's JSON form with every object's keys sorted.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/json/value.hpp>

#include "model/json/codec.hpp"
#include "shell/invoke.hpp"

namespace commands {

// A command without a result answers null.
inline shell::Answer ok() { return boost::json::value(nullptr); }

template <class T>
shell::Answer ok(const T& result) {
  return json::to_value(result);
}

inline shell::Answer fail(std::string_view message) {
  return std::unexpected(boost::json::value(boost::json::string(message)));
}

// A failure value (a reason word, or a record holding the reason and further facts).
template <class E>
shell::Answer fail_with(const E& failure) {
  auto sorted = json::parse(json::write_sorted(json::to_value(failure)));
  if (!sorted) return fail(sorted.error().message);
  return std::unexpected(std::move(*sorted));
}

// A result or a message string.
template <class T>
shell::Answer reply(const std::expected<T, std::string>& outcome) {
  if (!outcome) return fail(outcome.error());
  if constexpr (std::is_void_v<T>) {
    return ok();
  } else {
    return ok(*outcome);
  }
}

}  // namespace commands

#pragma once

// Helpers of the tests of attachments, message contexts, transfers and hand-offs.

#include <expected>
#include <string>
#include <string_view>

#include "agent/engine/time.hpp"
#include "model/json/declare.hpp"

namespace context_test {

inline agent::engine::time::DateTimeUtc at(std::string_view text) {
  return agent::engine::time::DateTimeUtc::parse(text).value();
}

// "" when the read succeeded, else its message without the position, which the codec's own tests
// cover.
template <class T>
std::string failure(const std::expected<T, json::Error>& read) {
  if (read) return {};
  const std::string& message = read.error().message;
  const auto cut = message.rfind(" at line ");
  return cut == std::string::npos ? message : message.substr(0, cut);
}

}  // namespace context_test

#pragma once

// Helpers shared by the thread-family contract tests.

#include <string>
#include <string_view>

#include "agent/engine/time.hpp"

namespace thread_test {

inline agent::engine::time::DateTimeUtc at(std::string_view text) {
  return agent::engine::time::DateTimeUtc::parse(text).value();
}

// A reader's message without the position suffix, which the codec's own tests cover.
inline std::string without_position(const std::string& message) {
  const auto cut = message.rfind(" at line ");
  return cut == std::string::npos ? message : message.substr(0, cut);
}

}  // namespace thread_test

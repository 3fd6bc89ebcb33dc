#pragma once

// Helpers of the agent model's tests.

#include <expected>
#include <string>

#include "model/json/declare.hpp"

namespace model_test {

// "" when the read succeeded, else its message without the position, which the codec's own tests
// cover.
template <class T>
std::string failure(const std::expected<T, json::Error>& read) {
  if (read) return {};
  const std::string& message = read.error().message;
  const auto cut = message.rfind(" at line ");
  return cut == std::string::npos ? message : message.substr(0, cut);
}

}  // namespace model_test

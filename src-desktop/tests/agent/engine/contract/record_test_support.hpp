#pragma once

// Helpers shared by the tests of the run, provider, request and mode records.

#include <expected>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "agent/engine/time.hpp"
#include "model/json/declare.hpp"

namespace record_test {

inline agent::engine::time::DateTimeUtc at(std::string_view text) {
  return agent::engine::time::DateTimeUtc::parse(text).value();
}

// A reader's message without the position suffix, which the codec's own tests cover.
inline std::string without_position(const std::string& message) {
  const auto cut = message.rfind(" at line ");
  return cut == std::string::npos ? message : message.substr(0, cut);
}

// `base` (a JSON object) with `key` set to the JSON text `value` (in place when the key is there,
// else at the end), or removed when `value` is empty.
inline std::string with(std::string_view base, std::string_view key, std::string_view value = {}) {
  auto object = boost::json::parse(base).as_object();
  if (value.empty()) {
    object.erase(key);
  } else {
    object[key] = boost::json::parse(value);
  }
  return boost::json::serialize(object);
}

// One reader case: a text and either "" (it reads) or the start of the error message.
struct ReadCase {
  std::string_view name;
  std::string text;
  std::string_view error;
};

inline void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Checks a read result against a case; returns the value when it read.
template <class T>
void expect_outcome(const std::expected<T, json::Error>& got, const ReadCase& c) {
  if (c.error.empty()) {
    EXPECT_TRUE(got.has_value()) << c.name << ": " << (got ? std::string() : got.error().message);
  } else {
    ASSERT_FALSE(got.has_value()) << c.name << ": read although it should fail with " << c.error;
    EXPECT_EQ(without_position(got.error().message).substr(0, c.error.size()), c.error)
        << c.name << ": " << got.error().message;
  }
}

}  // namespace record_test

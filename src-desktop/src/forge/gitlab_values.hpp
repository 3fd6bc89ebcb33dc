#pragma once

// Reading single members of GitLab answers without trusting their shape: every helper answers
// "nothing" for a missing member, a member of another type or a value that is not an object, so
// that the readers above can leave a malformed node out instead of failing.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "forge/json_at.hpp"

namespace forge::gitlab::values {

// The member `key` of `value` when `value` is an object holding it.
using json_at::member;

inline const boost::json::string* string_at(const boost::json::value* value) {
  return value != nullptr ? value->if_string() : nullptr;
}

inline const boost::json::string* string_at(const boost::json::value& value, std::string_view key) {
  return string_at(member(value, key));
}

// The text of a string member; empty when missing or of another type.
inline std::string text_of(const boost::json::value& value, std::string_view key) {
  const auto* text = string_at(value, key);
  return text != nullptr ? std::string(*text) : std::string();
}

// A non-empty string member.
inline std::optional<std::string> nonempty_text(const boost::json::value* value) {
  const auto* text = string_at(value);
  if (text == nullptr || text->empty()) return std::nullopt;
  return std::string(*text);
}

// A JSON integer that is not negative (a fraction such as 1.0 is not an integer).
inline std::optional<std::uint64_t> unsigned_of(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* u = value->if_uint64()) return *u;
  if (const auto* i = value->if_int64(); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

inline std::optional<bool> bool_of(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* flag = value->if_bool()) return *flag;
  return std::nullopt;
}

// True only for the JSON boolean true.
inline bool is_true(const boost::json::value* value) { return bool_of(value).value_or(false); }

inline std::uint32_t clamp32(std::uint64_t count) {
  return count > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(count);
}

}  // namespace forge::gitlab::values

#pragma once

// Small look-ups the forge answer readers share. A forge answer is outside data: every look-up
// tolerates a missing member or a value of another type and answers "nothing" instead of failing,
// so that a reader can skip one malformed node and keep the rest.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/json/value.hpp>

namespace forge::json_at {

// The value at a JSON pointer ("/data/repository"), or null when the path does not lead anywhere.
inline const boost::json::value* at(const boost::json::value& value, std::string_view pointer) {
  std::error_code ignored;
  return value.find_pointer(pointer, ignored);
}

// The member `key` of `value` when `value` is an object holding it; null otherwise.
inline const boost::json::value* member(const boost::json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}
inline const boost::json::value* member(const boost::json::value* value, std::string_view key) {
  return value != nullptr ? member(*value, key) : nullptr;
}

inline const boost::json::object* object_at(const boost::json::value& value, std::string_view pointer) {
  const auto* found = at(value, pointer);
  return found != nullptr ? found->if_object() : nullptr;
}

inline const boost::json::array* array_at(const boost::json::value& value, std::string_view pointer) {
  const auto* found = at(value, pointer);
  return found != nullptr ? found->if_array() : nullptr;
}

inline const boost::json::string* string_at(const boost::json::value& value, std::string_view pointer) {
  const auto* found = at(value, pointer);
  return found != nullptr ? found->if_string() : nullptr;
}

// The string, when there is one.
inline std::optional<std::string> text(const boost::json::value& value, std::string_view pointer) {
  if (const auto* found = string_at(value, pointer)) return std::string(*found);
  return std::nullopt;
}

// The string when it is not empty.
inline std::optional<std::string> non_empty(const boost::json::value& value, std::string_view pointer) {
  const auto* found = string_at(value, pointer);
  if (found == nullptr || found->empty()) return std::nullopt;
  return std::string(*found);
}

// The string, or the empty text.
inline std::string text_or_empty(const boost::json::value& value, std::string_view pointer) {
  return text(value, pointer).value_or(std::string());
}

inline std::optional<bool> flag(const boost::json::value& value, std::string_view pointer) {
  const auto* found = at(value, pointer);
  if (found == nullptr || !found->is_bool()) return std::nullopt;
  return found->get_bool();
}

// A JSON integer not below 0, limited to the largest unsigned 32-bit value; anything else nothing.
inline std::optional<std::uint32_t> count(const boost::json::value& value, std::string_view pointer) {
  const auto* found = at(value, pointer);
  if (found == nullptr) return std::nullopt;
  constexpr std::uint64_t most = UINT32_MAX;
  if (found->is_uint64()) return static_cast<std::uint32_t>(std::min(found->get_uint64(), most));
  if (found->is_int64() && found->get_int64() >= 0)
    return static_cast<std::uint32_t>(std::min(static_cast<std::uint64_t>(found->get_int64()), most));
  return std::nullopt;
}

}  // namespace forge::json_at

#pragma once

// Lenient reads of an agent's JSON: a missing member and a member of the wrong type are alike
// absent. Used by the translators of this folder only.

#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace agent::acp {

inline const boost::json::value* member(const boost::json::object& object, std::string_view key) {
  return object.if_contains(key);
}
inline const boost::json::value* member(const boost::json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

template <class Json>
const boost::json::string* text_of(const Json& json, std::string_view key) {
  const auto* value = member(json, key);
  return value ? value->if_string() : nullptr;
}

// The member's text, "" when it is absent or no text.
template <class Json>
std::string_view string_of(const Json& json, std::string_view key) {
  const auto* text = text_of(json, key);
  return text ? std::string_view(*text) : std::string_view();
}

template <class Json>
const boost::json::array* array_of(const Json& json, std::string_view key) {
  const auto* value = member(json, key);
  return value ? value->if_array() : nullptr;
}

template <class Json>
const boost::json::object* object_of(const Json& json, std::string_view key) {
  const auto* value = member(json, key);
  return value ? value->if_object() : nullptr;
}

}  // namespace agent::acp

#pragma once

// Lenient reading of what an agent program writes: every member is optional, and a member that is
// missing or of the wrong type reads as absent, so that no line makes a translator fail. The
// adapters of all agent programs read through these, so that a given member means the same thing
// whichever program sent it.
//
// Each reader takes a pointer (null for "absent"), so that reads chain through missing objects:
// `text(member(member(line, "message"), "id"))`. Where a caller holds values rather than pointers,
// the reference forms and `at` (JSON null for a missing member) do the same.
//
// Numbers are read as they are written: `count` takes a non-negative integer only; a negative
// number, a fraction or a number written as a text is absent.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace agent::lenient {

// The member `key` of `v` when `v` is an object that has it; null otherwise.
const boost::json::value* member(const boost::json::value* v, std::string_view key);
const boost::json::value* member(const boost::json::value& v, std::string_view key);
const boost::json::value* member(const boost::json::object& o, std::string_view key);
// The member `key` of `v`, or a JSON null when `v` is no object or lacks it.
const boost::json::value& at(const boost::json::value& v, std::string_view key);

// `v` as a text, a list or an object; null when absent or of another type.
const boost::json::string* as_text(const boost::json::value* v);
const boost::json::array* as_array(const boost::json::value* v);
const boost::json::object* as_object(const boost::json::value* v);

// The member `key` of `json` (a value, a pointer to one, or an object) as a text, list or object;
// null when absent or of another type.
template <class Json>
const boost::json::string* text_of(const Json& json, std::string_view key) {
  return as_text(member(json, key));
}
template <class Json>
const boost::json::array* array_of(const Json& json, std::string_view key) {
  return as_array(member(json, key));
}
template <class Json>
const boost::json::object* object_of(const Json& json, std::string_view key) {
  return as_object(member(json, key));
}
// The member's text, "" when it is absent or no text. The view is into `json`.
template <class Json>
std::string_view string_of(const Json& json, std::string_view key) {
  const boost::json::string* text = text_of(json, key);
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

std::optional<std::string> text(const boost::json::value* v);
std::optional<std::string> text(const boost::json::value& v);
std::string text_or_empty(const boost::json::value* v);
std::string text_or_empty(const boost::json::value& v);
std::string text_or(const boost::json::value* v, std::string_view fallback);
bool is_text(const boost::json::value* v, std::string_view expected);

// A non-negative integer.
std::optional<std::uint64_t> count(const boost::json::value* v);
std::optional<std::uint64_t> count(const boost::json::value& v);
// An integer equal to `n`.
bool is_integer(const boost::json::value* v, std::int64_t n);

std::optional<bool> boolean(const boost::json::value* v);
bool is_true(const boost::json::value* v);

// A copy of the value, or null when absent.
boost::json::value copy_or_null(const boost::json::value* v);

// Compact JSON text (object members in byte order).
std::string compact(const boost::json::value& v);

// Long texts shown as tool output, results, plans or diffs are cut at 65,536 bytes, on a UTF-8
// character boundary, and marked with a line feed and "…".
inline constexpr std::size_t shown_text_limit = 65'536;
std::string bounded(std::string text);

}  // namespace agent::lenient

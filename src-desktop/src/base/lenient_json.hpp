#pragma once

// Lenient reading of JSON documents from outside (what agent programs write, what forges answer):
// every member is optional, and a member that is missing, null or of the wrong type reads as
// absent, so that one malformed node is left out instead of failing the whole document. Code that
// must refuse a document of the wrong shape checks for absence and refuses; these readers never
// turn a wrong type into a default value on their own.
//
// Each reader takes a pointer (null for "absent"), so that reads chain through missing objects:
// `text(member(member(line, "message"), "id"))`. Where a caller holds values rather than pointers,
// the reference forms and `at` (JSON null for a missing member) do the same. Readers ending in
// `_at` take a JSON pointer ("/data/repository/name") instead of a member key.
//
// Numbers are read as they are written: a count is a non-negative integer only; a negative
// number, a fraction (1.0 included) or a number written as a text is absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace base::lenient {

// ---- Finding values ----

// The member `key` of `v` when `v` is an object that has it; null otherwise.
const boost::json::value* member(const boost::json::value* v, std::string_view key);
const boost::json::value* member(const boost::json::value& v, std::string_view key);
const boost::json::value* member(const boost::json::object& o, std::string_view key);
// The member `key` of `v`, or a JSON null when `v` is no object or lacks it.
const boost::json::value& at(const boost::json::value& v, std::string_view key);
// The value at a JSON pointer ("/data/items/0/name"), or null when the path leads nowhere.
const boost::json::value* find(const boost::json::value& v, std::string_view pointer);

// ---- Typed views ----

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

// The value at a JSON pointer as a text, list or object; null when absent or of another type.
inline const boost::json::string* string_at(const boost::json::value& v, std::string_view pointer) {
  return as_text(find(v, pointer));
}
inline const boost::json::array* array_at(const boost::json::value& v, std::string_view pointer) {
  return as_array(find(v, pointer));
}
inline const boost::json::object* object_at(const boost::json::value& v, std::string_view pointer) {
  return as_object(find(v, pointer));
}

// ---- Texts ----

std::optional<std::string> text(const boost::json::value* v);
std::optional<std::string> text(const boost::json::value& v);
std::string text_or_empty(const boost::json::value* v);
std::string text_or_empty(const boost::json::value& v);
std::string text_or(const boost::json::value* v, std::string_view fallback);
// A text that is not empty; the empty text is absent too.
std::optional<std::string> non_empty_text(const boost::json::value* v);
bool is_text(const boost::json::value* v, std::string_view expected);

inline std::optional<std::string> text_at(const boost::json::value& v, std::string_view pointer) {
  return text(find(v, pointer));
}
inline std::string text_or_empty_at(const boost::json::value& v, std::string_view pointer) {
  return text_or_empty(find(v, pointer));
}
inline std::optional<std::string> non_empty_at(const boost::json::value& v, std::string_view pointer) {
  return non_empty_text(find(v, pointer));
}

// ---- Numbers ----

// A non-negative integer.
std::optional<std::uint64_t> count(const boost::json::value* v);
std::optional<std::uint64_t> count(const boost::json::value& v);
// A count held in 32 bits: a larger one reads as the largest 32-bit value, not as absent (a line
// number or a count of added lines that large is still "very many", never "none").
std::optional<std::uint32_t> clamped_count(const boost::json::value* v);
inline std::optional<std::uint32_t> clamped_count_at(const boost::json::value& v, std::string_view pointer) {
  return clamped_count(find(v, pointer));
}
// `n` limited to the largest 32-bit value.
std::uint32_t clamp32(std::uint64_t n);
// An integer equal to `n`.
bool is_integer(const boost::json::value* v, std::int64_t n);

// ---- Flags and copies ----

std::optional<bool> boolean(const boost::json::value* v);
inline std::optional<bool> flag_at(const boost::json::value& v, std::string_view pointer) {
  return boolean(find(v, pointer));
}
// True only for the JSON boolean true.
bool is_true(const boost::json::value* v);

// A copy of the value, or null when absent.
boost::json::value copy_or_null(const boost::json::value* v);

// ---- Before parsing ----

// Rewrites, in place, every \u escape of a lone UTF-16 surrogate (a high one not followed by a
// low one, or a low one alone) as \ufffd, so that one such string reads as U+FFFD instead of
// failing the whole document. Pairs and every other byte stay as they are; the length is kept.
void mend_lone_surrogates(std::string& json_text);

}  // namespace base::lenient

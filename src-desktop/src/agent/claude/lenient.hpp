#pragma once

// Lenient reading of the program's JSON lines: every member is optional, and a member that is
// missing or of the wrong type reads as "absent", so that no line makes a translator fail.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace agent::claude::lenient {

// The member `key` of `v` when `v` is an object that has it; null otherwise.
const boost::json::value* member(const boost::json::value* v, std::string_view key);
const boost::json::value* member(const boost::json::object& o, std::string_view key);

std::optional<std::string> text(const boost::json::value* v);
std::string text_or_empty(const boost::json::value* v);
// A non-negative integer.
std::optional<std::uint64_t> count(const boost::json::value* v);
std::optional<bool> boolean(const boost::json::value* v);
bool is_true(const boost::json::value* v);
bool is_text(const boost::json::value* v, std::string_view expected);
// A copy of the value, or null when absent.
boost::json::value copy_or_null(const boost::json::value* v);

// Compact JSON text (object members in byte order).
std::string compact(const boost::json::value& v);

// Long texts shown as tool output, results or diffs are cut at 65,536 bytes, on a UTF-8 character
// boundary, and marked with a line feed and "…".
inline constexpr std::size_t shown_text_limit = 65'536;
std::string bounded(std::string text);

}  // namespace agent::claude::lenient

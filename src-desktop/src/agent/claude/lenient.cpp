/*
 * Implements the lenient readers. Each accessor takes a pointer that may be null and returns an
 * empty optional, null, false or an empty string when the value is missing or of another type.
 * Calls can therefore be chained through member() without checks in between. compact delegates to
 * the sorted JSON writer, and bounded trims long text for display.
 */
#include "agent/claude/lenient.hpp"

#include "model/json/codec.hpp"

namespace agent::claude::lenient {

const boost::json::value* member(const boost::json::value* v, std::string_view key) {
  if (v == nullptr) return nullptr;
  const auto* o = v->if_object();
  return o != nullptr ? o->if_contains(key) : nullptr;
}

const boost::json::value* member(const boost::json::object& o, std::string_view key) { return o.if_contains(key); }

std::optional<std::string> text(const boost::json::value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::string text_or_empty(const boost::json::value* v) { return text(v).value_or(std::string()); }

// Accepts an unsigned integer or a non-negative signed one. A negative number, a double such as
// 3.0, or any other type reads as absent.
std::optional<std::uint64_t> count(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::optional<bool> boolean(const boost::json::value* v) {
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

// An absent or non-boolean value does not compare equal to true, so it reads as false.
bool is_true(const boost::json::value* v) { return boolean(v) == true; }

bool is_text(const boost::json::value* v, std::string_view expected) {
  return v != nullptr && v->is_string() && v->get_string() == expected;
}

boost::json::value copy_or_null(const boost::json::value* v) { return v != nullptr ? *v : boost::json::value(); }

std::string compact(const boost::json::value& v) { return json::write_sorted(v); }

// Example: when byte 65,536 is the second byte of a two-byte character, the cut moves back to
// 65,535 and drops that character whole. The added line feed and three-byte ellipsis make the
// result up to four bytes longer than the limit.
std::string bounded(std::string text) {
  if (text.size() <= shown_text_limit) return text;
  std::size_t cut = shown_text_limit;
  // Step back over continuation bytes so that the cut falls before a character, not inside one.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "\n\u2026";
  return text;
}

}  // namespace agent::claude::lenient

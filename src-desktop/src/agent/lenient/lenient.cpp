/*
 * Implements the lenient readers declared alongside. Each pointer form treats null as absent, and
 * each reference form passes the value's address to its pointer form. A missing or mistyped member
 * therefore ends as nullopt, false, an empty text or a JSON null instead of an error, which lets
 * reads chain through several levels without checks in between.
 */
#include "agent/lenient/lenient.hpp"

#include "model/json/codec.hpp"

namespace agent::lenient {

namespace {

// A JSON null with static storage, so that `at` can return a reference for a missing member; that
// reference stays valid for the whole program.
const boost::json::value null_value;

}  // namespace

const boost::json::value* member(const boost::json::value* v, std::string_view key) {
  return v != nullptr ? member(*v, key) : nullptr;
}

const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o != nullptr ? o->if_contains(key) : nullptr;
}

const boost::json::value* member(const boost::json::object& o, std::string_view key) { return o.if_contains(key); }

const boost::json::value& at(const boost::json::value& v, std::string_view key) {
  const auto* found = member(v, key);
  return found != nullptr ? *found : null_value;
}

const boost::json::string* as_text(const boost::json::value* v) { return v != nullptr ? v->if_string() : nullptr; }
const boost::json::array* as_array(const boost::json::value* v) { return v != nullptr ? v->if_array() : nullptr; }
const boost::json::object* as_object(const boost::json::value* v) { return v != nullptr ? v->if_object() : nullptr; }

std::optional<std::string> text(const boost::json::value* v) {
  const auto* s = as_text(v);
  if (s == nullptr) return std::nullopt;
  return std::string(*s);
}

std::optional<std::string> text(const boost::json::value& v) { return text(&v); }

std::string text_or_empty(const boost::json::value* v) { return text(v).value_or(std::string()); }
std::string text_or_empty(const boost::json::value& v) { return text_or_empty(&v); }

std::string text_or(const boost::json::value* v, std::string_view fallback) {
  return text(v).value_or(std::string(fallback));
}

bool is_text(const boost::json::value* v, std::string_view expected) {
  const auto* s = as_text(v);
  return s != nullptr && *s == expected;
}

std::optional<std::uint64_t> count(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  // Boost.JSON parses integers that fit in int64 as int64, so ordinary counts are read on this
  // branch. For example, 5 reads as 5, while -1 and 2.0 read as absent.
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::optional<std::uint64_t> count(const boost::json::value& v) { return count(&v); }

bool is_integer(const boost::json::value* v, std::int64_t n) {
  if (v == nullptr) return false;
  if (v->is_int64()) return v->get_int64() == n;
  // The `n >= 0` test keeps a negative `n` from being cast: -1 would become 18446744073709551615
  // and would then match a uint64 of that value.
  if (v->is_uint64()) return n >= 0 && v->get_uint64() == static_cast<std::uint64_t>(n);
  return false;
}

std::optional<bool> boolean(const boost::json::value* v) {
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

// The optional is compared with true, so both absent and false give false.
bool is_true(const boost::json::value* v) { return boolean(v) == true; }

boost::json::value copy_or_null(const boost::json::value* v) { return v != nullptr ? *v : boost::json::value(); }

std::string compact(const boost::json::value& v) { return ::json::write_sorted(v); }

std::string bounded(std::string text) {
  if (text.size() <= shown_text_limit) return text;
  std::size_t cut = shown_text_limit;
  // Step back over continuation bytes so that the cut falls before a character, not inside one.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  // The mark is one line-feed byte plus three bytes for U+2026, so a cut text can run up to four
  // bytes past the limit.
  text += "\n\u2026";
  return text;
}

}  // namespace agent::lenient

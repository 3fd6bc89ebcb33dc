/*
 * Implements the lenient readers over Boost.JSON values: each reader accepts a pointer that may be
 * null and answers null, nullopt or a fallback when the value is missing or of another type, so
 * reads nest without checks between them. The overloads forward to one another, so each type test
 * is written once. `at` returns a reference to one static JSON null for a missing member.
 * `mend_lone_surrogates` works on the raw text before parsing, rewriting escapes in place without
 * changing its length.
 */
#include "base/lenient_json.hpp"

#include <limits>
#include <system_error>

namespace base::lenient {

namespace {

// A default-constructed value is JSON null; `at` hands out references to it, so it lives at
// namespace scope for the whole program.
const boost::json::value null_value;

}  // namespace

// A null pointer stays null, so `member(member(v, "a"), "b")` needs no check between the calls.
const boost::json::value* member(const boost::json::value* v, std::string_view key) {
  return v != nullptr ? member(*v, key) : nullptr;
}

const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  // `if_object` is null for arrays, texts, numbers and null, so none of them has members.
  const auto* o = v.if_object();
  return o != nullptr ? o->if_contains(key) : nullptr;
}

const boost::json::value* member(const boost::json::object& o, std::string_view key) { return o.if_contains(key); }

// Because the fallback is itself a value, calls chain: `at(at(v, "a"), "b")` gives the shared null
// when "a" is missing.
const boost::json::value& at(const boost::json::value& v, std::string_view key) {
  const auto* found = member(v, key);
  return found != nullptr ? *found : null_value;
}

// The non-throwing overload is used and its error dropped, so a malformed pointer and a path that
// leads nowhere both read as null.
const boost::json::value* find(const boost::json::value& v, std::string_view pointer) {
  std::error_code ignored;
  return v.find_pointer(pointer, ignored);
}

const boost::json::string* as_text(const boost::json::value* v) { return v != nullptr ? v->if_string() : nullptr; }
const boost::json::array* as_array(const boost::json::value* v) { return v != nullptr ? v->if_array() : nullptr; }
const boost::json::object* as_object(const boost::json::value* v) { return v != nullptr ? v->if_object() : nullptr; }

// The text is copied, so the result outlives the document.
std::optional<std::string> text(const boost::json::value* v) {
  const auto* s = as_text(v);
  if (s == nullptr) return std::nullopt;
  return std::string(*s);
}

std::optional<std::string> text(const boost::json::value& v) { return text(&v); }

// A missing value, a non-text and the empty text all give "", so use `text` where the difference
// matters.
std::string text_or_empty(const boost::json::value* v) { return text(v).value_or(std::string()); }
std::string text_or_empty(const boost::json::value& v) { return text_or_empty(&v); }

std::string text_or(const boost::json::value* v, std::string_view fallback) {
  return text(v).value_or(std::string(fallback));
}

std::optional<std::string> non_empty_text(const boost::json::value* v) {
  const auto* s = as_text(v);
  if (s == nullptr || s->empty()) return std::nullopt;
  return std::string(*s);
}

// A missing value never matches, even an empty `expected`.
bool is_text(const boost::json::value* v, std::string_view expected) {
  const auto* s = as_text(v);
  return s != nullptr && *s == expected;
}

// Boost.JSON stores an integer that fits int64 as int64 and only larger ones as uint64, so both
// kinds are checked; a double such as 1.0 passes neither test. Example: 5 gives 5, -3 gives
// nullopt.
std::optional<std::uint64_t> count(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::optional<std::uint64_t> count(const boost::json::value& v) { return count(&v); }

// Example: 5000000000 gives 4294967295.
std::uint32_t clamp32(std::uint64_t n) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(n > most ? most : n);
}

std::optional<std::uint32_t> clamped_count(const boost::json::value* v) {
  const auto n = count(v);
  if (!n) return std::nullopt;
  return clamp32(*n);
}

bool is_integer(const boost::json::value* v, std::int64_t n) {
  if (v == nullptr) return false;
  if (v->is_int64()) return v->get_int64() == n;
  // Testing `n >= 0` first keeps the cast from turning -1 into 2^64-1 and matching a huge unsigned
  // value.
  if (v->is_uint64()) return n >= 0 && v->get_uint64() == static_cast<std::uint64_t>(n);
  return false;
}

std::optional<bool> boolean(const boost::json::value* v) {
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

// An empty optional compares unequal to true, so absent or non-boolean values give false.
bool is_true(const boost::json::value* v) { return boolean(v) == true; }

boost::json::value copy_or_null(const boost::json::value* v) { return v != nullptr ? *v : boost::json::value(); }

namespace {

// The UTF-16 unit of the four hexadecimal digits at `at`; -1 when there are not four.
long escaped_unit(std::string_view text, std::size_t at) {
  // The bounds test comes first so the loop never reads past the end. Example: "00e9" gives
  // 0*16*16*16 + 0*16*16 + 14*16 + 9 = 233.
  if (at + 4 > text.size()) return -1;
  long unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high_surrogate(long unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool is_low_surrogate(long unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

}  // namespace

void mend_lone_surrogates(std::string& json_text) {
  // In JSON a backslash occurs only inside strings, where it starts an escape; one elsewhere makes
  // the document unreadable anyway, so no string tracking is needed.
  const std::string_view text = json_text;
  for (std::size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at)) {
    // A final backslash has nothing after it to mend.
    if (at + 1 >= text.size()) return;
    if (text[at + 1] != 'u') {
      at += 2;  // a one-letter escape, the escaped backslash included
      continue;
    }
    const long unit = escaped_unit(text, at + 2);
    if (unit < 0) {
      at += 2;  // not an escape the parser takes: it refuses the document
      continue;
    }
    if (is_high_surrogate(unit) && at + 7 < text.size() && text[at + 6] == '\\' && text[at + 7] == 'u' &&
        is_low_surrogate(escaped_unit(text, at + 8))) {
      at += 12;  // a pair
      continue;
    }
    if (is_high_surrogate(unit) || is_low_surrogate(unit)) json_text.replace(at + 2, 4, "fffd");
    at += 6;
  }
}

}  // namespace base::lenient

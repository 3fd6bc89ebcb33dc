/*
 * Strict pull parser over a text buffer: a caller asks for the next value by the type it wants,
 * and each method skips whitespace, checks the first byte, consumes the value and returns true, or
 * records the first failure and returns false. Strings are scanned once for validity (escapes,
 * surrogate pairs, control characters, UTF-8) and are unescaped only when they hold a backslash;
 * string views and keys with escapes are decoded into scratch buffers the reader owns. Numbers are
 * sorted into unsigned, negative and floating forms, which the typed integer and float readers
 * then range-check. Objects and arrays are walked as begin_object or begin_array, then member or
 * element in a loop until `end` is set, and these calls keep the nesting depth. error() turns the
 * recorded byte offset into a line and column.
 */
#include "model/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "model/json/utf8.hpp"

namespace json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any byte that is not a hex digit, so hex4 can refuse the whole escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (the caller made sure they exist), or -1.
long hex4(const char* p) {
  // Returns long so that -1 stays apart from every valid value; "00e9" gives ((0*16+0)*16+14)*16+9
  // = 233.
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Encodes one code point in 1 to 4 bytes; 0xe9 becomes 0xc3 (0xc0 | 233>>6) and 0xa9 (0x80 |
// 233&0x3f). The code point must already be a whole scalar, with surrogate pairs joined by
// unescape.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace

namespace detail {

// Appends to `out` without clearing it and does no bounds checks of its own: `raw` must be text
// that scan_string has already accepted. Runs without a backslash are found with memchr and copied
// in one append.
void unescape(std::string_view raw, std::string& out) {
  const char* p = raw.data();
  const char* const end = p + raw.size();
  out.reserve(out.size() + raw.size());
  while (p != end) {
    const char* bs = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (bs == nullptr) {
      out.append(p, end);
      return;
    }
    out.append(p, bs);
    p = bs + 1;
    switch (*p++) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default: {  // 'u', checked by scan_string
        auto cp = static_cast<std::uint32_t>(hex4(p));
        p += 4;
        if (cp >= 0xd800 && cp <= 0xdbff) {
          const auto low = static_cast<std::uint32_t>(hex4(p + 2));
          p += 6;
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        }
        append_utf8(out, cp);
      }
    }
  }
}

// Writes the shortest round-trip form into `buf`, which needs room for 30 characters plus the ".0"
// that may be added. Exponents lose '+' and leading zeros; a whole number gets ".0" so it still
// reads as floating.
std::size_t format_double(double d, char* buf) {
  const auto r = std::to_chars(buf, buf + 30, d);
  const std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  char* const e = static_cast<char*>(std::memchr(buf, 'e', n));
  if (e != nullptr) {
    // "1e+20" -> "1e20", "1e-07" -> "1e-7"
    char* const end = buf + n;
    // `w` is where the digits go and `p` where they are read. For "1e-07" both pass the '-', `p`
    // then skips the '0', and "7" moves left, giving "1e-7" and length 4. `p + 1 < end` keeps the
    // last digit even if it is zero.
    char* w = e + 1;
    char* p = e + 1;
    if (*p == '-') {
      ++p;
      ++w;
    } else if (*p == '+') {
      ++p;
    }
    while (p + 1 < end && *p == '0') ++p;
    const std::size_t tail = static_cast<std::size_t>(end - p);
    std::memmove(w, p, tail);
    return static_cast<std::size_t>(w - buf) + tail;
  }
  // "100" becomes "100.0"; "inf" and "nan" hold an 'n' and stay as they are.
  if (std::memchr(buf, '.', n) == nullptr && std::memchr(buf, 'n', n) == nullptr) {
    buf[n] = '.';
    buf[n + 1] = '0';
    return n + 2;
  }
  return n;
}

}  // namespace detail

// Looks without consuming. A number counts as floating only when '.', 'e' or 'E' follows its
// leading digits: "12" is integer and "1.5" or "2e3" floating; a lone "-" reads as integer and
// scan_number reports it.
Kind Reader::peek() noexcept {
  skip_ws();
  if (cur_ == end_) return Kind::invalid;
  switch (*cur_) {
    case 'n': return Kind::null;
    case 't':
    case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      const char* p = cur_ + (*cur_ == '-' ? 1 : 0);
      while (p != end_ && is_digit(*p)) ++p;
      if (p != end_ && (*p == '.' || *p == 'e' || *p == 'E')) return Kind::floating;
      return Kind::integer;
    }
    default: return Kind::invalid;
  }
}

// Steps over the offending byte, so the column that error() reports points at it.
bool Reader::syntax_error() {
  skip_ws();
  if (cur_ == end_) return fail("EOF while parsing a value");
  ++cur_;
  return fail("expected value");
}

// On a mismatch the cursor moves just past the first differing byte; "nul" at the end of the text
// fails with an EOF message instead.
bool Reader::literal(std::string_view word) {
  std::size_t i = 0;
  while (i < word.size() && cur_ + i != end_ && cur_[i] == word[i]) ++i;
  if (i == word.size()) {
    cur_ += i;
    return true;
  }
  if (cur_ + i == end_) {
    cur_ = end_;
    return fail("EOF while parsing a value");
  }
  cur_ += i + 1;
  return fail("expected value");
}

// Every opening bracket counts here; member and element take the count back down at the matching
// closing bracket.
bool Reader::enter() {
  if (++depth_ > max_nesting) return fail("recursion limit exceeded");
  return true;
}

bool Reader::null() {
  skip_ws();
  if (cur_ != end_ && *cur_ == 'n') return literal("null");
  return fail_type("unit");
}

// `out` is set before the word is checked, so a failed read can leave it changed.
bool Reader::boolean(bool& out) {
  skip_ws();
  if (cur_ != end_) {
    if (*cur_ == 't') {
      out = true;
      return literal("true");
    }
    if (*cur_ == 'f') {
      out = false;
      return literal("false");
    }
  }
  return fail_type("a boolean");
}

// The cursor must be on the opening quote. On success `raw` spans the text between the quotes,
// still escaped, and the cursor stands after the closing quote.
bool Reader::scan_string(std::string_view& raw, bool& escaped) {
  const char* const start = ++cur_;
  const char* p = start;
  escaped = false;
  for (;;) {
    p = detail::find_attention(p, end_);
    if (p == end_) {
      cur_ = p;
      return fail("EOF while parsing a string");
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      raw = std::string_view(start, static_cast<std::size_t>(p - start));
      cur_ = p + 1;
      return true;
    }
    if (c == '\\') {
      escaped = true;
      if (end_ - p < 2) {
        cur_ = end_;
        return fail("EOF while parsing a string");
      }
      const char e = p[1];
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        p += 2;
        continue;
      }
      if (e != 'u') {
        cur_ = p + 2;
        return fail("invalid escape");
      }
      if (end_ - p < 6) {
        cur_ = end_;
        return fail("EOF while parsing a string");
      }
      const long cp = hex4(p + 2);
      if (cp < 0) {
        cur_ = p + 6;
        return fail("invalid escape");
      }
      p += 6;
      // A low surrogate may only come second in a pair.
      if (cp >= 0xdc00 && cp <= 0xdfff) {
        cur_ = p;
        return fail("lone surrogate in string");
      }
      if (cp >= 0xd800 && cp <= 0xdbff) {
        if (end_ - p < 6 || p[0] != '\\' || p[1] != 'u') {
          cur_ = p;
          return fail("lone surrogate in string");
        }
        const long low = hex4(p + 2);
        if (low < 0) {
          cur_ = p + 6;
          return fail("invalid escape");
        }
        if (low < 0xdc00 || low > 0xdfff) {
          cur_ = p + 6;
          return fail("lone surrogate in string");
        }
        p += 6;
      }
      continue;
    }
    if (c < 0x20) {
      cur_ = p;  // a raw line feed would otherwise count as the start of the next line
      return fail("control character in string");
    }
    // A multibyte sequence is checked whole by base::utf8_sequence; a bad one is reported just
    // past its lead byte.
    if (c >= 0x80) {
      std::size_t len = 0;
      if (!base::utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                                 reinterpret_cast<const unsigned char*>(end_), len)) {
        cur_ = p + 1;
        return fail("invalid UTF-8 in string");
      }
      p += len;
      continue;
    }
    ++p;
  }
}

bool Reader::string(std::string& out, std::string_view expected) {
  skip_ws();
  if (cur_ == end_ || *cur_ != '"') return fail_type(expected);
  std::string_view raw;
  bool escaped = false;
  if (!scan_string(raw, escaped)) return false;
  // Without escapes the raw text is the value and is copied as it stands.
  if (escaped) {
    out.clear();
    detail::unescape(raw, out);
  } else {
    out.assign(raw);
  }
  return true;
}

// `out` points into the input or, when the string held escapes, into string_scratch_, which the
// next escaped string read this way overwrites.
bool Reader::string_view(std::string_view& out, std::string_view expected) {
  skip_ws();
  if (cur_ == end_ || *cur_ != '"') return fail_type(expected);
  bool escaped = false;
  if (!scan_string(out, escaped)) return false;
  if (escaped) {
    string_scratch_.clear();
    detail::unescape(out, string_scratch_);
    out = string_scratch_;
  }
  return true;
}

// Follows JSON number syntax: a leading zero can't be followed by a digit ("01" fails), and a '.'
// or an exponent needs at least one digit after it.
bool Reader::scan_number(Number& out) {
  const char* const start = cur_;
  const char* p = cur_;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end_) {
    cur_ = p;
    return fail("EOF while parsing a value");
  }
  const char* const int_begin = p;
  std::uint64_t v = 0;
  bool overflow = false;
  if (*p == '0') {
    ++p;
    if (p != end_ && is_digit(*p)) {
      cur_ = p + 1;
      return fail("invalid number");
    }
  } else if (is_digit(*p)) {
    while (p != end_ && is_digit(*p)) {
      const auto d = static_cast<std::uint64_t>(*p - '0');
      // Once the next digit would pass 2^64-1, `overflow` is set but the digits are still
      // consumed, so the whole literal is then read as a double.
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
      } else {
        v = v * 10 + d;
      }
      ++p;
    }
  } else {
    cur_ = p + 1;
    return fail("invalid number");
  }
  const char* const int_end = p;
  bool is_float = false;
  const char* frac_begin = p;
  const char* frac_end = p;
  if (p != end_ && *p == '.') {
    ++p;
    frac_begin = p;
    if (p == end_ || !is_digit(*p)) {
      cur_ = p == end_ ? p : p + 1;
      return fail(p == end_ ? "EOF while parsing a value" : "invalid number");
    }
    while (p != end_ && is_digit(*p)) ++p;
    frac_end = p;
    is_float = true;
  }
  std::int64_t exponent = 0;
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p != end_ && (*p == '+' || *p == '-')) {
      exp_negative = *p == '-';
      ++p;
    }
    if (p == end_ || !is_digit(*p)) {
      cur_ = p == end_ ? p : p + 1;
      return fail(p == end_ ? "EOF while parsing a value" : "invalid number");
    }
    while (p != end_ && is_digit(*p)) {
      // The exponent stops growing at about a billion, so it can't overflow; it is only used to
      // tell overflow from underflow below.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
      ++p;
    }
    if (exp_negative) exponent = -exponent;
    is_float = true;
  }
  cur_ = p;
  out.text = std::string_view(start, static_cast<std::size_t>(p - start));
  out.integral = false;
  if (!is_float && !overflow) {
    // "-0" has v == 0 and is stored as unsigned zero; floating() restores its sign.
    if (!negative || v == 0) {
      out.form = Number::Form::unsigned_integer;
      out.u = v;
      return true;
    }
    // Magnitudes up to 2^63 fit because INT64_MIN is -2^63; 0 - v wraps in unsigned arithmetic
    // before the cast.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      out.form = Number::Form::negative_integer;
      out.i = static_cast<std::int64_t>(0 - v);
      return true;
    }
  }
  out.form = Number::Form::floating;
  // `integral` marks an integer literal too large for 64 bits, e.g. "18446744073709551616", so it
  // is reported as an integer.
  out.integral = !is_float;
  double d = 0;
  const auto r = std::from_chars(start, p, d);
  // `magnitude` is the power of ten of the first significant digit: "123e400" gives 400 + 2 and
  // fails, while "0.001e-400" gives -400 - 3 and reads as a signed zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large has no double.
    std::int64_t magnitude = exponent;
    if (!(int_end - int_begin == 1 && *int_begin == '0')) {
      magnitude += (int_end - int_begin) - 1;
    } else {
      const char* q = frac_begin;
      while (q != frac_end && *q == '0') ++q;
      magnitude -= (q - frac_begin) + 1;
    }
    if (magnitude >= 0) return fail("number out of range");
    d = negative ? -0.0 : 0.0;
  }
  out.d = d;
  return true;
}

std::string detail::describe(const Number& n) {
  // An integral value that did not fit is shown by its text, since it has no exact integer.
  if (n.integral) return fmt::format("integer `{}`", n.text);
  switch (n.form) {
    case Number::Form::unsigned_integer: return fmt::format("integer `{}`", n.u);
    case Number::Form::negative_integer: return fmt::format("integer `{}`", n.i);
    case Number::Form::floating: break;
  }
  char buf[40];
  const std::size_t len = detail::format_double(n.d, buf);
  return fmt::format("floating point `{}`", std::string_view(buf, len));
}

bool Reader::number(Number& out, std::string_view expected) {
  skip_ws();
  if (cur_ == end_ || !(is_digit(*cur_) || *cur_ == '-')) return fail_type(expected);
  return scan_number(out);
}

// A negative, too large or integer-valued oversized number fails with "invalid value"; a number
// with a fraction or exponent fails with "invalid type". With max 255, "300" gives "invalid value:
// integer `300`, expected" and the caller's text.
bool Reader::unsigned_integer(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  Number n;
  if (!number(n, expected)) return false;
  switch (n.form) {
    case Number::Form::unsigned_integer:
      if (n.u > max) break;
      out = n.u;
      return true;
    case Number::Form::negative_integer: break;
    case Number::Form::floating:
      if (n.integral) break;
      return fail(fmt::format("invalid type: {}, expected {}", detail::describe(n), expected));
  }
  return fail(fmt::format("invalid value: {}, expected {}", detail::describe(n), expected));
}

bool Reader::signed_integer(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
  Number n;
  if (!number(n, expected)) return false;
  switch (n.form) {
    case Number::Form::unsigned_integer:
      if (n.u > static_cast<std::uint64_t>(max)) break;
      out = static_cast<std::int64_t>(n.u);
      return true;
    case Number::Form::negative_integer:
      if (n.i < min) break;
      out = n.i;
      return true;
    case Number::Form::floating:
      if (n.integral) break;
      return fail(fmt::format("invalid type: {}, expected {}", detail::describe(n), expected));
  }
  return fail(fmt::format("invalid value: {}, expected {}", detail::describe(n), expected));
}

// Any numeric form is taken; integers beyond 2^53 are rounded by the conversion.
bool Reader::floating(double& out) {
  Number n;
  if (!number(n, "f64")) return false;
  switch (n.form) {
    case Number::Form::unsigned_integer:
      out = static_cast<double>(n.u);
      if (n.u == 0 && n.text.front() == '-') out = -0.0;  // "-0" keeps its sign as a double
      break;
    case Number::Form::negative_integer: out = static_cast<double>(n.i); break;
    case Number::Form::floating: out = n.d; break;
  }
  return true;
}

// Consumes one value of any kind, checking its syntax all the way down; containers recurse through
// enter, so the nesting limit holds here too.
bool Reader::skip() {
  switch (peek()) {
    case Kind::null: return literal("null");
    case Kind::boolean: return *cur_ == 't' ? literal("true") : literal("false");
    case Kind::integer:
    case Kind::floating: {
      Number n;
      return scan_number(n);
    }
    case Kind::string: {
      std::string_view raw;
      bool escaped = false;
      return scan_string(raw, escaped);
    }
    case Kind::array: {
      ++cur_;
      if (!enter()) return false;
      bool first = true;
      bool end = false;
      for (;;) {
        if (!element(first, end)) return false;
        if (end) return true;
        if (!skip()) return false;
      }
    }
    case Kind::object: {
      ++cur_;
      if (!enter()) return false;
      bool first = true;
      bool end = false;
      std::string_view key;
      for (;;) {
        if (!member(first, key, end)) return false;
        if (end) return true;
        if (!skip()) return false;
      }
    }
    case Kind::invalid: break;
  }
  return syntax_error();
}

// Consumes '{' and counts one level; the caller then calls member until `end` is set.
bool Reader::begin_object(std::string_view expected) {
  skip_ws();
  if (cur_ == end_ || *cur_ != '{') return fail_type(expected);
  ++cur_;
  return enter();
}

bool Reader::begin_array(std::string_view expected) {
  skip_ws();
  if (cur_ == end_ || *cur_ != '[') return fail_type(expected);
  ++cur_;
  return enter();
}

// `first` starts true and is cleared here. At '}' this sets `end` and takes back the depth counted
// by begin_object or skip; otherwise it leaves `key` read and the cursor just after ':', ready for
// the value. A comma before '}' is refused.
bool Reader::member(bool& first, std::string_view& key, bool& end) {
  skip_ws();
  if (cur_ == end_) return fail("EOF while parsing an object");
  if (*cur_ == '}') {
    ++cur_;
    --depth_;
    end = true;
    return true;
  }
  if (first) {
    first = false;
  } else {
    if (*cur_ != ',') {
      ++cur_;
      return fail("expected `,` or `}`");
    }
    ++cur_;
    skip_ws();
    if (cur_ == end_) return fail("EOF while parsing an object");
    if (*cur_ == '}') {
      ++cur_;
      return fail("trailing comma");
    }
  }
  if (*cur_ != '"') {
    ++cur_;
    return fail("key must be a string");
  }
  if (!key_text(key)) return false;
  skip_ws();
  if (cur_ == end_) return fail("EOF while parsing an object");
  if (*cur_ != ':') {
    ++cur_;
    return fail("expected `:`");
  }
  ++cur_;
  end = false;
  return true;
}

// Records the key's span in the input as offsets, from the opening quote to just past the closing
// one. Escaped keys are decoded into key_scratch_, which the next escaped key overwrites.
bool Reader::key_text(std::string_view& key) {
  key_begin_ = offset();
  bool escaped = false;
  if (!scan_string(key, escaped)) return false;
  key_end_ = offset();
  if (escaped) {
    key_scratch_.clear();
    detail::unescape(key, key_scratch_);
    key = key_scratch_;
  }
  return true;
}

// Reads a key without the comma and brace handling of member; the cursor must already be on the
// key's opening quote.
bool Reader::member_again(std::string_view& key) {
  if (!key_text(key)) return false;
  skip_ws();
  if (cur_ == end_ || *cur_ != ':') return fail("expected `:`");
  ++cur_;
  return true;
}

// The array counterpart of member: at ']' it sets `end` and takes back the depth; otherwise it
// leaves the cursor on the next element.
bool Reader::element(bool& first, bool& end) {
  skip_ws();
  if (cur_ == end_) return fail("EOF while parsing a list");
  if (*cur_ == ']') {
    ++cur_;
    --depth_;
    end = true;
    return true;
  }
  if (first) {
    first = false;
  } else {
    if (*cur_ != ',') {
      ++cur_;
      return fail("expected `,` or `]`");
    }
    ++cur_;
    skip_ws();
    if (cur_ == end_) return fail("EOF while parsing a value");
    if (*cur_ == ']') {
      ++cur_;
      return fail("trailing comma");
    }
  }
  end = false;
  return true;
}

// Only the first failure is kept, so callers that fail again on the way out can't overwrite the
// original message and position.
bool Reader::fail_at(std::size_t offset, std::string_view message) {
  if (!failed_) {
    failed_ = true;
    error_at_ = offset;
    message_.assign(message);
  }
  return false;
}

// Consumes what was found so the position points past it and the message names it: a scalar whole,
// a container only its bracket. Reading 12 where "a boolean" is expected gives "invalid type:
// integer `12`, expected a boolean".
bool Reader::fail_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case Kind::null:
      if (!literal("null")) return false;
      found = "null";
      break;
    case Kind::boolean: {
      const bool b = *cur_ == 't';
      if (!literal(b ? "true" : "false")) return false;
      found = b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Kind::integer:
    case Kind::floating: {
      Number n;
      if (!scan_number(n)) return false;
      found = detail::describe(n);
      break;
    }
    case Kind::string: {
      std::string_view raw;
      bool escaped = false;
      if (!scan_string(raw, escaped)) return false;
      std::string text;
      detail::unescape(raw, text);
      found = fmt::format("string \"{}\"", text);
      break;
    }
    case Kind::array:
      ++cur_;
      found = "sequence";
      break;
    case Kind::object:
      ++cur_;
      found = "map";
      break;
    case Kind::invalid: return syntax_error();
  }
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Only whitespace may follow the value.
bool Reader::finish() {
  if (failed_) return false;
  skip_ws();
  if (cur_ != end_) {
    ++cur_;
    return fail("trailing characters");
  }
  return true;
}

Error Reader::error() const {
  // A hand-made codec that returned false without saying why.
  const std::string_view message = message_.empty() ? std::string_view("invalid value") : std::string_view(message_);
  // A reader over a value tree has no text positions, so only the message is returned.
  if (tree_) return Error{std::string(message)};
  // The column counts bytes from the line start up to the failure offset: in "[1,\n 2x" with the
  // failure just past 'x' at offset 7, the line is 2 and the column 7 - 4 = 3, which is why
  // failing steps move past the bad byte.
  const char* const at = begin_ + std::min(error_at_, static_cast<std::size_t>(end_ - begin_));
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* p = begin_; p != at; ++p) {
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  }
  return Error{fmt::format("{} at line {} column {}", message, line, at - line_start)};
}

}  // namespace json

/*
 * Implements the lenient readers of parse.hpp on top of base::lenient's member access and the UTC
 * time helpers. Texts become numbers through decimal, and numbers become times through
 * from_epoch_number and from_seconds, so number, reset_time and seconds_from share the same range
 * checks. Token payloads are mapped to standard Base64 before os's decoder runs. Error bodies are
 * searched for a detail before falling back to a prefix cut at a code point boundary.
 */
#include "agent/quota/parse.hpp"

#include <charconv>
#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/lenient_json.hpp"
#include "base/text.hpp"
#include "os/base64.hpp"

namespace agent::quota {

namespace {

namespace lenient = base::lenient;

// The whole text as a decimal floating-point number ("12.5", "+3", ".5", "1e3"); none for
// anything else, white space around it included.
std::optional<double> decimal(std::string_view text) {
  // from_chars accepts a leading "-" but not "+", so a "+" is removed here. A second sign after it
  // ("+-3", "++3") is refused, or from_chars would read "-3".
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && (text.front() == '+' || text.front() == '-'))) return std::nullopt;
  double value = 0;
  // from_chars ignores the locale and accepts no leading white space; it does accept "inf" and
  // "nan", which callers reject as not finite.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The whole text must be consumed: "12px" is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Seconds since 1970 from a double, its fraction dropped; none past the four-digit years.
std::optional<UtcTime> from_seconds(double seconds) {
  // trunc rounds toward zero (-1.5 gives -1). The negated range test also refuses NaN, because
  // every comparison with NaN is false.
  const double whole = std::trunc(seconds);
  if (!(whole >= static_cast<double>(first_utc_second) && whole <= static_cast<double>(last_utc_second)))
    return std::nullopt;
  return utc_from_seconds(static_cast<std::int64_t>(whole));
}

std::optional<std::string> from_epoch_number(double value) {
  // 1700000000000 is read as milliseconds and becomes 1700000000 seconds. Second counts above 1e12
  // would lie past the year 9999 anyway.
  if (value > 1e12) value /= 1000;
  const auto time = from_seconds(value);
  if (!time) return std::nullopt;
  return format_rfc3339(*time, UtcSuffix::offset);
}

// The detail of an error answer: a text, or an object's "message" text.
const boost::json::string* detail_of(const boost::json::value* member) {
  // A plain text wins; otherwise an object's "message" text, else nothing.
  if (const auto* text = lenient::as_text(member)) return text;
  return lenient::text_of(member, "message");
}

// base64url (or standard Base64) without its padding, decoded.
std::optional<std::string> base64url_decode(std::string_view text) {
  // Maps the base64url alphabet onto the standard one; standard Base64 passes unchanged.
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  // A length of 1 mod 4 can never be Base64 (one character carries only 6 bits). Other lengths are
  // padded: 6 characters get 2 "=".
  if (standard.size() % 4 == 1) return std::nullopt;
  standard.append((4 - standard.size() % 4) % 4, '=');
  return os::base64_decode_text(standard);
}

}  // namespace

namespace oauth {

std::string describe_http_failure(std::string_view service, long status, std::string_view body) {
  const std::string text = base::lossy_utf8(body);
  std::string detail;
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(text, ec);
  const boost::json::string* found = nullptr;
  if (!ec && parsed.is_object()) {
    // The key order is the priority; a key whose value has no usable detail is skipped for the
    // next.
    for (const std::string_view key : {"error_description", "message", "error"}) {
      if ((found = detail_of(lenient::member(parsed, key))) != nullptr) break;
    }
  }
  if (found != nullptr) {
    detail = std::string(*found);
  } else {
    std::size_t end = 0;
    // Counts code points, not bytes, so the 120-character cut does not split a multibyte
    // character.
    for (int characters = 0; characters < 120 && end < text.size(); ++characters) base::next_code_point(text, end);
    detail = text.substr(0, end);
  }
  // An empty or white-space-only detail gives the short form without a colon.
  if (base::is_blank(detail)) return fmt::format("{} returned HTTP {}.", service, status);
  return fmt::format("{} returned HTTP {}: {}", service, status, detail);
}

std::optional<boost::json::value> decode_jwt_claims(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // The payload runs from the first "." to the next one, or to the end for a token with a single
  // dot.
  std::string_view payload = token.substr(dot + 1);
  payload = payload.substr(0, payload.find('.'));
  while (payload.ends_with('=')) payload.remove_suffix(1);
  const auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value claims = boost::json::parse(*bytes, ec);
  // Any JSON value is returned, not only an object; callers read members leniently.
  if (ec) return std::nullopt;
  return claims;
}

}  // namespace oauth

namespace cursor {

std::optional<std::string> user_id_from_claims(const boost::json::value* claims) {
  const auto* sub = lenient::text_of(claims, "sub");
  if (sub == nullptr) return std::nullopt;
  std::string_view id = *sub;
  // Example: a "sub" of "x|user_1" gives "user_1"; without "|" the whole "sub" is used.
  if (const auto bar = id.rfind('|'); bar != std::string_view::npos) id = id.substr(bar + 1);
  id = base::trim(id);
  if (id.empty()) return std::nullopt;
  for (const char c : id) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) return std::nullopt;
  }
  return std::string(id);
}

}  // namespace cursor

namespace parse {

std::optional<double> number(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  std::optional<double> read;
  // uint64 values above 2^53 lose precision in the conversion to double.
  if (value->is_int64()) read = static_cast<double>(value->get_int64());
  else if (value->is_uint64()) read = static_cast<double>(value->get_uint64());
  else if (value->is_double()) read = value->get_double();
  else if (const auto* text = value->if_string()) read = decimal(*text);
  if (!read || !std::isfinite(*read)) return std::nullopt;
  return read;
}

double clamp_percent(double percent) { return percent < 0 ? 0 : percent > 100 ? 100 : percent; }

std::optional<std::string> reset_time(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* text = value->if_string()) {
    // A valid RFC 3339 text is returned verbatim, keeping its own offset and fraction.
    if (parse_rfc3339(*text)) return std::string(*text);
    // Other texts are read as numbers: "1700000000" gives "2023-11-14T22:13:20+00:00".
    const auto seconds = decimal(*text);
    if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
    return from_epoch_number(*seconds);
  }
  if (!value->is_number()) return std::nullopt;
  // is_number covers exactly the int64, uint64 and double kinds that number reads.
  return from_epoch_number(*number(value));
}

std::optional<std::string> seconds_from(UtcTime now, const boost::json::value* seconds) {
  const auto count = number(seconds);
  if (!count) return std::nullopt;
  const double whole = std::trunc(*count);
  // The bound keeps the int64 conversion in range before add_seconds runs. Negative counts are
  // allowed and give a time before now. Example: now 10:00:00.5 plus "90.9" gives 10:01:30.5.
  if (!(std::abs(whole) <= static_cast<double>(last_utc_second - first_utc_second))) return std::nullopt;
  const auto later = add_seconds(now, static_cast<std::int64_t>(whole));
  if (!later) return std::nullopt;
  return format_rfc3339(*later, UtcSuffix::offset);
}

}  // namespace parse

}  // namespace agent::quota

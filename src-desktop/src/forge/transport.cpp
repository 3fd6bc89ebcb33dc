#include "forge/transport.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_set>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/lenient_json.hpp"
#include "base/text.hpp"
#include "base/clock.hpp"
#include "base/epoch.hpp"
#include "model/json/codec.hpp"
#include "model/json/parse_into.hpp"
#include "os/log.hpp"

namespace forge {

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // "." and ".." would be path steps to the HTTP client, which folds them away before sending.
  const bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      (c == '.' && !only_dots) || c == '_' || c == '~';
    if (keep) {
      out.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0x0f]);
    }
  }
  return out;
}

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

const std::string* visible_header(const http::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return visible_ascii(value) ? &value : nullptr;
  }
  return nullptr;
}

bool rate_limited(long status, const http::Headers& headers) {
  if (status == 429) return true;
  if (status != 403) return false;
  const std::string* remaining = visible_header(headers, "x-ratelimit-remaining");
  return (remaining != nullptr && *remaining == "0") || visible_header(headers, "retry-after") != nullptr;
}

namespace {

// "retry-after" as whole seconds: digits, optionally after "+".
std::optional<std::int64_t> retry_after_seconds(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, code] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (code != std::errc() || end != value.data() + value.size() ||
      seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

// A reset header: a whole number of seconds since 1970, optionally signed; anything else none.
std::optional<std::int64_t> reset_time(std::string_view value) {
  if (value.starts_with('+')) {
    value.remove_prefix(1);
    if (value.starts_with('+') || value.starts_with('-')) return std::nullopt;
  }
  std::int64_t time = 0;
  const auto [end, code] = std::from_chars(value.data(), value.data() + value.size(), time);
  if (code != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return time;
}

}  // namespace

std::optional<std::int64_t> rate_limit_end(const http::Headers& headers, std::chrono::system_clock::time_point now) {
  if (const std::string* after = visible_header(headers, "retry-after")) {
    const auto seconds_now = static_cast<std::int64_t>(base::epoch_seconds(now));
    if (auto seconds = retry_after_seconds(*after);
        seconds && *seconds <= std::numeric_limits<std::int64_t>::max() - seconds_now)
      return seconds_now + *seconds;
  }
  for (const std::string_view name : {"x-ratelimit-reset", "ratelimit-reset"}) {
    if (const std::string* reset = visible_header(headers, name)) return reset_time(*reset);
  }
  return std::nullopt;
}

std::optional<std::string> rate_limit_text(std::string_view host, long status, const http::Headers& headers,
                                           std::chrono::system_clock::time_point now) {
  constexpr std::int64_t minute = 60;
  constexpr std::int64_t day = 24 * 60 * minute;
  if (!rate_limited(status, headers)) return std::nullopt;
  const std::optional<std::int64_t> end = rate_limit_end(headers, now);
  const auto seconds_now = static_cast<std::int64_t>(base::epoch_seconds(now));
  if (!end || *end <= seconds_now || *end - seconds_now > day) return std::nullopt;
  // "after 10:05" must not come before the end: a time within a minute is the next whole one.
  const std::int64_t shown = (*end + minute - 1) / minute * minute;
  const std::int64_t of_day = shown % day;
  return fmt::format("{} rate limit reached; try again after {:02}:{:02} UTC.", host, of_day / 3600,
                     of_day % 3600 / minute);
}

}  // namespace forge


// ---- Text of outside bytes ----

namespace forge {

namespace {

// The code point of the UTF-8 sequence at `at` (valid text) and its length.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80 || at + 1 >= text.size()) {
    length = 1;
    return lead;
  }
  if (lead < 0xE0) {
    length = 2;
    return (char32_t{lead & 0x1fu} << 6) | (byte(1) & 0x3fu);
  }
  if (lead < 0xF0 && at + 2 < text.size()) {
    length = 3;
    return (char32_t{lead & 0x0fu} << 12) | (char32_t{byte(1) & 0x3fu} << 6) | (byte(2) & 0x3fu);
  }
  if (at + 3 < text.size()) {
    length = 4;
    return (char32_t{lead & 0x07u} << 18) | (char32_t{byte(1) & 0x3fu} << 12) | (char32_t{byte(2) & 0x3fu} << 6) |
           (byte(3) & 0x3fu);
  }
  length = 1;
  return lead;
}

using base::is_control;
using base::is_white_space;

template <class Predicate>
bool any_code_point(std::string_view text, Predicate predicate) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    if (predicate(decode_at(text, at, length))) return true;
    at += length;
  }
  return false;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The "charset" parameter of a Content-Type value, quotes removed; empty when none.
std::string_view charset_of(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view parameter = content_type.substr(at + 1);
    const std::size_t next = parameter.find(';');
    parameter = parameter.substr(0, next);
    while (!parameter.empty() && (parameter.front() == ' ' || parameter.front() == '\t')) parameter.remove_prefix(1);
    while (!parameter.empty() && (parameter.back() == ' ' || parameter.back() == '\t')) parameter.remove_suffix(1);
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && equals_ignoring_case(parameter.substr(0, equals), "charset")) {
      std::string_view value = parameter.substr(equals + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
    at = next == std::string_view::npos ? next : at + 1 + next;
  }
  return {};
}

// The single-byte character sets that the web reads as windows-1252 ("latin1" and "us-ascii"
// among them): bytes 0x80 to 0x9f are the typographic characters there.
bool is_latin1_label(std::string_view label) {
  static constexpr std::string_view labels[] = {
      "iso-8859-1", "iso8859-1", "iso_8859-1", "iso-ir-100", "latin1",  "l1",       "cp819",  "ibm819",
      "csisolatin1", "windows-1252", "cp1252", "x-cp1252",   "us-ascii", "ascii",  "ansi_x3.4-1968", "iso88591",
  };
  return std::any_of(std::begin(labels), std::end(labels), [&](std::string_view l) { return equals_ignoring_case(l, label); });
}

void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

std::string from_windows_1252(std::string_view bytes) {
  static constexpr char16_t high[32] = {
      0x20ac, 0x0081, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008d, 0x017d, 0x008f, 0x0090, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
      0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x009d, 0x017e, 0x0178};
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (const char b : bytes) {
    const auto byte = static_cast<unsigned char>(b);
    append_code_point(out, byte >= 0x80 && byte <= 0x9f ? high[byte - 0x80] : char32_t{byte});
  }
  return out;
}

}  // namespace

std::string decode_body(std::string_view content_type, std::string_view bytes) {
  const std::string_view charset = charset_of(content_type);
  if (!charset.empty() && is_latin1_label(charset)) return from_windows_1252(bytes);
  // UTF-8, declared or not, and any character set this reader does not know.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (base::is_valid_utf8(bytes)) return std::string(bytes);
  return base::lossy_utf8(bytes);
}

std::expected<void, ForgeError> check_token(std::string_view token) {
  const bool header_safe = std::all_of(token.begin(), token.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7f;
  });
  if (!header_safe) return std::unexpected(ForgeError::invalid("The token is not valid."));
  return {};
}

}  // namespace forge

// ---- Forge texts in answers ----

namespace forge {

namespace {

// The byte ranges of `text` that hold the token or a piece of it, as a mask.
std::vector<bool> token_bytes(std::string_view text, std::string_view token) {
  std::vector<bool> covered(text.size(), false);
  const auto cover = [&](std::size_t at, std::size_t length) {
    std::fill(covered.begin() + static_cast<std::ptrdiff_t>(at), covered.begin() + static_cast<std::ptrdiff_t>(at + length),
              true);
  };
  for (std::size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, at + 1))
    cover(at, token.size());
  if (token.size() < token_piece || text.size() < token_piece) return covered;
  std::unordered_set<std::string_view> pieces;
  for (std::size_t at = 0; at + token_piece <= token.size(); ++at) pieces.insert(token.substr(at, token_piece));
  // Overlapping windows: a longer piece is the union of the 16-byte ones it holds.
  for (std::size_t at = 0; at + token_piece <= text.size(); ++at)
    if (pieces.contains(text.substr(at, token_piece))) cover(at, token_piece);
  return covered;
}

}  // namespace

std::string forge_text(std::string_view text, std::string_view token) {
  // Far more than is ever shown, and a bound on the work on a text of any size. A token cut at this
  // point leaves at most a piece shorter than `token_piece` in view, which is allowed.
  constexpr std::size_t scanned = max_forge_text * 4 * 4;
  // Control and formatting characters go first: one inside the token would hide it from the
  // search, and dropping it afterwards would join the token again.
  const std::string shown = base::display_text(text.substr(0, scanned));
  if (token.empty()) return base::display_text(shown, max_forge_text);
  const std::vector<bool> covered = token_bytes(shown, token);
  std::string scrubbed;
  scrubbed.reserve(shown.size());
  for (std::size_t at = 0; at < shown.size(); ++at) {
    if (!covered[at]) {
      scrubbed.push_back(shown[at]);
    } else if (at == 0 || !covered[at - 1]) {
      // A mark no token holds (tokens are ASCII): what is left around it can never join into one.
      scrubbed += "\u2026";
    }
  }
  return base::display_text(scrubbed, max_forge_text);
}

std::string_view sent_token(const http::Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (equals_ignoring_case(name, "private-token")) return value;
    if (equals_ignoring_case(name, "authorization")) {
      std::string_view credentials = value;
      if (credentials.size() > 7 && equals_ignoring_case(credentials.substr(0, 7), "bearer ")) return credentials.substr(7);
      return credentials;
    }
  }
  return {};
}

ForgeError forge_message(std::string_view host, std::string_view text, std::string_view token) {
  return ForgeError::message_text(fmt::format("{}: {}", host, forge_text(text, token)));
}

}  // namespace forge

// ---- Sending ----

namespace forge {

namespace {

// Appends a header, never replacing one of the same name; the very same field twice (a request
// built by comments::request already names the application) is sent once.
void append_header(http::Request& request, std::string_view name, std::string_view value) {
  const bool present = std::any_of(request.headers.begin(), request.headers.end(), [&](const auto& field) {
    return equals_ignoring_case(field.first, name) && field.second == value;
  });
  if (!present) request.headers.emplace_back(std::string(name), std::string(value));
}

bool is_redirect(long status) { return status >= 300 && status <= 399 && status != 304; }

std::optional<std::string> location_of(const http::Headers& headers) {
  if (const std::string* location = visible_header(headers, "location")) return *location;
  return std::nullopt;
}

// The answer's header and as much body as the request allows, classified by its status: 2xx is
// the answer; 401 and redirects leave the body unread; every other status is the HTTP error of the
// body's text.
std::expected<http::Response, ForgeError> exchange(const http::Client& client, http::Request request,
                                                   std::string_view host) {
  append_header(request, "User-Agent", user_agent);
  request.read_body = [](long status) { return status != 401 && !is_redirect(status); };
  auto answer = client.send(request);
  const std::string name(host);
  const std::string_view token = sent_token(request);
  if (!answer) {
    const http::Error& error = answer.error();
    const long status = error.status;
    if (error.kind == http::Error::Kind::TimedOut)
      return std::unexpected(ForgeError::unreachable(name, ForgeError::NoAnswer::too_late));
    if (status == 0) {
      // Nothing came back at all, or what came was not HTTP.
      const auto why = error.kind == http::Error::Kind::BadAnswer ? ForgeError::NoAnswer::unreadable
                                                                  : ForgeError::NoAnswer::no_connection;
      return std::unexpected(ForgeError::unreachable(name, why));
    }
    if (status == 401) return std::unexpected(ForgeError::token_refused(name));
    if (is_redirect(status)) return std::unexpected(ForgeError::redirect(location_of(error.headers), name));
    if (status >= 200 && status <= 299) {
      if (error.kind == http::Error::Kind::TooLarge)
        return std::unexpected(ForgeError::bad_response(name, "response too large"));
      // The forge answered, and then its answer broke off or could not be read.
      return std::unexpected(ForgeError::unreachable(name, ForgeError::NoAnswer::unreadable));
    }
    if (auto limited = rate_limit_text(host, status, error.headers, base::SystemClock::instance().system_now()))
      return std::unexpected(ForgeError::message_text(std::move(*limited)));
    // An error status whose body could not be read: the summary without a message.
    return std::unexpected(http_error(host, static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535)), {}));
  }
  const long status = answer->status;
  if (status >= 200 && status <= 299) return std::move(*answer);
  if (status == 401) return std::unexpected(ForgeError::token_refused(name));
  if (is_redirect(status)) return std::unexpected(ForgeError::redirect(location_of(answer->headers), name));
  if (auto limited = rate_limit_text(host, status, answer->headers, base::SystemClock::instance().system_now()))
    return std::unexpected(ForgeError::message_text(std::move(*limited)));
  const std::string* type = answer->header("content-type");
  const std::string text = decode_body(type != nullptr ? *type : std::string_view(), answer->body);
  return std::unexpected(
      http_error(host, static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535)), text, token));
}

// The body cap of a text read: the caller's, never above max_text_bytes.
void bound_text(http::Request& request) {
  request.max_body_bytes = std::min(request.max_body_bytes.value_or(max_text_bytes), max_text_bytes);
  request.truncate = false;
}

}  // namespace

std::expected<http::Response, ForgeError> send(const http::Client& client, http::Request request,
                                               std::string_view host) {
  bound_text(request);
  return exchange(client, std::move(request), host);
}

std::expected<std::string, ForgeError> send_text(const http::Client& client, http::Request request,
                                                 std::string_view host) {
  auto answer = send(client, std::move(request), host);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const std::string* type = answer->header("content-type");
  return decode_body(type != nullptr ? *type : std::string_view(), answer->body);
}

std::expected<boost::json::value, ForgeError> send_json(const http::Client& client, http::Request request,
                                                        std::string_view host) {
  append_header(request, "Accept", "application/json");
  auto text = send_text(client, std::move(request), host);
  if (!text) return std::unexpected(std::move(text.error()));
  // One broken string must not cost the whole answer.
  base::lenient::mend_lone_surrogates(*text);
  // An answer is read once and dropped: its values come from one arena, freed whole with it.
  auto parsed = json::parse(*text, boost::json::make_shared_resource<boost::json::monotonic_resource>());
  if (!parsed) return std::unexpected(unreadable_json(host, parsed.error().message));
  return std::move(*parsed);
}

std::expected<Bytes, ForgeError> send_bytes(const http::Client& client, http::Request request, std::string_view host,
                                            std::size_t limit) {
  request.max_body_bytes = limit;
  request.truncate = true;
  auto answer = exchange(client, std::move(request), host);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return Bytes{std::move(answer->body), answer->truncated};
}

ForgeError unreadable_json(std::string_view host, std::string_view reader_error) {
  // The reader ends its description with " at line L column C" when it knows where it stopped.
  constexpr std::string_view at_line = " at line ";
  const std::size_t position = reader_error.rfind(at_line);
  const std::string_view where = position == std::string_view::npos ? std::string_view() : reader_error.substr(position);
  // The description names what the reader expected, never the body's bytes, so it may be logged.
  os::logger("forge")->warn("the answer of {} is not JSON: {}", host, reader_error);
  return ForgeError::bad_response(std::string(host), fmt::format("it is not JSON{}", where));
}

ForgeError http_error(std::string_view host, std::uint16_t status, std::string_view body, std::string_view token) {
  std::optional<std::string> message;
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(body, ec);
  if (!ec && parsed.is_object()) {
    for (const std::string_view key : {"message", "error_description", "error"}) {
      const auto* value = parsed.as_object().if_contains(key);
      if (value != nullptr && value->is_string()) {
        message = std::string(value->as_string());
        break;
      }
    }
  }
  if (message && !base::trim(*message).empty()) {
    // Blank again when all it held was control characters or the token.
    const std::string shown = forge_text(*message, token);
    if (!base::trim(shown).empty())
      return ForgeError::message_text(fmt::format("{} returned HTTP {}: {}", host, status, shown));
  }
  return ForgeError::message_text(fmt::format("{} returned HTTP {}.", host, status));
}

}  // namespace forge

// ---- Values placed in addresses, and values read from answers ----

namespace forge {

std::string encode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t at = 0;;) {
    const std::size_t slash = path.find('/', at);
    out += percent_encode(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    out += '/';
    at = slash + 1;
  }
  return out;
}

std::expected<void, ForgeError> check_oid(std::string_view oid) {
  const bool hex = std::all_of(oid.begin(), oid.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if ((oid.size() == 40 || oid.size() == 64) && hex) return {};
  return std::unexpected(ForgeError::invalid("The commit id is not valid."));
}

std::expected<void, ForgeError> check_file_path(std::string_view path) {
  const auto refused = [] { return std::unexpected(ForgeError::invalid("The file path is not valid.")); };
  if (path.empty() || path.size() > 4096 || path.front() == '/' || path.find('\\') != std::string_view::npos)
    return refused();
  // Not text at all is as bad as a control character: the forge would see other bytes than the user.
  if (!base::is_valid_utf8(path) || any_code_point(path, is_control)) return refused();
  for (std::size_t at = 0;;) {
    const std::size_t slash = path.find('/', at);
    const std::string_view piece = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (piece.empty() || piece == "." || piece == "..") return refused();
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return {};
}

model::ForgeFileContent file_content(std::string path, std::string head_oid, std::string_view bytes, bool truncated) {
  model::ForgeFileContent content{std::move(path), std::move(head_oid), {}, true, truncated};
  const std::string_view head = bytes.substr(0, 8000);
  if (head.find('\0') != std::string_view::npos) return content;
  if (base::is_valid_utf8(bytes)) {
    content.content = std::string(bytes);
    content.binary = false;
    return content;
  }
  if (truncated) {
    // The cut may have fallen inside the last character: at most three bytes of a valid start.
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
      const std::size_t start = bytes.size() - back;
      const auto lead = static_cast<unsigned char>(bytes[start]);
      if ((lead & 0xc0) == 0x80) continue;  // a continuation byte: the start is further back
      if (lead < 0xc2 || lead > 0xf4) break;  // no character starts with this byte
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + start;
      std::size_t valid_start = 0;
      const bool whole = base::utf8_sequence(p, p + back, valid_start);
      if (!whole && valid_start == back && base::is_valid_utf8(bytes.substr(0, start))) {
        content.content = std::string(bytes.substr(0, start));
        content.binary = false;
      }
      break;
    }
  }
  return content;
}

std::optional<std::string> user_email(const boost::json::value& value, std::span<const std::string_view> keys) {
  const auto* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  for (const std::string_view key : keys) {
    const auto* found = object->if_contains(key);
    if (found == nullptr || !found->is_string()) continue;
    const std::string_view text = base::trim(std::string_view(found->as_string()));
    if (text.find('@') != std::string_view::npos && !any_code_point(text, is_control)) return std::string(text);
  }
  return std::nullopt;
}

namespace {

bool link_text(std::string_view text, std::span<const std::string_view> prefixes) {
  if (text.size() > 4096) return false;
  const bool prefixed = std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view prefix) {
    return text.size() > prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
  });
  return prefixed &&
         !any_code_point(text, [](char32_t c) { return c <= 0x20 || is_control(c) || is_white_space(c); });
}

}  // namespace

std::optional<std::string> link(const boost::json::value* value, std::span<const std::string_view> prefixes) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view text(value->as_string());
  if (!link_text(text, prefixes)) return std::nullopt;
  return std::string(text);
}

std::optional<Place> place_of(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  Place place{.scheme = base::lower_ascii(parsed->scheme()),
              .host = base::lower_ascii(parsed->encoded_host()),
              .userinfo = parsed->has_userinfo()};
  if (place.host.empty()) return std::nullopt;
  const std::uint16_t default_port = place.scheme == "https" ? 443 : place.scheme == "http" ? 80 : 0;
  place.port = default_port;
  if (parsed->has_port() && !parsed->port().empty()) {
    place.port = parsed->port_number();  // 0 when out of range
    place.other_port = place.port != default_port || place.port == 0;
  }
  return place;
}

bool own_link(std::string_view address, std::string_view host) {
  if (!link_text(address, forge_links)) return false;
  const auto place = place_of(address);
  return place && place->scheme == "https" && !place->other_port && !place->userinfo &&
         equals_ignoring_case(place->host, host);
}

}  // namespace forge

namespace forge::comments {

http::Request request(model::ForgeKind forge, std::string_view token, http::Method method, std::string url) {
  http::Request request{.method = method, .url = std::move(url)};
  request.headers.emplace_back("User-Agent", std::string(user_agent));
  if (forge == model::ForgeKind::gitlab) {
    request.headers.emplace_back("PRIVATE-TOKEN", std::string(token));
  } else {
    request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
    request.headers.emplace_back("Accept", "application/vnd.github+json");
  }
  return request;
}

}  // namespace forge::comments

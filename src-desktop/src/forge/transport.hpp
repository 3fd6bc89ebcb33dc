#pragma once

// What every conversation with a forge shares: the application's name in each request, the
// percent-encoding of values placed in an address, and the reading of the answer's headers.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "forge/error.hpp"
#include "http/client.hpp"
#include "model/forge.hpp"

namespace forge {

// The "User-Agent" of every forge request.
inline constexpr std::string_view user_agent = "vantrel/0.1";

// ASCII letters, digits and "-", ".", "_", "~" stay; every other byte becomes "%" and two
// upper-case hexadecimal digits. A text of dots alone is encoded whole ("%2E%2E"): as a path
// segment, "." or ".." would be resolved away by the HTTP client and move the request, with its
// token, to another address.
std::string percent_encode(std::string_view text);

// Whether a header value is usable as text: visible ASCII (space to tilde) and tabs only.
bool visible_ascii(std::string_view value);

// The first header of that (lower-case) name whose value is visible ASCII; null when the first one
// is not, or there is none.
const std::string* visible_header(const http::Headers& headers, std::string_view name);

// Whether an answer says the rate limit is spent: 429, or 403 with "x-ratelimit-remaining" exactly
// "0" or with a "retry-after" header (an empty value counts).
bool rate_limited(long status, const http::Headers& headers);

// When a spent rate limit ends, in seconds since 1970, as the answer's headers give it: "retry-after"
// whole seconds (digits, optionally after "+") counted from `now`; else the first present of
// "x-ratelimit-reset" and "ratelimit-reset" (visible ASCII), a whole number of seconds since 1970,
// optionally signed. Nothing when none applies.
std::optional<std::int64_t> rate_limit_end(const http::Headers& headers, std::chrono::system_clock::time_point now);

// "<host> rate limit reached; try again after HH:MM UTC." for an answer that `rate_limited` calls
// spent and whose end lies ahead of `now` by at most a day (the minute rounded up); nothing
// otherwise, so that a forge's far-off or past time is never passed on as advice.
std::optional<std::string> rate_limit_text(std::string_view host, long status, const http::Headers& headers,
                                           std::chrono::system_clock::time_point now);

}  // namespace forge

// ---- Forge texts in answers ----

namespace forge {

// The most of a forge's own text (an error message) that reaches an answer, in code points.
inline constexpr std::size_t max_forge_text = 300;
// Token pieces this long or longer are removed from forge texts.
inline constexpr std::size_t token_piece = 16;

// A forge's text made fit to answer: the token the app sent removed (every occurrence, and every
// piece of it of `token_piece` bytes or more; each removed run becomes "…"), control and
// bidirectional formatting characters dropped (base::display_text), at most `max_forge_text` code
// points. A forge may echo the request, Authorization header included, into its error message.
std::string forge_text(std::string_view text, std::string_view token);

// The token a request carries: the value after "Bearer " of "Authorization", or "PRIVATE-TOKEN";
// empty when none. What forge_text must keep out of the answer to that request.
std::string_view sent_token(const http::Request& request);

// Message "<host>: <text>" of a forge-side failure (a GraphQL error), its text through forge_text.
ForgeError forge_message(std::string_view host, std::string_view text, std::string_view token);

}  // namespace forge

// ---- Sending (blocking: asynchronous callers run these on the blocking pool) ----

namespace forge {

// Largest text or JSON body read; a larger one is BadResponse "response too large".
inline constexpr std::size_t max_text_bytes = 32 * 1024 * 1024;

// Nothing, or Invalid "The token is not valid." for a token holding a control character or a byte
// outside ASCII: such a token would break (or split) the header that carries it. Every entry point
// that takes a token from outside (typed by the user, printed by a program, read from a file) calls
// this before any request; the request builders below cannot fail and take the token as given.
std::expected<void, ForgeError> check_token(std::string_view token);

// A body as UTF-8 text: decoded by the "charset" of the Content-Type value (the Latin-1 family
// read as windows-1252, as the web reads it), UTF-8 when none or an unknown one is declared; a
// UTF-8 byte-order mark dropped and invalid sequences replaced by U+FFFD.
std::string decode_body(std::string_view content_type, std::string_view bytes);

// Appends "User-Agent" and sends. 2xx: the response; 401: TokenRefused (body unread); 3xx but
// 304: Redirect (body unread); a spent rate limit with its end in the coming day: rate_limit_text;
// any other status: http_error of the body, with the request's own token kept out of it. No
// connection: Unreachable; no answer within the time-out: Unreachable too_late; an answer that
// breaks off or is not HTTP: Unreachable unreadable. A body above max_text_bytes (or the request's
// smaller cap) is BadResponse "response too large" after 2xx, the bare HTTP error summary after
// another status. Nothing here logs: headers carry the token, and no error text holds a header
// value.
std::expected<http::Response, ForgeError> send(const http::Client& client, http::Request request,
                                               std::string_view host);
// The whole body as UTF-8 text (the declared character set decoded, invalid sequences replaced).
std::expected<std::string, ForgeError> send_text(const http::Client& client, http::Request request,
                                                 std::string_view host);
// Appends "Accept: application/json"; a body that does not parse is unreadable_json.
std::expected<boost::json::value, ForgeError> send_json(const http::Client& client, http::Request request,
                                                        std::string_view host);

struct Bytes {
  std::string bytes;  // at most the limit
  bool truncated = false;
};
// At most `limit` bytes of the body; never holds more than the limit, and stops reading there.
std::expected<Bytes, ForgeError> send_bytes(const http::Client& client, http::Request request, std::string_view host,
                                            std::size_t limit);

// BadResponse "it is not JSON at line L column C" (the position of the reader's error, when it
// has one) for a body that did not parse. The reader's own description goes to the log only: it
// is the parser's business, not the user's.
ForgeError unreadable_json(std::string_view host, std::string_view reader_error);

// "<host> returned HTTP <status>: <message>" with the body's "message", "error_description" or
// "error" string through forge_text (with `token`, the token the request carried), else
// "<host> returned HTTP <status>." (also when nothing of the message is left).
ForgeError http_error(std::string_view host, std::uint16_t status, std::string_view body,
                      std::string_view token = {});

// A path inside an address: each "/"-separated piece percent-encoded (so "." and ".." pieces
// too), the slashes kept.
std::string encode_path(std::string_view path);

// Nothing, or Invalid "The commit id is not valid." (40 or 64 lower-case hexadecimal digits).
std::expected<void, ForgeError> check_oid(std::string_view oid);
// Nothing, or Invalid "The file path is not valid.".
std::expected<void, ForgeError> check_file_path(std::string_view path);

model::ForgeFileContent file_content(std::string path, std::string head_oid, std::string_view bytes, bool truncated);

// The first of `keys` holding a string that, trimmed, contains "@" and no control character.
std::optional<std::string> user_email(const boost::json::value& value, std::span<const std::string_view> keys);

inline constexpr std::array<std::string_view, 1> forge_links = {"https://"};
inline constexpr std::array<std::string_view, 2> check_links = {"https://", "http://"};
// A copy of the string when it starts with one of the prefixes (ASCII case ignored) and is longer,
// holds no white space or control character and is at most 4096 bytes.
std::optional<std::string> link(const boost::json::value* value, std::span<const std::string_view> prefixes);

// Where an absolute address leads, as the URL parser reads it (the same reading the HTTP client
// and a browser give the host): scheme and host in lower case, whether it names a port other than
// the scheme's default, and whether it carries a user name or password (text before an "@" that
// makes the host look like another one).
struct Place {
  std::string scheme;
  std::string host;  // still percent-encoded: an encoded byte never equals a plain host name
  std::uint16_t port = 0;  // the one named, else the scheme's default (0 when it has none)
  bool other_port = false;
  bool userinfo = false;
};
// Nothing for an address that does not parse or names no host.
std::optional<Place> place_of(std::string_view address);

// Whether `address` is one of the forge's own web pages, safe to open: `link` with forge_links
// would keep it, and it leads over https to `host` itself (the host of the account or remote the
// request went to) at the default port, without a user name or password.
bool own_link(std::string_view address, std::string_view host);

}  // namespace forge

namespace forge::comments {

// A request with "User-Agent" and the token: "PRIVATE-TOKEN" for GitLab; for GitHub
// "Authorization: Bearer" and "Accept: application/vnd.github+json". Not sent.
http::Request request(model::ForgeKind forge, std::string_view token, http::Method method, std::string url);

}  // namespace forge::comments

#pragma once

// The session cookie and the three session routes of "/api/session", and the request guard in
// front of every route of the remote server.
//
// The cookie "torva_remote" is HTTP-only, limited to "/api", same-site strict, with its lifetime
// in seconds, and "Secure" when the request came from an https origin (a proxy in front: the server
// has no TLS of its own). No secret of these routes (token, key, cookie) is ever logged.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "remote/mod/headers.hpp"
#include "remote/mod/reply.hpp"

namespace remote::auth {

class Access;

inline constexpr std::int64_t session_seconds = 86'400;
// The WebSocket protocol's version, reported by GET "/api/session".
inline constexpr int protocol_version = 1;

// The Set-Cookie text for this value and lifetime.
std::string cookie(const Headers& headers, std::string_view value, std::int64_t seconds);

// The body of a login: {"token": string}, nothing else (also ["token"]).
struct Login {
  std::string token;
};
// The body read as a Login, or the reader's message (naming "struct Login").
std::expected<Login, std::string> read_login(std::string_view text);

// GET: 200 {"authenticated": bool, "protocol": 1}.
Reply session(const Access& access, const Headers& headers);
// POST, with a body that already passed the JSON body reader's type, size and syntax checks: 422
// when it is no Login, the gate's status, or 200 {"authenticated": true} with a new session cookie.
Reply login(Access& access, const Headers& headers, std::string_view body);
// DELETE: ends the cookie's session (if any), 204 with a clearing cookie.
Reply logout(Access& access, const Headers& headers);

// Whether a request must name an allowed Origin: every method but GET, and GET "/api/ws".
bool origin_required(std::string_view method, std::string_view path);

// The guard: 403 with nothing else when the Host or Origin is not allowed (no handler runs, no body
// is read); otherwise the rest of the chain's reply with the four security headers set.
using Next = std::function<boost::asio::awaitable<Reply>()>;
boost::asio::awaitable<Reply> guard(const Access& access, std::string_view method, std::string_view path,
                                    const Headers& headers, Next next);
// The four headers: Cache-Control, X-Content-Type-Options, Referrer-Policy replaced, X-Frame-Options
// "DENY" unless the reply chose its own.
void secure(Reply& reply);

}  // namespace remote::auth

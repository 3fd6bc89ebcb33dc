/*
 * Builds the replies of the session routes and the guard that runs in front of every route. A
 * login body is read as a strict JSON record and its token goes to Access. A new key comes back in
 * Set-Cookie, while logout clears the cookie with an empty value and Max-Age 0. The guard checks
 * Host and Origin through Access before any handler runs, then adds the security headers to
 * whatever reply the chain returns.
 */
#include "remote/auth/routes.hpp"

#include <boost/json/serialize.hpp>

#include "http/server/json_body.hpp"
#include "model/json/codec.hpp"
#include "remote/auth/access.hpp"

template <>
struct json::Record<remote::auth::Login> {
  using T = remote::auth::Login;
  static constexpr std::string_view name = "Login";
  // Only the token: a body with anything else is not a login.
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{json::field("token", &T::token)};
};

namespace remote::auth {
namespace {

// Only tab and bytes 0x20 through 0x7e pass. An Origin holding any other byte never earns
// "Secure".
bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

Reply json_reply(unsigned status, std::string body) {
  return Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

}  // namespace

std::string cookie(const Headers& headers, std::string_view value, std::int64_t seconds) {
  std::string text = std::string(cookie_name) + "=" + std::string(value) +
                     "; Path=/api; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(seconds);
  const auto* origin = first_header(headers, "Origin");
  if (origin != nullptr && visible_ascii(*origin) && origin->starts_with("https://")) text += "; Secure";
  return text;
}

std::expected<Login, std::string> read_login(std::string_view text) {
  auto read = json::read<Login>(text);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

Reply session(const Access& access, const Headers& headers) {
  const auto key = Access::session_key(headers);
  // A missing cookie, a cookie of the wrong length, and an unknown or expired key all read as not
  // authenticated. The answer is 200 in every case.
  const bool authenticated = key && access.valid(*key);
  return json_reply(200, std::string("{\"authenticated\":") + (authenticated ? "true" : "false") +
                             ",\"protocol\":" + std::to_string(protocol_version) + "}");
}

Reply login(Access& access, const Headers& headers, std::string_view body) {
  auto read = read_login(body);
  if (!read) {
    auto refused = http::server::unprocessable(read.error());
    // The body reader's 422 reply is rebuilt field by field as this module's Reply type.
    Reply reply{.status = refused.status, .body = std::move(refused.body)};
    for (auto& field : refused.headers) reply.headers.push_back({std::move(field.name), std::move(field.value)});
    return reply;
  }
  auto key = access.login(read->token);
  if (!key) return bare(key.error());
  auto reply = json_reply(200, "{\"authenticated\":true}");
  // The cookie's Max-Age is session_seconds, which matches the gate's default session life of
  // 86,400 seconds.
  reply.headers.push_back({"Set-Cookie", cookie(headers, *key, session_seconds)});
  return reply;
}

Reply logout(Access& access, const Headers& headers) {
  if (const auto key = Access::session_key(headers)) access.logout(*key);
  Reply reply = bare(204);
  // The cookie is cleared even when the request carried no key, so the browser drops any stale
  // one.
  reply.headers.push_back({"Set-Cookie", cookie(headers, "", 0)});
  return reply;
}

bool origin_required(std::string_view method, std::string_view path) {
  if (path.empty()) path = "/";
  return method != "GET" || path == "/api/ws";
}

void secure(Reply& reply) {
  reply.set("Cache-Control", "no-store");
  reply.set("X-Content-Type-Options", "nosniff");
  reply.set("Referrer-Policy", "no-referrer");
  if (reply.header("X-Frame-Options") == nullptr) reply.set("X-Frame-Options", "DENY");
}

boost::asio::awaitable<Reply> guard(const Access& access, std::string_view method, std::string_view path,
                                    const Headers& headers, Next next) {
  if (!access.allows(headers, origin_required(method, path))) co_return bare(403);
  auto reply = co_await next();
  secure(reply);
  co_return reply;
}

}  // namespace remote::auth

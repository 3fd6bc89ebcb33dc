#pragma once

// The remote browser interface's pages: the fallback handler that serves the embedded front end's
// files (`assets`), the route that serves an agent-written page of a chat thread into a sandboxed
// frame (`render`), and the content-security policy sent with every page of the interface.
//
// The handlers keep no state and never touch the wire: each answers a `Reply` from what the running
// server hands it (`Pages`, and for `render` the outcome of its session check), so they are tested
// without a server. Refusals are bare statuses; nothing is logged. The server's guard adds the
// common security headers afterwards, and keeps the X-Frame-Options a handler set.
//
// Every page of the interface gets a policy computed from the bytes actually served, never the
// asset facility's own suggestion: its script hashes are those of the scripts a browser finds in
// that page (`base::script_elements`), so a page the facility substitutes for a missing one (its
// ".html", "/index.html" and "index.html" fallbacks) runs under its own hashes.

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/mod/reply.hpp"
#include "shell/assets.hpp"
#include "window/render.hpp"

namespace forge {
struct Settings;
}

namespace remote {

// What the page handlers use of one running server; fixed when the server starts.
struct Pages {
  // The embedded front end, looked up by key with the facility's fallbacks.
  shell::AssetResolver assets;
  // The allowed browser origins, normalized ("http://10.0.0.5:7788"), in their configured order.
  std::vector<std::string> origins;
  // The avatar picture origins the interface loads directly (`avatar_origins`).
  std::vector<std::string> avatar_origins;
  // The stored agent pages by render path, shown only for threads the application may show.
  window::render::PageLookup render_pages;
};

// The five picture hosts the interface loads avatars from, as https origins, in the policy's order:
// the avatar service's web host, GitHub's avatar-content host, GitHub's site, the avatar service's
// secure host, GitLab's site. Built from the settings actually read, so a renamed host reaches the
// policy.
std::vector<std::string> avatar_origins(const forge::Settings& settings);

// The policy of an interface page with these bytes:
//   default-src 'self'; script-src 'self' H; connect-src 'self' W; style-src 'self' 'unsafe-inline';
//   img-src 'self' data: A; font-src 'self' data:; worker-src 'self' blob:; object-src 'none';
//   base-uri 'none'; frame-ancestors 'none'; form-action 'self'
// H: "'sha256-<Base64>'" of every script element of the page (invalid UTF-8 replaced first, as the
// browser decodes the page) in page order, repeats kept; a script loaded from a file counts with the
// empty text. W: each origin with "http" made "ws" and "https" made "wss". A: `avatar_origins`.
// Each list is joined by single spaces; an empty list leaves the space after the sources before it.
std::string content_security_policy(std::string_view page, std::span<const std::string> origins,
                                    std::span<const std::string> avatar_origins);

// Serves the request target `target` (origin form; its query ignored) from the embedded front end,
// for any method. First match wins: "/" redirects (307) to "/remote/"; a path under "/api/", one
// holding "%" or "\", or one with a "." or ".." segment answers 404 before any look-up; "/remote" and
// "/remote/" serve "remote.html"; any other path serves the key without its leading slashes. A key
// the facility finds nothing for answers 404. A found file answers 200 with its bytes, its
// Content-Type, and for "text/html" the page's policy (each header left out when its text is not a
// valid header value).
Reply assets(const Pages& pages, std::string_view target);

// Serves GET /api/render/{thread}/{page}: without a valid session (`signed_in`, the server's session
// check of the request's cookie) 401; otherwise the path of `target` with every leading "/api/render"
// removed goes to `lookup` as it stands (still percent-encoded). No page (or a lookup that throws):
// 404. A page: 200 with Content-Type "text/html; charset=utf-8", the render page policy with
// "; frame-ancestors 'self'", and X-Frame-Options "SAMEORIGIN", so that only the interface itself
// may frame it.
boost::asio::awaitable<Reply> render(window::render::PageLookup lookup, bool signed_in, std::string target);

}  // namespace remote

/*
 * Serves the embedded front end and builds its content-security policy. assets() drops the query,
 * redirects the root, maps the path to an asset key or refuses it, and looks the key up. For an
 * HTML result it calls content_security_policy() on the bytes actually served. That function
 * hashes each script element with SHA-256, maps the allowed origins to socket origins and appends
 * the avatar origins. Header values are checked for visible ASCII before they are set.
 */
#include "remote/mod/pages.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/html_scripts.hpp"
#include "base/text.hpp"
#include "forge/settings.hpp"
#include "os/base64.hpp"

namespace remote {
namespace {

// "'sha256-<standard Base64 with padding of the digest>'"
std::string hash_source(std::string_view text) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // SHA-256 of an in-memory text fails only when the library cannot allocate; there is then no
  // policy to give that would let the script run, and the empty digest blocks it.
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) length = 0;
  // 32 digest bytes encode to 44 Base64 characters, ending in one "=".
  return "'sha256-" + os::base64_encode(std::span<const std::uint8_t>(digest.data(), length)) + "'";
}

// The socket origin under which a page of `origin` reaches its own server.
std::string websocket_origin(std::string_view origin) {
  if (origin.starts_with("https:")) return "wss:" + std::string(origin.substr(6));
  if (origin.starts_with("http:")) return "ws:" + std::string(origin.substr(5));
  return std::string(origin);
}

void append_joined(std::string& out, std::span<const std::string> items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A space goes only between items, so an empty span appends nothing.
    if (i > 0) out += ' ';
    out += items[i];
  }
}

// Visible ASCII, space and tab: what a header value may hold as sent.
bool is_header_value(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Tab is the only control character allowed. DEL and every byte above 0x7e fail, so non-ASCII
    // UTF-8 is refused.
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

std::string_view path_of(std::string_view target) {
  // A target with no "?" is kept whole; "?x" leaves an empty path, which becomes "/".
  std::string_view path = target.substr(0, target.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  // The `<=` also visits the segment after the last slash. For "/a/..", the segments are "", "a"
  // and "..", and the loop stops once start passes the size.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

// The asset key a path names, or nothing when the path is refused before any look-up.
std::optional<std::string_view> asset_key(std::string_view path) {
  // The order matters: API paths, encoded or backslashed paths and dot segments are refused before
  // the "/remote" mapping.
  if (path.starts_with("/api/")) return std::nullopt;
  if (path.find_first_of("%\\") != std::string_view::npos) return std::nullopt;
  if (has_dot_segment(path)) return std::nullopt;
  if (path == "/remote" || path == "/remote/") return std::string_view("remote.html");
  const std::size_t start = path.find_first_not_of('/');
  // "/app.js" gives "app.js", while "///" gives an empty key, which is still looked up.
  return start == std::string_view::npos ? std::string_view{} : path.substr(start);
}

}  // namespace

std::vector<std::string> avatar_origins(const forge::Settings& settings) {
  std::vector<std::string> origins;
  for (const std::string* host : {&settings.avatar_web_host, &settings.github_avatar_host, &settings.github_web_host,
                                  &settings.avatar_secure_host, &settings.gitlab_host}) {
    origins.push_back("https://" + *host);
  }
  return origins;
}

std::string content_security_policy(std::string_view page, std::span<const std::string> origins,
                                    std::span<const std::string> avatar_origins) {
  std::vector<std::string> hashes;
  // The page is made valid UTF-8 before scripts are parsed, so the hashes match what a browser
  // decodes.
  for (const auto& script : base::script_elements(base::lossy_utf8(page))) hashes.push_back(hash_source(script.text));
  std::vector<std::string> sockets;
  sockets.reserve(origins.size());
  for (const auto& origin : origins) sockets.push_back(websocket_origin(origin));

  std::string policy = "default-src 'self'; script-src 'self' ";
  append_joined(policy, hashes);
  policy += "; connect-src 'self' ";
  append_joined(policy, sockets);
  policy += "; style-src 'self' 'unsafe-inline'; img-src 'self' data: ";
  append_joined(policy, avatar_origins);
  policy +=
      "; font-src 'self' data:; worker-src 'self' blob:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
      "form-action 'self'";
  return policy;
}

Reply assets(const Pages& pages, std::string_view target) {
  const std::string_view path = path_of(target);
  if (path == "/") {
    // Only the bare root redirects; a query on it was already dropped.
    Reply redirect = bare(307);
    redirect.set("Location", "/remote/");
    return redirect;
  }
  const auto key = asset_key(path);
  // A refused path or a missing resolver answers 404 without a look-up.
  if (!key || !pages.assets) return bare(404);
  auto asset = pages.assets(*key);
  if (!asset) return bare(404);

  Reply reply;
  reply.body.assign(asset->bytes.begin(), asset->bytes.end());
  if (is_header_value(asset->mime_type)) reply.set("Content-Type", asset->mime_type);
  // The prefix test also matches "text/html; charset=utf-8".
  if (asset->mime_type.starts_with("text/html")) {
    // The policy is computed from the body bytes just copied, not from the request path.
    std::string policy = content_security_policy(reply.body, pages.origins, pages.avatar_origins);
    if (is_header_value(policy)) reply.set("Content-Security-Policy", std::move(policy));
  }
  return reply;
}

}  // namespace remote

/*
 * Guards a remote interface with a shared token. login checks a token against a stored digest,
 * limits attempts and hands out session keys that expire, and valid checks a key against those
 * sessions. allows checks the Host and Origin headers against lists fixed at creation. All
 * changing state lives in credentials_ behind mutex_, which holds only digests of the token and
 * the session keys. rotate, stop and logout raise a generation counter after their change.
 */
#include "remote/auth/access.hpp"

#include <openssl/crypto.h>

#include "base/text.hpp"
#include "remote/auth/origins.hpp"

namespace remote::auth {
namespace {

// Visible ASCII, the space and the tab: what a header value may hold to be read as text.
bool header_text(std::string_view value) {
  // Each byte must be a tab or fall in 0x20 to 0x7e; any other control byte or any non-ASCII byte
  // fails the whole value.
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

}  // namespace

std::expected<std::shared_ptr<Access>, std::string> Access::create(const std::vector<std::string>& origins,
                                                                   std::string_view token, AccessOptions options) {
  auto checked = normalize_origins(origins);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // The token is kept only as its digest.
  return std::make_shared<Access>(std::move(checked->origins), std::move(checked->hosts), digest(token), options);
}

Access::Access(std::vector<std::string> origins, std::set<std::string> hosts, Digest token_digest, AccessOptions options)
    : origins_(std::move(origins)), hosts_(std::move(hosts)), options_(options) {
  credentials_.digest = token_digest;
}

std::expected<std::string, unsigned> Access::login(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto& c = credentials_;
  if (c.stopped) return std::unexpected(503u);
  const Instant now = options_.clock->steady_now();
  // Attempts of the window, oldest first; an instant ahead of now (never, on a monotonic clock)
  // stays rather than being taken for an old one.
  std::erase_if(c.attempts, [&](Instant at) { return at <= now && now - at >= options_.limits.window; });
  // A refused attempt is not recorded, but each counted attempt is recorded before the token is
  // checked, so wrong tokens use up the window too. Example: with a limit of 5, a sixth attempt
  // within the window gets 429.
  if (c.attempts.size() >= options_.limits.attempts) return std::unexpected(429u);
  c.attempts.push_back(now);

  const Digest offered = digest(token);
  // CRYPTO_memcmp compares the digests in time that does not depend on where they differ.
  if (token.size() != 64 || CRYPTO_memcmp(offered.data(), c.digest.data(), offered.size()) != 0)
    return std::unexpected(401u);

  // Expired sessions are pruned only here, just before the session cap is checked.
  std::erase_if(c.sessions, [&](const auto& entry) { return entry.second <= now; });
  if (c.sessions.size() >= options_.limits.sessions) return std::unexpected(429u);
  auto key = options_.secret();
  if (!key) return std::unexpected(500u);
  // The map holds the digest of the new key; the key itself goes only to the caller.
  c.sessions[digest(*key)] = now + options_.limits.session_life;
  return std::move(*key);
}

bool Access::valid(std::string_view key) const {
  // The digest is computed before the lock, so the hashing stays outside it.
  const Digest wanted = digest(key);
  std::lock_guard lock(mutex_);
  if (credentials_.stopped) return false;
  const auto found = credentials_.sessions.find(wanted);
  return found != credentials_.sessions.end() && options_.clock->steady_now() < found->second;
}

bool Access::allows(const Headers& headers, bool origin_required) const {
  std::string host;
  // A missing or non-text Host leaves the name empty for the lookup; an accepted one is
  // lower-cased first.
  if (const auto* given = first_header(headers, "Host"); given && header_text(*given)) host = base::lower_ascii(*given);
  if (!hosts_.contains(host)) return false;
  const auto* origin = first_header(headers, "Origin");
  if (origin == nullptr) return !origin_required;
  if (!header_text(*origin)) return false;
  // The Origin must match an entry exactly, byte for byte.
  return std::find(origins_.begin(), origins_.end(), *origin) != origins_.end();
}

std::expected<std::string, std::string> Access::rotate() {
  // The new secret is made before locking, and a failure leaves the old token and sessions in
  // place.
  auto token = options_.secret();
  if (!token) return std::unexpected(std::string(no_token_text));
  std::lock_guard lock(mutex_);
  credentials_.digest = digest(*token);
  credentials_.sessions.clear();
  credentials_.attempts.clear();
  raise_generation();
  return std::move(*token);
}

void Access::stop() {
  std::lock_guard lock(mutex_);
  // After stop, login answers 503 and valid answers false; nothing here clears the flag.
  credentials_.stopped = true;
  credentials_.sessions.clear();
  raise_generation();
}

void Access::logout(std::string_view key) {
  const Digest ended = digest(key);
  {
    std::lock_guard lock(mutex_);
    credentials_.sessions.erase(ended);
  }
  // The generation is raised even when the key matched no session.
  raise_generation();
}

void Access::raise_generation() { generation_.set(generation_.get() + 1); }

std::optional<std::string> Access::session_key(const Headers& headers) {
  const auto* cookie = first_header(headers, "Cookie");
  if (cookie == nullptr || !header_text(*cookie)) return std::nullopt;
  std::string_view rest = *cookie;
  for (;;) {
    const auto semicolon = rest.find(';');
    const auto piece = base::trim_ascii(rest.substr(0, semicolon));
    const auto equals = piece.find('=');
    // Example: "theme=dark; <cookie_name>=<64 characters>" returns the 64 characters; a piece with
    // the right name but another length is skipped and the search goes on.
    if (equals != std::string_view::npos && piece.substr(0, equals) == cookie_name && piece.size() - equals - 1 == 64)
      return std::string(piece.substr(equals + 1));
    if (semicolon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semicolon + 1);
  }
}

}  // namespace remote::auth

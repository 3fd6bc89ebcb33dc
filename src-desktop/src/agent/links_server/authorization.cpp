/*
 * Reads the bearer token from an authorization header value. Every byte is checked before the
 * scheme is looked at, and the returned view points into the caller's header text.
 */
#include "agent/links_server/authorization.hpp"

#include "base/text.hpp"

namespace agent::links_server {

namespace {

constexpr std::string_view scheme = "Bearer ";

bool visible_ascii(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization || !visible_ascii(*authorization) || !authorization->starts_with(scheme)) return std::nullopt;
  // The scheme match above is case-sensitive, so "bearer x" carries no token. Extra blanks after
  // "Bearer " are dropped here.
  const std::string_view token = base::trim_ascii(authorization->substr(scheme.size()));
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace agent::links_server

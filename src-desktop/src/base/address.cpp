/*
 * Checks host names and addresses taken from configuration by character class and shape, and
 * splits "host:port" at its last colon with a decimal port check.
 */
#include "base/address.hpp"

#include <algorithm>
#include <charconv>

namespace base {

bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.' ||
      host.find("..") != std::string_view::npos)
    return false;
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

bool is_address(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    const std::string_view inner = text.substr(1, text.size() - 2);
    // Only the bracketed form's characters are checked, not its structure; an unbracketed dotted
    // IPv4 address passes as a host name.
    return std::all_of(inner.begin(), inner.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    });
  }
  return is_host_name(text);
}

std::optional<std::pair<std::string_view, unsigned>> host_and_port(std::string_view text) {
  // The last colon is used, so "[::1]:8080" splits into "[::1]" and 8080; the host part is not
  // checked here.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // Refused: "host:", "host:0", "host:65536" and "host:80x".
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535)
    return std::nullopt;
  return std::pair{text.substr(0, colon), port};
}

}  // namespace base

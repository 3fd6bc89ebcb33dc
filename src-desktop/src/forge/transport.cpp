#include "forge/transport.hpp"

#include <algorithm>

#include <boost/json/value.hpp>

namespace forge {

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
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

}  // namespace forge

// ---- Placeholders until the transport lands ----
namespace forge {
std::expected<http::Response, ForgeError> send(const http::Client&, http::Request, std::string_view host) {
  return std::unexpected(ForgeError::unreachable(std::string(host)));
}
std::expected<std::string, ForgeError> send_text(const http::Client&, http::Request, std::string_view host) {
  return std::unexpected(ForgeError::unreachable(std::string(host)));
}
std::expected<boost::json::value, ForgeError> send_json(const http::Client&, http::Request, std::string_view host) {
  return std::unexpected(ForgeError::unreachable(std::string(host)));
}
std::expected<Bytes, ForgeError> send_bytes(const http::Client&, http::Request, std::string_view host, std::size_t) {
  return std::unexpected(ForgeError::unreachable(std::string(host)));
}
ForgeError http_error(std::string_view host, std::uint16_t status, std::string_view) {
  return ForgeError::message_text(std::string(host) + " returned HTTP " + std::to_string(status) + ".");
}
std::string encode_path(std::string_view path) { return percent_encode(path); }
std::expected<void, ForgeError> check_oid(std::string_view) { return {}; }
std::expected<void, ForgeError> check_file_path(std::string_view) { return {}; }
model::ForgeFileContent file_content(std::string path, std::string head_oid, std::string_view, bool truncated) {
  return {std::move(path), std::move(head_oid), {}, true, truncated};
}
std::optional<std::string> user_email(const boost::json::value&, std::span<const std::string_view>) { return {}; }
std::optional<std::string> link(const boost::json::value*, std::span<const std::string_view>) { return {}; }
}  // namespace forge
namespace forge::comments {
http::Request request(bool, std::string_view, http::Method method, std::string url) {
  return {.method = method, .url = std::move(url)};
}
}  // namespace forge::comments

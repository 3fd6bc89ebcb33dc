#include "forge/transport.hpp"

#include <algorithm>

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

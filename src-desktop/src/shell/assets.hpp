#pragma once

// The application's own pages as the window shell serves them from memory under the app origin.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The application's page origin; the app pages are "app://localhost/<path>".
inline constexpr std::string_view app_origin = "app://localhost";

struct Asset {
  std::string key;                 // the stored file's key, such as "/index.html"
  std::vector<std::uint8_t> bytes;  // decompressed content
  std::string mime_type;
  std::optional<std::string> csp;  // the page's content-security policy; pages only
};

// Resolves a request path of an app page ("/", "splash", "/remote", "/_next/x.js") to the file
// served for it, or nothing when no file serves it.
using AssetResolver = std::function<std::optional<Asset>(std::string_view path)>;

}  // namespace shell

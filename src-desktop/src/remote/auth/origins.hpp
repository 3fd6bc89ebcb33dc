#pragma once

// The browser origins a remote server accepts, as the user typed them, checked and written in the
// form a browser sends in its Origin header: scheme, "://", the host in lower case (international
// names in their ASCII form, IPv6 in brackets), and the port only when it is not the scheme's
// default. Only that form is ever compared, byte for byte.

#include <expected>
#include <set>
#include <string>
#include <vector>

namespace remote::auth {

inline constexpr std::string_view origin_count_text = "Enter between one and sixteen browser origins.";
inline constexpr std::string_view origin_not_url_text = "Enter an HTTP or HTTPS origin.";
inline constexpr std::string_view origin_shape_text = "Origins must contain only a scheme, host, and optional port.";

struct Origins {
  std::vector<std::string> origins;  // normalized, first-given order, no duplicates
  std::set<std::string> hosts;       // for each origin the part after "://": the allowed Host values
};

// One to sixteen origins, each trimmed, parsed as a browser parses a URL and refused unless it is
// http or https with a host (no "*"), no user or password, the path "/" at most, and no query or
// fragment. The first refused origin answers its message.
std::expected<Origins, std::string> normalize_origins(const std::vector<std::string>& given);

}  // namespace remote::auth

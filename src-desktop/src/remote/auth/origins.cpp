/*
 * Turns the origins the user typed into the exact Origin strings a browser sends and the Host
 * values they allow, failing the whole list at the first origin that does not fit. Each text is
 * trimmed, parsed with international host handling, checked for shape, then reduced to its origin.
 */
#include "remote/auth/origins.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "host/links/outside_links.hpp"

namespace remote::auth {

std::expected<Origins, std::string> normalize_origins(const std::vector<std::string>& given) {
  if (given.empty() || given.size() > 16) return std::unexpected(std::string(origin_count_text));
  Origins out;
  for (const auto& text : given) {
    const auto url = host::links::parse_url(base::trim(text), host::links::HostForm::international);
    if (!url) return std::unexpected(std::string(origin_not_url_text));
    const bool web = url->scheme == "http" || url->scheme == "https";
    if (!web || !url->has_host || url->host.empty() || url->host.find('*') != std::string::npos ||
        url->has_credentials || url->path != "/" || url->query || url->fragment)
      return std::unexpected(std::string(origin_shape_text));
    auto origin = url->origin();
    out.hosts.insert(origin.substr(origin.find("://") + 3));
    if (std::find(out.origins.begin(), out.origins.end(), origin) == out.origins.end())
      out.origins.push_back(std::move(origin));
  }
  return out;
}

}  // namespace remote::auth

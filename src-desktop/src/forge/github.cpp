#include "forge/github.hpp"

namespace forge::github {

std::string rest_url(const Settings& settings, std::string_view host) {
  if (host == settings.github_web_host) return origin(settings, settings.github_api_host);
  return origin(settings, host) + "/api/v3";
}

}  // namespace forge::github

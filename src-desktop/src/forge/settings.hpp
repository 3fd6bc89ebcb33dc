#pragma once

// Where the forges are reached. The public GitHub service is known by its host names (its web
// host names the remotes and accounts, its API host answers them); every other GitHub host is an
// Enterprise host and every GitLab host answers under its own name. A host is reached at
// "https://<host>" unless `origins` names another place for it (the user's proxy, or a test's
// server on 127.0.0.1).

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace forge {

struct Settings {
  std::string github_web_host = "github.com";
  std::string github_api_host = "api.github.com";
  // Host -> scheme and authority to use instead of "https://<host>", e.g. "http://127.0.0.1:8123".
  std::map<std::string, std::string, std::less<>> origins;
};

// "https://<host>", or the origin the settings give for that host.
inline std::string origin(const Settings& settings, std::string_view host) {
  if (const auto found = settings.origins.find(host); found != settings.origins.end()) return found->second;
  return "https://" + std::string(host);
}

}  // namespace forge

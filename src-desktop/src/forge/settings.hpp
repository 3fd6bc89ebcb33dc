#pragma once

// Where the forges are reached. The public GitHub service is known by its host names (its web
// host names the remotes and accounts, its API host answers them); every other GitHub host is an
// Enterprise host and every GitLab host answers under its own name. A host is reached at
// "https://<host>" unless `origins` names another place for it (a test's server on 127.0.0.1).
//
// The public host names are configuration, one record by role: they decide which remotes are the
// public services and which picture addresses the front end may load directly. The file
// "network.json" in the configuration folder (absent normally) may replace them, add a file of
// certificates to trust besides the system's, and route a host's connections to another address
// (libcurl's CONNECT_TO: the request still names the host, for its Host header, its TLS name and
// its certificate check), which is how a test points the application at a fake forge:
//
//   {
//     "hosts": {"githubWeb": "github.com", "githubApi": "api.github.com", "gitlab": "gitlab.com",
//               "avatarWeb": "www.gravatar.com", "avatarSecure": "secure.gravatar.com",
//               "githubAvatars": "avatars.githubusercontent.com"},
//     "extraCaFile": "/path/to/ca.pem",
//     "connectTo": {"ghe.test:443": "127.0.0.1:8443"}
//   }
//
// Every key is optional; a role left out keeps its default. A file that cannot be read, is not of
// this shape, or names a host, address or port that is not valid is not used at all (half of a
// routing table could send a token where the other half was meant to keep it away): it is logged
// once and the defaults apply.

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace forge {

struct Settings {
  std::string github_web_host = "github.com";
  std::string github_api_host = "api.github.com";
  std::string gitlab_host = "gitlab.com";
  // The avatar service's web and secure hosts, and GitHub's avatar-content host.
  std::string avatar_web_host = "www.gravatar.com";
  std::string avatar_secure_host = "secure.gravatar.com";
  std::string github_avatar_host = "avatars.githubusercontent.com";
  // Host -> scheme and authority to use instead of "https://<host>", e.g. "http://127.0.0.1:8123".
  std::map<std::string, std::string, std::less<>> origins;

  // The five hosts whose pictures the front end loads directly, over https: the public GitHub web
  // host, the public GitLab host, the avatar service's two hosts and GitHub's avatar-content host.
  // Besides the forge's own host, these are the only hosts a picture is ever downloaded from.
  std::array<std::string_view, 5> direct_picture_hosts() const {
    return {github_web_host, gitlab_host, avatar_web_host, avatar_secure_host, github_avatar_host};
  }

  bool operator==(const Settings&) const = default;
};

// "https://<host>", or the origin the settings give for that host.
inline std::string origin(const Settings& settings, std::string_view host) {
  if (const auto found = settings.origins.find(host); found != settings.origins.end()) return found->second;
  return "https://" + std::string(host);
}

// What "network.json" sets: the host names by role, and the HTTP client's extra certificates and
// connection routes.
struct Network {
  Settings forges;
  std::string extra_ca_file;            // absolute; empty for none
  std::vector<std::string> connect_to;  // "host:port:address:port", libcurl's form

  bool operator==(const Network&) const = default;
};

inline constexpr std::string_view network_file = "network.json";

// The text of a network file, or why it cannot be used. A relative "extraCaFile" is taken in
// `config_dir`.
std::expected<Network, std::string> parse_network(std::string_view text, const std::filesystem::path& config_dir);

// "<config_dir>/network.json": the defaults when it is absent (or `config_dir` is empty); the
// defaults and one warning in the log when it cannot be used.
Network load_network(const std::filesystem::path& config_dir);

}  // namespace forge

/*
 * Turns the text of network.json into a Network, and loads that file from the configuration
 * folder. The JSON is first read into the all-optional File and Hosts records through their
 * json::Record descriptions. parse_network then checks every host name, the certificate file name
 * and each connection route, and copies them into a Network. The first invalid entry refuses the
 * whole file. load_network adds reading and logging, and returns a default Network when the file
 * is absent, unreadable or refused.
 */
#include "forge/settings.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/address.hpp"
#include "forge/bounded_file.hpp"
#include "model/json/codec.hpp"
#include "os/log.hpp"

namespace forge::network_detail {

// Each role's host as the file gives it; an absent key leaves that role's default in Settings.
struct Hosts {
  std::optional<std::string> github_web;
  std::optional<std::string> github_api;
  std::optional<std::string> gitlab;
  std::optional<std::string> avatar_web;
  std::optional<std::string> avatar_secure;
  std::optional<std::string> github_avatars;
};

// The file's shape before any checking; connect_to maps "host:port" text to "address:port" text.
struct File {
  std::optional<Hosts> hosts;
  std::optional<std::string> extra_ca_file;
  std::map<std::string, std::string> connect_to;
};

}  // namespace forge::network_detail

template <>
struct json::Record<forge::network_detail::Hosts> {
  using T = forge::network_detail::Hosts;
  static constexpr std::string_view name = "NetworkHosts";
  // The JSON key of each role; omit_absent lets any of them be left out.
  static constexpr auto fields = std::tuple{
      json::field("githubWeb", &T::github_web, json::omit_absent),
      json::field("githubApi", &T::github_api, json::omit_absent),
      json::field("gitlab", &T::gitlab, json::omit_absent),
      json::field("avatarWeb", &T::avatar_web, json::omit_absent),
      json::field("avatarSecure", &T::avatar_secure, json::omit_absent),
      json::field("githubAvatars", &T::github_avatars, json::omit_absent),
  };
};

template <>
struct json::Record<forge::network_detail::File> {
  using T = forge::network_detail::File;
  static constexpr std::string_view name = "NetworkFile";
  static constexpr auto fields = std::tuple{
      json::field("hosts", &T::hosts, json::omit_absent),
      json::field("extraCaFile", &T::extra_ca_file, json::omit_absent),
      json::field("connectTo", &T::connect_to, json::omit_empty),
  };
};

namespace forge {

namespace {

// Far more than any routing table needs.
constexpr std::size_t max_network_bytes = 1024 * 1024;

// Copies a present, valid host into its Settings slot. An absent one leaves the slot alone. An
// invalid one yields an error naming the role, e.g. "hosts.githubApi is not a host name".
std::expected<void, std::string> set_host(std::string& slot, const std::optional<std::string>& value,
                                          std::string_view role) {
  if (!value) return {};
  if (!base::is_host_name(*value)) return std::unexpected(fmt::format("hosts.{} is not a host name", role));
  slot = *value;
  return {};
}

}  // namespace

std::expected<Network, std::string> parse_network(std::string_view text, const std::filesystem::path& config_dir) {
  auto file = json::read<network_detail::File>(text);
  if (!file) return std::unexpected(std::move(file.error().message));
  Network network;
  if (file->hosts) {
    const auto& hosts = *file->hosts;
    Settings& s = network.forges;
    // All six calls run, in this order, before the loop looks at any result, so valid hosts may
    // already be written when a later one fails. The error return drops `network`, so none of them
    // escape. The first failing role in this order is the one reported.
    for (auto set : {set_host(s.github_web_host, hosts.github_web, "githubWeb"),
                     set_host(s.github_api_host, hosts.github_api, "githubApi"),
                     set_host(s.gitlab_host, hosts.gitlab, "gitlab"),
                     set_host(s.avatar_web_host, hosts.avatar_web, "avatarWeb"),
                     set_host(s.avatar_secure_host, hosts.avatar_secure, "avatarSecure"),
                     set_host(s.github_avatar_host, hosts.github_avatars, "githubAvatars")}) {
      if (!set) return std::unexpected(std::move(set.error()));
    }
  }
  if (file->extra_ca_file) {
    // An empty name, or one with an embedded NUL byte, is refused before it becomes a path.
    if (file->extra_ca_file->empty() || file->extra_ca_file->find('\0') != std::string::npos)
      return std::unexpected(std::string("extraCaFile is not a file name"));
    std::filesystem::path path(*file->extra_ca_file);
    // E.g. "certs/../ca.pem" with config_dir "/cfg" becomes "/cfg/ca.pem" once lexically
    // normalized.
    if (path.is_relative()) path = config_dir / path;
    network.extra_ca_file = path.lexically_normal().string();
  }
  // std::map visits the routes in the order of their source text, so the same file always gives
  // the same list.
  for (const auto& [from, to] : file->connect_to) {
    const auto source = base::host_and_port(from);
    if (!source || !base::is_host_name(source->first))
      return std::unexpected(fmt::format("connectTo: {:?} is not a host name and port", from));
    const auto target = base::host_and_port(to);
    if (!target || !base::is_address(target->first))
      return std::unexpected(fmt::format("connectTo: {:?} is not an address and port", to));
    network.connect_to.push_back(fmt::format("{}:{}:{}:{}", source->first, source->second, target->first, target->second));
  }
  return network;
}

Network load_network(const std::filesystem::path& config_dir) {
  // With no folder, the defaults apply without touching the file system.
  if (config_dir.empty()) return {};
  const auto path = config_dir / network_file;
  const auto log = os::logger("forge");
  // At most max_network_bytes are read, following links. The result is either an error, or an
  // optional text that is empty when the file is absent.
  auto text = read_bounded_file(path, max_network_bytes, Links::follow);
  if (!text) {
    log->warn("{} could not be read ({}); the default service addresses apply", path.string(), text.error().message());
    return {};
  }
  if (!*text) return {};  // absent: the normal case
  auto network = parse_network(**text, config_dir);
  if (!network) {
    log->warn("{} is not used: {}; the default service addresses apply", path.string(), network.error());
    return {};
  }
  log->info("service addresses from {}: {} connection route(s){}", path.string(), network->connect_to.size(),
            network->extra_ca_file.empty() ? "" : ", extra certificates");
  return std::move(*network);
}

}  // namespace forge

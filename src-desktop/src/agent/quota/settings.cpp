/*
 * Reads the `providers` object of a network file into ProviderSettings. JSON decoding fills the
 * optional Roles, base_address checks each role that is present, and a valid one replaces its
 * default. load_provider_settings adds the file reading and logging, and it falls back to the
 * defaults on any failure. One bad role makes the whole record unused rather than a mix of
 * defaults and overrides.
 */
#include "agent/quota/settings.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "model/json/codec.hpp"
#include "os/files.hpp"
#include "os/log.hpp"

namespace agent::quota::settings_detail {

// Each role as written in the file. An absent key leaves the field empty, and the field's default
// then stays in ProviderSettings.
struct Roles {
  std::optional<std::string> openai_auth;
  std::optional<std::string> chatgpt;
  std::optional<std::string> claude_web;
  std::optional<std::string> anthropic_api;
  std::optional<std::string> cursor_web;
  std::optional<std::string> cursor_api;
};

// The part of the network file that names providers; its other keys belong to the forges.
struct File {
  std::optional<Roles> providers;
};

}  // namespace agent::quota::settings_detail

// Maps Roles to its JSON keys; omit_absent lets any key be missing from the file.
template <>
struct json::Record<agent::quota::settings_detail::Roles> {
  using T = agent::quota::settings_detail::Roles;
  static constexpr std::string_view name = "ProviderRoles";
  static constexpr auto fields = std::tuple{
      json::field("openaiAuth", &T::openai_auth, json::omit_absent),
      json::field("chatgpt", &T::chatgpt, json::omit_absent),
      json::field("claudeWeb", &T::claude_web, json::omit_absent),
      json::field("anthropicApi", &T::anthropic_api, json::omit_absent),
      json::field("cursorWeb", &T::cursor_web, json::omit_absent),
      json::field("cursorApi", &T::cursor_api, json::omit_absent),
  };
};

// Only the `providers` key is decoded here; the file's other keys are left to their own readers.
template <>
struct json::Record<agent::quota::settings_detail::File> {
  using T = agent::quota::settings_detail::File;
  static constexpr std::string_view name = "NetworkFile";
  static constexpr auto fields = std::tuple{json::field("providers", &T::providers, json::omit_absent)};
};

namespace agent::quota {

namespace {

// A lower-case name or dotted IPv4 address of 1 to 253 characters from a-z, 0-9, '-' and '.', with
// no leading, trailing or doubled dot. Upper case is refused, so "Example.com" fails.
bool host_name(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.' ||
      host.find("..") != std::string_view::npos)
    return false;
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

// A bracketed form with at least one colon and only hex digits, colons and dots inside, e.g.
// "[::1]". Nothing checks beyond those characters.
bool ipv6_literal(std::string_view host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  const std::string_view inner = host.substr(1, host.size() - 2);
  return inner.find(':') != std::string_view::npos && std::all_of(inner.begin(), inner.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
         });
}

// from_chars must consume every digit and give 1 to 65535: "443" passes, while "0", "65536", ""
// and "80x" fail.
bool port_number(std::string_view digits) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && port >= 1 && port <= 65535;
}

// "https://<host>[:<port>]", a trailing "/" dropped; none for anything else.
std::optional<std::string> base_address(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (!text.starts_with(scheme)) return std::nullopt;
  std::string_view authority = text.substr(scheme.size());
  if (authority.ends_with('/')) {
    authority.remove_suffix(1);
    text.remove_suffix(1);
  }
  std::string_view host = authority;
  const auto bracket = authority.rfind(']');
  // Both are searched from the end, so a colon inside brackets is never taken for a port. In
  // "[::1]:8443" the last colon follows ']' and splits off the port; in "[::1]" it precedes ']'
  // and the whole authority is the host.
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    if (!port_number(authority.substr(colon + 1))) return std::nullopt;
    host = authority.substr(0, colon);
  }
  if (!host_name(host) && !ipv6_literal(host)) return std::nullopt;
  return std::string(text);
}

// An absent role leaves the slot at its default. A present one either replaces it with the checked
// address or gives an error naming the role by its JSON key.
std::expected<void, std::string> set_role(std::string& slot, const std::optional<std::string>& value,
                                          std::string_view role) {
  if (!value) return {};
  auto address = base_address(*value);
  if (!address) return std::unexpected(fmt::format("providers.{} is not an https base address", role));
  slot = std::move(*address);
  return {};
}

}  // namespace

std::expected<ProviderSettings, std::string> parse_provider_settings(std::string_view network_text) {
  auto file = json::read<settings_detail::File>(network_text);
  if (!file) return std::unexpected(std::move(file.error().message));
  ProviderSettings settings;
  if (!file->providers) return settings;
  const auto& roles = *file->providers;
  // All six calls run, and fill their slots, before the loop looks at any result. The first
  // failure in this order is reported, and the partly filled settings are dropped with it.
  for (auto set : {set_role(settings.openai_auth, roles.openai_auth, "openaiAuth"),
                   set_role(settings.chatgpt, roles.chatgpt, "chatgpt"),
                   set_role(settings.claude_web, roles.claude_web, "claudeWeb"),
                   set_role(settings.anthropic_api, roles.anthropic_api, "anthropicApi"),
                   set_role(settings.cursor_web, roles.cursor_web, "cursorWeb"),
                   set_role(settings.cursor_api, roles.cursor_api, "cursorApi")}) {
    if (!set) return std::unexpected(std::move(set.error()));
  }
  return settings;
}

ProviderSettings load_provider_settings(const std::filesystem::path& config_dir) {
  if (config_dir.empty()) return {};
  const auto path = config_dir / "network.json";
  const auto log = os::logger("quota");
  auto text = os::read_file(path);
  if (!text) {
    log->warn("{} could not be read ({}); the providers' own addresses apply", path.string(), text.error().message());
    return {};
  }
  if (!*text) return {};  // absent: the normal case
  auto settings = parse_provider_settings(**text);
  if (!settings) {
    log->warn("{} is not used for the providers: {}; their own addresses apply", path.string(), settings.error());
    return {};
  }
  // Logs only when some value differs from the defaults, so a file that merely repeats them stays
  // quiet.
  if (*settings != ProviderSettings{}) log->info("provider addresses from {}", path.string());
  return std::move(*settings);
}

}  // namespace agent::quota

#include "lib/context/config.hpp"

#include <charconv>

#include "main/build_config.hpp"

namespace context {
namespace {

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// A number without a leading zero ("0" itself is fine).
std::optional<std::uint64_t> version_number(std::string_view s) {
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers of letters, digits and "-"; numeric ones without leading zeros when
// `no_leading_zero` (pre-release).
bool identifiers(std::string_view s, bool no_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    const auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!is_alnum(c) && c != '-') return false;
    }
    if (no_leading_zero && numeric(part) && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!identifiers(v.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = version_number(text.substr(0, first));
  const auto minor = version_number(text.substr(first + 1, second - first - 1));
  const auto patch = version_number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

bool valid_identifier(std::string_view identifier) {
  std::size_t labels = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = identifier.find('.', start);
    const auto label =
        identifier.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    for (char c : label) {
      if (!is_alnum(c) && c != '-') return false;
    }
    ++labels;
    if (dot == std::string_view::npos) return labels >= 2;
    start = dot + 1;
  }
}

BuildValues build_values() {
  return BuildValues{
      .identifier = build_config::identifier,
      .product_name = build_config::product_name,
      .version = build_config::version,
      .package_name = build_config::package_name,
      .author = build_config::author,
      .description = build_config::description,
      .update_public_key = build_config::update_public_key,
  };
}

std::expected<AppConfig, ContextError> make_config(const BuildValues& values) {
  if (!valid_identifier(values.identifier)) {
    return std::unexpected(ContextError{"the identifier \"" + values.identifier + "\" is not a reverse-domain name"});
  }
  if (!parse_semver(values.version)) {
    return std::unexpected(ContextError{"the version \"" + values.version + "\" is not a semantic version"});
  }
  AppConfig config;
  config.product_name = values.product_name;
  config.version = values.version;
  config.identifier = values.identifier;
  config.security.csp = configured_csp();
  config.security.capabilities = {"default", "splash"};
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns"};
  config.deep_link_schemes = {"vantrel"};
  config.updater_public_key = values.update_public_key;
  return config;
}

}  // namespace context

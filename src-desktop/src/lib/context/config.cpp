/*
 * Turns the build's fixed values into the application configuration. It validates the identifier
 * and version first, then fills every other setting with constants.
 */
#include "lib/context/config.hpp"

#include "main/build_config.hpp"

namespace context {
namespace {

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool valid_identifier(std::string_view identifier) {
  // Splits on dots: an empty label (empty input, or a leading, trailing or doubled dot) fails at
  // once; "app.vantrel.desktop" gives three labels and passes, while "app" has one and fails.
  std::size_t labels = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = identifier.find('.', start);
    const auto label =
        identifier.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    for (char c : label) {
      // is_alnum tests ASCII ranges directly, so letters outside ASCII never pass.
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
      .official_identifier = build_config::official_identifier,
      .update_feed = build_config::update_feed,
  };
}

std::expected<AppConfig, ContextError> make_config(const BuildValues& values) {
  // The identifier is checked first, so when both values are bad only its error is reported.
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
  // These settings are the same for every build; of what follows, only the public key comes from
  // the values, and it may be empty.
  config.security.capabilities = {"default", "splash"};
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns"};
  config.deep_link_schemes = {"vantrel"};
  config.updater_public_key = values.update_public_key;
  return config;
}

}  // namespace context

#pragma once

// The application's configuration: every value is fixed when the application is built (the core
// reads no configuration file at run time). The build's values come from build_config; tests pass
// their own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/semver.hpp"
#include "lib/context/csp.hpp"

namespace context {

// The application's version is a semantic version (base/semver.hpp).
using SemVer = base::SemVer;
using base::parse_semver;

// Whether `identifier` is a reverse-domain name ("app.vantrel.desktop"): at least two labels of
// ASCII letters, digits and "-", joined by single dots. It names the per-user folders, so nothing
// else may appear in it.
bool valid_identifier(std::string_view identifier);

// The values the build provides.
struct BuildValues {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::string package_name;
  std::string author;
  std::string description;
  // Base64 text of the minisign public-key file that update signatures are checked against; empty
  // when the build was given none (no update then verifies).
  std::string update_public_key;
  // The identifier under which updates are looked for, and the feed's base address; empty: none.
  std::string official_identifier;
  std::string update_feed;
};

// This build's values.
BuildValues build_values();

struct SecurityConfig {
  CspDirectives csp;
  // No separate policy for development builds.
  std::optional<CspDirectives> dev_csp;
  // No script freezes the pages' object prototypes.
  bool freeze_prototype = false;
  // The shell adds the script hashes to the policy of each page it serves.
  bool amend_page_policies = true;
  // No scheme exposes local files to pages (the policy still names "asset:").
  bool asset_protocol = false;
  // The window grant sets, by identifier.
  std::vector<std::string> capabilities;
  // Extra response headers of the page server: none.
  std::vector<std::pair<std::string, std::string>> headers;
};

struct FrontendSource {
  // Release builds embed the static export from this folder, relative to the core's package folder.
  std::string dist = "../out";
  // Development builds load the pages from this server instead.
  std::string dev_url = "http://localhost:3003";
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  // Labels of windows made from the configuration: none, the launch sequence makes every window.
  std::vector<std::string> windows;
  SecurityConfig security;
  FrontendSource frontend;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> deep_link_schemes;
  std::string updater_public_key;
};

struct ContextError {
  std::string message;
};

// The configuration for these build values. Fails when the identifier is not a reverse-domain
// name or the version is not a semantic version.
std::expected<AppConfig, ContextError> make_config(const BuildValues& values);

}  // namespace context

#pragma once

// Reading the latest published version of a program: the npm registry's latest-version answer,
// and Homebrew's "info --json=v2" output. Pure parsers; the lookups themselves are the update
// service's (agent/updates/updates.hpp).

#include <optional>
#include <string>
#include <string_view>

namespace agent::updates {

// "<base>/<package with every / written %2F>/latest".
std::string npm_latest_url(std::string_view registry, std::string_view package);

// The latest version from the registry's answer: its "version", a text that reads as a version.
std::optional<std::string> npm_latest_version(long status, std::string_view body);

// The version Homebrew reports for a formula ("formulae"[0]."versions"."stable") or a cask
// ("casks"[0]."version"), the part before the first ","; only when it reads as a version.
std::optional<std::string> brew_latest_version(std::string_view output, bool cask);

}  // namespace agent::updates

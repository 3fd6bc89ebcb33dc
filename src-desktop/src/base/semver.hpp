#pragma once

// Semantic versions: the application's own version (checked when the application is built) and
// the versions an update feed offers, compared by their precedence.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// MAJOR.MINOR.PATCH, then an optional "-" pre-release and "+" build part.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
  bool operator==(const SemVer&) const = default;
};

// Strict: numbers without leading zeros, identifiers of ASCII letters, digits and "-", numeric
// pre-release identifiers without leading zeros.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: the numbers in order, then a version without pre-release above one with it, then the
// pre-release identifiers one by one (numeric ones as numbers and below text ones, text byte-wise,
// more identifiers above fewer). The build part plays no role.
std::strong_ordering precedence(const SemVer& a, const SemVer& b);

}  // namespace base

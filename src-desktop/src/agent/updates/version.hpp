#pragma once

// Program versions compared by Semantic Versioning 2.0.0 precedence: major, minor and patch, then
// the pre-release (a version with one is lower than the same version without); build metadata
// does not count. A text is read after trimming white space and removing every leading "v"; a text
// that does not then parse has no version for comparisons.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::updates {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // its dot-separated identifiers

  // Precedence (build metadata is not kept, so it cannot count).
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

std::optional<Version> read_version(std::string_view text);

}  // namespace agent::updates

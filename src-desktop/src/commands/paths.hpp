#pragma once

// Paths compared as paths, component by component, without touching the file system: repeated
// separators, a trailing separator and "." components after the first make no difference; ".."
// is not resolved, symbolic links are not followed and letter case counts.

#include <filesystem>
#include <string_view>

namespace commands {

// -1, 0 or 1 as `a` sorts before, equal to or after `b`.
int compare_paths(std::string_view a, std::string_view b) noexcept;

// The last component as walked above: "/" for the root, empty for an empty path.
std::string_view last_component(std::string_view path) noexcept;

inline bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) noexcept {
  return compare_paths(a.native(), b.native()) == 0;
}

// Ordering for maps and sets keyed by path with the comparison above.
struct PathLess {
  using is_transparent = void;
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const noexcept {
    return compare_paths(a.native(), b.native()) < 0;
  }
};

}  // namespace commands

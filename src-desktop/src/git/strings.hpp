#pragma once

// The git layer's own checks of names and paths. General text helpers (trimming, white space,
// case folding, splitting) are base/text.hpp's.

#include <string>
#include <string_view>

namespace git::strings {

// Whether `text` is 4 to 64 ASCII hexadecimal digits.
bool is_commit_hash(std::string_view text);

// Whether one "/"-separated piece of `path` is ".git" in any letter case.
bool has_git_component(std::string_view path);

}  // namespace git::strings

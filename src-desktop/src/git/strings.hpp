#pragma once

// Small text helpers of the git layer's parsers. Texts are valid UTF-8 (git output is decoded with
// invalid sequences replaced before it reaches them); white space is Unicode's.

#include <string>
#include <string_view>
#include <vector>

namespace git::strings {

std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim_start(std::string_view text);

// The pieces between occurrences of `separator`, empty pieces dropped.
std::vector<std::string> split_nonempty(std::string_view text, std::string_view separator);

// Whether `text` is 4 to 64 ASCII hexadecimal digits.
bool is_commit_hash(std::string_view text);

// ASCII-only case-insensitive equality.
bool equals_ascii_nocase(std::string_view a, std::string_view b);
// A copy with the ASCII letters A to Z in lower case; every other byte as it is.
std::string lower_ascii(std::string_view text);

// Whether one "/"-separated piece of `path` is ".git" in any letter case.
bool has_git_component(std::string_view path);

}  // namespace git::strings

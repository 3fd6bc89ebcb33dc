#pragma once

// Regular-expression checks for tests, compiled once into the test-support library: <regex> costs
// several seconds of every unit that instantiates it, and a test only needs the answers. Patterns
// are ECMAScript, as std::regex reads them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

enum class Case { sensitive, ignored };

// Whether the whole of `text` matches `pattern`.
bool full_match(std::string_view text, std::string_view pattern);

// The groups of a whole match (element 0 is the whole text; a group that took no part is empty),
// or nothing when the text does not match.
std::optional<std::vector<std::string>> full_match_groups(std::string_view text, std::string_view pattern);

// Whether some part of `text` matches `pattern`.
bool contains_match(std::string_view text, std::string_view pattern, Case letters = Case::sensitive);

// The groups of every match in `text`, left to right, each as `full_match_groups` gives them.
std::vector<std::vector<std::string>> all_matches(std::string_view text, std::string_view pattern,
                                                  Case letters = Case::sensitive);

// `text` with every match of `pattern` replaced by `replacement` (in which $1 … name groups).
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement);

// A lowercase version-4 UUID in its 8-4-4-4-12 form.
bool is_uuid_v4(std::string_view text);

}  // namespace test_support

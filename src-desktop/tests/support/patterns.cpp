/*
 * Answers the regular-expression questions declared beside it with std::regex, so only this unit
 * pays for instantiating <regex>. Each call compiles its pattern afresh as ECMAScript through one
 * helper, then matches, searches, iterates or replaces over the string_view's own iterators,
 * copying groups out as strings.
 */
#include "support/patterns.hpp"

#include <iterator>
#include <regex>

namespace test_support {

namespace {

// Only contains_match and all_matches pass the caller's choice; every other function asks for
// Case::sensitive.
std::regex compiled(std::string_view pattern, Case letters) {
  auto flags = std::regex::ECMAScript;
  if (letters == Case::ignored) flags |= std::regex::icase;
  return std::regex(pattern.begin(), pattern.end(), flags);
}

template <class Match>
std::vector<std::string> groups_of(const Match& match) {
  std::vector<std::string> groups;
  groups.reserve(match.size());
  // A group that took no part gives an empty string, so every result holds one entry per group,
  // element 0 included.
  for (const auto& group : match) groups.push_back(group.str());
  return groups;
}

}  // namespace

bool full_match(std::string_view text, std::string_view pattern) {
  return std::regex_match(text.begin(), text.end(), compiled(pattern, Case::sensitive));
}

std::optional<std::vector<std::string>> full_match_groups(std::string_view text, std::string_view pattern) {
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_match(text.begin(), text.end(), match, compiled(pattern, Case::sensitive))) return std::nullopt;
  return groups_of(match);
}

bool contains_match(std::string_view text, std::string_view pattern, Case letters) {
  return std::regex_search(text.begin(), text.end(), compiled(pattern, letters));
}

std::vector<std::vector<std::string>> all_matches(std::string_view text, std::string_view pattern, Case letters) {
  const std::regex expression = compiled(pattern, letters);
  std::vector<std::vector<std::string>> found;
  using Iterator = std::regex_iterator<std::string_view::const_iterator>;
  // The default-constructed iterator is the end; each step resumes after the previous match, so
  // matches never overlap.
  for (Iterator it(text.begin(), text.end(), expression), end; it != end; ++it) found.push_back(groups_of(*it));
  return found;
}

std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement) {
  std::string out;
  std::regex_replace(std::back_inserter(out), text.begin(), text.end(), compiled(pattern, Case::sensitive),
                     std::string(replacement));
  return out;
}

bool is_uuid_v4(std::string_view text) {
  return full_match(text, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
}

}  // namespace test_support

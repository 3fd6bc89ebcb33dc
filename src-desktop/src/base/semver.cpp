/*
 * Parses and orders semantic versions. `parse_semver` cuts off the build part after the first "+",
 * then the pre-release after the first "-" of what remains, and splits the rest at two dots into
 * three numbers, validating each piece with `identifiers` or `version_number`. `precedence`
 * compares the numbers, then the pre-release identifiers split at dots through `identifier_order`;
 * the build part never enters.
 */
#include "base/semver.hpp"

#include <charconv>
#include <vector>

namespace base {
namespace {

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// A number without a leading zero ("0" itself is fine).
std::optional<std::uint64_t> version_number(std::string_view s) {
  // "01" is refused and "0" accepted; `from_chars` reports numbers above 2^64-1 as out of range,
  // so they are refused too.
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers of letters, digits and "-"; numeric ones without leading zeros when
// `no_leading_zero` (pre-release).
bool identifiers(std::string_view s, bool no_leading_zero) {
  // An empty part fails: "1.0.0-" and "1.0.0-a..b" are both refused.
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    const auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!is_alnum(c) && c != '-') return false;
    }
    // Only all-digit identifiers are held to this: "01" fails in a pre-release, "01a" passes, and
    // a build part accepts "01".
    if (no_leading_zero && numeric(part) && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The dot-separated identifiers of a pre-release.
std::vector<std::string_view> split_dots(std::string_view text) {
  // No validation here; empty text yields one empty identifier, but `precedence` only calls this
  // with non-empty pre-releases.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    out.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Numbers are compared without conversion: with no leading zeros a longer digit string is larger
// ("10" above "9"), and equal lengths compare byte-wise. Text compares by bytes, so "Beta" sorts
// below "alpha".
std::strong_ordering identifier_order(std::string_view a, std::string_view b) {
  const bool a_number = numeric(a);
  const bool b_number = numeric(b);
  if (a_number && b_number) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a <=> b;
  }
  if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // "+" is cut first so a "-" inside the build part is not taken for a pre-release:
  // "1.0.0+build-5" gives build "build-5" and no pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!identifiers(v.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = version_number(text.substr(0, first));
  const auto minor = version_number(text.substr(first + 1, second - first - 1));
  const auto patch = version_number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Comparing the two "is empty" flags ranks true above false, so 1.0.0 is above 1.0.0-rc and two
  // empty pre-releases are equal.
  if (a.pre_release.empty() || b.pre_release.empty()) return a.pre_release.empty() <=> b.pre_release.empty();
  const auto left = split_dots(a.pre_release);
  const auto right = split_dots(b.pre_release);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    if (auto c = identifier_order(left[i], right[i]); c != 0) return c;
  }
  // When every shared identifier is equal, the longer list is higher: "rc.1" is below "rc.1.1".
  return left.size() <=> right.size();
}

}  // namespace base

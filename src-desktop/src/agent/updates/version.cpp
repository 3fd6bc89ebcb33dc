/*
 * Reads version texts into `Version` and orders them. `read_version` trims the text, removes
 * leading "v"s, cuts off and checks the build metadata after "+", then the pre-release after the
 * first "-", and requires a three-number core. The comparison goes through major, minor and patch,
 * then pre-release identifiers one by one.
 */
#include "agent/updates/version.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"

namespace agent::updates {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// A numeric identifier: digits without a leading zero (0 itself allowed), within 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
  // "0" is taken and "01" is refused; "18446744073709551616" passes this test, but `from_chars`
  // refuses it as out of range.
  if (text.empty() || !all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Always returns at least one part: "" gives one empty part and "1..2" gives "1", "" and "2", so
// an empty identifier is refused later instead of being skipped.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool valid_identifiers(const std::vector<std::string_view>& identifiers, bool numeric_rule) {
  for (const auto identifier : identifiers) {
    if (identifier.empty() || !std::all_of(identifier.begin(), identifier.end(), is_identifier_char)) return false;
    // Only pre-release identifiers apply the leading-zero rule; build metadata such as "05" is
    // accepted.
    if (numeric_rule && all_digits(identifier) && identifier.size() > 1 && identifier.front() == '0') return false;
  }
  return true;
}

// A numeric identifier ranks below an alphanumeric one ("1" < "alpha"); two alphanumeric ones
// compare by bytes, so "beta" > "alpha" and upper case ranks below lower case.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Equal-length digit strings without leading zeros compare as numbers, whatever their size.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own pre-releases.
  const bool a_release = a.pre_release.empty();
  const bool b_release = b.pre_release.empty();
  if (a_release || b_release) {
    if (a_release == b_release) return std::strong_ordering::equal;
    return a_release ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i)
    if (auto c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  // With all shared identifiers equal, the longer list ranks higher: 1.0.0-alpha < 1.0.0-alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

std::optional<Version> read_version(std::string_view text) {
  text = base::trim(text);
  while (text.starts_with('v')) text.remove_prefix(1);

  // The build metadata is cut off first because it may contain "-", which would otherwise be taken
  // for the start of a pre-release. Example: "v1.2.3-rc.1+build.5" keeps "1.2.3-rc.1".
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!valid_identifiers(split_dots(text.substr(plus + 1)), false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::vector<std::string_view> pre_release;
  // The first "-" starts the pre-release, so "1.2.3-alpha-1" has the single identifier "alpha-1".
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    pre_release = split_dots(text.substr(dash + 1));
    if (!valid_identifiers(pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  const auto major = number(core[0]);
  const auto minor = number(core[1]);
  const auto patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  Version version{*major, *minor, *patch, {}};
  for (const auto identifier : pre_release) version.pre_release.emplace_back(identifier);
  return version;
}

}  // namespace agent::updates

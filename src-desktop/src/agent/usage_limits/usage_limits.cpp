/*
 * Reads limit information from Codex JSON values. An error counts as limited when its
 * "codexErrorInfo" names a limit. A snapshot gives the latest "resetsAt" among its exhausted
 * windows, and a seconds count is range-checked and then formatted as a UTC timestamp text,
 * clamped to the last four-digit year.
 */
#include "agent/usage_limits/usage_limits.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <fmt/format.h>

namespace agent::usage_limits {

namespace {

constexpr std::string_view usage_limit = "usageLimitExceeded";
constexpr std::string_view rate_limit = "rateLimitExceeded";

// 9999-12-31T23:59:59Z: the last second with a four-digit year.
constexpr std::int64_t last_four_digit_second = 253'402'300'799;

bool is_limit_name(std::string_view name) { return name == usage_limit || name == rate_limit; }

// Accepts only JSON integers; a count above the signed 64-bit range arrives as an unsigned value,
// hence the second branch. Example: 0 and -5 give nothing, 1 gives 1.
std::optional<std::int64_t> positive_seconds(const boost::json::value& value) {
  if (value.is_int64()) {
    const std::int64_t seconds = value.get_int64();
    if (seconds < 1 || seconds > max_seconds) return std::nullopt;
    return seconds;
  }
  if (value.is_uint64()) {
    const std::uint64_t seconds = value.get_uint64();
    if (seconds < 1 || seconds > static_cast<std::uint64_t>(max_seconds)) return std::nullopt;
    return static_cast<std::int64_t>(seconds);
  }
  return std::nullopt;  // fractions (even whole ones written with ".0"), texts, null
}

std::string format_seconds(std::int64_t seconds) {
  // Example: 253402300800, one second past the limit, gives the same text as the limit itself.
  if (seconds > last_four_digit_second) return "9999-12-31T23:59:59.000Z";
  using namespace std::chrono;
  // Flooring to days splits the count into a date and a time of day. Example: 90061 is one day
  // plus 3661 s, giving "1970-01-02T01:01:01.000Z".
  const sys_seconds moment{std::chrono::seconds(seconds)};
  const sys_days day = floor<days>(moment);
  const year_month_day date{day};
  const hh_mm_ss time{moment - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

bool exhausted(const boost::json::value* window) {
  if (window == nullptr || !window->is_object()) return false;
  const boost::json::value* used = window->as_object().if_contains("usedPercent");
  if (used == nullptr) return false;
  if (used->is_int64()) return used->get_int64() >= 100;
  if (used->is_uint64()) return used->get_uint64() >= 100;
  if (used->is_double()) return used->get_double() >= 100.0;
  return false;
}

}  // namespace

bool codex_is_limited(const boost::json::value& error) {
  const boost::json::object* object = error.if_object();
  if (object == nullptr) return false;
  const boost::json::value* info = object->if_contains("codexErrorInfo");
  if (info == nullptr) return false;
  if (const boost::json::string* text = info->if_string()) return is_limit_name(*text);
  if (const boost::json::object* kinds = info->if_object()) {
    if (kinds->empty()) return false;
    // The smallest key is chosen whatever the members' order, so {"rateLimitExceeded": 1, "other":
    // 2} picks "other" and answers false.
    std::string_view first = kinds->begin()->key();
    for (const auto& member : *kinds) {
      if (member.key() < first) first = member.key();
    }
    return is_limit_name(first);
  }
  return false;
}

std::optional<std::string> codex_reset(const boost::json::value& snapshot) {
  const boost::json::object* object = snapshot.if_object();
  if (object == nullptr) return std::nullopt;
  std::optional<std::string> latest;
  for (const std::string_view key : {std::string_view("primary"), std::string_view("secondary")}) {
    const boost::json::value* window = object->if_contains(key);
    if (!exhausted(window)) continue;
    // `exhausted` only answers true for an object, so `as_object` holds here.
    const boost::json::value* resets = window->as_object().if_contains("resetsAt");
    // One exhausted window without a usable reset spoils the whole answer, even when the other
    // window gave one.
    if (resets == nullptr) return std::nullopt;
    std::optional<std::string> text = iso_seconds(*resets);
    if (!text) return std::nullopt;
    // The texts share one fixed-width format, so the larger text is the later moment.
    if (!latest || *text > *latest) latest = std::move(text);
  }
  return latest;
}

std::optional<std::string> iso_seconds(const boost::json::value& seconds) {
  const std::optional<std::int64_t> count = positive_seconds(seconds);
  if (!count) return std::nullopt;
  return format_seconds(*count);
}

}  // namespace agent::usage_limits

/*
 * Turns a parsed usage answer into quota windows, and a profile answer into an account identity.
 * parse_usage adds the five-hour and weekly windows, then one window per "seven_day_" member in
 * key order, then the model windows from the "limits" list. It fails when none of these exist, and
 * only then adds the paid extra-usage window, so that window alone never makes a reading succeed.
 * All windows go into one vector, and the first window with a given key wins. parse_profile takes
 * each identity field from a fixed order of fallbacks.
 */
#include "agent/quota/claude.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <boost/json/value.hpp>

#include "agent/quota/labels.hpp"
#include "base/lenient_json.hpp"
#include "base/text.hpp"

namespace agent::quota::claude {

namespace {

namespace lenient = base::lenient;
using model::QuotaWindow;

// Starts both the answer's per-model members and the keys built for "limits" entries, so a limit
// whose model key matches an earlier member window is skipped.
constexpr std::string_view weekly_prefix = "seven_day_";

bool has_key(const std::vector<QuotaWindow>& windows, std::string_view key) {
  // Linear search over the windows added so far, comparing whole keys exactly.
  return std::any_of(windows.begin(), windows.end(), [&](const QuotaWindow& w) { return w.key == key; });
}

// ASCII letters lower-cased and digits kept; every other character one "_", never two in a row, none
// at either end.
std::string model_key(std::string_view name) {
  std::string key;
  // Any code point outside ASCII letters and digits collapses into the pending separator. For
  // example, "  Été!" gives "_t_" in this loop (the two spaces, É, é and ! make only two
  // separators), and the trim below turns it into "t".
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = base::next_code_point(name, pos);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      key.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      key.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (key.empty() || key.back() != '_') {
      key.push_back('_');
    }
  }
  // Runs are already collapsed, so only the two ends can need trimming. A name made only of
  // separators gives an empty key, and its window key is the bare prefix.
  const auto first = key.find_first_not_of('_');
  if (first == std::string::npos) return {};
  // The length runs from the first to the last non-separator: "_ab_" has first 1 and last 2, which
  // gives "ab".
  return key.substr(first, key.find_last_not_of('_') - first + 1);
}

// The windows of the models that the "limits" list names, unless a window of that key exists.
void add_scoped_windows(const boost::json::array& limits, std::vector<QuotaWindow>& windows) {
  for (const auto& limit : limits) {
    // An entry of another kind, without a non-blank display name, or without a numeric percent is
    // skipped; it does not fail the reading.
    if (!lenient::is_text(lenient::member(limit, "kind"), "weekly_scoped")) continue;
    const auto* name = lenient::string_at(limit, "/scope/model/display_name");
    const auto percent = parse::number(lenient::member(limit, "percent"));
    if (name == nullptr || base::is_blank(*name) || !percent) continue;
    std::string key = std::string(weekly_prefix) + model_key(*name);
    // Member windows added earlier win, and two limits whose names give the same key yield only
    // the first.
    if (has_key(windows, key)) continue;
    windows.push_back({.key = std::move(key),
                       .label = weekly_model_label(*name),
                       .used_percent = parse::clamp_percent(*percent),
                       .resets_at = parse::reset_time(lenient::member(limit, "resets_at"))});
  }
}

// Amounts are divided by a scale: 100 by default, else 10 to the truncated "decimal_places". With
// 2.7 places the scale is 100, and a monthly_limit of 5000 shows as 50.
void add_extra_usage(const boost::json::object& answer, std::vector<QuotaWindow>& windows) {
  const auto* extra = lenient::object_of(answer, "extra_usage");
  if (extra == nullptr || extra->empty() || !lenient::is_true(lenient::member(*extra, "is_enabled"))) return;
  const auto limit = parse::number(lenient::member(*extra, "monthly_limit"));
  // A missing, zero or negative limit drops the window, which also keeps the fallback division
  // below from dividing by zero.
  if (!limit || *limit <= 0) return;
  double scale = 100;
  if (const auto places = parse::number(lenient::member(*extra, "decimal_places")))
    scale = std::pow(10.0, std::trunc(*places));
  const double used = parse::number(lenient::member(*extra, "used_credits")).value_or(0);
  // A stated "utilization" wins; otherwise the used share of the limit is taken, e.g. 1250 of 5000
  // gives 25.
  const double percent = parse::number(lenient::member(*extra, "utilization")).value_or(used / *limit * 100);
  const auto* currency = lenient::text_of(*extra, "currency");
  windows.push_back({.key = "extra_usage",
                     .label = "Extra usage",
                     .used_percent = parse::clamp_percent(percent),
                     .amount = model::QuotaAmount{.used = used / scale,
                                                  .total = *limit / scale,
                                                  .unit = currency != nullptr ? std::string(*currency) : "USD"},
                     .paid = true});
}

}  // namespace

void add_window(const boost::json::object& answer, std::string_view key, std::string_view label,
                std::vector<QuotaWindow>& windows) {
  // Without a numeric "utilization" nothing is appended; the reset time stays optional.
  const auto* window = lenient::member(answer, key);
  const auto utilization = parse::number(lenient::member(window, "utilization"));
  if (!utilization) return;
  windows.push_back({.key = std::string(key),
                     .label = std::string(label),
                     .used_percent = parse::clamp_percent(*utilization),
                     .resets_at = parse::reset_time(lenient::member(window, "resets_at"))});
}

std::string weekly_model_label(std::string_view name) {
  // The match ignores ASCII case only.
  if (base::equals_ascii_nocase(name, "fable")) return "Fable";
  return std::string(name) + " (weekly)";
}

std::expected<oauth::QuotaReading, std::string> parse_usage(const boost::json::value& answer) {
  const auto* object = answer.if_object();
  if (object == nullptr) return std::unexpected(std::string(invalid_usage));
  std::vector<QuotaWindow> windows;
  add_window(*object, "five_hour", "Session (5h)", windows);
  add_window(*object, "seven_day", "Weekly", windows);

  // Views into the answer's own keys. Sorting makes the window order independent of the object's
  // member order, and "seven_day" itself lacks the trailing "_", so it is not added twice.
  std::vector<std::string_view> model_keys;
  for (const auto& member : *object) {
    if (std::string_view(member.key()).starts_with(weekly_prefix)) model_keys.push_back(member.key());
  }
  std::sort(model_keys.begin(), model_keys.end());
  for (const std::string_view key : model_keys) {
    std::string_view model = key;
    while (model.starts_with(weekly_prefix)) model.remove_prefix(weekly_prefix.size());
    add_window(*object, key, weekly_model_label(oauth::title_case(model)), windows);
  }
  if (const auto* limits = lenient::array_of(*object, "limits")) add_scoped_windows(*limits, windows);
  if (windows.empty()) return std::unexpected(std::string(no_windows));

  add_extra_usage(*object, windows);
  return oauth::QuotaReading{.windows = std::move(windows)};
}

model::QuotaIdentity parse_profile(const boost::json::value& profile) {
  model::QuotaIdentity identity;
  const auto* account = lenient::object_of(profile, "account");
  if (account != nullptr) {
    identity.provider_user_id = lenient::text(lenient::member(*account, "uuid"));
    // "id" is tried only when "uuid" gives no text.
    if (!identity.provider_user_id) identity.provider_user_id = lenient::text(lenient::member(*account, "id"));
    for (const std::string_view key : {"email", "display_name", "full_name"}) {
      // The assignment sits inside the condition, so each failed try leaves the name empty before
      // the next key; "email" is tried first.
      if ((identity.display_name = lenient::text(lenient::member(*account, key)))) break;
    }
  }
  if (const auto* organization = lenient::object_of(profile, "organization")) {
    // The tier caption comes first, then the billing type, then the organisation type, each used
    // only when the earlier ones hold no text.
    if (const auto* tier = lenient::text_of(*organization, "rate_limit_tier")) {
      identity.plan = tier_label(*tier);
    } else if (const auto* billing = lenient::text_of(*organization, "billing_type")) {
      identity.plan = oauth::title_case(*billing);
    } else if (const auto* kind = lenient::text_of(*organization, "organization_type")) {
      identity.plan = oauth::title_case(*kind);
    }
  }
  return identity;
}

}  // namespace agent::quota::claude

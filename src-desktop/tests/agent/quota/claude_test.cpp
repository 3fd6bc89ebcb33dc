// The Claude usage answer into windows (session, week, per model, extra usage) and the profile
// answer into the account's identity.

#include "agent/quota/claude.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace agent::quota::claude {
namespace agent_quota_claude_test {
namespace {

using model::QuotaIdentity;
using model::QuotaWindow;

std::expected<oauth::QuotaReading, std::string> parse(std::string_view text) {
  return parse_usage(boost::json::parse(text));
}

std::vector<std::string> labels_of(std::string_view text) {
  const auto reading = parse(text);
  EXPECT_TRUE(reading) << text;
  std::vector<std::string> labels;
  if (reading) {
    for (const auto& window : reading->windows) labels.push_back(window.key + "=" + window.label);
  }
  return labels;
}

TEST(ClaudeUsage, SessionAndWeekWithTheirResets) {
  const auto reading = parse(R"({"five_hour": {"utilization": 42.5, "resets_at": "2024-05-01T17:00:00Z"},
                                 "seven_day": {"utilization": 130, "resets_at": 1714953600}})");
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->windows,
            (std::vector<QuotaWindow>{
                {.key = "five_hour", .label = "Session (5h)", .used_percent = 42.5, .resets_at = "2024-05-01T17:00:00Z"},
                {.key = "seven_day", .label = "Weekly", .used_percent = 100, .resets_at = "2024-05-06T00:00:00+00:00"},
            }));
  EXPECT_EQ(reading->identity, std::nullopt);

  EXPECT_EQ(labels_of(R"({"five_hour": null, "seven_day": {"utilization": "3"}})"),
            std::vector<std::string>{"seven_day=Weekly"});
}

TEST(ClaudeUsage, ModelWindowsFromKeysThenFromLimits) {
  EXPECT_EQ(labels_of(R"({"seven_day_sonnet": {"utilization": 1}, "seven_day_opus": {"utilization": 2},
                          "seven_day": {"utilization": 3}, "seven_day_seven_day_max_x": {"utilization": 4},
                          "seven_day_oauth_apps": null})"),
            (std::vector<std::string>{"seven_day=Weekly", "seven_day_opus=Opus (weekly)",
                                      "seven_day_seven_day_max_x=Max X (weekly)",
                                      "seven_day_sonnet=Sonnet (weekly)"}));

  const auto reading = parse(R"({
    "seven_day_claude_opus_4": {"utilization": 9},
    "limits": [
      {"kind": "weekly_scoped", "percent": 50, "scope": {"model": {"display_name": "Claude Opus 4"}}},
      {"kind": "weekly_scoped", "percent": 120, "resets_at": 1714953600,
       "scope": {"model": {"display_name": " Ünïcode -- Model.5 "}}},
      {"kind": "weekly_scoped", "percent": "7", "scope": {"model": {"display_name": "FABLE"}}},
      {"kind": "weekly_scoped", "percent": 1, "scope": {"model": {"display_name": "   "}}},
      {"kind": "weekly_scoped", "scope": {"model": {"display_name": "No Percent"}}},
      {"kind": "daily", "percent": 1, "scope": {"model": {"display_name": "Daily"}}},
      {"kind": "weekly_scoped", "percent": 1, "scope": {"model": "Flat"}},
      "junk"
    ]})");
  ASSERT_TRUE(reading);
  ASSERT_EQ(reading->windows.size(), 3u);
  EXPECT_EQ(reading->windows[0].key, "seven_day_claude_opus_4");
  EXPECT_EQ(reading->windows[0].used_percent, 9);  // the key's own window, not the limit's
  EXPECT_EQ(reading->windows[1], (QuotaWindow{.key = "seven_day_n_code_model_5",
                                              .label = " Ünïcode -- Model.5  (weekly)",
                                              .used_percent = 100,
                                              .resets_at = "2024-05-06T00:00:00+00:00"}));
  EXPECT_EQ(reading->windows[2], (QuotaWindow{.key = "seven_day_fable", .label = "Fable", .used_percent = 7}));
}

TEST(ClaudeUsage, ExtraUsageIsPaidButCountsNoWindow) {
  struct Case {
    const char* extra;
    std::optional<model::QuotaAmount> amount;
    double percent;
  };
  const Case cases[] = {
      {R"({"is_enabled": true, "decimal_places": 2, "monthly_limit": 5000, "used_credits": 1250})",
       model::QuotaAmount{.used = 12.5, .total = 50, .unit = "USD"}, 25},
      {R"({"is_enabled": true, "monthly_limit": 5000, "used_credits": -100, "utilization": 3, "currency": "EUR"})",
       model::QuotaAmount{.used = -1, .total = 50, .unit = "EUR"}, 3},
      {R"({"is_enabled": true, "decimal_places": 0.9, "monthly_limit": "20", "currency": ""})",
       model::QuotaAmount{.used = 0, .total = 20, .unit = ""}, 0},
      {R"({"is_enabled": false, "monthly_limit": 5000})", std::nullopt, 0},
      {R"({"is_enabled": true, "monthly_limit": 0})", std::nullopt, 0},
      {R"({"is_enabled": "true", "monthly_limit": 10})", std::nullopt, 0},
      {R"({})", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"five_hour": {"utilization": 1}, "extra_usage": )") + c.extra + "}";
    const auto reading = parse(text);
    ASSERT_TRUE(reading) << text;
    ASSERT_EQ(reading->windows.size(), c.amount ? 2u : 1u) << text;
    if (!c.amount) continue;
    EXPECT_EQ(reading->windows[1], (QuotaWindow{.key = "extra_usage",
                                                .label = "Extra usage",
                                                .used_percent = c.percent,
                                                .amount = c.amount,
                                                .paid = true}))
        << text;
  }
  EXPECT_EQ(parse(R"({"extra_usage": {"is_enabled": true, "monthly_limit": 10}})"),
            std::unexpected(std::string(no_windows)));
  EXPECT_EQ(parse(R"("five_hour")"), std::unexpected(std::string(invalid_usage)));
}

TEST(ClaudeUsage, TheProfileNamesTheAccountAndItsPlan) {
  struct Case {
    const char* profile;
    QuotaIdentity expected;
  };
  const Case cases[] = {
      {R"({"account": {"uuid": "u-1", "id": "i-1", "email": "a@x.io", "display_name": "Ann"},
           "organization": {"rate_limit_tier": "default_claude_max_20x", "billing_type": "stripe"}})",
       {"u-1", "a@x.io", "Max 20x"}},
      {R"({"account": {"uuid": 5, "id": "i-1", "email": null, "display_name": "Ann", "full_name": "Ann Lee"},
           "organization": {"rate_limit_tier": 1, "billing_type": "stripe_subscription"}})",
       {"i-1", "Ann", "Stripe Subscription"}},
      {R"({"account": {"full_name": "Ann Lee"}, "organization": {"organization_type": "claude_team"}})",
       {{}, "Ann Lee", "Claude Team"}},
      {R"({"account": "a@x.io", "organization": {}})", {}},
      {"null", {}},
      {"[]", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_profile(boost::json::parse(c.profile)), c.expected) << c.profile;
}

TEST(ClaudeUsage, WeeklyModelLabels) {
  EXPECT_EQ(weekly_model_label("Opus"), "Opus (weekly)");
  EXPECT_EQ(weekly_model_label("fAbLe"), "Fable");
  EXPECT_EQ(weekly_model_label("fable 2"), "fable 2 (weekly)");
}

}  // namespace
}  // namespace agent_quota_claude_test
}  // namespace agent::quota::claude

// The Codex usage answer into windows: which windows exist, their captions from the window length,
// percents, resets, the spend credits and the balance, and the plan.

#include "agent/quota/codex.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace agent::quota::codex {
namespace agent_quota_codex_test {
namespace {

using model::QuotaAmount;
using model::QuotaWindow;

const UtcTime now{1'714'564'800, 500'000'000};  // 2024-05-01T12:00:00.5Z

std::expected<oauth::QuotaReading, std::string> parse(std::string_view text) {
  return parse_usage(boost::json::parse(text), now);
}

std::vector<QuotaWindow> windows_of(std::string_view text) {
  auto reading = parse(text);
  EXPECT_TRUE(reading) << text;
  return reading ? reading->windows : std::vector<QuotaWindow>{};
}

TEST(CodexUsage, RateLimitWindowsWithTheirResets) {
  const auto windows = windows_of(R"({"rate_limit": {
      "primary_window": {"used_percent": 12, "limit_window_seconds": 18000, "reset_at": 1714568400},
      "secondary": {"percent_used": 40.5, "window_minutes": 10080, "resets_at": "2024-05-08T00:00:00Z",
                    "reset_at": "never"}}})");
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0], (QuotaWindow{.key = "primary",
                                     .label = "Session (5h)",
                                     .used_percent = 12,
                                     .resets_at = "2024-05-01T13:00:00+00:00"}));
  EXPECT_EQ(windows[1], (QuotaWindow{.key = "secondary",
                                     .label = "Weekly",
                                     .used_percent = 40.5,
                                     .resets_at = "2024-05-08T00:00:00Z"}));

  // "rate_limits" when "rate_limit" is no object; a reset counted from now keeps now's fraction.
  const auto fallback = windows_of(
      R"({"rate_limit": [1], "rate_limits": {"primary": {"used_percent": 1, "reset_after_seconds": 60.9}}})");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].resets_at, "2024-05-01T12:01:00.500+00:00");
  EXPECT_EQ(fallback[0].label, "Session (5h)");
}

TEST(CodexUsage, CaptionsFollowTheWindowLength) {
  struct Case {
    const char* length;  // members of the primary window besides its percent
    const char* label;
  };
  const Case cases[] = {
      {R"("window_minutes": 10080)", "Weekly"},
      {R"("limit_window_seconds": 600000)", "Weekly"},
      {R"("window_minutes": 90)", "Session (2h)"},
      {R"("window_minutes": 150)", "Session (3h)"},  // halves away from zero
      {R"("window_minutes": 60)", "Session (1h)"},
      {R"("window_minutes": 30)", "Session (5h)"},  // too short: the default
      {R"("limit_window_seconds": "five hours", "window_minutes": 300)", "Session (5h)"},
      {R"("limit_window_seconds": "7200")", "Session (2h)"},
      {"", "Session (5h)"},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"rate_limit": {"primary_window": {"used_percent": 1)") +
                             (*c.length ? ", " : "") + c.length + "}}}";
    const auto windows = windows_of(text);
    ASSERT_EQ(windows.size(), 1u) << text;
    EXPECT_EQ(windows[0].label, c.label) << text;
  }
}

TEST(CodexUsage, PercentsAreClampedAndAnUnusableOneDropsTheWindow) {
  struct Case {
    const char* percent;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {R"("used_percent": 130)", 100},
      {R"("used_percent": -5)", 0},
      {R"("used_percent": "12.5")", 12.5},
      {R"("percent_used": 40)", 40},
      {R"("used_percent": null, "percent_used": 40)", std::nullopt},
      {R"("used_percent": "most", "percent_used": 40)", std::nullopt},
      {R"("percent_used": true)", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string text =
        std::string(R"({"plan_type": "plus", "rate_limit": {"primary_window": {)") + c.percent + "}}}";
    const auto reading = parse(text);
    if (!c.expected) {
      EXPECT_EQ(reading, std::unexpected(std::string(no_windows))) << text;
      continue;
    }
    ASSERT_TRUE(reading) << text;
    ASSERT_EQ(reading->windows.size(), 1u);
    EXPECT_EQ(reading->windows[0].used_percent, *c.expected) << text;
  }
}

TEST(CodexUsage, MonthlyCreditsFromTheSpendLimit) {
  struct Case {
    const char* limit;
    double percent;
    QuotaAmount amount;
  };
  const Case cases[] = {
      {R"("limit": 50, "remaining": 20)", 60, {.used = 30, .total = 50, .unit = "credits"}},
      {R"("limit": 50, "remaining": 80)", 0, {.used = 0, .total = 50, .unit = "credits"}},
      {R"("limit": 50, "used": -4, "used_percent": 7)", 7, {.used = 0, .total = 50, .unit = "credits"}},
      {R"("limit": "40", "used": 10, "remaining_percent": 90)", 10, {.used = 10, .total = 40, .unit = "credits"}},
      {R"("limit": 0, "used": 10)", 0, {.used = 10, .total = 0, .unit = "credits"}},
      {R"("limit": 10, "used": 30)", 100, {.used = 30, .total = 10, .unit = "credits"}},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"spend_control": {"individual_limit": {)") + c.limit +
                             R"(, "reset_at": 1714568400}}})";
    const auto windows = windows_of(text);
    ASSERT_EQ(windows.size(), 1u) << text;
    EXPECT_EQ(windows[0], (QuotaWindow{.key = "monthly_credits",
                                       .label = "Monthly credits",
                                       .used_percent = c.percent,
                                       .resets_at = "2024-05-01T13:00:00+00:00",
                                       .amount = c.amount,
                                       .paid = true}))
        << text;
  }
  EXPECT_EQ(parse(R"({"spend_control": {"individual_limit": {"used": 3}}})"),
            std::unexpected(std::string(no_windows)));
}

TEST(CodexUsage, TheCreditBalanceWindow) {
  const QuotaWindow unlimited{.key = "credits", .label = "Credits", .used_percent = 0, .unlimited = true, .paid = true};
  const QuotaWindow empty{.key = "credits", .label = "Credits", .used_percent = 0, .paid = true};
  const QuotaWindow reached{.key = "credits", .label = "Credits", .used_percent = 100, .paid = true};
  const QuotaWindow balance{
      .key = "credits", .label = "Credits", .used_percent = 0, .amount = add_credits(12.5), .paid = true};
  const std::string monthly = R"("spend_control": {"individual_limit": {"limit": 5}})";
  const std::string monthly_reached = R"("spend_control": {"reached": true, "individual_limit": {"limit": 5}})";
  struct Case {
    std::string members;
    std::optional<QuotaWindow> credits;  // the window after any monthly one
  };
  const Case cases[] = {
      {R"("credits": {"unlimited": true, "has_credits": true, "balance": 5})", unlimited},
      {R"("credits": {"has_credits": true, "balance": 12.5})", balance},
      {R"("credits": {"has_credits": true, "balance": "12.5"}, )" + monthly, balance},
      {R"("credits": {"has_credits": true, "balance": 0})", empty},  // no monthly window: shown anyway
      {R"("credits": {"has_credits": true, "balance": 0}, )" + monthly, std::nullopt},
      {R"("credits": {"has_credits": true, "balance": 0}, )" + monthly_reached, reached},
      {R"("credits": {"has_credits": true, "overage_limit_reached": true, "balance": 0}, )" + monthly, reached},
      {R"("credits": {"has_credits": "yes", "balance": 3}, )" + monthly, std::nullopt},
      {R"("credits": {"unlimited": 1, "balance": 3}, )" + monthly, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto windows = windows_of("{" + c.members + "}");
    const bool has_monthly = c.members.find("individual_limit") != std::string::npos;
    ASSERT_EQ(windows.size(), (has_monthly ? 1u : 0u) + (c.credits ? 1u : 0u)) << c.members;
    if (c.credits) {
      EXPECT_EQ(windows.back(), *c.credits) << c.members;
    }
  }
}

TEST(CodexUsage, ThePlanNamesTheAccountButIsNoWindow) {
  EXPECT_EQ(parse(R"({"plan_type": "plus"})"), std::unexpected(std::string(no_windows)));
  EXPECT_EQ(parse(R"([1, 2])"), std::unexpected(std::string(no_windows)));
  const auto reading = parse(R"({"plan_type": "PRO", "rate_limit": {"primary": {"used_percent": 3}}})");
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->identity, (model::QuotaIdentity{.plan = "Pro 20x"}));
  const auto without = parse(R"({"plan_type": 5, "rate_limit": {"primary": {"used_percent": 3}}})");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->identity, std::nullopt);
}

}  // namespace
}  // namespace agent_quota_codex_test
}  // namespace agent::quota::codex

// The Cursor usage summary into windows, all ending with the billing cycle, and the session cookie.

#include "agent/quota/cursor.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "agent/quota/credentials.hpp"
#include "os/base64.hpp"

namespace agent::quota::cursor {
namespace agent_quota_cursor_test {
namespace {

using model::QuotaAmount;
using model::QuotaWindow;

std::expected<oauth::QuotaReading, std::string> parse(std::string_view text) {
  return parse_usage_summary(boost::json::parse(text));
}

std::vector<std::string> summary_of(std::string_view text) {
  const auto reading = parse(text);
  EXPECT_TRUE(reading) << text;
  std::vector<std::string> keys;
  if (reading) {
    for (const auto& w : reading->windows) keys.push_back(fmt::format("{}={}", w.key, w.used_percent));
  }
  return keys;
}

TEST(CursorUsage, PlanWindows) {
  struct Case {
    const char* plan;
    std::vector<std::string> windows;
  };
  const Case cases[] = {
      {R"({"autoPercentUsed": 30, "apiPercentUsed": 70, "totalPercentUsed": 55})",
       {"cursor_models=30", "other_models=70"}},
      {R"({"apiPercentUsed": "70.5"})", {"other_models=70.5"}},
      {R"({"autoPercentUsed": 130})", {"cursor_models=100"}},
      {R"({"totalPercentUsed": 55, "used": 1, "limit": 2})", {"plan=55"}},
      {R"({"used": 250, "limit": 500})", {"plan=50"}},
      {R"({"used": 250, "limit": 0})", {}},
      {R"({"enabled": false, "totalPercentUsed": 55})", {}},
      {R"({"enabled": "no", "totalPercentUsed": 55})", {"plan=55"}},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"individualUsage": {"overall": {"limit": 100, "used": 1}, "plan": )") +
                             c.plan + "}}";
    auto expected = c.windows;
    expected.push_back("overall=1");
    EXPECT_EQ(summary_of(text), expected) << text;
  }
}

TEST(CursorUsage, SpendingWindowsInDollars) {
  const auto reading = parse(R"({
    "billingCycleEnd": "2024-05-31T02:00:00.250+02:00",
    "individualUsage": {"plan": {"enabled": false},
                        "onDemand": {"limit": 2000, "used": 500},
                        "overall": {"enabled": true, "limit": "10000"}},
    "teamUsage": {"pooled": {"limit": 50000, "used": 60000}},
    "membershipType": "pro_plus"})");
  ASSERT_TRUE(reading);
  const std::string end = "2024-05-31T00:00:00.250+00:00";
  EXPECT_EQ(reading->windows,
            (std::vector<QuotaWindow>{
                {.key = "on_demand", .label = "On-demand", .used_percent = 25, .resets_at = end,
                 .amount = QuotaAmount{.used = 5, .total = 20, .unit = "USD"}, .paid = true},
                {.key = "overall", .label = "Personal cap", .used_percent = 0, .resets_at = end,
                 .amount = QuotaAmount{.used = 0, .total = 100, .unit = "USD"}, .paid = true},
                {.key = "pooled", .label = "Team pool", .used_percent = 100, .resets_at = end,
                 .amount = QuotaAmount{.used = 600, .total = 500, .unit = "USD"}, .paid = true},
            }));
  EXPECT_EQ(reading->identity, (model::QuotaIdentity{.plan = "Pro Plus"}));
}

TEST(CursorUsage, OnDemandWithoutALimit) {
  struct Case {
    const char* on_demand;
    std::vector<std::string> windows;
  };
  const Case cases[] = {
      {R"({"enabled": true})", {"on_demand=0"}},
      {R"({"enabled": true, "limit": 0})", {"on_demand=0"}},
      {R"({"enabled": false})", {}},
      {R"({"enabled": false, "limit": 2000})", {}},
      {R"({})", {}},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"individualUsage": {"plan": {"totalPercentUsed": 1}, "onDemand": )") +
                             c.on_demand + "}}";
    auto expected = std::vector<std::string>{"plan=1"};
    expected.insert(expected.end(), c.windows.begin(), c.windows.end());
    EXPECT_EQ(summary_of(text), expected) << text;
  }
  const auto unlimited = parse(R"({"billingCycleEnd": 1717113600000, "individualUsage": {"onDemand": {"enabled": true}}})");
  ASSERT_TRUE(unlimited);
  EXPECT_EQ(unlimited->windows, (std::vector<QuotaWindow>{{.key = "on_demand",
                                                           .label = "On-demand",
                                                           .used_percent = 0,
                                                           .resets_at = "2024-05-31T00:00:00+00:00",
                                                           .unlimited = true,
                                                           .paid = true}}));
}

TEST(CursorUsage, NothingToShowAndThePlanAlone) {
  for (const char* text : {R"({"membershipType": "pro"})", R"({"individualUsage": [], "teamUsage": 5})",
                           R"({"individualUsage": {"plan": {"enabled": false}}})", "[]"}) {
    EXPECT_EQ(parse(text), std::unexpected(std::string(no_windows))) << text;
  }
  const auto unnamed = parse(R"({"membershipType": "", "billingCycleEnd": "soon",
                                 "individualUsage": {"plan": {"totalPercentUsed": 1}}})");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->identity, std::nullopt);
  EXPECT_EQ(unnamed->windows[0].resets_at, std::nullopt);
}

TEST(CursorUsage, TheCookieNamesTheUserFromTheCredentialsOrTheToken) {
  std::string payload = os::base64_encode(std::string_view(R"({"sub":"auth0|user_01ABC"})"));
  while (payload.ends_with('=')) payload.pop_back();
  const std::string token = "h." + payload + ".s";

  using credentials::Credentials;
  using credentials::Secret;
  EXPECT_EQ(cookie_header(Credentials{.access_token = Secret(token)}),
            "WorkosCursorSessionToken=user_01ABC%3A%3A" + token);
  EXPECT_EQ(cookie_header(Credentials{.access_token = Secret(token), .account_id = "u9"}),
            "WorkosCursorSessionToken=u9%3A%3A" + token);
  EXPECT_EQ(cookie_header(Credentials{.access_token = Secret("opaque")}),
            std::unexpected(std::string(incomplete_login)));
}

}  // namespace
}  // namespace agent_quota_cursor_test
}  // namespace agent::quota::cursor

#include "host/jira/issues.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace host_jira_issues_test {

namespace {

namespace jira = host::jira;

TEST(IssueKey, SplitsAtTheLastDash) {
  for (const char* key : {"ABC-123", "A1_B-9", "AB-10", "AB-99999999999999999999"})
    EXPECT_TRUE(jira::check_key(key).has_value()) << key;
  const std::string long_project = std::string(33, 'A') + "-1";
  for (const std::string key : {"abc-1", "A-1", "ABC-0", "ABC-012", "ABC-", "ABC", "ABC-1a", "AB-CD-12", " AB-1",
                                long_project.c_str()})
    EXPECT_FALSE(jira::check_key(key).has_value()) << key;
  EXPECT_EQ(jira::check_key("abc-1").error().message(), R"("abc-1" is not an issue key.)");
}

TEST(Timestamp, ReadsJirasTimesWithTheirOffsets) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"2024-03-05T10:20:30.000+0100", 1709630430},
      {"2024-03-05T10:20:30Z", 1709634030},
      {"2024-03-05T10:20:30", 1709634030},
      {"2024-03-05T10:20:30+01:00", 1709630430},
      {"2024-03-05T10:20:30.123456-0230", 1709634030 + 9000},
      {"2024-02-31T00:00:00Z", 1709337600},  // the 31st of February is the 2nd of March
      {"1969-12-31T23:59:59Z", -1},
      {"2024-13-05T10:20:30Z", std::nullopt},
      {"2024-03-05T24:00:00Z", std::nullopt},
      {"2024-03-05T10:20:30+010", std::nullopt},
      {"2024-03-05T10:20:30 +0100", std::nullopt},
      {"2024-03-05T10:20", std::nullopt},
      {"2024-0a-05T10:20:30Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jira::parse_timestamp(c.text), c.seconds) << c.text;
}

TEST(IssueReader, FillsDefaultsForWhatTheAnswerLacks) {
  const auto full = jira::parse_issue("https://acme.test", "AB-1", boost::json::parse(R"({
      "key": "AB-2",
      "fields": {"summary": "Fix it", "issuetype": {"name": "Bug"},
                 "status": {"name": "In Progress", "statusCategory": {"key": "indeterminate"}},
                 "assignee": {"displayName": ""}, "priority": {"name": "High"},
                 "updated": "2024-03-05T10:20:30.000+0100"}})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(model::to_json(*full),
            R"({"key":"AB-2","summary":"Fix it","issueType":"Bug","status":"In Progress",)"
            R"("statusCategory":"indeterminate","assignee":"","priority":"High","updated":1709630430,)"
            R"("url":"https://acme.test/browse/AB-2"})");

  const auto bare = jira::parse_issue("https://acme.test", "AB-1", boost::json::parse(R"({"fields": null})"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(model::to_json(*bare),
            R"({"key":"AB-1","summary":"","issueType":"","status":"","statusCategory":"unknown",)"
            R"("assignee":null,"priority":null,"updated":0,"url":"https://acme.test/browse/AB-1"})");
  EXPECT_FALSE(jira::parse_issue("https://acme.test", "AB-1", boost::json::parse(R"({"key":"AB-1"})")));
  EXPECT_FALSE(jira::parse_issue("https://acme.test", "AB-1", boost::json::parse(R"([])")));
}

TEST(IdentityReader, TakesTheFirstNameWithText) {
  EXPECT_EQ(jira::parse_identity(boost::json::parse(R"({"displayName":"  ","name":" ann ","emailAddress":"a@b"})")),
            "ann");
  EXPECT_EQ(jira::parse_identity(boost::json::parse(R"({"displayName":5,"emailAddress":"a@b"})")), "a@b");
  EXPECT_FALSE(jira::parse_identity(boost::json::parse(R"({"displayName":""})")));
  EXPECT_FALSE(jira::parse_identity(boost::json::parse(R"("ann")")));
}

TEST(ProjectList, CollectsCurrentAndFormerKeysOnce) {
  const auto keys = jira::parse_project_list(boost::json::parse(
      R"([{"key":"NEW","projectKeys":["OLD","old",5]},{"key":"AB"},{"key":"NEW"},7,{"key":"x"}])"));
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(*keys, (std::vector<std::string>{"AB", "NEW", "OLD"}));
  EXPECT_FALSE(jira::parse_project_list(boost::json::parse(R"({"values":[]})")));
}

}  // namespace

}  // namespace host_jira_issues_test

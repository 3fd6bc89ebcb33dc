/*
 * Checks the JSON text of Jira account and issue records and the reader for the Jira kind. Writers
 * are compared as whole strings. The kind reader is given its two accepted spellings, once from
 * text and once from a parsed tree, and then a set of inputs it must refuse.
 */
#include "model/jira.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace model_jira_test {

namespace {

TEST(JiraAccountJson, WritesProjectsAsNullOrList) {
  // Empty braces leave projects unset, which is written as null. The later empty vector is written
  // as [], so absent and empty stay distinct.
  model::JiraAccount account{"acme.atlassian.net", "https://acme.atlassian.net", model::JiraKind::cloud, "Ann", {}};
  EXPECT_EQ(model::to_json(account),
            R"({"host":"acme.atlassian.net","baseUrl":"https://acme.atlassian.net","kind":"cloud","login":"Ann","projects":null})");
  account.kind = model::JiraKind::data_center;
  account.projects = std::vector<std::string>{};
  EXPECT_EQ(model::to_json(account),
            R"({"host":"acme.atlassian.net","baseUrl":"https://acme.atlassian.net","kind":"data_center","login":"Ann","projects":[]})");
}

TEST(JiraIssueJson, CarriesAllNineKeysWithNullsForMissingPeople) {
  // new_ is written as new, and the two empty braces leave assignee and priority absent, so both
  // are written as null.
  const model::JiraIssue issue{"AB-1", "Fix", "Bug", "To Do", model::JiraStatusCategory::new_, {}, {}, 0, "https://x/browse/AB-1"};
  EXPECT_EQ(model::to_json(issue),
            R"({"key":"AB-1","summary":"Fix","issueType":"Bug","status":"To Do","statusCategory":"new",)"
            R"("assignee":null,"priority":null,"updated":0,"url":"https://x/browse/AB-1"})");
}

TEST(JiraKindReader, TakesOnlyTheTwoSpellings) {
  EXPECT_EQ(model::read_jira_kind(R"("cloud")"), model::JiraKind::cloud);
  EXPECT_EQ(model::read_jira_kind_value(boost::json::parse(R"("data_center")")), model::JiraKind::data_center);
  for (const char* text : {R"("Cloud")", R"("server")", R"(1)", R"(null)"}) {
    const auto kind = model::read_jira_kind(text);
    ASSERT_FALSE(kind.has_value()) << text;
  }
  // The refusal message lists the accepted spellings, so data_center must appear in it.
  const auto unknown = model::read_jira_kind(R"("server")");
  EXPECT_NE(unknown.error().message.find("data_center"), std::string::npos) << unknown.error().message;
}

}  // namespace

}  // namespace model_jira_test

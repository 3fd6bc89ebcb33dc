// The site-URL rule against the URL standard as Node.js implements it: for each typed address, what
// Node's URL makes of it decides whether the rule may accept it and what its base URL is.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "host/jira/accounts.hpp"
#include "host/run.hpp"
#include "os/process.hpp"

namespace host_jira_site_url_oracle_test {

namespace {

using namespace std::chrono_literals;

// Node's reading of each input: null when it is no URL, else {href, protocol, username, password,
// search, hash, hostname} (search and hash "" unless present; an empty "?" is "present" only in
// href, so the href's own "?"/"#" is looked at too).
constexpr std::string_view script = R"(
const inputs = JSON.parse(process.argv[1]);
const out = inputs.map((text) => {
  try {
    const u = new URL(text.trim());
    return { href: u.href, protocol: u.protocol, username: u.username, password: u.password,
             query: u.href.includes("?"), fragment: u.href.includes("#"), hostname: u.hostname };
  } catch { return null; }
});
process.stdout.write(JSON.stringify(out));
)";

TEST(SiteUrlOracle, AgreesWithNodesUrl) {
  const std::vector<std::string> inputs = {
      "https://acme.atlassian.net",
      "  HTTPS://Acme.Atlassian.NET/  ",
      "https://jira.example.com:443/",
      "https://jira.example.com:8443/jira/",
      "https://jira.example.com/a/./b/../c/",
      "https://jira.example.com/a/../../b",
      "https://jira.example.com:0080",
      "https://jira.example.com:65536",
      "https://jira.example.com:",
      "https://@jira.example.com",
      "https://ann@jira.example.com",
      "https://jira.example.com?",
      "https://jira.example.com#",
      "http://jira.example.com",
      "ftp://jira.example.com",
      "https://10.0.0.5/",
      "https://",
      "jira.example.com",
      "https://jira example.com",
  };
  boost::json::array list;
  for (const auto& input : inputs) list.emplace_back(input);
  os::Command node("node");
  node.args({"-e", std::string(script), boost::json::serialize(list)});
  const auto ran = host::run_bounded_blocking(std::move(node), {.time_limit = 20s});
  if (!ran) GTEST_SKIP() << "node is not available";
  const auto oracle = boost::json::parse(ran->output).as_array();
  ASSERT_EQ(oracle.size(), inputs.size());

  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto ours = host::jira::site_url(inputs[i]);
    const auto& node_view = oracle[i];
    if (node_view.is_null()) {
      ASSERT_FALSE(ours.has_value()) << inputs[i];
      EXPECT_EQ(ours.error().message(), "The site URL is not valid.") << inputs[i];
      continue;
    }
    const auto& u = node_view.as_object();
    const bool form_ok = u.at("protocol").as_string() == "https:" && u.at("username").as_string().empty() &&
                         u.at("password").as_string().empty() && !u.at("query").as_bool() &&
                         !u.at("fragment").as_bool();
    if (!form_ok) {
      ASSERT_FALSE(ours.has_value()) << inputs[i];
      EXPECT_EQ(ours.error().message(), "Enter an HTTPS site URL without a login, query, or fragment.") << inputs[i];
      continue;
    }
    ASSERT_TRUE(ours.has_value()) << inputs[i] << ": " << ours.error().message();
    std::string href(u.at("href").as_string());
    while (href.ends_with('/')) href.pop_back();
    EXPECT_EQ(ours->base_url, href) << inputs[i];
    EXPECT_EQ(ours->host, u.at("hostname").as_string()) << inputs[i];
  }
}

}  // namespace

}  // namespace host_jira_site_url_oracle_test

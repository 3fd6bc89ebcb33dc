#include "host/links/outside_links.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "os/process.hpp"

namespace host_links_outside_links_test {

namespace {

namespace links = host::links;

links::Url parsed(std::string_view text) {
  auto url = links::parse_url(text);
  if (!url) throw std::runtime_error("does not parse: " + std::string(text));
  return *url;
}

// The browser's URL parser (Node's URL) is the oracle of the normalised text and the host.
TEST(OutsideLinkUrls, AreWrittenAsABrowserWritesThem) {
  const std::vector<std::string> addresses = {
      "HTTPS://Example.TEST/a/./b/../c?q=1#top",
      "https://example.test",
      "https://example.test:443/x",
      "http://example.test:80/",
      "https://example.test:8443",
      "http://127.1/",
      "http://0x7f.0.0.1:3000/p",
      "http://2130706433/",
      "http://[0:0:0:0:0:0:0:1]:8080/",
      "https://a.test/%2e%2E/x/%2e/y",
      "https://a.test/?q='quoted'",
      "https://user:secret@a.test/",
      "https://@a.test/",
      "https://a.test/x?#",
      "http://localhost./",
  };
  boost::json::array input;
  for (const auto& address : addresses) input.emplace_back(address);
  os::Command node("node");
  node.args({"-e",
             "let t='';process.stdin.on('data',d=>t+=d).on('end',()=>{console.log(JSON.stringify(JSON.parse(t)"
             ".map(a=>{const u=new URL(a);return {href:u.href,host:u.hostname,user:u.username+u.password};})))})"});
  auto ran = os::run_blocking(std::move(node), {.input = boost::json::serialize(input)});
  if (!ran || !ran->status.success()) GTEST_SKIP() << "Node.js is not there to compare with";
  const auto oracle = boost::json::parse(ran->out).as_array();
  ASSERT_EQ(oracle.size(), addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto& expected = oracle[i].as_object();
    const auto url = parsed(addresses[i]);
    EXPECT_EQ(url.href, std::string_view(expected.at("href").as_string())) << addresses[i];
    EXPECT_EQ(url.host, std::string_view(expected.at("host").as_string())) << addresses[i];
    EXPECT_EQ(url.has_credentials, !expected.at("user").as_string().empty()) << addresses[i];
  }
}

TEST(OutsideLinkUrls, WhatABrowserRefusesDoesNotParse) {
  for (std::string_view text : {"not a link", "https://", "https://a.test:65536/", "http://1.2.3.4.5/",
                                "http://256.0.0.1/", "https:///path", "/relative/path"}) {
    EXPECT_FALSE(links::parse_url(text).has_value()) << text;
  }
}

struct RuleCase {
  std::string name;
  std::string url;
  std::optional<std::string> site;
  std::string verdict;  // "refused", "open", "ask"
};

std::string verdict_of(const links::FirstVerdict& verdict) {
  if (const auto* refused = std::get_if<links::Refused>(&verdict)) {
    EXPECT_EQ(refused->text, links::cannot_open_text);
    return "refused";
  }
  return std::holds_alternative<links::OpenNow>(verdict) ? "open" : "ask";
}

// The Jira site rule as the Jira accounts give it: an https site, its base without trailing "/".
std::optional<std::string> test_site_base(std::string_view site) {
  auto url = links::parse_url(site);
  if (!url || url->scheme != "https" || url->query || url->fragment) return std::nullopt;
  std::string base = url->href;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

TEST(OutsideLinkRules, DecideBeforeAnyStoreIsRead) {
  links::FixedRules rules;
  rules.site_base = test_site_base;
  rules.remote = model::RemoteStatus{true, model::RemoteConfig{"0.0.0.0", 8080, {"http://desk.test:8080"}}};
  const std::string long_path(2040, 'a');
  const RuleCase cases[] = {
      {"http to an outside host", "http://example.test/", {}, "refused"},
      {"https to an outside host", "https://example.test/", {}, "ask"},
      {"a user name", "https://me@example.test/", {}, "refused"},
      {"mailto", "mailto:me@example.test", {}, "refused"},
      {"file", "file:///etc/passwd", {}, "refused"},
      {"over 2048 bytes", "https://example.test/" + long_path, {}, "refused"},
      {"localhost over http", "http://localhost:3000/", {}, "open"},
      {"127.0.0.1", "http://127.0.0.1/", {}, "open"},
      {"127.5.6.7", "http://127.5.6.7:9/", {}, "open"},
      {"[::1]", "http://[::1]:8080/x", {}, "open"},
      {"a subdomain of localhost", "http://app.localhost/", {}, "refused"},
      {"a local link with credentials", "http://me:pw@localhost/", {}, "refused"},
      {"the remote page", "http://desk.test:8080/remote/", {}, "open"},
      {"the remote page with a query", "http://desk.test:8080/remote/?a=1", {}, "refused"},
      {"the remote page with a fragment", "http://desk.test:8080/remote/#x", {}, "refused"},
      {"the remote page without its slash", "http://desk.test:8080/remote", {}, "refused"},
      {"the remote page on https elsewhere", "https://desk.test/remote/", {}, "ask"},
      {"the API-token page", "https://id.atlassian.com/manage-profile/security/api-tokens", {}, "open"},
      {"the API-token page written otherwise", "https://ID.atlassian.com:443/manage-profile/security/api-tokens", {},
       "open"},
      {"public GitHub", "https://github.com/o/r/pull/1", {}, "open"},
      {"public GitLab", "https://gitlab.com/o/r", {}, "open"},
      {"a GitHub subdomain", "https://gist.github.com/x", {}, "ask"},
      {"inside the site", "https://jira.test/prefix/browse/K-1", "https://jira.test/prefix/", "open"},
      {"the site's base itself", "https://jira.test/prefix", "https://jira.test/prefix", "open"},
      {"a sibling path of the site", "https://jira.test/prefixed/browse/K-1", "https://jira.test/prefix", "ask"},
      {"the site on another port", "https://jira.test:8443/prefix/x", "https://jira.test/prefix", "ask"},
      {"the site's default port written", "https://jira.test:443/prefix/x", "https://jira.test/prefix", "open"},
      {"a site that is not one", "https://jira.test/x", "http://jira.test/", "ask"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_of(links::first_steps(parsed(c.url), c.site, rules)), c.verdict) << c.name;
  }
  // While no remote-access server runs, its page is an ordinary link.
  rules.remote.reset();
  EXPECT_EQ(verdict_of(links::first_steps(parsed("http://desk.test:8080/remote/"), {}, rules)), "refused");
  rules.remote = model::RemoteStatus{false, std::nullopt};
  EXPECT_EQ(verdict_of(links::first_steps(parsed("http://desk.test:8080/remote/"), {}, rules)), "refused");
}

TEST(OutsideLinkAnswers, AreTaggedByKind) {
  EXPECT_EQ(boost::json::serialize(links::to_json_value(links::Opened{})), R"({"kind":"opened"})");
  EXPECT_EQ(boost::json::serialize(links::to_json_value(links::Confirm{"a.test"})),
            R"({"kind":"confirm","host":"a.test"})");
}

}  // namespace

}  // namespace host_links_outside_links_test

#include "host/jira/accounts.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "os/temp_dir.hpp"

namespace host_jira_accounts_test {

namespace {

namespace fs = std::filesystem;
namespace jira = host::jira;

class Store : public ::testing::Test {
 protected:
  void put(const std::string& name, std::string_view text) {
    fs::create_directories(dir / "jira");
    std::ofstream(dir / "jira" / name) << text;
  }
  std::string file(const std::string& host) {
    std::ifstream in(jira::path_for(dir, host));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static model::JiraAccount account(std::string host) {
    return {host, "https://" + host, model::JiraKind::cloud, "Ann", std::nullopt};
  }

  os_test::TempDir temp;
  fs::path dir = temp.path();
};

TEST(SiteUrl, NormalisesWhatTheUserTyped) {
  struct Case {
    const char* typed;
    const char* host;
    const char* base;
  };
  const Case cases[] = {
      {"  https://Acme.Atlassian.NET/  ", "acme.atlassian.net", "https://acme.atlassian.net"},
      {"HTTPS://jira.example.com:8443/jira/", "jira.example.com", "https://jira.example.com:8443/jira"},
      {"https://jira.example.com:443/a/./b/../c//", "jira.example.com", "https://jira.example.com/a/c"},
      {"https://10.0.0.5", "10.0.0.5", "https://10.0.0.5"},
      {"https://@jira.example.com:0080", "jira.example.com", "https://jira.example.com:80"},
  };
  for (const auto& c : cases) {
    const auto site = jira::site_url(c.typed);
    ASSERT_TRUE(site.has_value()) << c.typed << ": " << site.error().message();
    EXPECT_EQ(site->host, c.host) << c.typed;
    EXPECT_EQ(site->base_url, c.base) << c.typed;
  }
}

TEST(SiteUrl, RefusesWithTheTextThatSaysWhy) {
  const std::string form = "Enter an HTTPS site URL without a login, query, or fragment.";
  struct Case {
    const char* typed;
    std::string says;
  };
  const Case cases[] = {
      {"   ", "The site URL is empty."},
      {"not a url", "The site URL is not valid."},
      {"https://host:99999", "The site URL is not valid."},
      {"http://jira.example.com", form},
      {"https://ann@jira.example.com", form},
      {"https://ann:pw@jira.example.com", form},
      {"https://jira.example.com/?", form},
      {"https://jira.example.com/#", form},
      {"https://jira.example.com/?a=1", form},
      {"https://my_site.example.com", R"("my_site.example.com" is not a host name.)"},
      {"https://[::1]/", R"("[::1]" is not a host name.)"},
  };
  for (const auto& c : cases) {
    const auto site = jira::site_url(c.typed);
    ASSERT_FALSE(site.has_value()) << c.typed;
    EXPECT_EQ(site.error().message(), c.says) << c.typed;
  }
}

TEST_F(Store, SavesPrivatelyAndReadsBack) {
  model::JiraAccount a = account("acme.test");
  a.projects = std::vector<std::string>{"AB", "CD"};
  ASSERT_TRUE(jira::save(dir, a, {"tok", std::nullopt}, 1700000000));
  EXPECT_EQ(file("acme.test"),
            "{\n  \"kind\": \"cloud\",\n  \"base_url\": \"https://acme.test\",\n  \"login\": \"Ann\",\n"
            "  \"email\": null,\n  \"token\": \"tok\",\n  \"projects\": [\n    \"AB\",\n    \"CD\"\n  ],\n"
            "  \"projects_checked\": 1700000000\n}");
  struct stat info{};
  ASSERT_EQ(::stat(jira::path_for(dir, "acme.test").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "jira").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const auto found = jira::credentials(dir, "acme.test");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->first, a);
  EXPECT_EQ((*found)->second.token, "tok");
  EXPECT_FALSE((*found)->second.email.has_value());
}

TEST_F(Store, ListsOnlyReadableAccountFilesInHostOrder) {
  put("zeta.test.json", R"({"kind":"data_center","base_url":"https://zeta.test","login":"Z","token":"t"})");
  put("Alpha.test.json", R"(["cloud","https://Alpha.test","A",null,"t",null,5])");
  put("beta.test.json.tmp", R"({"kind":"cloud","base_url":"b","login":"b","token":"t"})");
  put("gamma.test.JSON", R"({"kind":"cloud","base_url":"g","login":"g","token":"t"})");
  put(".json", R"({"kind":"cloud","base_url":"x","login":"x","token":"t"})");
  put("empty.test.json", "{}");
  put("twice.test.json", R"({"kind":"cloud","kind":"cloud","base_url":"x","login":"x","token":"t"})");
  put("trailing.test.json", R"({"kind":"cloud","base_url":"x","login":"x","token":"t"} x)");
  put("server.test.json", R"({"kind":"server","base_url":"x","login":"x","token":"t"})");
  const auto accounts = jira::list(dir);
  ASSERT_TRUE(accounts.has_value());
  ASSERT_EQ(accounts->size(), 2u);
  EXPECT_EQ((*accounts)[0].host, "Alpha.test") << "byte order: upper case first";
  EXPECT_EQ((*accounts)[1].host, "zeta.test");
  EXPECT_FALSE((*accounts)[1].projects.has_value()) << "missing projects read as none";
  EXPECT_EQ(jira::account_hosts(dir), (std::vector<std::string>{"Alpha.test", "zeta.test"}));

  const auto read = jira::read(dir / "jira" / "zeta.test.json");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->second.projects_checked, 0);
  EXPECT_FALSE(read->second.email.has_value());
}

TEST_F(Store, AMissingFolderIsAnEmptyStore) {
  EXPECT_TRUE(jira::list(dir)->empty());
  EXPECT_FALSE(jira::credentials(dir, "acme.test")->has_value());
  EXPECT_TRUE(jira::remove(dir, "acme.test").has_value());
  EXPECT_TRUE(jira::remove(dir, "acme.test").has_value());
}

TEST_F(Store, HostsAreCheckedAsWrittenBeforeAnyFileIsTouched) {
  for (const char* host : {"Acme.test", " acme.test", "../x", "a/b", ""}) {
    const auto found = jira::credentials(dir, host);
    ASSERT_FALSE(found.has_value()) << host;
    EXPECT_EQ(found.error().message(), "\"" + std::string(host) + "\" is not a host name.");
    EXPECT_FALSE(jira::remove(dir, host).has_value()) << host;
    EXPECT_FALSE(jira::save(dir, account(host), {"t", {}}, 0).has_value()) << host;
  }
  EXPECT_FALSE(fs::exists(dir / "jira"));
}

TEST_F(Store, AProjectUpdateNeverOverwritesAReconnectedAccount) {
  ASSERT_TRUE(jira::save(dir, account("acme.test"), {"old", std::nullopt}, 10));
  ASSERT_TRUE(jira::update_projects(dir, "acme.test", "old", std::nullopt, 20));
  auto stored = jira::read(jira::path_for(dir, "acme.test"));
  EXPECT_EQ(stored->second.projects_checked, 20);
  EXPECT_FALSE(stored->second.projects.has_value()) << "no list given: the stored one stays";

  ASSERT_TRUE(jira::save(dir, account("acme.test"), {"new", std::nullopt}, 30));
  ASSERT_TRUE(jira::update_projects(dir, "acme.test", "old", std::vector<std::string>{"AB"}, 40));
  stored = jira::read(jira::path_for(dir, "acme.test"));
  EXPECT_EQ(stored->second.projects_checked, 30) << "another token: nothing written";
  ASSERT_TRUE(jira::update_projects(dir, "gone.test", "t", std::vector<std::string>{"AB"}, 40));
  EXPECT_FALSE(fs::exists(jira::path_for(dir, "gone.test")));
}

}  // namespace

}  // namespace host_jira_accounts_test

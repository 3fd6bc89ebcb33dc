/*
 * Tests how a remote's address is read into a lower-cased host and an owner path, then how that
 * parsed remote is matched to a forge. A signed-in account on the host decides the kind first,
 * then the configured public GitHub host, then a host whose name holds "gitlab". The parser cases
 * cover URL, scp-like and local forms. The detection cases compare the whole status at once: the
 * raw remote, the forge guess and the matching account.
 */
#include "forge/remote_url.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forge/print.hpp"

namespace forge_remote_url_test {

namespace {

using forge::ParsedRemote;
using model::ForgeAccount;
using model::ForgeKind;
using model::ForgeRemote;
using model::ForgeStatus;
using model::RemoteUrl;

TEST(RemoteUrls, NetworkFormsGiveHostAndPath) {
  struct Case {
    std::string url;
    std::optional<ParsedRemote> parsed;
  };
  const Case cases[] = {
      {"https://forgehost/Owner/Repo.git", ParsedRemote{"forgehost", "Owner/Repo"}},
      {"user@forgehost:Owner/Repo.git", ParsedRemote{"forgehost", "Owner/Repo"}},
      {"ssh://user@forgehost:22/Owner/Repo", ParsedRemote{"forgehost", "Owner/Repo"}},
      {"git://forgehost/Owner/Repo/", ParsedRemote{"forgehost", "Owner/Repo"}},
      {"  https://forgehost/Owner/Repo.git\n", ParsedRemote{"forgehost", "Owner/Repo"}},
      {"https://user@Forgehost/group/sub/project.git/", ParsedRemote{"forgehost", "group/sub/project"}},
      {"ssh://user@[fd00::1]:2222/a/b", ParsedRemote{"fd00::1", "a/b"}},
      {"host:/srv/a/b", ParsedRemote{"host", "srv/a/b"}},
      {"https://a:b@c@Host.Example:8443//o/r.git//", ParsedRemote{"host.example", "o/r"}},
      // Any scheme but "file" is a network remote; only a lower-case ".git" is dropped.
      {"custom+scheme://h/o/r", ParsedRemote{"h", "o/r"}},
      {"https://h/o/R.GIT", ParsedRemote{"h", "o/R.GIT"}},
      {"https://h/o/r.git.git", ParsedRemote{"h", "o/r.git"}},
      {"https://h/o/.git/", std::nullopt},
      {"file:///srv/a/b", std::nullopt},
      {"/srv/a/b.git", std::nullopt},
      {"./a:b/c", std::nullopt},
      {"C:/a/b", std::nullopt},
      {"://host/a/b", std::nullopt},
      {"https://host", std::nullopt},
      {"https://host/", std::nullopt},
      {"https://host/name", std::nullopt},
      {"https://:8443/o/r", std::nullopt},
      {"host:name.git", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(forge::parse_remote_url(c.url), c.parsed) << c.url;
}

TEST(ForgeDetection, AccountThenPublicHostThenGitlabInTheName) {
  const forge::Settings settings;  // the public GitHub host is github.com
  const std::vector<ForgeAccount> accounts{
      {"code.lan", ForgeKind::gitlab, "dev", std::nullopt},
      {"ghe.corp", ForgeKind::github, "me", "me@corp"},
  };
  const auto forge_of = [](ForgeKind kind, std::string host, std::string owner, std::string name) {
    const std::string web = "https://" + host + "/" + owner + "/" + name;
    return ForgeRemote{"origin", kind, std::move(host), std::move(owner), std::move(name), web, std::nullopt};
  };
  struct Case {
    std::optional<std::string> url;
    ForgeStatus status;
  };
  // An account on the host wins even where no name would reveal the kind. A missing or local
  // address gives an empty status. For GitLab, the last segment is the name and everything before
  // it the owner, as "group/sub/app" gives owner "group/sub".
  const Case cases[] = {
      {std::nullopt, {}},
      {"/srv/local.git", {}},
      {"https://code.lan/a/b", {RemoteUrl{"origin", "code.lan", "a/b"}, forge_of(ForgeKind::gitlab, "code.lan", "a", "b"), accounts[0]}},
      {"git@ghe.corp:team/tool.git", {RemoteUrl{"origin", "ghe.corp", "team/tool"}, forge_of(ForgeKind::github, "ghe.corp", "team", "tool"), accounts[1]}},
      {"https://github.com/octo/hello", {RemoteUrl{"origin", "github.com", "octo/hello"}, forge_of(ForgeKind::github, "github.com", "octo", "hello"), std::nullopt}},
      {"https://gitlab.corp.lan/group/sub/app.git", {RemoteUrl{"origin", "gitlab.corp.lan", "group/sub/app"}, forge_of(ForgeKind::gitlab, "gitlab.corp.lan", "group/sub", "app"), std::nullopt}},
      // Only the exact public host is known by name.
      {"https://www.github.com/octo/hello", {RemoteUrl{"origin", "www.github.com", "octo/hello"}, std::nullopt, std::nullopt}},
      {"https://git.example/o/r", {RemoteUrl{"origin", "git.example", "o/r"}, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(forge::status(settings, "origin", c.url, accounts), c.status) << c.url.value_or("(none)");

  // The public host is a setting.
  forge::Settings other;
  other.github_web_host = "git.example";
  EXPECT_EQ(forge::status(other, "origin", "https://git.example/o/r", {}).forge,
            forge_of(ForgeKind::github, "git.example", "o", "r"));
}

}  // namespace

}  // namespace forge_remote_url_test

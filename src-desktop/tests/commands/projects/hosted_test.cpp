// The hosted-repository search, the remotes of recent projects and the forge status of a
// repository, through the router against real account files, real git repositories and a fake
// forge on 127.0.0.1.

#include "commands/projects/hosted.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "commands/app_fixture.hpp"
#include "commands/forge/resolve.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "git/repo_fixture.hpp"
#include "http/client.hpp"
#include "os/temp_dir.hpp"
#include "projects/recents.hpp"
#include "support/fake_forge.hpp"

namespace commands {
namespace commands_projects_hosted_test {
namespace {

namespace fs = std::filesystem;
using commands_test::Call;
using git_test::git;
using os_test::write_text;
using test_support::FakeForge;
using test_support::ForgeAnswer;

constexpr std::string_view github_token = "ghp_TOKEN-never-shown";
constexpr std::string_view gitlab_token = "glpat-TOKEN-never-shown";

class Hosted : public ::testing::Test {
 protected:
  Hosted() {
    register_all(*router_);
    core_->forges.origins = {{"gh.test", forge_.origin()}, {"gl.test", forge_.origin()}};
    core_->http = std::make_shared<const http::Client>(http::ClientOptions{.timeout = std::chrono::seconds(5)});
    fixture_.app().manage(core_);
    forge_.github_account(std::string(github_token), {{"octo", "hello", false}, {"octo", "secret", true}});
    forge_.gitlab_account(std::string(gitlab_token), {{"group/sub/app", "private"}, {"me/notes", "public"}});
  }

  const fs::path& folder() const { return fixture_.folder(); }
  fs::path data() const { return core_->data_dir; }

  void account(const std::string& host, std::string_view kind, std::string_view token) {
    fs::create_directories(data() / "forge");
    write_text(data() / "forge" / (host + ".json"),
               "{\n  \"kind\": \"" + std::string(kind) + "\",\n  \"login\": \"me\",\n  \"email\": null,\n  \"token\": \"" +
                   std::string(token) + "\"\n}");
  }

  // The answer as text: the JSON of a result, or "error: " and the failure's JSON.
  std::string outcome(const std::string& command, const std::string& body = "{}") {
    Call c(command, body);
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation)) << command;
    auto answer = c.get().answer;
    if (!answer) return "error: " + boost::json::serialize(answer.error());
    return boost::json::serialize(*answer);
  }

  commands_test::AppFixture fixture_;
  FakeForge forge_;
  std::shared_ptr<Core> core_ = std::make_shared<Core>(folder() / "data", std::vector<std::string>{});
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
};

TEST_F(Hosted, SearchAnswersAPageOrTheReasonObject) {
  account("gh.test", "github", github_token);
  account("gl.test", "gitlab", gitlab_token);
  fs::create_directories(data() / "forge");
  write_text(data() / "forge" / "broken.test.json", R"({"kind":"github","login":"me"})");
  const auto search = [&](std::string host, std::string query, std::string owner, std::string page) {
    return R"({"input":{"host":")" + host + R"(","query":")" + query + R"(","owner":")" + owner + R"(","page":)" + page + "}}";
  };
  struct Case {
    std::string body;
    std::string answer;
  };
  const std::vector<Case> cases{
      {search("gh.test", "", "", "1"),
       R"({"repositories":[{"host":"gh.test","owner":"octo","name":"hello","private":false,"cloneUrl":"https://gh.test/octo/hello.git",)"
       R"("sshUrl":"git@gh.test:octo/hello.git"},{"host":"gh.test","owner":"octo","name":"secret","private":true,)"
       R"("cloneUrl":"https://gh.test/octo/secret.git","sshUrl":"git@gh.test:octo/secret.git"}],"nextPage":null,"incomplete":false,"limited":false})"},
      {search("gh.test", "sec", "octo", "1"),
       R"({"repositories":[{"host":"gh.test","owner":"octo","name":"secret","private":true,"cloneUrl":"https://gh.test/octo/secret.git",)"
       R"("sshUrl":"git@gh.test:octo/secret.git"}],"nextPage":null,"incomplete":false,"limited":false})"},
      {search("gl.test", "app", "", "1"),
       R"({"repositories":[{"host":"gl.test","owner":"group/sub","name":"app","private":true,"cloneUrl":"https://gl.test/group/sub/app.git",)"
       R"("sshUrl":"git@gl.test:group/sub/app.git"}],"nextPage":null,"incomplete":false,"limited":false})"},
      // Refused before any request.
      {search("gl.test", "app", "group", "1"), R"(error: {"reason":"invalidInput","retryAt":null})"},
      {search("gh.test", "x", "", "21"), R"(error: {"reason":"invalidInput","retryAt":null})"},
      {search("GH.test", "", "", "1"), R"(error: {"reason":"invalidInput","retryAt":null})"},
      {search("../forge/gh.test", "", "", "1"), R"(error: {"reason":"invalidInput","retryAt":null})"},
      {search("none.test", "", "", "1"), R"(error: {"reason":"noAccount","retryAt":null})"},
      {search("broken.test", "", "", "1"), R"(error: {"reason":"noAccount","retryAt":null})"},
      // The router refuses malformed arguments with its message.
      {R"({"input":{"host":"gh.test","query":"","page":1}})",
       R"(error: "invalid args `input` for command `search_hosted_repositories`: missing field `owner`")"},
      {"{}", R"(error: "invalid args `input` for command `search_hosted_repositories`: command search_hosted_repositories missing required key input")"},
  };
  for (const Case& c : cases) {
    const std::string got = outcome("search_hosted_repositories", c.body);
    EXPECT_EQ(got, c.answer) << c.body;
    EXPECT_EQ(got.find("TOKEN"), std::string::npos);
  }
  EXPECT_EQ(forge_.requests().size(), 3u);

  // The forge's refusals reach the front end as reasons, keys sorted.
  forge_.answer_next({403, {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "1700000000"}}, R"({"message":"API rate limit exceeded"})"});
  EXPECT_EQ(outcome("search_hosted_repositories", search("gh.test", "", "", "1")),
            R"(error: {"reason":"rateLimited","retryAt":1700000000})");
  account("gh.test", "github", "a-token-the-forge-refuses");
  EXPECT_EQ(outcome("search_hosted_repositories", search("gh.test", "", "", "1")),
            R"(error: {"reason":"authentication","retryAt":null})");
  // The account's kind picks the forge, whatever the host's name says.
  account("gh.test", "gitlab", gitlab_token);
  EXPECT_NE(outcome("search_hosted_repositories", search("gh.test", "", "", "1")).find(R"("owner":"me","name":"notes")"),
            std::string::npos);
  EXPECT_EQ(forge_.requests().back().path, "/api/v4/projects");

  // A token edited into the file by hand that a header cannot carry as it is goes nowhere.
  forge_.clear_requests();
  for (const std::string_view token : {R"(t\u00f6ken)", R"(tok\u0001en)", R"(tok\ten)"}) {
    account("gh.test", "github", token);
    EXPECT_EQ(outcome("search_hosted_repositories", search("gh.test", "", "", "1")),
              R"(error: {"reason":"authentication","retryAt":null})")
        << token;
  }
  EXPECT_TRUE(forge_.requests().empty());
}

TEST_F(Hosted, LocalRemotesOfRecentProjectsThatAreRepositoryTops) {
  const auto repo = [&](const std::string& name, std::optional<std::string> origin) {
    const fs::path dir = folder() / name;
    git_test::repo_with_commit(dir);
    if (origin) git(dir, {"remote", "add", "origin", *origin});
    return dir;
  };
  const fs::path short_form = repo("short", "git@Forge.Example:Owner/Repo.git");
  const fs::path upper = repo("upper", "HTTPS://Forge.Example/o/upper");
  const fs::path default_port = repo("default-port", "https://forge.example:443/o/r.git");
  const fs::path ssh = repo("ssh", "ssh://git@forge.example/team/tool.git/");
  const fs::path port = repo("port", "https://forge.example:8443/o/r.git");
  const fs::path ssh_port = repo("ssh-port", "ssh://git@forge.example:22/o/r");
  const fs::path git_scheme = repo("git-scheme", "git://forge.example/o/r");
  const fs::path file = repo("file", "file:///srv/o/r.git");
  const fs::path local = repo("local", "/srv/o/r.git");
  const fs::path solo = repo("solo", "https://forge.example/solo");
  const fs::path upstream_only = repo("upstream-only", std::nullopt);
  git(upstream_only, {"remote", "add", "upstream", "https://forge.example/o/r.git"});
  fs::create_directories(short_form / "sub");
  fs::create_directories(folder() / "plain");
  fs::create_directory_symlink(short_form, folder() / "link");

  std::vector<model::RecentRepository> recents;
  std::int64_t time = 1000;
  for (const fs::path& path :
       {short_form / "sub", port, short_form, folder() / "gone", ssh_port, git_scheme, file, local, solo, upstream_only,
        folder() / "plain", upper, folder() / "link", default_port, ssh})
    recents.push_back({path.string(), path.filename().string(), time--, false});
  ASSERT_TRUE(projects::recents::save(data(), recents).has_value());

  const auto entry = [](const fs::path& path, std::string host, std::string repository_path) {
    return R"({"path":")" + path.string() + R"(","remote":{"remote":"origin","host":")" + host + R"(","path":")" +
           repository_path + R"("}})";
  };
  EXPECT_EQ(outcome("list_local_project_remotes"),
            "[" + entry(short_form, "forge.example", "Owner/Repo") + "," + entry(upper, "forge.example", "o/upper") + "," +
                entry(folder() / "link", "forge.example", "Owner/Repo") + "," +
                entry(default_port, "forge.example", "o/r") + "," + entry(ssh, "forge.example", "team/tool") + "]");
}

TEST_F(Hosted, LocalRemotesFailOnlyWhenTheRecentListCannotBeRead) {
  EXPECT_EQ(outcome("list_local_project_remotes"), "[]");
  fs::create_directories(data() / projects::recents::file_name);  // a folder where the file should be
  const auto expected = projects::recents::list(data());
  ASSERT_FALSE(expected.has_value());
  EXPECT_EQ(outcome("list_local_project_remotes"), "error: \"" + expected.error() + "\"");
}

TEST_F(Hosted, ForgeStatusOfARepositorysOrigin) {
  const fs::path hub = git_test::repo_with_commit(folder() / "hub");
  git(hub, {"remote", "add", "origin", "git@github.com:octo/app.git"});
  const fs::path lan = git_test::repo_with_commit(folder() / "lan");
  git(lan, {"remote", "add", "origin", "https://code.lan/group/sub/app"});
  const fs::path none = git_test::repo_with_commit(folder() / "none");
  git(none, {"remote", "add", "upstream", "https://github.com/octo/app"});
  const fs::path elsewhere = git_test::repo_with_commit(folder() / "elsewhere");
  git(elsewhere, {"remote", "add", "origin", "https://git.example/o/r"});

  const auto status = [&](const fs::path& path) -> std::string {
    auto got = fixture_.runtime().block_on(commands::forge_status(*core_, path));
    if (!got) return "error: " + got.error();
    return model::to_json(*got);
  };
  const std::string hub_remote = R"({"remote":{"remote":"origin","host":"github.com","path":"octo/app"},)";
  const std::string hub_forge =
      R"("forge":{"remote":"origin","kind":"github","host":"github.com","owner":"octo","name":"app","webUrl":"https://github.com/octo/app"},)";
  EXPECT_EQ(status(hub), hub_remote + hub_forge + R"("account":null})");
  EXPECT_EQ(status(lan), R"({"remote":{"remote":"origin","host":"code.lan","path":"group/sub/app"},"forge":null,"account":null})");
  EXPECT_EQ(status(none), R"({"remote":null,"forge":null,"account":null})");
  EXPECT_EQ(status(elsewhere), R"({"remote":{"remote":"origin","host":"git.example","path":"o/r"},"forge":null,"account":null})");
  EXPECT_EQ(status(folder() / "missing"), "error: This folder no longer exists.");

  account("github.com", "github", github_token);
  account("code.lan", "gitlab", gitlab_token);
  EXPECT_EQ(status(hub), hub_remote + hub_forge + R"("account":{"host":"github.com","kind":"github","login":"me","email":null}})");
  EXPECT_EQ(status(lan),
            R"({"remote":{"remote":"origin","host":"code.lan","path":"group/sub/app"},)"
            R"("forge":{"remote":"origin","kind":"gitlab","host":"code.lan","owner":"group/sub","name":"app","webUrl":"https://code.lan/group/sub/app"},)"
            R"("account":{"host":"code.lan","kind":"gitlab","login":"me","email":null}})");

  fs::remove_all(data() / "forge");
  write_text(data() / "forge", "a file where the account folder should be");
  EXPECT_EQ(status(hub), "error: Not a directory (os error 20)");
}

}  // namespace
}  // namespace commands_projects_hosted_test
}  // namespace commands

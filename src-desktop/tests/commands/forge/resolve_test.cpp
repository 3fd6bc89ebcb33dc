// From an open repository to its forge, and the moved-origin command, through the router and the
// bodies, against real git repositories and real account files. Every forge host of these tests is
// reached at a port nobody listens on, so a move is known only where the test taught it.

#include "commands/forge/resolve.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "commands/app_fixture.hpp"
#include "commands/chat_fixture.hpp"
#include "commands/forge/moved_origin.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "forge/moves.hpp"
#include "git/repo_fixture.hpp"
#include "http/client.hpp"
#include "os/temp_dir.hpp"
#include "support/fake_forge.hpp"

namespace commands {
namespace commands_forge_resolve_test {
namespace {

namespace fs = std::filesystem;
using commands_test::Call;
using git_test::git;
using os_test::write_text;

constexpr std::string_view token = "glpat-TOKEN-never-shown";

class ForgeResolve : public ::testing::Test {
 protected:
  ForgeResolve() {
    register_all(*router_);
    for (const char* host : {"github.com", "api.github.com", "gitlab.corp", "code.lan", "my_gitlab.corp"}) {
      core_->forges.origins[host] = "http://127.0.0.1:1";
    }
    core_->http = std::make_shared<const http::Client>(http::ClientOptions{.timeout = std::chrono::seconds(5)});
    fixture_.app().manage(core_);
  }

  const fs::path& folder() const { return fixture_.folder(); }
  fs::path data() const { return core_->data_dir; }

  void account(const std::string& host, std::string_view kind) {
    fs::create_directories(data() / "forge");
    write_text(data() / "forge" / (host + ".json"),
               R"({"kind":")" + std::string(kind) + R"(","login":"me","email":"me@corp","token":")" +
                   std::string(token) + R"("})");
  }

  // An open repository with one commit whose origin is `url` (none: no origin).
  fs::path repository(const std::string& name, std::optional<std::string> url) {
    const fs::path path = git_test::repo_with_commit(folder() / name);
    if (url) git(path, {"config", "remote.origin.url", *url});
    (**core_->repositories->lock())[path] = OpenRepository{};
    return path;
  }

  std::string origin_of(const fs::path& path) { return git(path, {"config", "--get", "remote.origin.url"}); }

  // The answer as text: the JSON of a result, or "error: " and the failure's JSON.
  std::string outcome(const std::string& command, const fs::path& path) {
    Call c(command, R"({"path":)" + boost::json::serialize(boost::json::value(path.string())) + "}");
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation)) << command;
    auto answer = c.get().answer;
    if (!answer) return "error: " + boost::json::serialize(answer.error());
    return boost::json::serialize(*answer);
  }

  std::expected<Connected, std::string> connected(const fs::path& path) {
    return fixture_.runtime().block_on(connected_forge(*core_, path));
  }

  commands_test::AppFixture fixture_;
  std::shared_ptr<Core> core_ = std::make_shared<Core>(folder() / "data", std::vector<std::string>{});
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
};

TEST_F(ForgeResolve, GetForgeAnswersRemoteForgeAndAccount) {
  const fs::path hub = repository("hub", "git@github.com:octo/app.git");
  const fs::path lan = repository("lan", "https://code.lan/group/app");
  const fs::path none = repository("none", std::nullopt);
  git(none, {"remote", "add", "upstream", "https://github.com/octo/app"});
  const fs::path local = repository("local", "/srv/git/app.git");

  const std::string hub_remote = R"({"remote":{"remote":"origin","host":"github.com","path":"octo/app"},)";
  const std::string hub_forge =
      R"("forge":{"remote":"origin","kind":"github","host":"github.com","owner":"octo","name":"app","webUrl":"https://github.com/octo/app"},)";
  EXPECT_EQ(outcome("get_forge", hub), hub_remote + hub_forge + R"("account":null})");
  EXPECT_EQ(outcome("get_forge", lan),
            R"({"remote":{"remote":"origin","host":"code.lan","path":"group/app"},"forge":null,"account":null})");
  EXPECT_EQ(outcome("get_forge", none), R"({"remote":null,"forge":null,"account":null})");
  EXPECT_EQ(outcome("get_forge", local), R"({"remote":null,"forge":null,"account":null})");
  EXPECT_EQ(outcome("get_forge", folder() / "elsewhere"), R"(error: "This repository is not open.")");

  account("github.com", "github");
  EXPECT_EQ(outcome("get_forge", hub),
            hub_remote + hub_forge + R"("account":{"host":"github.com","kind":"github","login":"me","email":"me@corp"}})");
}

TEST_F(ForgeResolve, ConnectedForgeNeedsAForgeAndAnAccountForItsHost) {
  const fs::path hub = repository("hub", "https://github.com/octo/app");
  const fs::path lan = repository("lan", "https://code.lan/group/app");
  const fs::path none = repository("none", std::nullopt);
  const fs::path odd = repository("odd", "https://my_gitlab.corp/group/app");

  EXPECT_EQ(connected(hub).error(), "No account for github.com. Add one to see its pull requests.");
  EXPECT_EQ(connected(lan).error(), not_on_forge_text);
  EXPECT_EQ(connected(none).error(), not_on_forge_text);
  EXPECT_EQ(connected(odd).error(), R"("my_gitlab.corp" is not a host name.)");
  EXPECT_EQ(connected(folder() / "missing").error(), "This folder no longer exists.");

  // An account for a host makes it a forge of that account's kind.
  account("code.lan", "gitlab");
  auto found = connected(lan);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->remote, (model::ForgeRemote{"origin", model::ForgeKind::gitlab, "code.lan", "group", "app",
                                               "https://code.lan/group/app", std::nullopt}));
  EXPECT_EQ(found->account, (model::ForgeAccount{"code.lan", model::ForgeKind::gitlab, "me", "me@corp"}));
  EXPECT_EQ(found->token, token);

  // A stored token that no header can carry is refused before any request.
  write_text(data() / "forge" / "code.lan.json", R"({"kind":"gitlab","login":"me","token":"tok\nInjected: yes"})");
  EXPECT_EQ(connected(lan).error(), "The token is not valid.");
  account("code.lan", "gitlab");

  // What the forge reported within the last 600 seconds places the remote.
  forge::moves::KNOWN.remember(forge::moves::key(found->remote), "group/sub/renamed");
  auto moved = connected(lan);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->remote.owner, "group/sub");
  EXPECT_EQ(moved->remote.name, "renamed");
  EXPECT_EQ(moved->remote.web_url, "https://code.lan/group/sub/renamed");
  EXPECT_EQ(moved->remote.moved_from, "group/app");
}

TEST_F(ForgeResolve, MovedOriginIsRewrittenInItsOwnForm) {
  account("gitlab.corp", "gitlab");
  struct Case {
    std::string name;
    std::string url;
    std::string rewritten;
  };
  const Case cases[] = {
      {"scp", "git@gitlab.corp:team/scp.git", "git@gitlab.corp:group/sub/scp.git"},
      {"https", "https://gitlab.corp/team/https/", "https://gitlab.corp/group/sub/https/"},
      {"bare", "ssh://git@gitlab.corp/team/bare", "ssh://git@gitlab.corp/group/sub/bare"},
  };
  for (const Case& c : cases) {
    const fs::path path = repository(c.name, c.url);
    const model::ForgeRemote remote{"origin", model::ForgeKind::gitlab, "gitlab.corp", "team", c.name, "", std::nullopt};
    forge::moves::KNOWN.remember(forge::moves::key(remote), "group/sub/" + c.name);
    EXPECT_EQ(outcome("update_moved_origin", path), R"("")") << c.name;
    EXPECT_EQ(origin_of(path), c.rewritten + "\n");
    // Afterwards the origin names the current place: nothing moved any more.
    EXPECT_EQ(outcome("update_moved_origin", path), R"(error: "The host did not move this repository.")");
  }
}

TEST_F(ForgeResolve, MovedOriginRefusalsChangeNothing) {
  const auto update = [&](const fs::path& path) -> std::string {
    auto got = fixture_.runtime().block_on(update_moved_origin(*core_, path.string()));
    return got ? "ok: " + *got : got.error();
  };
  const auto teach = [](const std::string& owner, const std::string& name, const std::string& path) {
    const model::ForgeRemote remote{"origin", model::ForgeKind::gitlab, "gitlab.corp", owner, name, "", std::nullopt};
    forge::moves::KNOWN.remember(forge::moves::key(remote), path);
  };

  const fs::path unmoved = repository("unmoved", "https://gitlab.corp/team/unmoved.git");
  EXPECT_EQ(update(unmoved), "No account for gitlab.corp. Add one to see its pull requests.");
  account("gitlab.corp", "gitlab");
  // Not known and not reachable: the forge cannot say it moved.
  EXPECT_EQ(update(unmoved), not_moved_text);
  teach("team", "unmoved", "Team/Unmoved");  // a change of letter case is no move
  EXPECT_EQ(update(unmoved), not_moved_text);
  EXPECT_EQ(origin_of(unmoved), "https://gitlab.corp/team/unmoved.git\n");

  // A URL that would reach git as an option, or carry a control character, is never set.
  const fs::path dash = repository("dash", "-u@gitlab.corp:team/dash");
  teach("team", "dash", "group/dash");
  EXPECT_EQ(update(dash), invalid_url_text);
  EXPECT_EQ(origin_of(dash), "-u@gitlab.corp:team/dash\n");
  const fs::path control = repository("control", "https://u\x1b@gitlab.corp/team/control");
  teach("team", "control", "group/control");
  EXPECT_EQ(update(control), invalid_url_text);
  EXPECT_EQ(origin_of(control), "https://u\x1b@gitlab.corp/team/control\n");

  EXPECT_EQ(update(folder() / "closed"), "This repository is not open.");
  const fs::path none = repository("no-origin", std::nullopt);
  EXPECT_EQ(update(none), not_on_forge_text);
}

// The whole road to a forge that answers: a GitHub Enterprise host and a GitLab host served by the
// fake forge over HTTPS under their own names.
class ForgeResolveWire : public ForgeResolve {
 protected:
  ForgeResolveWire() {
    core_->forges.origins.clear();
    core_->http = std::make_shared<const http::Client>(
        http::ClientOptions{.timeout = std::chrono::seconds(5),
                            .extra_ca_file = forge_.ca_file(),
                            .connect_to = {forge_.connect_to("ghe.test"), forge_.connect_to("gitlab.test")}});
  }

  test_support::FakeForge forge_{test_support::Tls{}};
};

TEST_F(ForgeResolveWire, ConnectedForgeAsksTheForgeWhereTheRepositoryLivesNow) {
  account("ghe.test", "github");
  const fs::path path = repository("wire-hub", "https://ghe.test/octo/hello.git");
  forge_.route({.method = "POST",
                .path = "/api/graphql",
                .graphql = "nameWithOwner",
                .answers = {test_support::json_answer(200, R"({"data":{"repository":{"nameWithOwner":"acme/hello"}}})")}});
  auto found = connected(path);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->remote, (model::ForgeRemote{"origin", model::ForgeKind::github, "ghe.test", "acme", "hello",
                                               "https://ghe.test/acme/hello", "octo/hello"}));
  const auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(token));
  // Remembered: the next command does not ask again.
  ASSERT_TRUE(connected(path));
  EXPECT_EQ(forge_.requests().size(), 1u);
}

TEST_F(ForgeResolveWire, UpdateMovedOriginFollowsTheForgesAnswer) {
  account("gitlab.test", "gitlab");
  const fs::path path = repository("wire-lab", "git@gitlab.test:team/app.git");
  forge_.route({.path = "/api/v4/projects/team%2Fapp",
                .answers = {test_support::json_answer(301, "", {{"Location", "https://gitlab.test/api/v4/projects/42"}})}});
  forge_.route({.path = "/api/v4/projects/42",
                .answers = {test_support::json_answer(200, R"({"id":42,"path_with_namespace":"group/sub/app"})")}});
  EXPECT_EQ(outcome("update_moved_origin", path), R"("")");
  EXPECT_EQ(origin_of(path), "git@gitlab.test:group/sub/app.git\n");
  const auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("private-token"), token);
}

// project_thread against a real chat engine: rows of the open project only.
class ForgeProjectThread : public commands_test::ChatFixture {};

TEST_F(ForgeProjectThread, FindsOnlyTheOpenProjectsChats) {
  const fs::path other = git_test::repo_with_commit(folder() / "other");
  open_repository(repo());
  open_repository(other);
  create_thread(repo(), "mine");
  create_thread(other, "theirs");

  auto none = run(project_thread(core(), repo().string(), std::nullopt));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());

  auto mine = run(project_thread(core(), repo().string(), "mine"));
  ASSERT_TRUE(mine) << mine.error();
  ASSERT_TRUE(mine->has_value());
  EXPECT_EQ((*mine)->id, "mine");

  EXPECT_EQ(run(project_thread(core(), repo().string(), "theirs")).error(),
            "The chat does not belong to this open project.");
  EXPECT_EQ(run(project_thread(core(), repo().string(), "MINE")).error(),
            "The chat does not belong to this open project.");
  EXPECT_EQ(run(project_thread(core(), (folder() / "closed").string(), "mine")).error(),
            "This repository is not open.");
}

}  // namespace
}  // namespace commands_forge_resolve_test
}  // namespace commands

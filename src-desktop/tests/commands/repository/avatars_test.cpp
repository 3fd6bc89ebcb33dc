// The commit-author pictures command through the router: from an open repository to its forge and
// the avatar cache, against a real git repository, a real account file and the HTTPS fake forge
// standing in for an Enterprise GitHub host.

#include "commands/repository/avatars.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "commands/app_fixture.hpp"
#include "commands/forge/resolve.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "git/repo_fixture.hpp"
#include "http/client.hpp"
#include "os/base64.hpp"
#include "os/temp_dir.hpp"
#include "support/fake_forge.hpp"

namespace commands {
namespace commands_repository_avatars_test {
namespace {

namespace fs = std::filesystem;
using commands_test::Call;
using git_test::git;
using test_support::ForgeRequest;

constexpr std::string_view token = "ghp_command-token";
const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

class AuthorAvatarsCommand : public ::testing::Test {
 protected:
  AuthorAvatarsCommand() {
    register_all(*router_);
    core_->http = std::make_shared<const http::Client>(http::ClientOptions{
        .timeout = std::chrono::seconds(10), .extra_ca_file = forge_.ca_file(), .connect_to = {forge_.connect_to("ghe.test")}});
    fixture_.app().manage(core_);
  }

  fs::path data() const { return core_->data_dir; }

  // An open clone of https://ghe.test/o/r whose tracking branch holds a commit of `email`.
  fs::path repository(const std::string& email) {
    const fs::path path = git_test::init_repo(fixture_.folder() / "clone");
    git(path, {"commit", "-q", "--allow-empty", "-m", "one", "--author", "Ann <" + email + ">"});
    git(path, {"remote", "add", "origin", "https://ghe.test/o/r.git"});
    git(path, {"update-ref", "refs/remotes/origin/main", "HEAD"});
    (**core_->repositories->lock())[path] = OpenRepository{};
    return path;
  }

  void account() {
    fs::create_directories(data() / "forge");
    os_test::write_text(data() / "forge" / "ghe.test.json",
                        R"({"kind":"github","login":"me","email":null,"token":")" + std::string(token) + R"("})");
  }

  // The answer as text: the JSON of a result, or "error: " and the failure's JSON.
  std::string call(const std::string& body) {
    Call c("get_author_avatars", body);
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation));
    auto answer = c.get().answer;
    if (!answer) return "error: " + boost::json::serialize(answer.error());
    return boost::json::serialize(*answer);
  }

  // The author query, not the moved-repository check that resolving the forge makes.
  static bool asks_authors(const ForgeRequest& request) {
    return request.path == "/api/graphql" && request.graphql_query().find("c0: object") != std::string::npos;
  }

  static std::string body(const fs::path& path, std::string_view emails, std::string_view stale = "[]") {
    return R"({"path":)" + boost::json::serialize(boost::json::value(path.string())) + R"(,"emails":)" +
           std::string(emails) + R"(,"stale":)" + std::string(stale) + "}";
  }

  test_support::FakeForge forge_{test_support::Tls{}};
  commands_test::AppFixture fixture_;
  std::shared_ptr<Core> core_ = std::make_shared<Core>(fixture_.folder() / "data", std::vector<std::string>{});
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
};

TEST_F(AuthorAvatarsCommand, AnswersTheForgeLoginAndAPictureItMayShow) {
  const fs::path path = repository("ann@x.test");
  account();
  forge_.route({.method = "POST",
                .path = "/api/graphql",
                .graphql = "author",
                .answers = {test_support::json_answer(
                    200, R"({"data":{"repository":{"c0":{"author":{"email":"ann@x.test","user":{"login":"ann",)"
                         R"("avatarUrl":"https://ghe.test/avatars/u/7"}}}}}})")}});
  forge_.route({.path = "/avatars/u/7", .answers = {{.status = 200, .body = png}}});

  EXPECT_EQ(call(body(path, R"(["ANN@x.test ","nobody@x.test"])")),
            R"([{"email":"ann@x.test","login":"ann","url":"data:image/png;base64,)" + os::base64_encode(png) + R"("}])");
  std::size_t graphql = 0;
  for (const ForgeRequest& request : forge_.requests()) {
    if (asks_authors(request)) ++graphql;
    // The forge's own host gets the token, as its picture host too.
    EXPECT_EQ(request.header("authorization"), "Bearer " + std::string(token)) << request.path;
  }
  EXPECT_EQ(graphql, 1u);

  // Answered from the store the next time.
  forge_.clear_requests();
  EXPECT_EQ(call(body(path, R"(["ann@x.test"])")),
            R"([{"email":"ann@x.test","login":"ann","url":"data:image/png;base64,)" + os::base64_encode(png) + R"("}])");
  for (const ForgeRequest& request : forge_.requests()) EXPECT_FALSE(asks_authors(request));
}

TEST_F(AuthorAvatarsCommand, RefusalsAreMessageTexts) {
  const fs::path path = repository("ann@x.test");
  EXPECT_EQ(call(body(fixture_.folder() / "elsewhere", "[]")), R"(error: "This repository is not open.")");
  // Without an account for it, a host that is not a public forge is no forge at all.
  EXPECT_EQ(call(body(path, R"(["ann@x.test"])")), R"(error: ")" + std::string(not_on_forge_text) + R"(")");
  account();
  git(path, {"remote", "set-url", "origin", "/srv/git/r.git"});
  EXPECT_EQ(call(body(path, R"(["ann@x.test"])")), R"(error: ")" + std::string(not_on_forge_text) + R"(")");

  // A store that cannot be written fails the call with the I/O error's text.
  git(path, {"remote", "set-url", "origin", "https://ghe.test/o/r.git"});
  forge_.route({.method = "POST",
                .path = "/api/graphql",
                .graphql = "author",
                .answers = {test_support::json_answer(
                    200, R"({"data":{"repository":{"c0":{"author":{"email":"ann@x.test","user":null}}}}})")}});
  fs::create_directories(data() / "forge-avatars" / "ghe.test.json");
  const std::string failed = call(body(path, R"(["ann@x.test"])"));
  EXPECT_TRUE(failed.starts_with(R"(error: ")")) << failed;
  EXPECT_NE(failed.find("(os error"), std::string::npos) << failed;

  // "stale" is required.
  Call c("get_author_avatars", R"({"path":)" + boost::json::serialize(boost::json::value(path.string())) +
                                   R"(,"emails":[]})");
  ASSERT_TRUE(router_->dispatch(fixture_.app(), c.invocation));
  auto missing = c.get().answer;
  ASSERT_FALSE(missing);
  EXPECT_NE(boost::json::serialize(missing.error()).find("invalid args `stale` for command `get_author_avatars`"),
            std::string::npos);
}

}  // namespace
}  // namespace commands_repository_avatars_test
}  // namespace commands

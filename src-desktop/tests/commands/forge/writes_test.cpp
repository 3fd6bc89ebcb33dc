// The pull-request write commands end to end in process: a real application and router, a real
// clone whose origin names the forge host (its pushes go to a bare repository beside it), a stored
// account, and the HTTPS fake forge answering as that host and recording every request, so that
// "nothing was sent" is asserted on the wire.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "commands/app_fixture.hpp"
#include "commands/core.hpp"
#include "commands/forge/create.hpp"
#include "commands/forge/write.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "git/repo_fixture.hpp"
#include "http/client.hpp"
#include "support/fake_forge.hpp"

namespace commands_forge_writes_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using git_test::commit_all;
using git_test::write_file;
using test_support::ForgeAnswer;
using test_support::json_answer;

constexpr std::string_view token = "ghp_command-writes-token";
constexpr std::string_view gitlab_token = "glpat-command-writes-token";
const std::string pull_url = "https://ghe.test/o/r/pull/42";

boost::json::value parse(std::string_view text) { return boost::json::parse(text); }

std::string git(const fs::path& dir, const std::vector<std::string>& args) {
  return git_test::trim(git_test::git(dir, args));
}

class WriteCommands : public ::testing::Test {
 protected:
  WriteCommands() {
    commands::register_all(*router_);
    core_->http = std::make_shared<http::Client>(http::ClientOptions{
        .timeout = 3s,
        .extra_ca_file = forge_.ca_file(),
        .connect_to = {forge_.connect_to("ghe.test"), forge_.connect_to("gitlab.test")},
    });
    app_.app().manage(core_);
    store_account("ghe.test", "github", "octo", token);
    // The moved-repository check of every resolution: the repository is where the remote says.
    forge_.route({.method = "POST", .path = "/api/graphql", .graphql = "nameWithOwner",
                  .answers = {json_answer(200, R"({"data":{"repository":{"nameWithOwner":"o/r"}}})")}});
    forge_.route({.path = "/api/v4/projects/grp%2Fapp",
                  .answers = {json_answer(200, R"({"id":9,"path_with_namespace":"grp/app"})")}});
    make_clone("https://ghe.test/o/r.git");
  }

  void store_account(std::string_view host, std::string_view kind, std::string_view login, std::string_view secret) {
    const fs::path folder = core_->data_dir / "forge";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const fs::path file = folder / (std::string(host) + ".json");
    write_file(file, R"({"kind":")" + std::string(kind) + R"(","login":")" + std::string(login) +
                         R"(","email":null,"token":")" + std::string(secret) + R"("})");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  }

  // A clone with one commit on "main", pushed: its origin fetches from `url` and pushes to a bare
  // repository, which also fills the remote-tracking branches.
  void make_clone(const std::string& url) {
    git_test::init_repo(bare_, true);
    git_test::init_repo(work_);
    write_file(work_ / "README.md", "hello\n");
    commit_all(work_, "first");
    git(work_, {"remote", "add", "origin", url});
    git(work_, {"config", "remote.origin.pushurl", bare_.string()});
    git(work_, {"push", "-q", "-u", "origin", "main"});
    (**core_->repositories->lock())[work_] = commands::OpenRepository{};
  }

  // A new branch with one commit, not pushed.
  void commit_on(const std::string& branch) {
    git(work_, {"switch", "-q", "-c", branch});
    write_file(work_ / "widget.txt", "widget\n");
    commit_all(work_, "Add the widget");
  }

  // A call through the router: the answer's JSON, or "error: " and the failure's JSON.
  std::string call(const std::string& command, const boost::json::object& arguments) {
    commands_test::Call c(command, boost::json::serialize(arguments));
    EXPECT_TRUE(router_->dispatch(app_.app(), c.invocation)) << command;
    auto answer = c.get().answer;
    if (!answer) return "error: " + boost::json::serialize(answer.error());
    return boost::json::serialize(*answer);
  }

  // Every request but the moved-repository look-ups and the author pictures.
  std::vector<test_support::ForgeRequest> writes_and_reads() const {
    std::vector<test_support::ForgeRequest> out;
    for (auto& request : forge_.requests()) {
      if (request.graphql_query().find("nameWithOwner") != std::string::npos) continue;
      if (request.method == "GET" && request.path == "/api/v4/projects/grp%2Fapp") continue;
      if (request.path.starts_with("/avatars/")) continue;
      out.push_back(request);
    }
    return out;
  }

  boost::json::object create_input(std::string head = "feat") const {
    return {{"accountLogin", "octo"}, {"headBranch", head}, {"baseBranch", "main"}, {"title", " Add the widget "}};
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return app_.runtime().block_on(std::move(task));
  }

  test_support::FakeForge forge_{test_support::Tls{}};
  commands_test::AppFixture app_;
  std::shared_ptr<commands::Core> core_ =
      std::make_shared<commands::Core>(app_.folder() / "data", std::vector<std::string>{});
  std::shared_ptr<commands::Router> router_ = std::make_shared<commands::Router>();
  fs::path work_ = app_.folder() / "work";
  fs::path bare_ = app_.folder() / "remote.git";
};

const char* const created_answer = R"({
  "number": 42, "state": "open", "title": "Add the widget", "html_url": "https://ghe.test/o/r/pull/42",
  "draft": true, "updated_at": "2026-03-01T10:00:00Z",
  "user": {"login": "octo", "avatar_url": "https://ghe.test/avatars/u/1"},
  "head": {"ref": "feat", "sha": "0123456789abcdef0123456789abcdef01234567", "repo": {"full_name": "o/r"}},
  "base": {"ref": "main", "repo": {"full_name": "o/r"}}
})";

TEST_F(WriteCommands, CreateWaitsUntilTheBranchIsPushedThenSendsOneDraft) {
  forge_.route({.method = "POST", .path = "/api/v3/repos/o/r/pulls", .answers = {json_answer(201, created_answer)}});
  forge_.route({.path = "/avatars/u/1", .answers = {{.status = 200, .body = std::string("\x89PNG\r\n\x1a\n", 8) + "px"}}});
  commit_on("feat");

  // The commit is only local: nothing goes to the forge.
  boost::json::object arguments{{"path", work_.string()}, {"input", create_input()}};
  EXPECT_EQ(call("create_pull_request", arguments), R"(error: "context_changed")");
  EXPECT_TRUE(writes_and_reads().empty());

  git(work_, {"push", "-q", "-u", "origin", "feat"});
  arguments["input"].as_object()["draft"] = true;
  const std::string answer = call("create_pull_request", arguments);
  ASSERT_EQ(answer.rfind("error", 0), std::string::npos) << answer;
  const boost::json::value record = parse(answer);
  EXPECT_EQ(record.at("number"), 42);
  EXPECT_EQ(record.at("url"), "https://ghe.test/o/r/pull/42");
  EXPECT_EQ(record.at("draft"), true);
  EXPECT_EQ(record.at("headBranch"), "feat");
  EXPECT_EQ(record.at("state"), "open");
  // The author's picture comes from the avatar cache: this host is not one the front end loads.
  EXPECT_TRUE(record.at("authorAvatarUrl").as_string().starts_with("data:image/png;base64,")) << answer;

  const auto sent = writes_and_reads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + std::string(token));
  EXPECT_EQ(parse(sent[0].body),
            parse(R"({"title":"Add the widget","head":"feat","base":"main","body":"","draft":true})"));
}

TEST_F(WriteCommands, CreateRefusesWhatTheForgeWouldNotSeeAsTheUserDoes) {
  commit_on("feat");
  // Pushed under another name: the local branch tracks origin/other.
  git(work_, {"push", "-q", "-u", "origin", "feat:other"});
  auto tracked_elsewhere = run(commands::create_pull_request(
      *core_, work_.string(), {"octo", "feat", "main", "Add the widget", "", false}));
  EXPECT_EQ(tracked_elsewhere, std::unexpected(model::PullRequestCreateError::context_changed));

  // Pushed, then one more commit.
  git(work_, {"push", "-q", "-u", "origin", "feat"});
  write_file(work_ / "more.txt", "more\n");
  commit_all(work_, "More");
  auto ahead = run(commands::create_pull_request(*core_, work_.string(),
                                                        {"octo", "feat", "main", "Add the widget", "", false}));
  EXPECT_EQ(ahead, std::unexpected(model::PullRequestCreateError::context_changed));
  git(work_, {"push", "-q"});

  // A base the forge may have but this clone never fetched.
  auto unknown_base = run(commands::create_pull_request(
      *core_, work_.string(), {"octo", "feat", "release", "Add the widget", "", false}));
  EXPECT_EQ(unknown_base, std::unexpected(model::PullRequestCreateError::rejected));
  // Another account of the same host.
  auto other_account = run(commands::create_pull_request(
      *core_, work_.string(), {"someone", "feat", "main", "Add the widget", "", false}));
  EXPECT_EQ(other_account, std::unexpected(model::PullRequestCreateError::context_changed));
  // A title of white space only.
  auto blank = run(commands::create_pull_request(*core_, work_.string(), {"octo", "feat", "main", " \t", "", false}));
  EXPECT_EQ(blank, std::unexpected(model::PullRequestCreateError::invalid_input));
  // Not open.
  auto closed = run(commands::create_pull_request(*core_, (app_.folder() / "elsewhere").string(),
                                                         {"octo", "feat", "main", "Add the widget", "", false}));
  EXPECT_EQ(closed, std::unexpected(model::PullRequestCreateError::context_changed));

  EXPECT_TRUE(writes_and_reads().empty());
}

TEST_F(WriteCommands, CreateWhoseAnswerIsLostIsAnUnknownOutcome) {
  forge_.route({.method = "POST", .path = "/api/v3/repos/o/r/pulls", .answers = {{.close_without_answer = true}}});
  commit_on("feat");
  git(work_, {"push", "-q", "-u", "origin", "feat"});
  EXPECT_EQ(call("create_pull_request", {{"path", work_.string()}, {"input", create_input()}}),
            R"(error: "outcome_unknown")");
  EXPECT_EQ(writes_and_reads().size(), 1u);
}

TEST_F(WriteCommands, CreateOnGitlabMarksTheDraftTitle) {
  store_account("gitlab.test", "gitlab", "octo", gitlab_token);
  git(work_, {"remote", "set-url", "origin", "https://gitlab.test/grp/app.git"});
  forge_.route({.method = "POST",
                .path = "/api/v4/projects/grp%2Fapp/merge_requests",
                .answers = {json_answer(201, R"({"iid":3,"state":"opened","title":"Draft: Add the widget",)"
                                             R"("web_url":"https://gitlab.test/grp/app/-/merge_requests/3",)"
                                             R"("source_branch":"feat","target_branch":"main","draft":true})")}});
  commit_on("feat");
  git(work_, {"push", "-q", "-u", "origin", "feat"});
  boost::json::object input = create_input();
  input["draft"] = true;
  input["body"] = "Why:\n- it helps";
  const std::string answer = call("create_pull_request", {{"path", work_.string()}, {"input", input}});
  ASSERT_EQ(answer.rfind("error", 0), std::string::npos) << answer;
  EXPECT_EQ(parse(answer).at("number"), 3);
  const auto sent = writes_and_reads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("private-token"), gitlab_token);
  EXPECT_EQ(parse(sent[0].body), parse(R"({"title":"Draft: Add the widget","source_branch":"feat",)"
                                       R"("target_branch":"main","description":"Why:\n- it helps"})"));
}

TEST_F(WriteCommands, MergeAndCloseAnswerNullOrABareCode) {
  const std::string head(40, 'c');
  forge_.route({.method = "POST", .path = "/api/graphql", .graphql = "mergeCommitAllowed",
                .answers = {json_answer(200, R"({"data":{"repository":{"mergeCommitAllowed":true,"pullRequest":{)"
                                             R"("url":")" + pull_url + R"(","number":42,"state":"OPEN","headRefOid":")" +
                                             head + R"("}}}})")}});
  forge_.route({.method = "PUT", .path = "/api/v3/repos/o/r/pulls/42/merge",
                .answers = {json_answer(200, R"({"merged":true})")}});
  const boost::json::object merge{
      {"number", 42}, {"url", pull_url}, {"headOid", head}, {"accountLogin", "octo"}, {"method", "merge"}};
  EXPECT_EQ(call("merge_pull_request", {{"path", work_.string()}, {"input", merge}}), "null");
  EXPECT_EQ(writes_and_reads().size(), 2u);

  forge_.route({.method = "POST", .path = "/api/graphql", .graphql = "url number state }",
                .answers = {json_answer(200, R"({"data":{"repository":{"pullRequest":{"url":")" + pull_url +
                                                 R"(","number":42,"state":"MERGED"}}}})")}});
  const boost::json::object close{{"number", 42}, {"url", pull_url}, {"accountLogin", "octo"}, {"change", "close"}};
  EXPECT_EQ(call("set_pull_request_state", {{"path", work_.string()}, {"input", close}}), R"(error: "state_changed")");
  // No PATCH followed the merged answer.
  for (const auto& request : writes_and_reads()) EXPECT_NE(request.method, "PATCH");
}

TEST_F(WriteCommands, AnOriginsNamesNeverMoveAWriteOffItsRepository) {
  // The forge does not answer the moved-repository look-up: each remote is used as its URL names it.
  forge_.clear_routes();
  forge_.route({.method = "POST", .path = "/api/graphql", .graphql = "nameWithOwner",
                .answers = {json_answer(200, R"({"data":{"repository":null}})")}});
  forge_.route({.method = "POST", .path = "/api/graphql", .graphql = "url number state }",
                .answers = {json_answer(200, R"({"data":{"repository":{"pullRequest":{"url":")" + pull_url +
                                                 R"(","number":42,"state":"OPEN"}}}})")}});
  struct Case {
    std::string origin;
    std::string patched;  // the path the close is sent to
  };
  const std::vector<Case> cases{
      {"git@ghe.test:../r.git", "/api/v3/repos/%2E%2E/r/pulls/42"},
      {"https://ghe.test/o/...git", "/api/v3/repos/o/%2E%2E/pulls/42"},
      {"https://ghe.test/./r", "/api/v3/repos/%2E/r/pulls/42"},
      {"https://ghe.test/a/../../b.git", "/api/v3/repos/a%2F..%2F../b/pulls/42"},
      {"ssh://git@ghe.test:2222/%2e%2e/r.git", "/api/v3/repos/%252e%252e/r/pulls/42"},
      {"https://ghe.test/o w/r", "/api/v3/repos/o%20w/r/pulls/42"},
      {"https://ghe.test/\xC3\xB6/r", "/api/v3/repos/%C3%B6/r/pulls/42"},
      {"https://user@GHE.TEST:8443/o/r/", "/api/v3/repos/o/r/pulls/42"},
  };
  const boost::json::object close{{"number", 42}, {"url", pull_url}, {"accountLogin", "octo"}, {"change", "close"}};
  for (const Case& c : cases) {
    git(work_, {"remote", "set-url", "origin", c.origin});
    forge_.clear_requests();
    (void)call("set_pull_request_state", {{"path", work_.string()}, {"input", close}});
    std::vector<std::string> patched;
    for (const auto& request : forge_.requests()) {
      EXPECT_EQ(request.header("host"), "ghe.test") << c.origin;
      if (request.method == "PATCH") patched.push_back(request.path);
    }
    EXPECT_EQ(patched, std::vector<std::string>{c.patched}) << c.origin;
  }
}

TEST_F(WriteCommands, OutOfDateContextIsACodeAndSendsNothing) {
  const boost::json::object merge{{"number", 42},
                                  {"url", pull_url},
                                  {"headOid", std::string(40, 'c')},
                                  {"accountLogin", "octo"},
                                  {"method", "merge"}};
  auto with = [&](const char* key, boost::json::value value) {
    boost::json::object input = merge;
    input[key] = std::move(value);
    return input;
  };
  // Not an open repository.
  EXPECT_EQ(call("merge_pull_request", {{"path", (app_.folder() / "nowhere").string()}, {"input", merge}}),
            R"(error: "context_changed")");
  // Another account of the host, number 0, a head with upper-case digits.
  EXPECT_EQ(call("merge_pull_request", {{"path", work_.string()}, {"input", with("accountLogin", "octocat")}}),
            R"(error: "context_changed")");
  EXPECT_EQ(call("merge_pull_request", {{"path", work_.string()}, {"input", with("number", 0)}}),
            R"(error: "context_changed")");
  EXPECT_EQ(call("merge_pull_request", {{"path", work_.string()}, {"input", with("headOid", boost::json::string(std::string(40, 'C')))}}),
            R"(error: "head_changed")");
  EXPECT_TRUE(writes_and_reads().empty());

  // No account stored for the origin's host any more.
  fs::remove(core_->data_dir / "forge" / "ghe.test.json");
  const boost::json::object state{{"number", 42}, {"url", pull_url}, {"accountLogin", "octo"}, {"change", "reopen"}};
  EXPECT_EQ(call("set_pull_request_state", {{"path", work_.string()}, {"input", state}}), R"(error: "context_changed")");
  EXPECT_TRUE(writes_and_reads().empty());
}

TEST_F(WriteCommands, TheSequenceAnswersItsOwnCodesAroundTheOperation) {
  using E = model::PullRequestStateError;
  const commands::Stops<E> stops{E::context_changed, E::failed, E::outcome_unknown};
  int calls = 0;
  auto counted = [&calls](const http::Client&, const commands::WriteTarget& target) -> std::expected<void, E> {
    ++calls;
    EXPECT_EQ(target.account.login, "octo");
    EXPECT_EQ(target.token, token);
    EXPECT_EQ(target.remote.host, "ghe.test");
    return {};
  };
  EXPECT_TRUE(run(commands::run_write<void>(*core_, work_.string(), stops, counted)).has_value());
  EXPECT_EQ(calls, 1);

  // An operation that throws part way may have sent its write.
  auto throwing = [](const http::Client&, const commands::WriteTarget&) -> std::expected<void, E> {
    throw std::runtime_error("broken while sending");
  };
  EXPECT_EQ(run(commands::run_write<void>(*core_, work_.string(), stops, throwing)),
            std::unexpected(E::outcome_unknown));

  // Not open, or no client to send with: the operation never runs.
  EXPECT_EQ(run(commands::run_write<void>(*core_, (app_.folder() / "nowhere").string(), stops, counted)),
            std::unexpected(E::context_changed));
  core_->http.reset();
  EXPECT_EQ(run(commands::run_write<void>(*core_, work_.string(), stops, counted)), std::unexpected(E::failed));
  EXPECT_EQ(calls, 1);
}

TEST_F(WriteCommands, ArgumentsAreReadBeforeAnythingRuns) {
  const boost::json::object merge{{"number", 42},
                                  {"url", pull_url},
                                  {"headOid", std::string(40, 'c')},
                                  {"accountLogin", "octo"},
                                  {"method", "Merge"}};
  const std::string wrong_method = call("merge_pull_request", {{"path", work_.string()}, {"input", merge}});
  EXPECT_NE(wrong_method.find("merge_pull_request"), std::string::npos) << wrong_method;
  EXPECT_NE(wrong_method.find("input"), std::string::npos) << wrong_method;
  boost::json::object negative{{"number", -1}, {"url", pull_url}, {"accountLogin", "octo"}, {"change", "close"}};
  const std::string negative_number = call("set_pull_request_state", {{"path", work_.string()}, {"input", negative}});
  EXPECT_NE(negative_number.find("set_pull_request_state"), std::string::npos) << negative_number;
  const std::string no_input = call("create_pull_request", {{"path", work_.string()}});
  EXPECT_NE(no_input.find("input"), std::string::npos) << no_input;
  EXPECT_TRUE(forge_.requests().empty());
}

}  // namespace

}  // namespace commands_forge_writes_test

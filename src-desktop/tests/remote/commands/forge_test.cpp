// The forge commands through the remote routing: each command's keys read in the remote form, the
// accounts kept by the two synchronous commands, an account checked with a fake forge, and the
// pull-request actions' typed failures in their exact JSON forms.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "git/repo_fixture.hpp"
#include "http/client.hpp"
#include "remote/commands/argument_table.hpp"
#include "remote/commands/routing_fixture.hpp"
#include "support/fake_forge.hpp"

namespace remote_commands_forge_test {
namespace {

namespace fs = std::filesystem;
using agent::engine::policy::Caller;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using remote_test::Declared;
using remote_test::refusal;
using remote_test::wire;

const remote_test::Key path{"path", "/nowhere/open", 7};
const remote_test::Key host{"host", "ghe.test", 1};
const remote_test::Key number{"number", 7, "7"};

// A pull-request action's input: well formed, and with one member of a wrong form.
remote_test::Key input(object good, const char* member, value bad) {
  object wrong = good;
  wrong[member] = std::move(bad);
  return {"input", std::move(good), std::move(wrong)};
}
object pull(object more) {
  object out{{"number", 7}, {"url", "https://ghe.test/o/r/pull/7"}, {"accountLogin", "octo"}};
  for (auto& [key, v] : more) out[key] = v;
  return out;
}

// Every routed forge command that reads arguments, with its keys in reading order.
const std::vector<Declared> forge_commands = {
    {"remove_forge_account", {host}},
    {"import_github_cli_account", {{"host", "ghe.test", 1, true}}},
    {"get_github_cli_status", {host}},
    {"add_forge_account", {host, {"kind", "github", "GitHub"}, {"token", "t", 1}}},
    {"refresh_forge_account", {host}},
    {"get_pull_request_file", {path, number, {"headOid", "abc", 1}, {"filePath", "a", 1}}},
    {"get_pull_request_tree", {path, number}},
    {"draft_commit_message", {path, {"threadId", "t", 1, true}}},
    {"draft_pull_request_text", {path, {"headBranch", "topic", 1}, {"baseBranch", "main", 1}, {"threadId", "t", 1, true}}},
    {"check_pull_request_base", {path, {"base", "main", 1}}},
    {"set_request_target", {path, {"branch", "a", 1, true}, {"base", "b", 1, true}, {"inheritBranch", "c", 1, true}}},
    {"get_request_targets", {path}},
    {"create_pull_request",
     {path, input(object{{"accountLogin", "octo"}, {"headBranch", "topic"}, {"baseBranch", "main"}, {"title", "T"}},
                  "body", nullptr)}},
    {"set_pull_request_file_viewed", {path, input(pull({{"path", "a"}, {"viewed", true}}), "viewed", "yes")}},
    {"set_pull_request_thread_resolved", {path, input(pull({{"threadId", "th"}, {"resolved", true}}), "threadId", 3)}},
    {"submit_pull_request_review",
     {path, input(pull({{"headOid", "abc"}, {"verdict", "approve"}}), "comments",
                  array{object{{"path", "a"}, {"side", "left"}, {"body", "no line"}}})}},
    {"post_pull_request_comment", {path, input(pull({{"body", "hi"}}), "number", -7)}},
    {"set_pull_request_state", {path, input(pull({{"change", "close"}}), "change", "Close")}},
    {"merge_pull_request", {path, input(pull({{"headOid", "abc"}, {"method", "squash"}}), "method", "fast-forward")}},
    {"set_pull_request_approval", {path, input(pull({{"headOid", "abc"}, {"approved", true}}), "approved", 1)}},
    {"get_pull_request", {path, {"number", 7, 7.5}}},
    {"list_pull_requests", {path, {"state", "open", "draft", true}, {"cursor", "c", 1, true}}},
    {"update_moved_origin", {path}},
    {"get_forge", {path}},
};

// The fake forge over HTTPS as ghe.test, which knows one token and its viewer "octo".
class RemoteForge : public ::testing::Test {
 protected:
  RemoteForge() {
    routing_.core().http = std::make_shared<const http::Client>(
        http::ClientOptions{.timeout = std::chrono::seconds(10),
                            .extra_ca_file = forge_.ca_file(),
                            .connect_to = {forge_.connect_to("ghe.test")}});
    forge_.route({.method = "POST", .path = "/api/graphql", .handler = [](const test_support::ForgeRequest& request) {
                    if (request.header("authorization") != "Bearer good-token")
                      return test_support::json_answer(401, R"({"message":"Bad credentials"})");
                    return test_support::json_answer(200, R"({"data":{"viewer":{"login":"octo"}}})");
                  }});
    forge_.route({.path = "/api/v3/user", .handler = [](const test_support::ForgeRequest& request) {
                    if (request.header("authorization") != "Bearer good-token") return test_support::json_answer(401, "{}");
                    return test_support::json_answer(200, R"({"email":"octo@ghe.test"})");
                  }});
  }

  // The same call answered the same way remotely and on the desktop.
  std::string both(const std::string& command, const value& args) {
    const std::string remote = wire(routing_.call(command, args));
    EXPECT_EQ(remote, wire(routing_.call(command, args, Caller::Window))) << command << " " << args;
    return remote;
  }

  test_support::FakeForge forge_{test_support::Tls{{"ghe.test"}}};
  remote_test::Routing routing_;
};

TEST_F(RemoteForge, EveryCommandNamesTheFirstKeyThatCannotBeRead) {
  remote_test::expect_refused_calls(routing_, forge_commands);
}

TEST_F(RemoteForge, AccountsAddedRemotelyAreTheDesktopsAndNeverCarryTheToken) {
  const std::string account = R"({"email":"octo@ghe.test","host":"ghe.test","kind":"github","login":"octo"})";
  EXPECT_EQ(wire(routing_.call("add_forge_account", object{{"host", "ghe.test"}, {"kind", "github"}, {"token", "bad-token"}}))
                .find("bad-token"),
            std::string::npos);
  EXPECT_EQ(both("list_forge_accounts", nullptr), "[]");
  EXPECT_EQ(wire(routing_.call("add_forge_account", object{{"host", "ghe.test"}, {"kind", "github"}, {"token", "good-token"}})),
            account);
  // The synchronous list ignores whatever the call carries.
  for (const value& args : {value(nullptr), value(object{}), value(object{{"host", 1}, {"path", array{}}})})
    EXPECT_EQ(both("list_forge_accounts", args), "[" + account + "]") << args;
  EXPECT_EQ(both("refresh_forge_account", object{{"host", "ghe.test"}}), account);
  const fs::path data = routing_.core().data_dir;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file()) continue;
    const std::string content = git_test::read_file(entry.path());
    if (content.find("good-token") == std::string::npos) continue;
    // Kept only in a private file.
    EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::group_all, fs::perms::none) << entry.path();
    EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::others_all, fs::perms::none) << entry.path();
  }
  EXPECT_EQ(wire(routing_.call("remove_forge_account", object{{"host", "ghe.test"}})), "null");
  EXPECT_EQ(both("list_forge_accounts", nullptr), "[]");
}

TEST_F(RemoteForge, HostileHostsAreRefusedAndStoreNothing) {
  const fs::path data = routing_.core().data_dir;
  for (const char* hostile : {"../../etc", "..", "/tmp/x", "-x", "ghe.test/../x", "ext::sh"}) {
    const value args = object{{"host", hostile}, {"kind", "github"}, {"token", "good-token"}};
    auto added = routing_.call("add_forge_account", args);
    EXPECT_FALSE(added) << hostile << " " << wire(added);
    auto removed = routing_.call("remove_forge_account", object{{"host", hostile}});
    EXPECT_FALSE(removed && fs::exists(data / "forge")) << hostile << " " << wire(removed);
  }
  EXPECT_EQ(both("list_forge_accounts", nullptr), "[]");
  EXPECT_FALSE(fs::exists(routing_.folder() / "etc"));
  EXPECT_TRUE(forge_.requests().empty());
}

TEST_F(RemoteForge, PullRequestActionsAnswerTheirTypedFailuresInTheirOwnForms) {
  // A repository that is not open: the action's context has changed, and nothing is sent.
  struct Case {
    const char* command;
    object input;
    std::string answer;
  };
  const Case cases[] = {
      {"merge_pull_request", pull({{"headOid", "abc"}, {"method", "squash"}}), refusal("context_changed")},
      {"set_pull_request_state", pull({{"change", "close"}}), refusal("context_changed")},
      {"set_pull_request_approval", pull({{"headOid", "abc"}, {"approved", true}}), refusal("context_changed")},
      {"post_pull_request_comment", pull({{"body", "hi"}}), refusal("context_changed")},
      {"set_pull_request_file_viewed", pull({{"path", "a"}, {"viewed", true}}), refusal("context_changed")},
      {"set_pull_request_thread_resolved", pull({{"threadId", "th"}, {"resolved", true}}), refusal("context_changed")},
      {"create_pull_request",
       object{{"accountLogin", "octo"}, {"headBranch", "topic"}, {"baseBranch", "main"}, {"title", "T"}},
       refusal("context_changed")},
      {"submit_pull_request_review", pull({{"headOid", "abc"}, {"verdict", "approve"}}), R"({"code":"context_changed"})"},
  };
  const std::string closed = (routing_.folder() / "closed").string();
  for (const Case& c : cases) {
    const value args = object{{"path", closed}, {"input", c.input}};
    EXPECT_EQ(both(c.command, args), c.answer) << c.command;
  }
  // The array form of an input record, in its key order.
  EXPECT_EQ(both("merge_pull_request",
                 object{{"path", closed}, {"input", array{7, "https://ghe.test/o/r/pull/7", "abc", "octo", "merge"}}}),
            refusal("context_changed"));
  // Members the record does not know are passed over.
  EXPECT_EQ(both("set_pull_request_state",
                 object{{"path", closed}, {"input", pull({{"change", "reopen"}, {"extra", array{1}}, {"Number", "x"}})}}),
            refusal("context_changed"));
  // An optional state left out, null or one of the three reaches the operation.
  for (const value& state : {value(nullptr), value("open"), value("closed"), value("merged")})
    EXPECT_EQ(both("list_pull_requests", object{{"path", closed}, {"state", state}}),
              refusal("This repository is not open."))
        << state;
  // The reading commands answer the desktop's message.
  for (const char* command : {"get_forge", "get_request_targets", "update_moved_origin"})
    EXPECT_EQ(both(command, object{{"path", closed}}), refusal("This repository is not open.")) << command;
  EXPECT_TRUE(forge_.requests().empty());
}

// A clone whose origin is the fake forge's o/r, open, with the account of its host stored.
class RemoteForgeWrites : public RemoteForge {
 protected:
  RemoteForgeWrites() {
    const fs::path folder = routing_.core().data_dir / "forge";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    git_test::write_file(folder / "ghe.test.json",
                         R"({"kind":"github","login":"octo","email":null,"token":"good-token"})");
    fs::permissions(folder / "ghe.test.json", fs::perms::owner_read | fs::perms::owner_write);
    forge_.route({.method = "POST", .path = "/api/graphql", .graphql = "nameWithOwner",
                  .answers = {test_support::json_answer(200, R"({"data":{"repository":{"nameWithOwner":"o/r"}}})")}});
    work_ = fs::canonical(git_test::repo_with_commit(routing_.folder() / "work"));
    git_test::git(work_, {"remote", "add", "origin", "https://ghe.test/o/r.git"});
    (**routing_.core().repositories->lock())[work_] = commands::OpenRepository{};
  }

  object at(object args) {
    args["path"] = work_.string();
    return args;
  }

  fs::path work_;
};

TEST_F(RemoteForgeWrites, ActionsAnswerNullOrTheirCodeAsOnTheDesktop) {
  const std::string head(40, 'c');
  const std::string url = "https://ghe.test/o/r/pull/42";
  forge_.route({.method = "POST", .path = "/api/graphql", .graphql = "mergeCommitAllowed",
                .answers = {test_support::json_answer(
                    200, R"({"data":{"repository":{"mergeCommitAllowed":true,"pullRequest":{"url":")" + url +
                             R"(","number":42,"state":"OPEN","headRefOid":")" + head + R"("}}}})")}});
  forge_.route({.method = "PUT", .path = "/api/v3/repos/o/r/pulls/42/merge",
                .answers = {test_support::json_answer(200, R"({"merged":true})")}});
  const object merge{{"number", 42}, {"url", url}, {"headOid", head}, {"accountLogin", "octo"}, {"method", "merge"}};
  EXPECT_EQ(wire(routing_.call("merge_pull_request", at({{"input", merge}}))), "null");
  // A head that moved since the browser looked: a bare code, and nothing more is sent.
  object moved = merge;
  moved["headOid"] = std::string(40, 'd');
  const std::size_t sent = forge_.requests().size();
  EXPECT_EQ(both("merge_pull_request", at({{"input", moved}})), refusal("head_changed"));
  for (std::size_t i = sent; i < forge_.requests().size(); ++i) EXPECT_NE(forge_.requests()[i].method, "PUT");
  std::size_t merges = 0;
  for (const auto& request : forge_.requests()) merges += request.method == "PUT" ? 1 : 0;
  EXPECT_EQ(merges, 1u);

  // A review the forge refuses: the code object, without a count GitHub never gives.
  forge_.route({.path = "/api/v3/repos/o/r/pulls/42",
                .answers = {test_support::json_answer(200, R"({"html_url":")" + url + R"(","number":42,"state":"open"})")}});
  forge_.route({.method = "POST", .path = "/api/v3/repos/o/r/pulls/42/reviews",
                .answers = {test_support::json_answer(422, R"({"message":"Validation Failed"})")}});
  const object review{{"number", 42}, {"url", url}, {"headOid", head}, {"accountLogin", "octo"}, {"verdict", "approve"}};
  EXPECT_EQ(both("submit_pull_request_review", at({{"input", review}})), R"({"code":"rejected"})");
  // Another account than the stored one is the browser's out-of-date view.
  object stranger = review;
  stranger["accountLogin"] = "mallory";
  EXPECT_EQ(both("submit_pull_request_review", at({{"input", stranger}})), R"({"code":"context_changed"})");
  // No request carried anything but the stored token.
  for (const auto& request : forge_.requests()) {
    const std::string authorization = request.header("authorization");
    EXPECT_TRUE(authorization.empty() || authorization == "Bearer good-token") << request.path;
  }
}

TEST_F(RemoteForge, TheSignInCommandsStayOnTheDesktop) {
  for (const char* command : {"start_github_cli_login", "finish_github_cli_login", "cancel_github_cli_login"})
    EXPECT_EQ(wire(routing_.call(command, object{{"host", "ghe.test"}, {"sessionId", "s"}})),
              refusal("This command is not available through remote access."))
        << command;
}

}  // namespace
}  // namespace remote_commands_forge_test

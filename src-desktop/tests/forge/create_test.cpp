// Opening pull requests: the input rules, the pushed-branch check, GitLab's draft title, the
// answer table, the reader of GitHub's answer, and whole creations against the HTTPS fake forge.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "forge/create.hpp"
#include "forge/writes_fixture.hpp"

namespace forge_create_test {

namespace {

using model::PullRequestCreateInput;
using E = model::PullRequestCreateError;
using test_support::ForgeAnswer;
using test_support::json_answer;
using writes_test::parse;

// The body has a newline and trailing spaces so the tests can check that it is sent exactly as
// written.
PullRequestCreateInput input(std::string title = "Add the widget", bool draft = false) {
  return {"octo", "feat", "main", std::move(title), "Body\n  kept as is  ", draft};
}

// repeat("é", 256) is 256 characters but 512 bytes in UTF-8, so the title cases show that the
// limit counts characters.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t k = 0; k < times; ++k) out += piece;
  return out;
}

// An account whose login or kind differs from the input is context_changed even when the input
// also breaks a rule. Titles are trimmed of spaces, including U+00A0, U+3000 and U+2003, before
// the 256-character limit is checked. The body limit is 60000 bytes.
TEST(CreateValidate, AccountTitleBodyAndBranchRulesInOrder) {
  struct Case {
    const char* name;
    PullRequestCreateInput input;
    model::ForgeAccount account = writes_test::github_account();
    std::optional<E> code;
  };
  // Each case changes one field of a fresh default input.
  auto with = [](auto change) {
    PullRequestCreateInput value = input();
    change(value);
    return value;
  };
  // Same login as the input, but a GitLab account against the GitHub remote.
  model::ForgeAccount other_kind = writes_test::github_account();
  other_kind.kind = model::ForgeKind::gitlab;
  const std::vector<Case> cases = {
      {"fine", input(), writes_test::github_account(), std::nullopt},
      {"other login", with([](auto& i) { i.account_login = "other"; }), writes_test::github_account(),
       E::context_changed},
      {"other kind", input(), other_kind, E::context_changed},
      // The account comes before the input rules.
      {"other login and empty title", with([](auto& i) { i.account_login = "other", i.title = ""; }),
       writes_test::github_account(), E::context_changed},
      {"title of spaces", input(" \t\u00a0\u3000 "), writes_test::github_account(), E::invalid_input},
      {"title of 256 characters", input(repeat("é", 256)), writes_test::github_account(), std::nullopt},
      {"title of 256 characters within spaces", input("  " + repeat("界", 256) + "\u2003"),
       writes_test::github_account(), std::nullopt},
      {"title of 257 characters", input(repeat("a", 257)), writes_test::github_account(), E::invalid_input},
      {"body of 60000 bytes", with([](auto& i) { i.body = std::string(60000, 'b'); }), writes_test::github_account(),
       std::nullopt},
      {"body of 60001 bytes", with([](auto& i) { i.body = std::string(60001, 'b'); }), writes_test::github_account(),
       E::invalid_input},
      {"head same as base", with([](auto& i) { i.head_branch = "main"; }), writes_test::github_account(),
       E::invalid_input},
      {"head with an option's dash", with([](auto& i) { i.head_branch = "-feat"; }), writes_test::github_account(),
       E::invalid_input},
      {"base empty", with([](auto& i) { i.base_branch = ""; }), writes_test::github_account(), E::invalid_input},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = forge::create::validate(writes_test::github_remote(), c.account, c.input);
    EXPECT_EQ(checked.has_value(), !c.code);
    // The error code is compared only when both the case and the result are errors; a wrong
    // success or failure is already caught by the line above.
    if (c.code && !checked) {
      EXPECT_EQ(checked.error(), *c.code);
    }
  }
}

TEST(CreateValidate, BranchNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Up to 255 bytes, non-ASCII letters and a trailing dash are allowed. A leading dash, any space
  // (ASCII or Unicode), tab, line separator, DEL, the U+0085 control, NUL and invalid UTF-8 are
  // refused.
  const std::vector<Case> cases = {
      {"feat/widget", true},
      {"fix-1.2_ü", true},
      {"a-", true},
      {std::string(255, 'b'), true},
      {std::string(256, 'b'), false},
      {"", false},
      {"-feat", false},
      {"feat widget", false},
      {"feat\twidget", false},
      {"feat\u00a0widget", false},
      {"feat\u2028", false},
      {"feat\u3000", false},
      {"feat\x7f", false},
      {"feat\u0085", false},
      {std::string("fe\0at", 5), false},
      {"feat\xff", false},  // not UTF-8
  };
  // The name with the NUL is built with an explicit length of 5, so the NUL and the rest stay in
  // the string.
  for (const Case& c : cases) EXPECT_EQ(forge::create::valid_branch(c.name), c.valid) << c.name;
}

// The head must be a branch whose upstream is origin/feat, still exists and has no unpushed
// commits. Being behind is allowed, and the local name may differ. Every failure is reported as
// context_changed.
TEST(CreateValidate, HeadMustBeThePushedTrackingBranch) {
  auto state = [](std::optional<std::string> branch, std::optional<std::string> upstream, bool gone = false,
                  std::uint32_t ahead = 0, std::uint32_t behind = 0) {
    model::HeadState head;
    head.oid = std::string(writes_test::head);
    head.branch = std::move(branch);
    head.upstream = std::move(upstream);
    head.upstream_gone = gone;
    head.ahead = ahead;
    head.behind = behind;
    return head;
  };
  struct Case {
    const char* name;
    model::HeadState head;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"pushed", state("feat", "origin/feat"), true},
      {"behind only", state("feat", "origin/feat", false, 0, 3), true},
      {"local name differs", state("local-feat", "origin/feat"), true},
      {"one commit unpushed", state("feat", "origin/feat", false, 1), false},
      {"upstream gone", state("feat", "origin/feat", true), false},
      {"no upstream", state("feat", std::nullopt), false},
      {"detached", state(std::nullopt, "origin/feat"), false},
      {"another remote", state("feat", "fork/feat"), false},
      {"another remote branch", state("feat", "origin/feature"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "origin" and "feat" are the remote and head branch the pull request would name, and they are
    // matched against the upstream "origin/feat".
    auto checked = forge::create::validate_head(c.head, "origin", "feat");
    EXPECT_EQ(checked.has_value(), c.passes);
    if (!checked) {
      EXPECT_EQ(checked.error(), E::context_changed);
    }
  }
}

// For GitLab the title is trimmed, and "Draft: " is added to a draft unless the title already
// starts with a marker such as "[DRAFT]", "(Draft)", "draft:" or "Draft:". "Drafting it" still
// gets the prefix, and a non-draft title is never changed. GitHub sends a draft flag instead.
TEST(CreateBody, GitlabDraftsAreMarkedInTheTitleGithubSendsTheFlag) {
  struct Case {
    std::string title;
    bool draft;
    std::string gitlab_title;
  };
  const std::vector<Case> cases = {
      {"  Add it  ", true, "Draft: Add it"},
      {"Add it", false, "Add it"},
      {"[DRAFT] Add it", true, "[DRAFT] Add it"},
      {"(Draft) Add it", true, "(Draft) Add it"},
      {"draft: add it", true, "draft: add it"},
      {"Draft:Add it", true, "Draft:Add it"},
      {"Drafting it", true, "Draft: Drafting it"},
      {"Draft: not a draft", false, "Draft: not a draft"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    PullRequestCreateInput value = input(c.title, c.draft);
    EXPECT_EQ(forge::create::request_body(model::ForgeKind::gitlab, value),
              (boost::json::object{{"title", c.gitlab_title},
                                   {"source_branch", "feat"},
                                   {"target_branch", "main"},
                                   {"description", "Body\n  kept as is  "}}));
    // The GitHub body carries the trimmed title and the flag; the GitLab body has no draft key,
    // only the title.
    const boost::json::object github = forge::create::request_body(model::ForgeKind::github, value);
    EXPECT_EQ(github.at("draft"), boost::json::value(c.draft));
    EXPECT_EQ(github.at("title").as_string(), forge::create::trimmed_title(c.title));
  }
}

// Conflicts and validation errors are rejected, and a missing repository is context_changed. Any
// other status, including a redirect, 405 and server errors, is outcome_unknown.
TEST(CreateStatusError, OneRowPerStatus) {
  struct Case {
    long status;
    E code;
  };
  const Case cases[] = {
      {400, E::rejected},       {409, E::rejected},        {422, E::rejected},
      {401, E::authentication}, {403, E::forbidden},       {404, E::context_changed},
      {410, E::context_changed}, {429, E::rate_limited},   {405, E::outcome_unknown},
      {302, E::outcome_unknown}, {500, E::outcome_unknown}, {502, E::outcome_unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(forge::create::status_error(c.status), c.code) << c.status;
}

// The head repository "O/R" and the base "o/r" differ only in case, and deletions is above the
// 32-bit range.
const char* const github_answer = R"({
  "number": 42, "state": "open", "title": "Add the widget", "html_url": "https://ghe.test/o/r/pull/42",
  "draft": true, "updated_at": "2026-03-01T10:00:00Z", "merged_at": null,
  "user": {"login": "octo", "avatar_url": "https://ghe.test/avatars/u/1"},
  "head": {"ref": "feat", "sha": "0123456789abcdef0123456789abcdef01234567", "repo": {"full_name": "O/R"}},
  "base": {"ref": "main", "repo": {"full_name": "o/r"}},
  "additions": 10, "deletions": 5000000000, "changed_files": -1
})";

TEST(CreateParse, GithubAnswerToTheRecord) {
  auto record = forge::create::parse_github(parse(github_answer));
  ASSERT_TRUE(record.has_value());
  model::PullRequest expected;
  expected.number = 42;
  expected.title = "Add the widget";
  expected.url = "https://ghe.test/o/r/pull/42";
  expected.state = model::PullRequestState::open;
  expected.draft = true;
  expected.head_branch = "feat";
  expected.head_oid = std::string(writes_test::head);
  // Repository names are compared without regard to letter case, so this is not a fork.
  expected.cross_repository = false;  // the names differ only in letter case
  expected.base_branch = "main";
  expected.author = "octo";
  expected.author_avatar_url = "https://ghe.test/avatars/u/1";
  expected.additions = 10;
  // 5000000000 does not fit in 32 bits, and the record holds the largest 32-bit value instead.
  expected.deletions = 4294967295u;
  expected.updated_at = "2026-03-01T10:00:00Z";
  EXPECT_EQ(*record, expected);
}

// Changing one field of the sample answer at a time shows which fields are required and which fall
// back to empty values.
TEST(CreateParse, GithubAnswerVariants) {
  auto read = [](auto change) {
    boost::json::value answer = parse(github_answer);
    change(answer.as_object());
    return forge::create::parse_github(answer);
  };
  // GitHub reports a merged pull request as closed with a merged_at time, and that reads as
  // merged; closed alone stays closed.
  auto merged = read([](auto& o) { o["state"] = "closed", o["merged_at"] = "2026-03-02T00:00:00Z"; });
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->state, model::PullRequestState::merged);
  auto closed = read([](auto& o) { o["state"] = "closed"; });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->state, model::PullRequestState::closed);
  // A head repository whose name differs from the base makes the pull request cross-repository.
  auto fork = read([](auto& o) { o["head"].as_object()["repo"] = boost::json::object{{"full_name", "me/r"}}; });
  ASSERT_TRUE(fork);
  EXPECT_EQ(fork->cross_repository, true);
  // Missing title, user, base and head sha give empty values, and a draft that is not a boolean
  // reads as false. Without a base, cross_repository is unknown.
  auto bare = read([](auto& o) {
    o.erase("title"), o.erase("user"), o.erase("base"), o["draft"] = "yes";
    o["head"].as_object().erase("sha");
  });
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->title, "");
  EXPECT_EQ(bare->author, std::nullopt);
  EXPECT_EQ(bare->author_avatar_url, std::nullopt);
  EXPECT_EQ(bare->head_oid, std::nullopt);
  EXPECT_EQ(bare->base_branch, "");
  EXPECT_EQ(bare->cross_repository, std::nullopt);
  EXPECT_FALSE(bare->draft);
  // An avatar link that is not HTTPS is dropped.
  auto plain_avatar = read([](auto& o) { o["user"].as_object()["avatar_url"] = "http://ghe.test/a"; });
  ASSERT_TRUE(plain_avatar);
  EXPECT_EQ(plain_avatar->author_avatar_url, std::nullopt);

  // A missing html_url, the state "merged" (GitHub's own states are open and closed), a negative
  // or string number, a head that is not an object, or an array instead of an object each give no
  // record.
  EXPECT_FALSE(read([](auto& o) { o.erase("html_url"); }));
  EXPECT_FALSE(read([](auto& o) { o["state"] = "merged"; }));
  EXPECT_FALSE(read([](auto& o) { o["number"] = -1; }));
  EXPECT_FALSE(read([](auto& o) { o["number"] = "42"; }));
  EXPECT_FALSE(read([](auto& o) { o["head"] = "feat"; }));
  EXPECT_FALSE(forge::create::parse_github(parse("[]")));
}

class Create : public writes_test::WriteFixture {
 protected:
  forge::create::Outcome github(PullRequestCreateInput value) {
    return forge::create::create(client_, settings_, writes_test::github_remote(), writes_test::github_token, value);
  }
  forge::create::Outcome gitlab(PullRequestCreateInput value) {
    return forge::create::create(client_, settings_, writes_test::gitlab_remote(), writes_test::gitlab_token, value);
  }
  void github_answer_with(ForgeAnswer answer) {
    // GitHub Enterprise's REST path for creating a pull request in o/r, answered once with the
    // given answer.
    forge_.route({.method = "POST", .path = "/api/v3/repos/o/r/pulls", .answers = {std::move(answer)}});
  }
};

TEST_F(Create, GithubPostsOnceAndReadsTheCreatedPullRequest) {
  github_answer_with(json_answer(201, github_answer));
  // The spaces around the title are trimmed before sending, as the expected body shows.
  auto created = github(input("  Add the widget ", true));
  ASSERT_TRUE(created.has_value()) << testing::PrintToString(created.error());
  EXPECT_EQ(created->number, 42u);
  EXPECT_TRUE(created->draft);
  ASSERT_EQ(forge_.requests().size(), 1u);
  const auto sent = forge_.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("authorization"), "Bearer " + std::string(writes_test::github_token));
  EXPECT_EQ(sent.header("accept"), "application/vnd.github+json");
  // GitHub gets a Bearer token, its JSON media type, and the draft as a flag beside the untouched
  // body.
  EXPECT_EQ(body_of(0), parse(R"({"title":"Add the widget","head":"feat","base":"main",)"
                              R"("body":"Body\n  kept as is  ","draft":true})"));
}

TEST_F(Create, GitlabPostsTheMergeRequestWithItsDraftTitle) {
  forge_.route({.method = "POST",
                .path = "/api/v4/projects/grp%2Fsub%2Fapp/merge_requests",
                .answers = {json_answer(201, R"({"iid":5,"state":"opened","title":"Draft: Add it","draft":true,)"
                                             R"("web_url":"https://gitlab.test/grp/sub/app/-/merge_requests/5",)"
                                             R"("source_branch":"feat","target_branch":"main"})")}});
  // The "Draft: " marker must be in the title that is sent, and the body has no draft key.
  auto created = gitlab(input("Add it", true));
  ASSERT_TRUE(created.has_value()) << testing::PrintToString(created.error());
  EXPECT_EQ(created->number, 5u);
  EXPECT_EQ(created->url, "https://gitlab.test/grp/sub/app/-/merge_requests/5");
  ASSERT_EQ(forge_.requests().size(), 1u);
  EXPECT_EQ(forge_.requests()[0].header("private-token"), writes_test::gitlab_token);
  EXPECT_EQ(body_of(0), parse(R"({"title":"Draft: Add it","source_branch":"feat","target_branch":"main",)"
                              R"("description":"Body\n  kept as is  "})"));
}

// Once the POST may have reached the server, an answer that cannot be read, a server error or a
// dropped connection all give outcome_unknown. Only explicit statuses give definite errors.
TEST_F(Create, AnAnswerThatCannotBeReadMayStillHaveCreatedIt) {
  boost::json::value no_url = parse(github_answer);
  no_url.as_object().erase("html_url");
  // A 403 with retry-after is still forbidden, not rate_limited.
  ForgeAnswer forbidden = json_answer(403, R"({"message":"slow down"})", {{"retry-after", "60"}});
  struct Case {
    const char* name;
    ForgeAnswer answer;
    E code;
  };
  const std::vector<Case> cases = {
      {"created without html_url", json_answer(201, boost::json::serialize(no_url)), E::outcome_unknown},
      {"created, not JSON", test_support::html_page(201), E::outcome_unknown},
      {"server", test_support::html_page(502), E::outcome_unknown},
      {"lost answer", ForgeAnswer{.close_without_answer = true}, E::outcome_unknown},
      {"forbidden even with retry-after", forbidden, E::forbidden},
      {"already exists", json_answer(422, R"({"message":"Validation Failed"})"), E::rejected},
      {"no repository", json_answer(404, R"({"message":"Not Found"})"), E::context_changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Routes and requests are cleared per case so that each case sees its own answer and a count
    // of exactly one request.
    forge_.clear_routes();
    forge_.clear_requests();
    github_answer_with(c.answer);
    EXPECT_EQ(github(input()), std::unexpected(c.code));
    EXPECT_EQ(forge_.requests().size(), 1u);  // never retried
  }
}

TEST_F(Create, NoConnectionIsStillAnUnknownOutcome) {
  // Nothing listens on the closed port, so connecting fails before any answer, and even that
  // counts as an unknown outcome.
  const std::string url = "https://127.0.0.1:" + std::to_string(test_support::FakeForge::closed_port()) + "/pulls";
  EXPECT_EQ(forge::create::create_at(client_, model::ForgeKind::github, writes_test::github_token, url, input()),
            std::unexpected(E::outcome_unknown));
}

}  // namespace

}  // namespace forge_create_test

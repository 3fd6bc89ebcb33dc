// Viewed files and resolved threads: the status tables, the checks of the answers before and after
// the write (GitLab's discussion answer included), and whole changes against the HTTPS fake forge.

#include "forge/review_marks.hpp"

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "forge/write_print.hpp"
#include "forge/writes_fixture.hpp"

namespace forge_review_marks_test {

namespace {

using model::ForgeKind;
using test_support::ForgeAnswer;
using test_support::json_answer;
using Viewed = model::PullRequestFileViewedError;
using Resolve = model::PullRequestThreadResolveError;

// Uses the fixture's GitHub remote for github and the GitLab remote for every other kind, so a
// test that passes gitlab reaches the grp%2Fsub%2Fapp project paths routed below.
model::ForgeRemote remote(ForgeKind kind) {
  return kind == ForgeKind::github ? writes_test::github_remote() : writes_test::gitlab_remote();
}
// Makes the same choice for the acting account; the marks are checked against this account before
// any request, as the other_login case shows.
model::ForgeAccount account(ForgeKind kind) {
  return kind == ForgeKind::github ? writes_test::github_account() : writes_test::gitlab_account();
}

// Builds a viewed-file input for pull request 5 by "octo" on src/main.cpp; mark picks marking
// (true) or clearing (false), and tests edit a copy of it to reach each refusal.
model::PullRequestFileViewedInput viewed(bool mark = true) {
  return {.number = 5, .url = "https://ghe.test/o/r/pull/5", .account_login = "octo", .path = "src/main.cpp", .viewed = mark};
}
// Builds a thread input on the same pull request. The GitLab test passes discussion ids such as
// "a/b c", "." and ".." to check how the id is escaped into the path.
model::PullRequestThreadResolveInput thread(bool resolve = true, std::string id = "PRRT_5") {
  return {.number = 5, .url = "https://ghe.test/o/r/pull/5", .account_login = "octo", .thread_id = std::move(id), .resolved = resolve};
}

// Turns a result into one comparable string: "ok" on success, otherwise the error's JSON, which
// for these codes is a quoted name such as "\"rejected\"".
template <class C>
std::string outcome(const std::expected<void, C>& result) {
  return result ? "ok" : model::to_json(result.error());
}

// The same status is read differently for the lookup and for the write. A status outside the known
// rows is "failed" under a read, where nothing changed, but "outcome_unknown" under a write, which
// may have landed.
TEST(MarkStatus, ViewedAndResolveTables) {
  // One row per HTTP status, giving the expected code for viewed and for resolve, each under a
  // read (false) and a write (true).
  struct Case {
    long status;
    Viewed viewed_read;
    Viewed viewed_write;
    Resolve resolve_read;
    Resolve resolve_write;
  };
  // 404 and 410 split on resolve: the write reports thread_unavailable, while the read reports
  // context_changed. 301 sits in the fall-through rows, so a redirect never counts as success.
  const std::vector<Case> cases{
      {400, Viewed::rejected, Viewed::rejected, Resolve::rejected, Resolve::rejected},
      {409, Viewed::rejected, Viewed::rejected, Resolve::rejected, Resolve::rejected},
      {422, Viewed::rejected, Viewed::rejected, Resolve::rejected, Resolve::rejected},
      {401, Viewed::authentication, Viewed::authentication, Resolve::authentication, Resolve::authentication},
      {403, Viewed::forbidden, Viewed::forbidden, Resolve::forbidden, Resolve::forbidden},
      {404, Viewed::context_changed, Viewed::context_changed, Resolve::context_changed, Resolve::thread_unavailable},
      {410, Viewed::context_changed, Viewed::context_changed, Resolve::context_changed, Resolve::thread_unavailable},
      {429, Viewed::rate_limited, Viewed::rate_limited, Resolve::rate_limited, Resolve::rate_limited},
      {405, Viewed::failed, Viewed::outcome_unknown, Resolve::failed, Resolve::outcome_unknown},
      {301, Viewed::failed, Viewed::outcome_unknown, Resolve::failed, Resolve::outcome_unknown},
      {502, Viewed::failed, Viewed::outcome_unknown, Resolve::failed, Resolve::outcome_unknown},
  };
  // Checks every status through all four calls; streaming c.status names the failing row.
  for (const Case& c : cases) {
    EXPECT_EQ(forge::review::viewed_status_code(c.status, false), c.viewed_read) << c.status;
    EXPECT_EQ(forge::review::viewed_status_code(c.status, true), c.viewed_write) << c.status;
    EXPECT_EQ(forge::review::resolve_status_code(c.status, false), c.resolve_read) << c.status;
    EXPECT_EQ(forge::review::resolve_status_code(c.status, true), c.resolve_write) << c.status;
  }
}

// viewed_target returns the pull request's node id from the lookup answer, but only when the
// answer is clean and names the input's URL.
TEST(MarkAnswers, ViewedTargetAndConfirmation) {
  // Each answer is parsed and checked against viewed(), whose URL ends in /pull/5.
  const auto target = [](std::string_view text) { return forge::review::viewed_target(boost::json::parse(text), viewed()); };
  // A matching URL with a string id yields that id, and the mutation is sent with it.
  EXPECT_EQ(target(R"({"data":{"repository":{"pullRequest":{"id":"PR_1","url":"https://ghe.test/o/r/pull/5"}}}})"),
            "PR_1");
  // Each of these is context_changed: another URL, a numeric id, a null pull request, any "errors"
  // key (even an empty list), or null data.
  for (const std::string_view refused : {
           R"({"data":{"repository":{"pullRequest":{"id":"PR_1","url":"https://ghe.test/o/r/pull/6"}}}})",
           R"({"data":{"repository":{"pullRequest":{"id":1,"url":"https://ghe.test/o/r/pull/5"}}}})",
           R"({"data":{"repository":{"pullRequest":null}}})",
           R"({"errors":[],"data":{"repository":{"pullRequest":{"id":"PR_1","url":"https://ghe.test/o/r/pull/5"}}}})",
           R"({"data":null})",
       })
    EXPECT_EQ(target(refused), std::unexpected(Viewed::context_changed)) << refused;

  // viewed_confirmation checks the mutation's answer against both the intended direction and the
  // target id read earlier.
  const auto confirm = [](std::string_view text, bool mark) {
    return forge::review::viewed_confirmation(boost::json::parse(text), mark, "PR_1");
  };
  // Success needs the field named for the direction (markFileAsViewed when marking,
  // unmarkFileAsViewed when clearing) to carry the same id "PR_1".
  EXPECT_EQ(confirm(R"({"data":{"markFileAsViewed":{"pullRequest":{"id":"PR_1"}}}})", true), std::nullopt);
  EXPECT_EQ(confirm(R"({"data":{"unmarkFileAsViewed":{"pullRequest":{"id":"PR_1"}}}})", false), std::nullopt);
  // A mark answer to a clear request confirms nothing, so the write's outcome is unknown rather
  // than a success.
  EXPECT_EQ(confirm(R"({"data":{"markFileAsViewed":{"pullRequest":{"id":"PR_1"}}}})", false), Viewed::outcome_unknown);
  EXPECT_EQ(confirm(R"({"data":{"markFileAsViewed":{"pullRequest":{"id":"PR_2"}}}})", true), Viewed::outcome_unknown);
  // An errors list wins over a matching data part and reads as a refusal.
  EXPECT_EQ(confirm(R"({"errors":[{"message":"no"}],"data":{"markFileAsViewed":{"pullRequest":{"id":"PR_1"}}}})", true),
            Viewed::rejected);
}

// On GitHub the thread is looked up first; github_thread_check accepts it only if its pull request
// has both the input's URL and number 5.
TEST(MarkAnswers, ThreadChecksAndConfirmations) {
  const auto check = [](std::string_view text) {
    return forge::review::github_thread_check(boost::json::parse(text), thread());
  };
  EXPECT_EQ(check(R"({"data":{"node":{"pullRequest":{"url":"https://ghe.test/o/r/pull/5","number":5}}}})"), std::nullopt);
  // The URL matches but the number is 6, so both fields are compared.
  EXPECT_EQ(check(R"({"data":{"node":{"pullRequest":{"url":"https://ghe.test/o/r/pull/5","number":6}}}})"),
            Resolve::thread_unavailable);
  // A node without a pullRequest is unavailable as well.
  EXPECT_EQ(check(R"({"data":{"node":{}}})"), Resolve::thread_unavailable);
  // An "errors" key refuses the lookup even when it is an object and the data matches.
  EXPECT_EQ(check(R"({"errors":{},"data":{"node":{"pullRequest":{"url":"https://ghe.test/o/r/pull/5","number":5}}}})"),
            Resolve::thread_unavailable);

  // github_resolve_confirmation requires isResolved to equal the requested state.
  const auto github = [](std::string_view text, bool resolve) {
    return forge::review::github_resolve_confirmation(boost::json::parse(text), resolve);
  };
  EXPECT_EQ(github(R"({"data":{"resolveReviewThread":{"thread":{"isResolved":true}}}})", true), std::nullopt);
  EXPECT_EQ(github(R"({"data":{"unresolveReviewThread":{"thread":{"isResolved":false}}}})", false), std::nullopt);
  EXPECT_EQ(github(R"({"data":{"unresolveReviewThread":{"thread":{"isResolved":true}}}})", false), Resolve::outcome_unknown);
  // The string "true" is not a JSON boolean, so the change is not confirmed.
  EXPECT_EQ(github(R"({"data":{"resolveReviewThread":{"thread":{"isResolved":"true"}}}})", true), Resolve::outcome_unknown);
  // An errors list with no data part is a refusal.
  EXPECT_EQ(github(R"({"errors":[{"type":"FORBIDDEN"}]})", true), Resolve::rejected);

  // GitLab answers the discussion: a resolvable note that still shows the old state was not changed.
  const auto gitlab = [](std::string_view text, bool resolve) {
    return forge::review::gitlab_resolve_confirmation(boost::json::parse(text), resolve);
  };
  // Note 1 is resolvable and resolved. Note 2 is a system note that is not resolvable, so it is
  // ignored. The answer therefore confirms resolving and contradicts reopening.
  const std::string_view resolved =
      R"({"id":"d1","notes":[{"id":1,"resolvable":true,"resolved":true},{"id":2,"system":true,"resolvable":false,"resolved":false}]})";
  EXPECT_EQ(gitlab(resolved, true), std::nullopt);
  EXPECT_EQ(gitlab(resolved, false), Resolve::outcome_unknown);
  // With two resolvable notes in different states, one that still shows the old state leaves the
  // outcome unknown.
  EXPECT_EQ(gitlab(R"({"notes":[{"resolvable":true,"resolved":true},{"resolvable":true,"resolved":false}]})", true),
            Resolve::outcome_unknown);
  // These answers carry no resolvable note that shows a state (no notes, a note without
  // "resolved", a bare array), so nothing contradicts the write and it counts as confirmed.
  EXPECT_EQ(gitlab(R"({"id":"d1","individual_note":false})", true), std::nullopt);
  EXPECT_EQ(gitlab(R"({"notes":[{"resolvable":true}]})", false), std::nullopt);
  EXPECT_EQ(gitlab("[]", true), std::nullopt);
}

// ---- Against the fake forge ----

class MarkExchange : public writes_test::WriteFixture {
 protected:
  // Merge request 5 of project grp/sub/app, whose slashes are percent-encoded so the project stays
  // one path segment.
  const std::string gitlab_mr = "/api/v4/projects/grp%2Fsub%2Fapp/merge_requests/5";
  // A lookup answer for pull request 5; its id "PR_kw5" is what the mutation must carry.
  const std::string viewed_target_answer =
      R"({"data":{"repository":{"pullRequest":{"id":"PR_kw5","url":"https://ghe.test/o/r/pull/5"}}}})";
  // A thread lookup answer that names the input's own pull request, URL and number 5.
  const std::string thread_answer =
      R"({"data":{"node":{"pullRequest":{"url":"https://ghe.test/o/r/pull/5","number":5}}}})";

  // Routes a POST to the GraphQL endpoint. query_part selects which query gets these answers, so
  // the lookup and the mutation can be answered separately on one path.
  void graphql(std::string query_part, std::vector<ForgeAnswer> answers) {
    forge_.route({.method = "POST", .path = "/api/graphql", .graphql = std::move(query_part), .answers = std::move(answers)});
  }
  // Defaults to GitHub and passes the token that belongs to the same forge as the remote and
  // account.
  std::expected<void, Viewed> set_viewed(const model::PullRequestFileViewedInput& input, ForgeKind kind = ForgeKind::github) {
    return forge::review::set_file_viewed(client_, settings_, remote(kind), account(kind), token(kind), input);
  }
  std::expected<void, Resolve> set_resolved(const model::PullRequestThreadResolveInput& input, ForgeKind kind) {
    return forge::review::set_thread_resolved(client_, settings_, remote(kind), account(kind), token(kind), input);
  }
  // Picks the fixture's token for the given forge.
  static std::string_view token(ForgeKind kind) {
    return kind == ForgeKind::github ? writes_test::github_token : writes_test::gitlab_token;
  }
};

TEST_F(MarkExchange, ViewedFileReadsTheTargetThenMutatesOnce) {
  // The first route answers the repository lookup, the second the mark mutation.
  graphql("repository(owner:", {json_answer(200, viewed_target_answer)});
  graphql("markFileAsViewed", {json_answer(200, R"({"data":{"markFileAsViewed":{"pullRequest":{"id":"PR_kw5"}}}})")});
  EXPECT_EQ(outcome(set_viewed(viewed())), "ok");
  const auto requests = forge_.requests();
  // Exactly one read and one write are sent.
  ASSERT_EQ(requests.size(), 2u);
  // The read sends viewed_target_query with owner "o" and name "r" from the remote and number 5
  // from the input. Bodies are compared as parsed JSON, so key order and spacing don't matter.
  EXPECT_EQ(boost::json::parse(requests[0].body),
            boost::json::parse(R"({"query":")" + std::string(forge::review::viewed_target_query) +
                               R"(","variables":{"owner":"o","name":"r","number":5}})"));
  // The write carries the id taken from the read's answer together with the input's path.
  EXPECT_EQ(boost::json::parse(requests[1].body),
            boost::json::parse(R"({"query":")" + std::string(forge::review::mark_viewed_mutation) +
                               R"(","variables":{"id":"PR_kw5","path":"src/main.cpp"}})"));

  // Clearing sends the other mutation; an answer for another pull request is not a confirmation.
  forge_.clear_requests();
  // Only an unmark route is added; the lookup route set above still answers the read, which makes
  // the mutation request 1.
  graphql("unmarkFileAsViewed", {json_answer(200, R"({"data":{"unmarkFileAsViewed":{"pullRequest":{"id":"PR_other"}}}})")});
  // The answer names PR_other instead of PR_kw5, so clearing is not confirmed.
  EXPECT_EQ(outcome(set_viewed(viewed(false))), R"("outcome_unknown")");
  EXPECT_EQ(forge_.requests().at(1).graphql_query(), forge::review::unmark_viewed_mutation);
}

TEST_F(MarkExchange, ViewedFileRefusalsBeforeAndAfterTheWrite) {
  model::PullRequestFileViewedInput long_path = viewed();
  // A path of 4097 bytes is refused, as is an empty one, both before any request.
  long_path.path = std::string(4097, 'p');
  model::PullRequestFileViewedInput empty_path = viewed();
  empty_path.path = "";
  model::PullRequestFileViewedInput other_login = viewed();
  other_login.account_login = "other";
  EXPECT_EQ(outcome(set_viewed(long_path)), R"("rejected")");
  EXPECT_EQ(outcome(set_viewed(empty_path)), R"("rejected")");
  // Viewed marks exist only for GitHub, so a GitLab remote gives unsupported.
  EXPECT_EQ(outcome(set_viewed(viewed(), ForgeKind::gitlab)), R"("unsupported")");
  // With another login on GitLab the result is context_changed, not unsupported, so the account
  // check runs before the forge check.
  EXPECT_EQ(outcome(set_viewed(other_login, ForgeKind::gitlab)), R"("context_changed")");
  // None of the four refusals reached the fake forge.
  EXPECT_TRUE(forge_.requests().empty());

  struct Case {
    std::string name;
    ForgeAnswer target;
    std::optional<ForgeAnswer> write;
    std::string expected;
    std::size_t requests;
  };
  // A failing read stops before the write (one request): a 404 or an errors list means
  // context_changed, and a 503 page means failed. After the write, errors mean rejected, 410 means
  // context_changed, and a 502 page or a 200 page that is not JSON leaves the outcome unknown.
  const std::vector<Case> cases{
      {"a target read 404", json_answer(404, "{}"), std::nullopt, R"("context_changed")", 1},
      {"a target read 503", test_support::html_page(503), std::nullopt, R"("failed")", 1},
      {"a target with errors", json_answer(200, R"({"errors":[{"type":"NOT_FOUND"}],"data":null})"), std::nullopt,
       R"("context_changed")", 1},
      {"a mutation with errors", json_answer(200, viewed_target_answer),
       json_answer(200, R"({"errors":[{"message":"Path not in diff"}],"data":{"markFileAsViewed":null}})"), R"("rejected")", 2},
      {"a mutation 410", json_answer(200, viewed_target_answer), json_answer(410, "{}"), R"("context_changed")", 2},
      {"a mutation 502", json_answer(200, viewed_target_answer), test_support::html_page(502), R"("outcome_unknown")", 2},
      {"a mutation answered with a page", json_answer(200, viewed_target_answer), test_support::html_page(200),
       R"("outcome_unknown")", 2},
  };
  // Routes and requests are reset for each case, so one case's answers can't serve the next.
  // Without a write route the expected count of 1 shows the mutation was never sent.
  for (const Case& c : cases) {
    forge_.clear_routes();
    forge_.clear_requests();
    graphql("repository(owner:", {c.target});
    if (c.write) graphql("markFileAsViewed", {*c.write});
    EXPECT_EQ(outcome(set_viewed(viewed())), c.expected) << c.name;
    EXPECT_EQ(forge_.requests().size(), c.requests) << c.name;
  }
}

TEST_F(MarkExchange, GithubThreadLookedUpThenResolved) {
  // The thread lookup is routed by the text PullRequestReviewThread in its query.
  graphql("PullRequestReviewThread", {json_answer(200, thread_answer)});
  graphql("resolveReviewThread", {json_answer(200, R"({"data":{"resolveReviewThread":{"thread":{"isResolved":true}}}})")});
  EXPECT_EQ(outcome(set_resolved(thread(), ForgeKind::github)), "ok");
  auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The lookup sends only the thread id as its variable.
  EXPECT_EQ(boost::json::parse(requests[0].body),
            boost::json::parse(R"({"query":")" + std::string(forge::review::thread_target_query) +
                               R"(","variables":{"id":"PRRT_5"}})"));
  EXPECT_EQ(requests[1].graphql_query(), forge::review::resolve_mutation);

  struct Case {
    std::string name;
    bool resolve;
    ForgeAnswer look_up;
    std::optional<ForgeAnswer> write;
    std::string expected;
    std::size_t requests;
  };
  // A thread on pull request 9 is refused after the lookup alone. A 404 means context_changed on
  // the lookup but thread_unavailable on the mutation, as in the status table.
  const std::vector<Case> cases{
      {"another pull request's thread", true,
       json_answer(200, R"({"data":{"node":{"pullRequest":{"url":"https://ghe.test/o/r/pull/9","number":9}}}})"),
       std::nullopt, R"("thread_unavailable")", 1},
      {"a look-up 404", true, json_answer(404, "{}"), std::nullopt, R"("context_changed")", 1},
      {"a mutation 404", true, json_answer(200, thread_answer), json_answer(404, "{}"), R"("thread_unavailable")", 2},
      {"reopened but still resolved", false, json_answer(200, thread_answer),
       json_answer(200, R"({"data":{"unresolveReviewThread":{"thread":{"isResolved":true}}}})"), R"("outcome_unknown")", 2},
      {"a mutation with errors", true, json_answer(200, thread_answer), json_answer(200, R"({"errors":[{}]})"),
       R"("rejected")", 2},
  };
  for (const Case& c : cases) {
    forge_.clear_routes();
    forge_.clear_requests();
    graphql("PullRequestReviewThread", {c.look_up});
    // Reopening cases route only the unresolve mutation, so sending the wrong mutation finds no
    // answer.
    if (c.write) graphql(c.resolve ? "resolveReviewThread" : "unresolveReviewThread", {*c.write});
    EXPECT_EQ(outcome(set_resolved(thread(c.resolve), ForgeKind::github)), c.expected) << c.name;
    EXPECT_EQ(forge_.requests().size(), c.requests) << c.name;
  }
}

TEST_F(MarkExchange, GitlabDiscussionResolvedWithAnAnswerThatShowsIt) {
  // The lookup answer is "merged", yet resolving still succeeds, so this write does not require an
  // open merge request.
  const std::string mr = R"({"web_url":"https://ghe.test/o/r/pull/5","iid":5,"state":"merged"})";
  forge_.route({.path = gitlab_mr, .answers = {json_answer(200, mr)}});
  // The id "a/b c" goes into the path as one segment, with the slash as %2F and the space as %20.
  forge_.route({.method = "PUT",
                .path = gitlab_mr + "/discussions/a%2Fb%20c",
                .answers = {json_answer(200, R"({"id":"a/b c","notes":[{"resolvable":true,"resolved":true}]})")}});
  EXPECT_EQ(outcome(set_resolved(thread(true, "a/b c"), ForgeKind::gitlab)), "ok");
  auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "PUT");
  // The PUT body carries only the requested state.
  EXPECT_EQ(requests[1].body, R"({"resolved":true})");

  // Reopening, answered with the note still resolved: the change is not confirmed.
  EXPECT_EQ(outcome(set_resolved(thread(false, "a/b c"), ForgeKind::gitlab)), R"("outcome_unknown")");
  // The same route still answers with a resolved note, so the reopen is contradicted.
  EXPECT_EQ(forge_.requests().back().body, R"({"resolved":false})");

  forge_.clear_requests();
  // The lookup now answers with the URL /pull/6, so the thread is refused as context_changed
  // before any PUT.
  forge_.route({.path = gitlab_mr, .answers = {json_answer(200, R"({"web_url":"https://ghe.test/o/r/pull/6","iid":5})")}});
  EXPECT_EQ(outcome(set_resolved(thread(true, "a/b c"), ForgeKind::gitlab)), R"("context_changed")");
  EXPECT_EQ(forge_.requests().size(), 1u);

  // A thread id of dots stays one segment: folded away, the change would go to the merge request
  // itself, whose answer has no notes to contradict it.
  for (const std::string id : {"..", "."}) {
    forge_.clear_routes();
    forge_.clear_requests();
    // Both the lookup route and the PUT route are on the merge request path itself.
    forge_.route({.path = gitlab_mr, .answers = {json_answer(200, mr)}});
    forge_.route({.method = "PUT", .path = gitlab_mr, .answers = {json_answer(200, mr)}});
    // The PUT goes to /discussions/%2E or %2E%2E, which no route serves, so the result is
    // thread_unavailable even though an answer without notes would otherwise pass.
    EXPECT_EQ(outcome(set_resolved(thread(true, id), ForgeKind::gitlab)), R"("thread_unavailable")") << id;
    ASSERT_EQ(forge_.requests().size(), 2u) << id;
    // Dots are percent-encoded as %2E, so the segment cannot be dropped or folded into its parent.
    EXPECT_EQ(forge_.requests()[1].path, gitlab_mr + "/discussions/" + (id == "." ? "%2E" : "%2E%2E")) << id;
  }

  // A thread id out of bounds is refused before any request.
  forge_.clear_requests();
  // An id of 513 characters, or an empty one, is refused on either forge without a request.
  EXPECT_EQ(outcome(set_resolved(thread(true, std::string(513, 'd')), ForgeKind::gitlab)), R"("thread_unavailable")");
  EXPECT_EQ(outcome(set_resolved(thread(true, ""), ForgeKind::github)), R"("thread_unavailable")");
  EXPECT_TRUE(forge_.requests().empty());
}

}  // namespace

}  // namespace forge_review_marks_test

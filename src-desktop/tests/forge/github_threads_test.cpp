// GitHub's conversation nodes, git trees, commit authors and the pull requests of a commit, read
// from small JSON fixtures, and the exact texts of the queries that ask for them.

#include "forge/github_threads.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "forge/pull_request_print.hpp"

namespace forge_github_threads_test {

namespace {

using model::PullRequestComment;
using model::PullRequestReview;
using model::PullRequestThread;
using model::ReviewState;

boost::json::value parse(std::string_view text) { return boost::json::parse(text); }

// Reader output as a line of text, so that a failing case shows which field differs.
std::string show(const std::optional<PullRequestComment>& c) {
  if (!c) return "none";
  return "id=" + c->id + " author=" + c->author.value_or("-") + " avatar=" + c->author_avatar_url.value_or("-") +
         " bot=" + (c->author_is_bot ? (*c->author_is_bot ? "yes" : "no") : "-") + " body=" + c->body +
         " at=" + c->created_at + " url=" + c->url.value_or("-") + " system=" + (c->system ? "yes" : "no");
}

// A node is rejected only when its id is not a string or the node is not an object at all. Other
// fields that are missing or of the wrong type read as empty or absent, as the C3 case with a
// numeric body and a null author shows.
TEST(GithubComment, ReadsWhatItCanAndNeedsAStringId) {
  struct Case {
    std::string node;
    std::string read;
  };
  // The typename decides author_is_bot. Bot gives yes, and User and Organization give no. Any
  // other typename, such as Enterprise, leaves it unknown. An empty url reads as absent, while an
  // empty id or an empty login is kept as it is.
  const Case cases[] = {
      {R"({"id":"C1","body":"hi","createdAt":"2024-01-02T03:04:05Z","url":"https://gh.test/c/1",)"
       R"("author":{"login":"ana","avatarUrl":"https://avatars.gh.test/u/1","__typename":"User"}})",
       "id=C1 author=ana avatar=https://avatars.gh.test/u/1 bot=no body=hi at=2024-01-02T03:04:05Z "
       "url=https://gh.test/c/1 system=no"},
      // A picture served over plain http is not shown; a bot is a bot; an empty login is still a login.
      {R"({"id":"","author":{"login":"","avatarUrl":"http://avatars.gh.test/u/2","__typename":"Bot"}})",
       "id= author= avatar=- bot=yes body= at= url=- system=no"},
      {R"({"id":"C3","url":"","author":null,"body":7})", "id=C3 author=- avatar=- bot=- body= at= url=- system=no"},
      {R"({"id":"C4","author":{"login":"org","__typename":"Organization"}})",
       "id=C4 author=org avatar=- bot=no body= at= url=- system=no"},
      {R"({"id":"C5","author":{"login":"ghost","__typename":"Enterprise"}})",
       "id=C5 author=ghost avatar=- bot=- body= at= url=- system=no"},
      {R"({"id":5,"body":"x"})", "none"},
      {R"({"body":"x"})", "none"},
      {R"(["id","C6"])", "none"},
      {R"(null)", "none"},
  };
  // The node text is streamed on failure, so a mismatch names the fixture that produced it.
  for (const Case& c : cases) EXPECT_EQ(show(forge::github::parse_comment(parse(c.node))), c.read) << c.node;
}

// Only the four submitted states, spelled in upper case, are kept. PENDING, a lower-case state, a
// missing state, a missing id and a numeric id all drop the node.
TEST(GithubReview, KeepsSubmittedReviewsWithSomethingToSay) {
  struct Case {
    std::string node;
    std::optional<ReviewState> state;  // none: left out
    // The expected body defaults to empty, so a kept review without a body field must read with an
    // empty body, as R3 does.
    std::string body = {};
  };
  // Only COMMENTED needs a non-blank body. APPROVED with an empty body and DISMISSED with none are
  // kept, while COMMENTED with only spaces or with no body is dropped.
  const Case cases[] = {
      {R"({"id":"R1","state":"APPROVED","body":""})", ReviewState::approved},
      {R"({"id":"R2","state":"CHANGES_REQUESTED","body":"fix"})", ReviewState::changes_requested, "fix"},
      {R"({"id":"R3","state":"DISMISSED"})", ReviewState::dismissed},
      {R"({"id":"R4","state":"COMMENTED","body":"looks fine"})", ReviewState::commented, "looks fine"},
      // A comment review whose body is blank only carries line comments, which the threads show.
      {R"({"id":"R5","state":"COMMENTED","body":"   "})", std::nullopt},
      {R"({"id":"R6","state":"COMMENTED"})", std::nullopt},
      {R"({"id":"R7","state":"PENDING","body":"draft"})", std::nullopt},
      {R"({"id":"R8","state":"approved","body":"x"})", std::nullopt},
      {R"({"id":"R9","body":"x"})", std::nullopt},
      {R"({"state":"APPROVED","body":"x"})", std::nullopt},
      {R"({"id":10,"state":"APPROVED"})", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto review = forge::github::parse_review(parse(c.node));
    // ASSERT ends the test on a mismatch, so *c.state below is never read when the case expects no
    // review.
    ASSERT_EQ(review.has_value(), c.state.has_value()) << c.node;
    if (!review) continue;
    EXPECT_EQ(review->state, *c.state) << c.node;
    EXPECT_EQ(review->body, c.body) << c.node;
  }
  // A full node checks every field's mapping at once, including that a Mannequin typename counts
  // as not a bot.
  const auto full = forge::github::parse_review(parse(
      R"({"id":"R","state":"APPROVED","body":"ok","createdAt":"t","url":"https://gh.test/r",)"
      R"("author":{"login":"bo","avatarUrl":"https://avatars.gh.test/b","__typename":"Mannequin"}})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (PullRequestReview{.id = "R",
                                      .author = "bo",
                                      .author_avatar_url = "https://avatars.gh.test/b",
                                      .author_is_bot = false,
                                      .body = "ok",
                                      .created_at = "t",
                                      .url = "https://gh.test/r",
                                      .state = ReviewState::approved}));
}

TEST(GithubThread, PositionFlagsCommentsAndNextPage) {
  struct Case {
    std::string node;
    std::string read;  // id path line side resolved outdated hunk comments incomplete cursor, or "none"
  };
  const auto show_thread = [](const std::optional<forge::github::ThreadRead>& read) -> std::string {
    if (!read) return "none";
    const PullRequestThread& t = read->thread;
    // Any side that is set and is not left prints as right. The fixtures therefore decide which
    // values the reader accepts: BOTH in T3 leaves side unset.
    std::string side = !t.side ? "-" : *t.side == model::DiffSide::left ? "left" : "right";
    std::string resolved = !t.resolved ? "-" : *t.resolved ? "resolved" : "open";
    std::string comments;
    for (const auto& c : t.comments) comments += c.id + ",";
    return t.id + " " + t.path.value_or("-") + " " + (t.line ? std::to_string(*t.line) : "-") + " " + side + " " +
           resolved + " " + (t.outdated ? "outdated" : "current") + " " + t.diff_hunk.value_or("-") + " [" +
           comments + "] " + (t.incomplete ? "incomplete" : "complete") + " " + read->next_cursor.value_or("-");
  };
  // T1 shows that the current line wins over originalLine and that the hunk comes from the first
  // comment. T3 shows that a negative line, a fractional originalLine, an empty path and an
  // unknown side are each dropped on their own rather than rejecting the thread.
  const Case cases[] = {
      {R"({"id":"T1","path":"src/a.cpp","line":12,"originalLine":10,"diffSide":"RIGHT","isResolved":false,"isOutdated":false,)"
       R"("comments":{"pageInfo":{"hasNextPage":false,"endCursor":"c9"},"nodes":[{"id":"C1","diffHunk":"@@ -1 +1 @@"},{"id":"C2"}]}})",
       "T1 src/a.cpp 12 right open current @@ -1 +1 @@ [C1,C2,] complete -"},
      // An outdated line is placed where it was first commented on.
      {R"({"id":"T2","line":null,"originalLine":7,"diffSide":"LEFT","isResolved":true,"isOutdated":true})",
       "T2 - 7 left resolved outdated - [] complete -"},
      {R"({"id":"T3","line":-1,"originalLine":1.5,"path":"","diffSide":"BOTH"})", "T3 - - - - current - [] complete -"},
      {R"({"id":"T4","line":5000000000})", "T4 - 4294967295 - - current - [] complete -"},
      // More comments than came with the thread: paged from the cursor.
      {R"({"id":"T5","comments":{"pageInfo":{"hasNextPage":true,"endCursor":"next"},"nodes":[{"id":"C1","diffHunk":""},{"id":7}]}})",
       "T5 - - - - current - [C1,] incomplete next"},
      // More, but no cursor to page from: incomplete for good.
      {R"({"id":"T6","comments":{"pageInfo":{"hasNextPage":true},"nodes":[]}})", "T6 - - - - current - [] incomplete -"},
      {R"({"id":"T7","comments":{"pageInfo":{"hasNextPage":"yes","endCursor":"x"},"nodes":{}}})",
       "T7 - - - - current - [] complete -"},
      {R"({"path":"a","line":1})", "none"},
      {R"({"id":3})", "none"},
      {R"("T8")", "none"},
  };
  // T4 shows that a line beyond the 32-bit range is clamped to 4294967295. T5 skips the comment
  // whose id is a number and treats its empty diffHunk as none. T7 shows that a non-boolean
  // hasNextPage counts as no further page, and that a nodes object yields no comments.
  for (const Case& c : cases) EXPECT_EQ(show_thread(forge::github::parse_thread(parse(c.node))), c.read) << c.node;
}

TEST(GithubConversation, IncompleteWhenAConnectionOrAThreadWasNotReadToItsEnd) {
  // The middle comment has no id and is dropped, so C2 ends up second of two.
  const boost::json::value comments = parse(R"([{"id":"C1","body":"a"},{"body":"no id"},{"id":"C2","body":"b"}])");
  // R1 is a COMMENTED review with a blank body and is dropped, as parse_review drops it; R2 is
  // kept.
  const boost::json::value reviews = parse(R"([{"id":"R1","state":"COMMENTED","body":" "},{"id":"R2","state":"APPROVED"}])");
  PullRequestThread done;
  done.id = "T1";
  PullRequestThread more;
  more.id = "T2";
  more.incomplete = true;

  // The last argument tells whether the connections were read to their end. With true and only
  // complete threads, the conversation is complete and the threads pass through unchanged.
  const auto whole = forge::github::assemble_conversation(comments.as_array(), reviews.as_array(), {done}, true);
  ASSERT_EQ(whole.comments.size(), 2u);
  EXPECT_EQ(whole.comments[1].id, "C2");
  ASSERT_EQ(whole.reviews.size(), 1u);
  EXPECT_EQ(whole.reviews[0].id, "R2");
  EXPECT_EQ(whole.threads, std::vector<PullRequestThread>{done});
  EXPECT_FALSE(whole.incomplete);
  EXPECT_FALSE(whole.unavailable);

  // One incomplete thread marks the whole conversation incomplete. So does a false last argument,
  // even when every thread is complete.
  EXPECT_TRUE(forge::github::assemble_conversation({}, {}, {done, more}, true).incomplete);
  EXPECT_TRUE(forge::github::assemble_conversation({}, {}, {done}, false).incomplete);
}

TEST(GithubTree, ListsTheBlobsOfTheHeadCommit) {
  // The result's sha comes from the second argument, not from the answer's own sha field. Only
  // entries whose type is exactly lower-case blob and whose path is a string are listed. Trees,
  // commit entries, a numeric path, a missing path, a bare string and BLOB are all skipped, and
  // the order of the rest is kept.
  const auto tree = forge::github::parse_tree(
      parse(R"({"sha":"x","tree":[{"path":"README.md","type":"blob"},{"path":"src","type":"tree"},)"
            R"({"path":"src/a b.c","type":"blob"},{"path":"vendor/lib","type":"commit"},{"path":7,"type":"blob"},)"
            R"({"type":"blob"},"src/b.c",{"path":"x","type":"BLOB"}],"truncated":true})"),
      "abc");
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree, (model::ForgeFileTree{"abc", {"README.md", "src/a b.c"}, true}));

  // A truncated flag that is not a boolean reads as false rather than failing the parse.
  const auto untruncated = forge::github::parse_tree(parse(R"({"tree":[],"truncated":"yes"})"), "abc");
  ASSERT_TRUE(untruncated);
  EXPECT_FALSE(untruncated->truncated);
  // The whole answer is rejected when tree is not an array, is missing, or the answer is not an
  // object.
  for (const char* answer : {R"({"tree":{}})", R"({"message":"Not Found"})", R"([{"tree":[]}])"})
    EXPECT_FALSE(forge::github::parse_tree(parse(answer), "abc")) << answer;
}

TEST(GithubCommitAuthors, QueryTextNumbersEachCommit) {
  // With zero commits the query still declares owner and name and leaves the repository selection
  // empty.
  EXPECT_EQ(forge::github::authors_query(0),
            "query($owner: String!, $name: String!) { repository(owner: $owner, name: $name) { } }");
  // Commit i gets a GitObjectID variable oi and an alias ci, so parse_commit_authors can match
  // each alias back to the pair at the same index.
  EXPECT_EQ(forge::github::authors_query(2),
            "query($owner: String!, $name: String!, $o0: GitObjectID!, $o1: GitObjectID!) { repository(owner: $owner, "
            "name: $name) { c0: object(oid: $o0) { ... on Commit { author { email user { login avatarUrl(size: 80) } } "
            "} } c1: object(oid: $o1) { ... on Commit { author { email user { login avatarUrl(size: 80) } } } } } }");
}

TEST(GithubCommitAuthors, AnswersThePairsWhoseAuthorMatches) {
  const std::vector<forge::github::AuthorPair> pairs{
      {"ana@example.com", "a1"}, {"bo@example.com", "b2"}, {"cy@example.com", "c3"},
      {"di@example.com", "d4"},  {"ed@example.com", "e5"}, {"fe@example.com", "f6"}};
  // Alias ci answers pairs[i]. A pair is kept only when the answered email equals the pair's email
  // after trimming and ignoring case, as c0 shows. The result carries the pair's email, not the
  // answer's.
  const auto found = forge::github::parse_commit_authors(
      parse(R"({"data":{"repository":{)"
            R"("c0":{"author":{"email":"  ANA@Example.com ","user":{"login":"ana","avatarUrl":"https://avatars.gh.test/a"}}},)"
            R"("c1":{"author":{"email":"bo@example.com","user":null}},)"
            R"("c2":{"author":{"email":"someone@else.com","user":{"login":"x"}}},)"
            R"("c3":{"author":{"email":"di@example.com","user":{"avatarUrl":"https://a"}}},)"
            R"("c4":null,)"
            R"("c5":{"author":{"email":"fe@example.com"}}}}})"),
      pairs);
  ASSERT_TRUE(found);
  using forge::avatars::CommitAuthor;
  // A matching email with a null or absent user is kept with an empty author. A user without a
  // login, as in c3, drops the pair, and so do a null alias and a different email.
  const std::vector<std::pair<std::string, CommitAuthor>> expected{
      {"ana@example.com", {"ana", "https://avatars.gh.test/a"}},
      {"bo@example.com", {}},
      {"fe@example.com", {}},
  };
  EXPECT_EQ(*found, expected);
  // A null repository or an answer without data fails as a whole, unlike a single null commit
  // alias.
  EXPECT_FALSE(forge::github::parse_commit_authors(parse(R"({"data":{"repository":null}})"), pairs));
  EXPECT_FALSE(forge::github::parse_commit_authors(parse(R"({"errors":[]})"), pairs));
}

// A pull-request node as the field list selects it, of repository `repository`.
std::string request_node(int number, std::string_view repository, std::string_view state = "OPEN") {
  // Every node shares its title, head branch and url pattern; only the number, repository and
  // state vary, with the state defaulting to OPEN.
  return R"({"number":)" + std::to_string(number) + R"(,"title":"t","url":"https://gh.test/o/r/pull/)" +
         std::to_string(number) + R"(","state":")" + std::string(state) +
         R"(","headRefName":"feat","repository":{"nameWithOwner":")" + std::string(repository) + R"("}})";
}

// Wraps the nodes into a commit answer whose pageInfo carries the given hasNextPage and always the
// cursor c.
std::string commit_answer(const std::vector<std::string>& nodes, bool more) {
  std::string joined;
  // Commas go only between nodes, so the array stays valid JSON, including when there are no
  // nodes.
  for (const std::string& node : nodes) joined += (joined.empty() ? "" : ",") + node;
  return R"({"data":{"repository":{"object":{"associatedPullRequests":{"pageInfo":{"hasNextPage":)" +
         std::string(more ? "true" : "false") + R"(,"endCursor":"c"},"nodes":[)" + joined + "]}}}}}";
}

TEST(GithubCommitRequests, QueryText) {
  // The page size of fifty is why the case below with fifty nodes and hasNextPage true is the
  // full-page case.
  EXPECT_EQ(forge::github::commit_requests_query(),
            "query($owner: String!, $name: String!, $oid: GitObjectID!) { repository(owner: $owner, name: $name) { "
            "object(oid: $oid) { ... on Commit { associatedPullRequests(first: 50) { pageInfo { hasNextPage endCursor } "
            "nodes { number title url state isDraft headRefName headRefOid mergeCommit { oid } isCrossRepository "
            "baseRefName reviewDecision updatedAt mergeable additions deletions changedFiles author { login "
            "avatarUrl(size: 80) } lastCommit: commits(last: 1) { nodes { commit { statusCheckRollup { state } } } } "
            "repository { nameWithOwner } } } } } } }");
}

TEST(GithubCommitRequests, ThisRepositorysRequestsAndWhetherMoreExist) {
  const auto numbers = [](const model::CommitRequests& found) {
    std::vector<std::uint64_t> out;
    for (const auto& request : found.pull_requests) out.push_back(request.number);
    return out;
  };
  std::vector<std::string> fifty;
  for (int n = 1; n <= 50; ++n) fifty.push_back(request_node(n, "Octo/App"));
  // Repository names compare without regard to case, so nodes of Octo/App count for octo/app. The
  // fifty nodes are all kept, and hasNextPage true alone marks the result truncated.
  const auto many = forge::github::parse_commit_requests(parse(commit_answer(fifty, true)), "octo/app");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->pull_requests.size(), 50u);
  EXPECT_TRUE(many->truncated);

  // A fork's request is not this repository's and changes nothing; an unreadable node means the
  // answer misses one.
  const auto mixed = forge::github::parse_commit_requests(
      parse(commit_answer({request_node(1, "octo/app"), request_node(2, "fork/app"), request_node(3, "octo/app", "DRAFT"),
                           R"({"number":4})", request_node(5, "octo/app", "MERGED")},
                          false)),
      "octo/app");
  ASSERT_TRUE(mixed);
  // Only 1 and 5 remain. The fork's request is filtered out, and the DRAFT-state node and the node
  // with only a number are not kept. Since forks_only below shows that a fork alone does not
  // truncate, the truncation here follows from the nodes that were not kept.
  EXPECT_EQ(numbers(*mixed), (std::vector<std::uint64_t>{1, 5}));
  EXPECT_TRUE(mixed->truncated);
  const auto forks_only = forge::github::parse_commit_requests(
      parse(commit_answer({request_node(2, "fork/app")}, false)), "octo/app");
  ASSERT_TRUE(forks_only);
  EXPECT_TRUE(forks_only->pull_requests.empty());
  EXPECT_FALSE(forks_only->truncated);

  // A null object yields an empty, untruncated result rather than a failure.
  const auto unknown = forge::github::parse_commit_requests(parse(R"({"data":{"repository":{"object":null}}})"), "o/r");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, model::CommitRequests{});
  // A missing object, a missing connection, null data, or a nodes field that is not an array each
  // fail the parse.
  for (const char* answer : {R"({"data":{"repository":{}}})", R"({"data":{"repository":{"object":{}}}})",
                             R"({"data":null})", R"({"data":{"repository":{"object":{"associatedPullRequests":{"nodes":{}}}}}})"})
    EXPECT_FALSE(forge::github::parse_commit_requests(parse(answer), "o/r")) << answer;
}

}  // namespace

}  // namespace forge_github_threads_test

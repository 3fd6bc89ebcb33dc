// The GitLab readers of discussions, tree pages and commit authors, as plain functions of JSON
// answers shaped like GitLab's.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "forge/commit_author.hpp"
#include "forge/gitlab_threads.hpp"
#include "model/pull_request_conversation.hpp"

namespace forge_gitlab_threads_test {

namespace {

using boost::json::parse;
using boost::json::value;
using forge::avatars::CommitAuthor;
using forge::gitlab::AuthorLookup;

constexpr const char* mr_url = "https://gl.test/group/app/-/merge_requests/7";
constexpr const char* head = "1111111111111111111111111111111111111111";

// Wraps the discussions array in a span over its own elements, runs it through parse_conversation
// and serializes the result with model::to_json_value, so tests compare whole JSON values;
// complete defaults to true, meaning every page was read.
value conversation_json(const value& discussions, std::optional<std::string_view> head_oid, bool complete = true) {
  const auto& list = discussions.as_array();
  return model::to_json_value(
      forge::gitlab::parse_conversation(std::span<const value>(list.data(), list.size()), head_oid, mr_url, complete));
}

// Everything one merge request's discussions can hold, in one answer: approval events and other
// system notes among individual notes, threads on new and old lines, and malformed entries.
TEST(GitlabConversation, ReadsNotesEventsAndThreadsInDiscussionOrder) {
  // Traces: in d1, the approval note with surrounding whitespace becomes an approved review with
  // an empty body. "added 2 commits" stays a system comment. Bob's http avatar is dropped to null.
  // Notes with no id or id -4 vanish. In d2, "unapproved" maps to dismissed, "requested changes"
  // to changes_requested, an empty username to a null author, and the string id "23" is dropped.
  const value discussions = parse(R"([
    {"id": "d1", "individual_note": true, "notes": [
      {"id": 11, "system": true, "body": "  approved this merge request\n", "created_at": "t11",
       "author": {"username": "ann", "avatar_url": "https://gl.test/ann.png", "bot": false}},
      {"id": 12, "system": true, "body": "added 2 commits", "created_at": "t12", "author": {"username": "ann"}},
      {"id": 13, "system": false, "body": "Looks good", "created_at": "t13",
       "author": {"username": "bob", "avatar_url": "http://gl.test/bob.png", "bot": true}},
      {"system": false, "body": "no id"},
      {"id": -4, "body": "negative id"}
    ]},
    {"id": "d2", "individual_note": true, "notes": [
      {"id": 21, "system": true, "body": "unapproved this merge request", "created_at": "t21"},
      {"id": 22, "system": true, "body": "requested changes", "created_at": "t22", "author": {"username": ""}},
      {"id": "23", "system": true, "body": "approved this merge request"}
    ]},
    {"id": "t1", "individual_note": false, "notes": [
      {"id": 31, "body": "Why?", "created_at": "t31", "resolvable": true, "resolved": true,
       "author": {"username": "cid"},
       "position": {"new_path": "src/a.c", "old_path": "src/old.c", "new_line": null, "old_line": 12,
                    "head_sha": "2222222222222222222222222222222222222222"}},
      {"id": 32, "system": true, "body": "approved this merge request", "created_at": "t32"}
    ]},
    {"id": "t2", "notes": [
      {"id": 41, "body": "here", "resolvable": false, "resolved": true,
       "position": {"new_path": null, "old_path": "gone.c", "new_line": 5, "head_sha": "1111111111111111111111111111111111111111"}}
    ]},
    {"id": "t3", "individual_note": "yes", "notes": [{"body": "no id"}, {"id": 1.5}]},
    {"id": "t4", "individual_note": false, "notes": []},
    {"id": 5, "individual_note": false, "notes": [{"id": 51}]},
    {"id": "t6", "individual_note": false, "notes": {"id": 61}},
    "not an object",
    {"id": "t7", "individual_note": false, "notes": [
      {"id": 71, "resolvable": true, "position": {"old_path": "x.c", "new_line": null, "old_line": null}}
    ]}
  ])");

  const value expected = parse(R"({
    "comments": [
      {"id": "12", "author": "ann", "authorAvatarUrl": null, "body": "added 2 commits", "createdAt": "t12",
       "url": "https://gl.test/group/app/-/merge_requests/7#note_12", "system": true},
      {"id": "13", "author": "bob", "authorAvatarUrl": null, "authorIsBot": true, "body": "Looks good",
       "createdAt": "t13", "url": "https://gl.test/group/app/-/merge_requests/7#note_13", "system": false}
    ],
    "reviews": [
      {"id": "11", "author": "ann", "authorAvatarUrl": "https://gl.test/ann.png", "authorIsBot": false, "body": "",
       "createdAt": "t11", "url": "https://gl.test/group/app/-/merge_requests/7#note_11", "state": "approved"},
      {"id": "21", "author": null, "authorAvatarUrl": null, "body": "", "createdAt": "t21",
       "url": "https://gl.test/group/app/-/merge_requests/7#note_21", "state": "dismissed"},
      {"id": "22", "author": null, "authorAvatarUrl": null, "body": "", "createdAt": "t22",
       "url": "https://gl.test/group/app/-/merge_requests/7#note_22", "state": "changes_requested"}
    ],
    "threads": [
      {"id": "t1", "path": "src/a.c", "line": 12, "side": "left", "resolved": true, "outdated": true,
       "diffHunk": null, "incomplete": false, "comments": [
        {"id": "31", "author": "cid", "authorAvatarUrl": null, "body": "Why?", "createdAt": "t31",
         "url": "https://gl.test/group/app/-/merge_requests/7#note_31", "system": false},
        {"id": "32", "author": null, "authorAvatarUrl": null, "body": "approved this merge request",
         "createdAt": "t32", "url": "https://gl.test/group/app/-/merge_requests/7#note_32", "system": true}]},
      {"id": "t2", "path": null, "line": 5, "side": "right", "resolved": null, "outdated": false,
       "diffHunk": null, "incomplete": false, "comments": [
        {"id": "41", "author": null, "authorAvatarUrl": null, "body": "here", "createdAt": "",
         "url": "https://gl.test/group/app/-/merge_requests/7#note_41", "system": false}]},
      {"id": "t3", "path": null, "line": null, "side": null, "resolved": null, "outdated": false,
       "diffHunk": null, "incomplete": false, "comments": []},
      {"id": "t7", "path": "x.c", "line": null, "side": null, "resolved": false, "outdated": false,
       "diffHunk": null, "incomplete": false, "comments": [
        {"id": "71", "author": null, "authorAvatarUrl": null, "body": "", "createdAt": "",
         "url": "https://gl.test/group/app/-/merge_requests/7#note_71", "system": false}]}
    ],
    "incomplete": false,
    "unavailable": false
  })");
  // Serializing the actual value on failure shows the whole mismatch, not just "values differ".
  const value got = conversation_json(discussions, head);
  EXPECT_EQ(got, expected) << boost::json::serialize(got);
}

// Outdated is true only in the first case, where both a head_oid and a head_sha exist and they
// differ. A missing head_oid, a null or absent head_sha, or a non-object position all give false.
TEST(GitlabConversation, OutdatedOnlyWhenBothHeadsAreKnownAndDiffer) {
  // One row per position: the raw JSON text spliced into a note, the head passed in, and the
  // expected outdated flag.
  struct Case {
    const char* position;
    std::optional<std::string_view> head_oid;
    bool outdated;
  };
  const Case cases[] = {
      {R"({"new_path": "a", "new_line": 1, "head_sha": "2222222222222222222222222222222222222222"})", head, true},
      {R"({"new_path": "a", "new_line": 1, "head_sha": "1111111111111111111111111111111111111111"})", head, false},
      {R"({"new_path": "a", "new_line": 1, "head_sha": "2222222222222222222222222222222222222222"})", std::nullopt, false},
      {R"({"new_path": "a", "new_line": 1, "head_sha": null})", head, false},
      {R"({"new_path": "a", "new_line": 1})", head, false},
      {R"("not a position")", head, false},
  };
  for (const Case& c : cases) {
    // Builds a one-thread, one-note discussion list. The thread has no individual_note, so it is
    // read as a thread and threads[0] always exists.
    const value discussions = parse(std::string(R"([{"id": "t", "notes": [{"id": 1, "position": )") + c.position + "}]}]");
    const value got = conversation_json(discussions, c.head_oid);
    EXPECT_EQ(got.at("threads").at(0).at("outdated"), value(c.outdated)) << c.position;
  }
}

// complete=false marks the result incomplete even with zero discussions. It never sets
// unavailable, which stays false in both modes.
TEST(GitlabConversation, IncompleteWhenPagesWereLeftUnread) {
  const value none = parse("[]");
  EXPECT_EQ(conversation_json(none, head, false).at("incomplete"), value(true));
  EXPECT_EQ(conversation_json(none, head, true).at("incomplete"), value(false));
  EXPECT_EQ(conversation_json(none, head, false).at("unavailable"), value(false));
}

// 99999999999 is above 4294967295 (2^32 - 1), so the line saturates at that maximum instead of
// wrapping or being rejected.
TEST(GitlabConversation, LinesBeyondThirtyTwoBitsAreClamped) {
  const value discussions = parse(R"([{"id": "t", "notes": [{"id": 1, "position": {"new_line": 99999999999}}]}])");
  EXPECT_EQ(conversation_json(discussions, head).at("threads").at(0).at("line"), value(4294967295u));
}

// Only a JSON number stored as a non-negative integer counts as an id. The string "7", -1, the
// double 2.0, arrays and null all give nullopt.
TEST(GitlabNote, NeedsANonNegativeIntegerId) {
  for (const char* note : {R"({"body": "x"})", R"({"id": "7"})", R"({"id": -1})", R"({"id": 2.0})", R"([1])", "null"})
    EXPECT_FALSE(forge::gitlab::parse_note(parse(note), mr_url).has_value()) << note;
  // The largest uint64 value is accepted and printed in full in both id and url. A non-string body
  // becomes an empty string rather than failing the note.
  const auto comment = forge::gitlab::parse_note(parse(R"({"id": 18446744073709551615, "body": 3})"), mr_url);
  ASSERT_TRUE(comment.has_value());
  EXPECT_EQ(comment->id, "18446744073709551615");
  EXPECT_EQ(comment->body, "");
  EXPECT_EQ(comment->url, std::string(mr_url) + "#note_18446744073709551615");
}

// Keeps only objects whose type is exactly "blob" (case-sensitive, so "BLOB" is skipped) and whose
// path is a string. Trees, submodule commits and bare strings are ignored, and order follows the
// page.
TEST(GitlabTreePage, ListsBlobPathsOnly) {
  const value page = parse(R"([
    {"id": "a", "name": "src", "type": "tree", "path": "src"},
    {"id": "b", "name": "lib", "type": "commit", "path": "vendor/lib"},
    {"id": "c", "name": "a.c", "type": "blob", "path": "src/a.c"},
    {"type": "blob", "path": 4},
    {"type": "BLOB", "path": "upper"},
    "src/b.c",
    {"id": "d", "name": "b c.md", "type": "blob", "path": "docs/b c.md"}
  ])");
  EXPECT_EQ(forge::gitlab::parse_tree_page(page), (std::vector<std::string>{"src/a.c", "docs/b c.md"}));
  // An empty array is a valid empty page, unlike the inputs below: an error object, null or a JSON
  // string yield nullopt.
  EXPECT_EQ(forge::gitlab::parse_tree_page(parse("[]")), std::vector<std::string>{});
  for (const char* not_a_page : {R"({"message": "404 Tree Not Found"})", "null", R"("[]")"})
    EXPECT_FALSE(forge::gitlab::parse_tree_page(parse(not_a_page)).has_value()) << not_a_page;
}

// authors_query(n) declares $r0..$r(n-1) and aliases each tree as c0..c(n-1). The aliases are the
// keys parse_commit_authors later reads back. With n = 0 the repository selection is left empty.
TEST(GitlabAuthorsQuery, NamesOneTreePerLookup) {
  EXPECT_EQ(forge::gitlab::authors_query(0), "query($path: ID!) { project(fullPath: $path) { repository { } } }");
  EXPECT_EQ(forge::gitlab::authors_query(2),
            "query($path: ID!, $r0: String!, $r1: String!) { project(fullPath: $path) { repository { "
            "c0: tree(ref: $r0) { lastCommit { authorEmail author { username avatarUrl } } } "
            "c1: tree(ref: $r1) { lastCommit { authorEmail author { username avatarUrl } } } } } }");
  // With ten lookups, the last alias is c9 and the parameter list closes right after $r9.
  const std::string ten = forge::gitlab::authors_query(10);
  EXPECT_THAT(ten, testing::HasSubstr(", $r9: String!)"));
  EXPECT_THAT(ten, testing::HasSubstr("c9: tree(ref: $r9) {"));
}

using Found = std::vector<std::pair<std::string, CommitAuthor>>;

// Builds the expected CommitAuthor from a username and an optional avatar.
CommitAuthor user(std::string login, std::optional<std::string> avatar = std::nullopt) {
  return CommitAuthor{std::move(login), std::move(avatar)};
}

// Each lookup pairs an email with the alias of the tree whose last commit should be checked.
// Results keep lookup order and contain only lookups that matched.
TEST(GitlabCommitAuthors, MatchesEachLookupToItsOwnCommit) {
  const std::vector<AuthorLookup> lookups = {
      {"ann@example.com", "c0"}, {"bob@example.com", "c1"}, {"cid@example.com", "c2"}, {"dee@example.com", "c3"},
      {"eve@example.com", "c4"}, {"fay@example.com", "c5"}, {"gus@example.com", "c6"}, {"hal@example.com", "c7"},
      {"ivy@example.com", "c8"}, {"jon@example.com", "c9"}, {"kim@example.com", "c10"}, {"lee@example.com", "c11"},
  };
  const value answer = parse(R"({"data": {"project": {"repository": {
    "c0": {"lastCommit": {"authorEmail": "  Ann@Example.COM ", "author": {"username": "ann", "avatarUrl": "/uploads/-/ann.png"}}},
    "c1": {"lastCommit": {"authorEmail": "someone.else@example.com", "author": {"username": "zed"}}},
    "c2": {"lastCommit": {"authorEmail": "cid@example.com", "author": null}},
    "c3": {"lastCommit": {"authorEmail": "dee@example.com"}},
    "c4": {"lastCommit": {"authorEmail": "eve@example.com", "author": {"username": "eve", "avatarUrl": "//evil.test/eve.png"}}},
    "c5": {"lastCommit": {"authorEmail": "fay@example.com", "author": {"username": "fay", "avatarUrl": "http://gl.test/fay.png"}}},
    "c6": {"lastCommit": {"authorEmail": "gus@example.com", "author": {"username": "gus", "avatarUrl": "https://cdn.test/gus.png"}}},
    "c7": {"lastCommit": {"authorEmail": "hal@example.com", "author": {"avatarUrl": "https://cdn.test/hal.png"}}},
    "c8": {"lastCommit": {"authorEmail": "ivy@example.com", "author": "ivy"}},
    "c9": {"lastCommit": null},
    "c10": null,
    "c12": {"lastCommit": {"authorEmail": "lee@example.com", "author": {"username": "lee"}}}
  }}}})");
  // "gl.test" is the host that relative avatar paths such as /uploads/-/ann.png are joined to.
  const auto found = forge::gitlab::parse_commit_authors(answer, "gl.test", lookups);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (Found{
                        {"ann@example.com", user("ann", "https://gl.test/uploads/-/ann.png")},
                        {"cid@example.com", CommitAuthor{}},
                        {"dee@example.com", CommitAuthor{}},
                        {"eve@example.com", user("eve")},
                        {"fay@example.com", user("fay")},
                        {"gus@example.com", user("gus", "https://cdn.test/gus.png")},
                    }));
}

// Without a repository object (null project, array repository, an errors-only answer or a
// non-object), the result is nullopt. An empty repository object is engaged, with no matches.
TEST(GitlabCommitAuthors, NothingWithoutTheRepositoryObject) {
  const std::vector<AuthorLookup> lookups = {{"ann@example.com", "c0"}};
  for (const char* answer : {R"({"data": {"project": null}})", R"({"data": {"project": {"repository": []}}})",
                             R"({"errors": [{"message": "boom"}]})", "[]"})
    EXPECT_FALSE(forge::gitlab::parse_commit_authors(parse(answer), "gl.test", lookups).has_value()) << answer;
  EXPECT_EQ(forge::gitlab::parse_commit_authors(parse(R"({"data": {"project": {"repository": {}}}})"), "gl.test", lookups),
            Found{});
}

}  // namespace

}  // namespace forge_gitlab_threads_test

// The list query, the cursor bound and the addresses the read commands build from outside names.

#include "forge/pull_request_reads.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "forge/detail.hpp"
#include "model/pull_request.hpp"

namespace forge_pull_request_reads_test {

namespace {

using model::PullRequestState;

// The fixed tail that every expected list query ends with. It holds the paging info and each
// node's fields, and asks only for the last commit's check rollup. The closing braces end every
// selection set opened before it, back to the query itself.
constexpr std::string_view page_and_fields =
    "pageInfo { hasNextPage endCursor } nodes { number title url state isDraft headRefName headRefOid mergeCommit { "
    "oid } isCrossRepository baseRefName reviewDecision updatedAt mergeable additions deletions changedFiles author { "
    "login avatarUrl(size: 80) } lastCommit: commits(last: 1) { nodes { commit { statusCheckRollup { state } } } } } "
    "} } }";

TEST(GithubListQuery, StateClauseEndsInItsOwnSeparator) {
  // Builds the expected query for one state clause. The clause carries its own trailing comma and
  // space, so the empty clause for no filter leaves exactly one separator between "after: $after,"
  // and "orderBy".
  const auto query = [](std::string_view filter) {
    return "query($owner: String!, $name: String!, $first: Int!, $after: String) { repository(owner: $owner, name: "
           "$name) { pullRequests(first: $first, after: $after, " +
           std::string(filter) + "orderBy: {field: UPDATED_AT, direction: DESC}) { " + std::string(page_and_fields);
  };
  // No state at all means no states argument, rather than an empty list.
  EXPECT_EQ(forge::github::list_query(std::nullopt), query(""));
  EXPECT_EQ(forge::github::list_query(PullRequestState::open), query("states: [OPEN], "));
  EXPECT_EQ(forge::github::list_query(PullRequestState::closed), query("states: [CLOSED], "));
  EXPECT_EQ(forge::github::list_query(PullRequestState::merged), query("states: [MERGED], "));
}

TEST(RequestCursor, BoundedBeforeAnyRequest) {
  const std::string refused = "Could not read the ghe.test response: invalid request cursor";
  struct Case {
    std::optional<std::string> cursor;
    bool accepted;
  };
  // A missing cursor passes and asks for the first page. Lengths from 1 to 4096 bytes pass. An
  // empty cursor and one of 4097 bytes are refused with one message that names the host.
  const Case cases[] = {
      {std::nullopt, true}, {"Y3Vyc29y", true}, {std::string(4096, 'c'), true},
      {"", false},          {std::string(4097, 'c'), false},
  };
  for (const Case& c : cases) {
    const auto checked = forge::check_cursor("ghe.test", c.cursor);
    // The label is the cursor's length, not the cursor, so the 4096- and 4097-byte cases stay
    // short in the output.
    EXPECT_EQ(checked.has_value(), c.accepted) << (c.cursor ? c.cursor->size() : 0);
    if (!checked) {
      EXPECT_EQ(checked.error().message(), refused);
    }
  }
}

TEST(ReadAddresses, OutsideNamesStayInTheirOwnSegments) {
  forge::Settings settings;
  const std::string oid(40, 'a');
  struct Case {
    std::string built;
    std::string expected;
  };
  const model::ForgeRemote remote{"origin", model::ForgeKind::github, "ghe.test", "o", "r", "", std::nullopt};
  model::ForgeRemote dotted = remote;
  dotted.owner = "..";
  dotted.name = "x/../y";
  model::ForgeRemote public_host = remote;
  public_host.host = "github.com";
  // The github.com host maps to api.github.com, and any other host gets /api/v3 under itself. A
  // segment made only of dots has its dots percent-encoded, as ".." becomes "%2E%2E", and '/',
  // '?', '#', '=' and '%' inside a name are always encoded. GitHub contents paths keep their '/'
  // separators and encode the rest byte by byte. GitLab encodes the whole file path as a single
  // segment, as "docs/a b.md" becomes "docs%2Fa%20b.md".
  const Case cases[] = {
      {forge::github::diff_url(settings, remote, 7), "https://ghe.test/api/v3/repos/o/r/pulls/7"},
      {forge::github::diff_url(settings, public_host, 7), "https://api.github.com/repos/o/r/pulls/7"},
      // A dot segment would be resolved away by the client and move the token's request.
      {forge::github::diff_url(settings, dotted, 7), "https://ghe.test/api/v3/repos/%2E%2E/x%2F..%2Fy/pulls/7"},
      {forge::github::contents_url(settings, "ghe.test", "fork", "r", "docs/a b.md", oid),
       "https://ghe.test/api/v3/repos/fork/r/contents/docs/a%20b.md?ref=" + oid},
      {forge::github::contents_url(settings, "ghe.test", ".", "r?x=1#", "ü/%.md", oid),
       "https://ghe.test/api/v3/repos/%2E/r%3Fx%3D1%23/contents/%C3%BC/%25.md?ref=" + oid},
      {forge::github::tree_url(settings, "ghe.test", "fork", "r", oid),
       "https://ghe.test/api/v3/repos/fork/r/git/trees/" + oid + "?recursive=1"},
      {forge::gitlab::file_url(settings, "gitlab.test", 42, "docs/a b.md", oid),
       "https://gitlab.test/api/v4/projects/42/repository/files/docs%2Fa%20b.md/raw?ref=" + oid},
      {forge::gitlab::tree_url(settings, "gitlab.test", 42, oid),
       "https://gitlab.test/api/v4/projects/42/repository/tree?ref=" + oid + "&recursive=true&per_page=100"},
  };
  // Each built address must match its expected text byte for byte, including the query parameters.
  for (const Case& c : cases) EXPECT_EQ(c.built, c.expected);
}

}  // namespace

}  // namespace forge_pull_request_reads_test

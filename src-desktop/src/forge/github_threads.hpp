#pragma once

// GitHub's conversation of a pull request read from its GraphQL nodes (comments, submitted reviews,
// review threads with their comments), the file tree of a head commit from the REST git-tree
// answer, the batch query that asks which accounts authored a set of commits, and the pull requests
// that contain one commit.
//
// The readers are plain functions of parsed JSON and never fail on a single node: a node they
// cannot read is left out, and only a missing top-level part makes a reader yield nothing, which the
// caller reports with its own detail. The one request here (`commit_requests`) blocks its thread:
// asynchronous callers run it on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "forge/commit_author.hpp"
#include "forge/error.hpp"
#include "forge/settings.hpp"
#include "model/forge.hpp"
#include "model/pull_request.hpp"

namespace http {
class Client;
}

namespace forge::github {

// A comment node: a JSON object with a string "id"; otherwise nothing.
std::optional<model::PullRequestComment> parse_comment(const boost::json::value& node);

// A submitted review: its state one of the four verdict words (a pending review is left out), a
// string "id", and for a plain comment review a body that is not blank.
std::optional<model::PullRequestReview> parse_review(const boost::json::value& node);

// A review thread with the comments that came with it, and the cursor of its next comment page
// (only while the thread says it has one).
struct ThreadRead {
  model::PullRequestThread thread;
  std::optional<std::string> next_cursor;
};
std::optional<ThreadRead> parse_thread(const boost::json::value& node);

// The conversation from the comment and review nodes and the threads already read. "incomplete"
// when a connection was not read to its end or any thread holds more comments than were read;
// "unavailable" is left false.
model::PullRequestConversation assemble_conversation(std::span<const boost::json::value> comments,
                                                     std::span<const boost::json::value> reviews,
                                                     std::vector<model::PullRequestThread> threads, bool complete);

// Every blob path of a recursive git-tree answer, with GitHub's own truncation flag; nothing when
// the answer has no "tree" array.
std::optional<model::ForgeFileTree> parse_tree(const boost::json::value& answer, std::string head_oid);

// The query that asks, for commits numbered 0 to n-1 (variables "o0", "o1", ...), which account
// authored each; "owner" and "name" name the repository.
std::string authors_query(std::size_t commits);

// One commit asked about: the e-mail the caller knows its author by, and the commit id.
struct AuthorPair {
  std::string email;
  std::string oid;
};
// The answers, in pair order, for the pairs the forge could answer: an author whose e-mail matches
// the pair's (ASCII case ignored, spaces around it trimmed), with its account or none. Nothing when
// the answer holds no repository.
std::optional<std::vector<std::pair<std::string, avatars::CommitAuthor>>> parse_commit_authors(
    const boost::json::value& answer, std::span<const AuthorPair> pairs);

// The query of the pull requests (the first 50) that contain the commit "oid".
std::string commit_requests_query();

// The pull requests of this repository ("owner/name", ASCII case ignored) among those that
// contain the commit; pull requests of other repositories are left out. "truncated" when the forge
// had more than were read or a node could not be read. An unknown commit is an empty list.
std::optional<model::CommitRequests> parse_commit_requests(const boost::json::value& answer,
                                                           std::string_view full_name);

// Asks the forge (blocking); an unreadable answer is BadResponse "commit associations unavailable".
std::expected<model::CommitRequests, ForgeError> commit_requests(const http::Client& client, const Settings& settings,
                                                                 const model::ForgeRemote& remote,
                                                                 std::string_view token, std::string_view oid);

}  // namespace forge::github

#pragma once

// Readers of three GitLab answers: a merge request's discussions become the conversation the
// pull-request view shows (comments, approval events, threads on diff lines); one page of a
// repository tree becomes the file paths it names; and the answer to "who last committed at each
// of these commits" is matched back to the e-mail addresses that were asked about.
//
// None of them sends a request, and none fails on a single malformed node: such a node is left
// out. Only an answer that lacks its top-level part gives nothing, and the caller reports that.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

namespace model {
struct PullRequestComment;
struct PullRequestConversation;
}  // namespace model

namespace forge::avatars {
struct CommitAuthor;
}  // namespace forge::avatars

namespace forge::gitlab {

// The conversation of a merge request from its discussions in the order GitLab lists them:
// individual notes become comments (approval events among system notes become reviews), threaded
// discussions become threads. `head_oid` is the merge request's head commit: a thread whose
// position was made at another commit is outdated. `complete` says whether every discussion page
// was read. Never fails.
model::PullRequestConversation parse_conversation(std::span<const boost::json::value> discussions,
                                                  std::optional<std::string_view> head_oid,
                                                  std::string_view web_url, bool complete);

// One note as a comment whose address is "<web_url>#note_<id>"; nothing without an integer id.
std::optional<model::PullRequestComment> parse_note(const boost::json::value& note, std::string_view web_url);

// The file ("blob") paths of one page of a tree listing, in page order; nothing when the page is
// not an array.
std::optional<std::vector<std::string>> parse_tree_page(const boost::json::value& page);

// The GraphQL query that asks for the last commit's author at `count` commits, with the variables
// "path" (the project's full path) and "r0", "r1", ... (the commit ids).
std::string authors_query(std::size_t count);

// One lookup: an author e-mail (already cleaned: trimmed, lower case) and a commit of that author.
using AuthorLookup = std::pair<std::string, std::string>;

// The answer to authors_query matched to the lookups in order: an entry for each lookup whose
// commit was found and authored under that e-mail. Relative avatar paths are made absolute on
// `host`. Nothing when the answer has no repository object.
std::optional<std::vector<std::pair<std::string, avatars::CommitAuthor>>> parse_commit_authors(
    const boost::json::value& answer, std::string_view host, std::span<const AuthorLookup> lookups);

}  // namespace forge::gitlab

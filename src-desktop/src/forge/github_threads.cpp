/*
 * Reads GitHub's answers into model values: a pull request's conversation nodes, a recursive
 * git-tree, a batch of commit authors, and the pull requests that hold one commit. `parse_thread`
 * hands back each thread with the cursor of its next comment page, so a caller can fetch further
 * pages before `assemble_conversation` joins the raw comment and review nodes with the finished
 * threads. `authors_query` and `parse_commit_authors` are linked by an index: alias `c{i}` answers
 * variable `o{i}`, which must be the commit of `pairs[i]`. `commit_requests` sends
 * `commit_requests_query` and reads the answer with `parse_commit_requests`.
 */
#include "forge/github_threads.hpp"

#include <string>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/lenient_json.hpp"
#include "base/text.hpp"
#include "forge/github.hpp"
#include "forge/github_words.hpp"
#include "forge/transport.hpp"

namespace forge::github {

namespace lenient = base::lenient;

namespace {

// Only the exact words "RIGHT" and "LEFT" give a side. A missing or other word leaves the side
// unset and does not reject the thread.
std::optional<model::DiffSide> diff_side(const boost::json::value& node) {
  const auto* side = lenient::string_at(node, "/diffSide");
  if (side == nullptr) return std::nullopt;
  if (*side == "RIGHT") return model::DiffSide::right;
  if (*side == "LEFT") return model::DiffSide::left;
  return std::nullopt;
}

}  // namespace

// Only an object with an "id" is required. The other fields are read leniently, so a comment
// without author, body or date is still kept, with those parts unset or empty. Nodes read here are
// never system comments.
std::optional<model::PullRequestComment> parse_comment(const boost::json::value& node) {
  const auto id = lenient::text_at(node, "/id");
  if (!node.is_object() || !id) return std::nullopt;
  model::PullRequestComment comment;
  comment.id = *id;
  comment.author = lenient::text_at(node, "/author/login");
  comment.author_avatar_url = author_avatar(node);
  comment.author_is_bot = is_bot(node, "/author/__typename");
  comment.body = lenient::text_or_empty_at(node, "/body");
  comment.created_at = lenient::text_or_empty_at(node, "/createdAt");
  comment.url = lenient::non_empty_at(node, "/url");
  comment.system = false;
  return comment;
}

// The state is checked before the id. A word `review_state` does not map, such as that of a
// pending review, drops the node whatever else it holds.
std::optional<model::PullRequestReview> parse_review(const boost::json::value& node) {
  if (!node.is_object()) return std::nullopt;
  std::string body = lenient::text_or_empty_at(node, "/body");
  const auto* word = lenient::string_at(node, "/state");
  const auto state = word != nullptr ? review_state(*word) : std::nullopt;
  if (!state) return std::nullopt;
  // A plain comment review with nothing to say only repeats its line comments.
  if (*state == model::ReviewState::commented && base::trim(body).empty()) return std::nullopt;
  auto id = lenient::text_at(node, "/id");
  if (!id) return std::nullopt;
  model::PullRequestReview review;
  review.id = std::move(*id);
  review.author = lenient::text_at(node, "/author/login");
  review.author_avatar_url = author_avatar(node);
  review.author_is_bot = is_bot(node, "/author/__typename");
  review.body = std::move(body);
  review.created_at = lenient::text_or_empty_at(node, "/createdAt");
  review.url = lenient::non_empty_at(node, "/url");
  review.state = *state;
  return review;
}

std::optional<ThreadRead> parse_thread(const boost::json::value& node) {
  ThreadRead read;
  model::PullRequestThread& thread = read.thread;
  // The comments are gathered before the thread's own id is checked. A thread without an id is
  // dropped with them.
  if (const auto* comments = lenient::array_at(node, "/comments/nodes"))
    for (const boost::json::value& comment : *comments)
      if (auto parsed = parse_comment(comment)) thread.comments.push_back(std::move(*parsed));
  // A missing "hasNextPage" counts as the end of the comments, so such a thread is complete and
  // gets no cursor.
  thread.incomplete = lenient::flag_at(node, "/comments/pageInfo/hasNextPage").value_or(false);
  if (thread.incomplete) read.next_cursor = lenient::text_at(node, "/comments/pageInfo/endCursor");
  thread.side = diff_side(node);
  // A line that no longer exists in the diff is shown where it was first commented on.
  thread.line = lenient::clamped_count_at(node, "/line");
  if (!thread.line) thread.line = lenient::clamped_count_at(node, "/originalLine");
  auto id = lenient::text_at(node, "/id");
  if (!node.is_object() || !id) return std::nullopt;
  thread.id = std::move(*id);
  thread.path = lenient::non_empty_at(node, "/path");
  thread.resolved = lenient::flag_at(node, "/isResolved");
  thread.outdated = lenient::flag_at(node, "/isOutdated").value_or(false);
  // The hunk comes from the thread's first comment node only, and it is unset when the thread came
  // without comments.
  thread.diff_hunk = lenient::non_empty_at(node, "/comments/nodes/0/diffHunk");
  return read;
}

model::PullRequestConversation assemble_conversation(std::span<const boost::json::value> comments,
                                                     std::span<const boost::json::value> reviews,
                                                     std::vector<model::PullRequestThread> threads, bool complete) {
  model::PullRequestConversation conversation;
  for (const boost::json::value& node : comments)
    if (auto comment = parse_comment(node)) conversation.comments.push_back(std::move(*comment));
  for (const boost::json::value& node : reviews)
    if (auto review = parse_review(node)) conversation.reviews.push_back(std::move(*review));
  conversation.threads = std::move(threads);
  conversation.incomplete = !complete;
  // A thread with unread comments makes the whole conversation incomplete. For example, `complete`
  // true but one thread with more comments still gives incomplete.
  for (const model::PullRequestThread& thread : conversation.threads) conversation.incomplete |= thread.incomplete;
  conversation.unavailable = false;
  return conversation;
}

std::optional<model::ForgeFileTree> parse_tree(const boost::json::value& answer, std::string head_oid) {
  const auto* entries = lenient::array_at(answer, "/tree");
  // Only an object holding a "tree" array is read; any other answer yields nothing.
  if (!answer.is_object() || entries == nullptr) return std::nullopt;
  model::ForgeFileTree tree;
  tree.head_oid = std::move(head_oid);
  for (const boost::json::value& entry : *entries) {
    // Folders ("tree") and submodules ("commit") are not files of this repository.
    const auto* type = lenient::string_at(entry, "/type");
    const auto* path = lenient::string_at(entry, "/path");
    if (entry.is_object() && type != nullptr && *type == "blob" && path != nullptr) tree.paths.emplace_back(*path);
  }
  // A missing flag reads as a full tree.
  tree.truncated = lenient::flag_at(answer, "/truncated").value_or(false);
  return tree;
}

std::string authors_query(std::size_t commits) {
  std::string declarations;
  std::string fields;
  // For commits = 2 this gives ", $o0: GitObjectID!, $o1: GitObjectID!" and the fields "c0:
  // object(oid: $o0) {...} c1: object(oid: $o1) {...}". The doubled braces are fmt's escape for
  // literal ones.
  for (std::size_t i = 0; i < commits; ++i) {
    declarations += fmt::format(", $o{}: GitObjectID!", i);
    fields += fmt::format(
        "c{0}: object(oid: $o{0}) {{ ... on Commit {{ author {{ email user {{ login avatarUrl(size: 80) }} }} }} }} ", i);
  }
  return fmt::format(
      "query($owner: String!, $name: String!{}) {{ repository(owner: $owner, name: $name) {{ {}}} }}", declarations,
      fields);
}

std::optional<std::vector<std::pair<std::string, avatars::CommitAuthor>>> parse_commit_authors(
    const boost::json::value& answer, std::span<const AuthorPair> pairs) {
  const auto* repository = lenient::find(answer, "/data/repository");
  if (repository == nullptr || !repository->is_object()) return std::nullopt;
  std::vector<std::pair<std::string, avatars::CommitAuthor>> found;
  static constexpr std::array<std::string_view, 1> https{"https://"};
  // The answer under alias `c{i}` belongs to `pairs[i]`, so the pairs must be given in the order
  // their oids were sent as `o0`, `o1`, and so on.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto* author = lenient::object_at(*repository, fmt::format("/c{}/author", i));
    const auto* email = author != nullptr ? author->if_contains("email") : nullptr;
    if (email == nullptr || !email->is_string()) continue;
    // The forge's e-mail is trimmed and compared without ASCII case, so surrounding spaces or
    // other capitals still match. A different e-mail skips the pair: the commit's author is not
    // the one the caller asked about.
    if (!base::equals_ascii_nocase(base::trim(email->get_string()), pairs[i].email)) continue;
    const auto* user = author->if_contains("user");
    // A matching author with no linked account is still an answer, recorded as an empty
    // `CommitAuthor`.
    if (user == nullptr || user->is_null()) {
      found.emplace_back(pairs[i].email, avatars::CommitAuthor{});
      continue;
    }
    const auto* login = lenient::string_at(*user, "/login");
    // A user present but unreadable is skipped rather than recorded as accountless.
    if (!user->is_object() || login == nullptr) continue;
    found.emplace_back(pairs[i].email,
                       avatars::CommitAuthor{std::string(*login), link(user->get_object().if_contains("avatarUrl"), https)});
  }
  return found;
}

std::string commit_requests_query() {
  return fmt::format(
      "query($owner: String!, $name: String!, $oid: GitObjectID!) {{ repository(owner: $owner, name: $name) {{ "
      "object(oid: $oid) {{ ... on Commit {{ associatedPullRequests(first: 50) {{ {} nodes {{ {} repository {{ "
      "nameWithOwner }} }} }} }} }} }} }}",
      page_info, pull_request_fields);
}

std::optional<model::CommitRequests> parse_commit_requests(const boost::json::value& answer,
                                                           std::string_view full_name) {
  const auto* object = lenient::find(answer, "/data/repository/object");
  // A missing "object" means the answer cannot be read, which is not the same as an explicit null.
  if (object == nullptr) return std::nullopt;
  // The forge does not know the commit: no pull request holds it.
  if (object->is_null()) return model::CommitRequests{};
  auto page = parse_page(answer, "/data/repository/object/associatedPullRequests");
  if (!page) return std::nullopt;
  model::CommitRequests found;
  // Truncation starts as the forge's own "more pages" flag. Each node that cannot be read sets it
  // too, so a shorter list is never passed off as complete.
  found.truncated = page->has_next_page;
  for (const boost::json::value& node : page->nodes) {
    const auto* owner = lenient::string_at(node, "/repository/nameWithOwner");
    // Without "nameWithOwner" the repository cannot be told apart, so the node is counted as
    // unread rather than left out.
    if (owner == nullptr) {
      found.truncated = true;
      continue;
    }
    // Forks and other repositories that merged the commit are not this repository's requests.
    if (!base::equals_ascii_nocase(*owner, full_name)) continue;
    auto request = parse_node(node);
    if (!request) {
      found.truncated = true;
      continue;
    }
    found.pull_requests.push_back(std::move(*request));
  }
  return found;
}

std::expected<model::CommitRequests, ForgeError> commit_requests(const http::Client& client, const Settings& settings,
                                                                 const model::ForgeRemote& remote,
                                                                 std::string_view token, std::string_view oid) {
  boost::json::object variables{{"owner", remote.owner}, {"name", remote.name}, {"oid", oid}};
  auto answer = query(client, settings, remote.host, token, commit_requests_query(), std::move(variables));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The full name is joined as "owner/name", which is the form compared against "nameWithOwner".
  auto found = parse_commit_requests(*answer, remote.owner + "/" + remote.name);
  if (!found) return std::unexpected(ForgeError::bad_response(remote.host, "commit associations unavailable"));
  return std::move(*found);
}

}  // namespace forge::github

/*
 * Builds the GraphQL texts for a pull request's detail, merge settings, reviewers, checks and
 * further thread comments, and reads their answers into model records without throwing: a reader
 * gives nothing when a required part is missing, and drops or defaults the parts it cannot read.
 * `parse_detail` relies on `parse_node` for the pull request itself and on `parse_commit` and
 * `parse_file` for its lists, while `parse_reviewers` and `parse_checks` rely on the private word
 * readers above them. `conversation` fetches the comments, reviews and review threads on the
 * blocking pool side by side and waits for all three. It then pages each thread's later comments
 * one thread at a time, drawing on one shared page budget, and assembles the result.
 */
#include "forge/github_detail.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/lenient_json.hpp"
#include "base/text.hpp"
#include "forge/github.hpp"
#include "forge/github_threads.hpp"
#include "forge/github_words.hpp"
#include "forge/on_pool.hpp"
#include "forge/record_values.hpp"
#include "forge/transport.hpp"

namespace forge::github {

namespace lenient = base::lenient;

namespace {

// Pages a connection or a thread's comments are read to, 100 entries each.
constexpr int max_pages = 10;

// The address counts only when `link` accepts it under `forge_links`; an absent or refused value
// gives nothing.
std::optional<std::string> forge_link(const boost::json::value& node, std::string_view pointer) {
  return link(lenient::find(node, pointer), forge_links);
}

// An absent "changeType", or a word not listed here, reads as modified, so a file always gets a
// kind. GitHub's "CHANGED" becomes type_changed.
model::ChangeKind change_kind(const boost::json::value& node) {
  const auto* word = lenient::string_at(node, "/changeType");
  if (word == nullptr) return model::ChangeKind::modified;
  if (*word == "ADDED") return model::ChangeKind::added;
  if (*word == "DELETED") return model::ChangeKind::deleted;
  if (*word == "RENAMED") return model::ChangeKind::renamed;
  if (*word == "COPIED") return model::ChangeKind::copied;
  if (*word == "CHANGED") return model::ChangeKind::type_changed;
  return model::ChangeKind::modified;
}

// Unlike the change kind, an unknown or absent word gives no state at all rather than a default.
std::optional<model::FileViewedState> viewed_state(const boost::json::value& node) {
  const auto* word = lenient::string_at(node, "/viewerViewedState");
  if (word == nullptr) return std::nullopt;
  if (*word == "VIEWED") return model::FileViewedState::viewed;
  if (*word == "UNVIEWED") return model::FileViewedState::unviewed;
  if (*word == "DISMISSED") return model::FileViewedState::dismissed;
  return std::nullopt;
}

std::optional<model::MergeMethod> merge_method(std::string_view word) {
  if (word == "MERGE") return model::MergeMethod::merge;
  if (word == "SQUASH") return model::MergeMethod::squash;
  if (word == "REBASE") return model::MergeMethod::rebase;
  return std::nullopt;
}

// "UNKNOWN" means the forge is still computing mergeability, so it maps to checking. Any other
// word, such as "CLEAN", gives no block.
std::optional<model::MergeBlockReason> block_reason(std::string_view word) {
  if (word == "DIRTY") return model::MergeBlockReason::conflicts;
  if (word == "BEHIND") return model::MergeBlockReason::behind;
  if (word == "DRAFT") return model::MergeBlockReason::draft;
  if (word == "BLOCKED") return model::MergeBlockReason::blocked;
  if (word == "UNKNOWN") return model::MergeBlockReason::checking;
  return std::nullopt;
}

// A status context without a readable "state" reads as neutral, and so does any word not listed.
model::CheckState status_context_state(const boost::json::value& node) {
  const auto* word = lenient::string_at(node, "/state");
  if (word == nullptr) return model::CheckState::neutral;
  if (*word == "SUCCESS") return model::CheckState::passing;
  if (*word == "FAILURE" || *word == "ERROR") return model::CheckState::failing;
  if (*word == "PENDING" || *word == "EXPECTED") return model::CheckState::pending;
  return model::CheckState::neutral;
}

model::CheckState check_run_state(const boost::json::value& node) {
  const auto* status = lenient::string_at(node, "/status");
  // Until the run says "COMPLETED" it counts as pending, whatever conclusion it carries. A
  // completed run with no conclusion reads as neutral.
  if (status == nullptr || *status != "COMPLETED") return model::CheckState::pending;
  const auto* word = lenient::string_at(node, "/conclusion");
  if (word == nullptr) return model::CheckState::neutral;
  if (*word == "SUCCESS") return model::CheckState::passing;
  // Every way a run can end without succeeding, except skipped and the unlisted words, counts as
  // failing.
  if (*word == "FAILURE" || *word == "TIMED_OUT" || *word == "CANCELLED" || *word == "ACTION_REQUIRED" ||
      *word == "STARTUP_FAILURE")
    return model::CheckState::failing;
  if (*word == "SKIPPED") return model::CheckState::skipped;
  return model::CheckState::neutral;
}

// The entry of the same kind (team or person) whose login matches, ASCII letters in any case.
model::PullRequestReviewer* same_reviewer(std::vector<model::PullRequestReviewer>& reviewers, std::string_view login,
                                          bool team) {
  // An entry whose `team` is unset counts as a person, so a team and a person with the same login
  // never match each other.
  for (model::PullRequestReviewer& reviewer : reviewers)
    if (reviewer.team.value_or(false) == team && base::equals_ascii_nocase(reviewer.login, login)) return &reviewer;
  return nullptr;
}

std::optional<model::PullRequestReviewer> requested_reviewer(const boost::json::value& node) {
  // A `__typename` other than "Team", or none at all, is read as a person with a login.
  const auto* who = lenient::find(node, "/requestedReviewer");
  if (!node.is_object() || who == nullptr || !who->is_object()) return std::nullopt;
  const boost::json::value& reviewer = *who;
  const auto* kind = lenient::string_at(reviewer, "/__typename");
  // A team is known by its "name" and has no avatar or bot flag, because the reviewers query asks
  // for no others on Team.
  if (kind != nullptr && *kind == "Team") {
    auto name = lenient::non_empty_at(reviewer, "/name");
    if (!name) return std::nullopt;
    return model::PullRequestReviewer{.login = std::move(*name), .team = true};
  }
  // A person, bot or mannequin without a non-empty login is dropped.
  auto login = lenient::non_empty_at(reviewer, "/login");
  if (!login) return std::nullopt;
  return model::PullRequestReviewer{.login = std::move(*login),
                                    .avatar_url = forge_link(reviewer, "/avatarUrl"),
                                    .team = false,
                                    .is_bot = is_bot(reviewer, "/__typename")};
}

// Appends a thread's further comment pages, each taken from `budget`; false when the token was
// refused.
std::expected<void, ForgeError> page_thread(const http::Client& client, const Settings& settings,
                                            const model::ForgeRemote& remote, std::string_view token, ThreadRead& read,
                                            std::size_t& budget) {
  // Each request carries the thread's node id and the cursor from the page before it, and the
  // pages come back at "/data/node/comments".
  const std::string text = thread_comments_query();
  // The count starts at 1 because the connection fetch already read the thread's first 100
  // comments. At most nine further pages follow, fewer when the shared budget runs out first.
  for (int pages = 1; read.next_cursor && pages < max_pages && budget > 0; ++pages) {
    // The budget is spent before the request, so a page that fails still uses one unit of it.
    --budget;
    boost::json::object variables{{"id", read.thread.id}, {"after", *read.next_cursor}};
    auto answer = query(client, settings, remote.host, token, text, std::move(variables));
    if (!answer) {
      // Only a refused token is passed up. Any other failure keeps the comments already read and
      // marks the thread incomplete.
      if (answer.error().kind() == ForgeError::Kind::TokenRefused) return std::unexpected(std::move(answer.error()));
      read.thread.incomplete = true;
      return {};
    }
    auto page = parse_page(*answer, "/data/node/comments");
    if (!page) return {};
    // A page holding more than the 100 asked for is cut to 100, and the fetch ends there.
    const bool overfull = page->nodes.size() > connection_page_size;
    if (overfull) page->nodes.resize(connection_page_size);
    for (const boost::json::value& node : page->nodes)
      if (auto comment = parse_comment(node)) read.thread.comments.push_back(std::move(*comment));
    // The flag reflects the last page read. If the loop then stops for lack of pages or budget
    // while a next page exists, the thread stays marked incomplete.
    read.thread.incomplete = page->has_next_page || overfull;
    // The cursor is cleared on an overfull page, so the loop does not follow a forge that ignored
    // the page size.
    read.next_cursor = page->has_next_page && !overfull ? page->end_cursor : std::nullopt;
  }
  return {};
}

}  // namespace

// In the format string `{0}` is `pull_request_fields` and `{1}` is `page_info`, which is used for
// both commits and files. Doubled braces stand for literal braces, and `parse_detail` reads
// exactly these fields.
std::string detail_query() {
  return fmt::format(
      "query($owner: String!, $name: String!, $number: Int!) {{ repository(owner: $owner, name: $name) {{ "
      "pullRequest(number: $number) {{ {0} body headRefOid headRepository {{ owner {{ login }} name }} "
      "commits(first: 100) {{ {1} nodes {{ commit {{ oid messageHeadline parents(first: 100) {{ pageInfo {{ "
      "hasNextPage }} nodes {{ oid }} }} author {{ name email date }} }} }} }} files(first: 100) {{ {1} nodes {{ "
      "path additions deletions changeType viewerViewedState }} }} }} }} }}",
      pull_request_fields, page_info);
}

// `parse_merge_info` reads this answer from "/data/repository", not from the pull request.
std::string_view merge_info_query() {
  return "query($owner: String!, $name: String!, $number: Int!) { repository(owner: $owner, name: $name) { "
         "mergeCommitAllowed squashMergeAllowed rebaseMergeAllowed viewerPermission viewerDefaultMergeMethod "
         "pullRequest(number: $number) { mergeStateStatus } } }";
}

// Takes the first 25 review requests and the first 25 latest reviews, with no paging. `__typename`
// lets `requested_reviewer` tell a team from a person.
std::string_view reviewers_query() {
  return "query($owner: String!, $name: String!, $number: Int!) { repository(owner: $owner, name: $name) { "
         "pullRequest(number: $number) { reviewRequests(first: 25) { nodes { requestedReviewer { __typename ... on "
         "User { login avatarUrl(size: 80) } ... on Bot { login avatarUrl(size: 80) } ... on Mannequin { login "
         "avatarUrl(size: 80) } ... on Team { name } } } } latestReviews(first: 25) { nodes { state author { login "
         "avatarUrl(size: 80) __typename } } } } } }";
}

// Only the newest commit's rollup is asked for (`last: 1`), with the first 100 contexts;
// `hasNextPage` becomes `Checks::truncated`.
std::string_view checks_query() {
  return "query($owner: String!, $name: String!, $number: Int!) { repository(owner: $owner, name: $name) { "
         "pullRequest(number: $number) { commits(last: 1) { nodes { commit { statusCheckRollup { contexts(first: "
         "100) { pageInfo { hasNextPage } nodes { __typename ... on CheckRun { name status conclusion detailsUrl "
         "isRequired(pullRequestNumber: $number) checkSuite { workflowRun { workflow { name } } } } ... on "
         "StatusContext { context state targetUrl description isRequired(pullRequestNumber: $number) } } } } } } } "
         "} } }";
}

// `page_thread` uses this text, with variables "id" and "after".
std::string thread_comments_query() {
  return fmt::format(
      "query($id: ID!, $after: String) {{ node(id: $id) {{ ... on PullRequestReviewThread {{ comments(first: 100, "
      "after: $after) {{ {} nodes {{ {} diffHunk }} }} }} }} }}",
      page_info, comment_fields);
}

std::optional<model::PullRequestDetail> parse_detail(const boost::json::value& answer) {
  const auto* found = lenient::find(answer, "/data/repository/pullRequest");
  if (found == nullptr) return std::nullopt;
  // A node that `parse_node` rejects makes the whole detail unreadable. The lists below are
  // optional, and if one is missing the list is left empty.
  auto record = parse_node(*found);
  if (!record) return std::nullopt;
  const boost::json::value& request = *found;
  model::PullRequestDetail detail;
  detail.pull_request = std::move(*record);
  // Only the first 100 of each were asked for; a forge that sends more is not followed.
  bool commits_overfull = false;
  if (const auto* commits = lenient::array_at(request, "/commits/nodes")) {
    commits_overfull = commits->size() > connection_page_size;
    for (std::size_t i = 0; i < std::min(commits->size(), connection_page_size); ++i) {
      const auto* commit = lenient::find((*commits)[i], "/commit");
      // A commit entry without a `commit` object holding a string "oid" is skipped and does not
      // fail the detail.
      if (commit == nullptr || !commit->is_object() || lenient::string_at(*commit, "/oid") == nullptr) continue;
      if (auto parsed = parse_commit(*commit)) detail.commits.push_back(std::move(*parsed));
    }
  }
  bool files_overfull = false;
  if (const auto* files = lenient::array_at(request, "/files/nodes")) {
    files_overfull = files->size() > connection_page_size;
    for (std::size_t i = 0; i < std::min(files->size(), connection_page_size); ++i)
      if (auto parsed = parse_file((*files)[i])) detail.files.push_back(std::move(*parsed));
  }
  // A missing body reads as empty text. `head_oid` stays absent when the answer has no string
  // "headRefOid".
  detail.body = lenient::text_or_empty_at(request, "/body");
  detail.head_oid = lenient::text_at(request, "/headRefOid");
  // The truncation flags take "hasNextPage" as the answer holds it. An overfull list below then
  // forces its flag to true.
  detail.files_truncated = lenient::flag_at(request, "/files/pageInfo/hasNextPage");
  detail.commits_truncated = lenient::flag_at(request, "/commits/pageInfo/hasNextPage");
  if (files_overfull) detail.files_truncated = true;
  if (commits_overfull) detail.commits_truncated = true;
  return detail;
}

std::optional<model::PullRequestCommit> parse_commit(const boost::json::value& commit) {
  auto oid = lenient::text_at(commit, "/oid");
  if (!commit.is_object() || !oid) return std::nullopt;
  model::PullRequestCommit read;
  read.oid = std::move(*oid);
  // A partial parent list would read as a different commit shape: all of them or none.
  const auto more = lenient::flag_at(commit, "/parents/pageInfo/hasNextPage");
  const auto* parents = lenient::array_at(commit, "/parents/nodes");
  // Parents are kept only when "hasNextPage" is exactly false. If any parent lacks an "oid", none
  // are kept: for example, two parent nodes with one oid give 1 ≠ 2, so `parents` stays unset.
  if (more == false && parents != nullptr) {
    std::vector<std::string> ids;
    for (const boost::json::value& parent : *parents) {
      auto id = lenient::text_at(parent, "/oid");
      if (!id) break;
      ids.push_back(std::move(*id));
    }
    if (ids.size() == parents->size()) read.parents = std::move(ids);
  }
  // Subject and author name go through `values::shown_text` because they are only shown. The email
  // must be non-empty, and the date falls back to empty text.
  read.subject = values::shown_text(lenient::find(commit, "/messageHeadline"));
  read.author_name = values::shown_text(lenient::find(commit, "/author/name"));
  read.author_email = lenient::non_empty_at(commit, "/author/email");
  read.time = lenient::text_or_empty_at(commit, "/author/date");
  return read;
}

std::optional<model::PullRequestFile> parse_file(const boost::json::value& node) {
  auto path = lenient::text_at(node, "/path");
  if (!node.is_object() || !path) return std::nullopt;
  model::PullRequestFile file;
  file.path = std::move(*path);
  file.kind = change_kind(node);
  // A missing or unreadable count reads as 0, so a file with only a path still shows with zero
  // changes.
  file.additions = lenient::clamped_count_at(node, "/additions").value_or(0);
  file.deletions = lenient::clamped_count_at(node, "/deletions").value_or(0);
  file.viewed_state = viewed_state(node);
  return file;
}

std::optional<model::PullRequestMergeInfo> parse_merge_info(const boost::json::value& answer) {
  const auto* found = lenient::find(answer, "/data/repository");
  if (found == nullptr || !found->is_object()) return std::nullopt;
  const boost::json::value& repository = *found;
  model::PullRequestMergeInfo info;
  // The allowed methods are always listed in the order merge, squash, rebase.
  if (lenient::flag_at(repository, "/mergeCommitAllowed") == true) info.methods.push_back(model::MergeMethod::merge);
  if (lenient::flag_at(repository, "/squashMergeAllowed") == true) info.methods.push_back(model::MergeMethod::squash);
  if (lenient::flag_at(repository, "/rebaseMergeAllowed") == true) info.methods.push_back(model::MergeMethod::rebase);
  const auto* preferred_word = lenient::string_at(repository, "/viewerDefaultMergeMethod");
  const auto preferred = preferred_word != nullptr ? merge_method(*preferred_word) : std::nullopt;
  // The viewer's preferred method is used only when the repository allows it; otherwise the first
  // allowed method is the default. For example, with squash and rebase allowed and "MERGE"
  // preferred, the default is squash. With no method allowed, there is no default.
  if (preferred && std::find(info.methods.begin(), info.methods.end(), *preferred) != info.methods.end())
    info.default_method = preferred;
  else if (!info.methods.empty())
    info.default_method = info.methods.front();
  // Any other permission word, or none, leaves `viewer_can_merge` as the record was built.
  if (const auto* permission = lenient::string_at(repository, "/viewerPermission")) {
    if (*permission == "ADMIN" || *permission == "MAINTAIN" || *permission == "WRITE") info.viewer_can_merge = true;
    if (*permission == "READ" || *permission == "TRIAGE") info.viewer_can_merge = false;
  }
  // A missing status leaves `blocked` as built. An unlisted word sets it to nothing through
  // `block_reason`.
  if (const auto* status = lenient::string_at(repository, "/pullRequest/mergeStateStatus"))
    info.blocked = block_reason(*status);
  return info;
}

std::optional<std::vector<model::PullRequestReviewer>> parse_reviewers(const boost::json::value& answer) {
  const auto* found = lenient::find(answer, "/data/repository/pullRequest");
  if (found == nullptr || !found->is_object()) return std::nullopt;
  const auto* requests = lenient::array_at(*found, "/reviewRequests/nodes");
  const auto* reviews = lenient::array_at(*found, "/latestReviews/nodes");
  // Both lists must be arrays; if either is missing, the answer is unreadable rather than empty.
  if (requests == nullptr || reviews == nullptr) return std::nullopt;

  std::vector<model::PullRequestReviewer> reviewers;
  // Requests come first, and a repeated reviewer of the same kind keeps its first entry.
  for (const boost::json::value& node : *requests) {
    auto reviewer = requested_reviewer(node);
    if (!reviewer || same_reviewer(reviewers, reviewer->login, reviewer->team.value_or(false)) != nullptr) continue;
    reviewers.push_back(std::move(*reviewer));
  }
  // A review with a state word `review_state` does not take, or with no author login, is skipped.
  for (const boost::json::value& node : *reviews) {
    const auto* word = lenient::string_at(node, "/state");
    const auto state = word != nullptr ? review_state(*word) : std::nullopt;
    auto login = lenient::non_empty_at(node, "/author/login");
    if (!node.is_object() || !state || !login) continue;
    auto avatar = forge_link(node, "/author/avatarUrl");
    // A review by someone already requested updates that person's state instead of adding a second
    // entry. The request's avatar wins, and the review's avatar fills in only when the request had
    // none.
    if (auto* known = same_reviewer(reviewers, *login, false)) {
      known->state = state;
      if (!known->avatar_url) known->avatar_url = std::move(avatar);
      continue;
    }
    reviewers.push_back(model::PullRequestReviewer{.login = std::move(*login),
                                                   .avatar_url = std::move(avatar),
                                                   .team = false,
                                                   .is_bot = is_bot(node, "/author/__typename"),
                                                   .state = state});
  }
  return reviewers;
}

std::optional<Checks> parse_checks(const boost::json::value& answer) {
  const auto* found = lenient::find(answer, "/data/repository/pullRequest");
  if (found == nullptr || !found->is_object()) return std::nullopt;
  const auto* commits = lenient::array_at(*found, "/commits/nodes");
  // A commit list that is missing altogether is unreadable, but an empty one means there is
  // nothing to check yet.
  if (commits == nullptr) return std::nullopt;
  // No commit to check yet.
  if (commits->empty() || !commits->front().is_object() || !commits->front().get_object().contains("commit"))
    return Checks{};
  const auto* commit = commits->front().get_object().at("commit").if_object();
  // A commit object that lacks the "statusCheckRollup" key is unreadable, while a null rollup
  // means no checks have reported, which gives empty checks.
  if (commit == nullptr || !commit->contains("statusCheckRollup")) return std::nullopt;
  const boost::json::value& rollup = commit->at("statusCheckRollup");
  if (rollup.is_null()) return Checks{};
  const auto* nodes = lenient::array_at(rollup, "/contexts/nodes");
  if (nodes == nullptr) return std::nullopt;
  Checks checks;
  for (const boost::json::value& node : *nodes)
    if (auto check = parse_check(node)) checks.checks.push_back(std::move(*check));
  // Contexts beyond the first 100 are not fetched; an absent flag counts as not truncated.
  checks.truncated = lenient::flag_at(rollup, "/contexts/pageInfo/hasNextPage").value_or(false);
  return checks;
}

std::optional<model::PullRequestCheck> parse_check(const boost::json::value& node) {
  const auto* kind = lenient::string_at(node, "/__typename");
  // Nodes are told apart by `__typename`. Any type other than StatusContext or CheckRun gives
  // nothing.
  if (!node.is_object() || kind == nullptr) return std::nullopt;
  model::PullRequestCheck check;
  // `required` stays unset when "isRequired" is not a boolean.
  check.required = lenient::flag_at(node, "/isRequired");
  if (*kind == "StatusContext") {
    auto name = lenient::non_empty_at(node, "/context");
    if (!name) return std::nullopt;
    check.name = std::move(*name);
    check.state = status_context_state(node);
    check.url = link(lenient::find(node, "/targetUrl"), check_links);
    check.description = lenient::non_empty_at(node, "/description");
    return check;
  }
  // A check run takes its group from its workflow's name and has no description.
  if (*kind == "CheckRun") {
    auto name = lenient::non_empty_at(node, "/name");
    if (!name) return std::nullopt;
    check.name = std::move(*name);
    check.state = check_run_state(node);
    check.group = lenient::non_empty_at(node, "/checkSuite/workflowRun/workflow/name");
    check.url = link(lenient::find(node, "/detailsUrl"), check_links);
    return check;
  }
  return std::nullopt;
}

// Runs any of the queries above that take the owner, name and number variables at the remote's
// host, and returns the raw answer for the matching reader.
std::expected<boost::json::value, ForgeError> extra_answer(const http::Client& client, const Settings& settings,
                                                           const model::ForgeRemote& remote, std::string_view token,
                                                           std::uint64_t number, std::string_view query_text) {
  return query(client, settings, remote.host, token, query_text, pull_request_variables(remote, number));
}

boost::asio::awaitable<std::expected<model::PullRequestConversation, ForgeError>> conversation(
    runtime::Runtime& runtime, std::shared_ptr<const DetailRequest> request) {
  // The three connections side by side, all ended before anything is read.
  std::array<std::optional<std::expected<Collected, ForgeError>>, 3> fetched;
  // The slots of `fetched` are indexed by `Connection::Kind`: 0 for comments, 1 for reviews and 2
  // for review threads. The reading below relies on this order.
  std::vector<boost::asio::awaitable<Filled>> fetches;
  for (const Connection::Kind kind : {Connection::comments, Connection::reviews, Connection::review_threads}) {
    // The lambda holds its own copy of the `request` pointer, so the request stays alive while the
    // fetch runs on a pool thread.
    auto fetch = [request, kind] {
      return fetch_connection(*request->client, request->settings, request->remote, request->token, request->number,
                              kind);
    };
    fetches.push_back(fill(fetched[kind], on_pool(runtime, std::move(fetch))));
  }
  co_await side_by_side(std::move(fetches));

  // A refused token from any of the three fails the whole conversation, even if the others were
  // read.
  for (const auto& result : fetched)
    if (!*result && result->error().kind() == ForgeError::Kind::TokenRefused) co_return std::unexpected(result->error());
  // `complete` becomes false when any connection failed or stopped short. `any_read` records
  // whether at least one connection answered.
  bool complete = true;
  bool any_read = false;
  std::array<boost::json::array, 3> nodes;
  for (std::size_t i = 0; i < fetched.size(); ++i) {
    if (!*fetched[i]) {
      complete = false;
      continue;
    }
    any_read = true;
    complete = complete && (*fetched[i])->complete;
    nodes[i] = std::move((*fetched[i])->nodes);
  }

  // The threads' further pages, one thread after the other, each a step of its own.
  std::vector<model::PullRequestThread> threads;
  // One budget is shared by all threads, which is why threads are paged one after another rather
  // than side by side.
  std::size_t budget = max_thread_pages;
  for (const boost::json::value& node : nodes[2]) {
    auto read = parse_thread(node);
    if (!read) continue;
    // Threads with no further page, or left when the budget is gone, keep the comments they came
    // with.
    if (read->next_cursor && budget > 0) {
      // `read` moves into the pool task and comes back with the remaining budget, since
      // `page_thread` changes both.
      auto page = [request, read = std::move(*read), budget]() mutable
          -> std::expected<std::pair<ThreadRead, std::size_t>, ForgeError> {
        auto paged = page_thread(*request->client, request->settings, request->remote, request->token, read, budget);
        if (!paged) return std::unexpected(std::move(paged.error()));
        return std::pair{std::move(read), budget};
      };
      auto paging = on_pool(runtime, std::move(page));
      auto paged = co_await std::move(paging);
      // A refused token while paging a thread ends the whole conversation. Other paging failures
      // only mark that thread incomplete.
      if (!paged) co_return std::unexpected(std::move(paged.error()));
      *read = std::move(paged->first);
      budget = paged->second;
    }
    threads.push_back(std::move(read->thread));
  }

  // Nothing could be read: the conversation is missing, not partly read.
  if (!any_read) co_return model::PullRequestConversation::unreadable();
  // Comments and reviews go to `assemble_conversation` as raw nodes, while threads go already read
  // and paged; `complete` reports whether every connection was read in full.
  co_return assemble_conversation(nodes[0], nodes[1], std::move(threads), complete);
}

}  // namespace forge::github

/*
 * Loads everything shown for one GitLab merge request and reads each answer into
 * `model::PullRequestDetail`. `pull_request_detail` runs its requests one after another on the
 * blocking pool through `step`. It reads the merge request, the first page of its commits and of
 * its diffs, the GraphQL line counts and the approvals. Then `enrich` loads the project, the head
 * pipeline's jobs and the discussions side by side. A failure of any of the first three reads ends
 * the load; later sections fall back on failure, except that a refused token ends the load
 * wherever it appears. Lists are read at most `detail_page_size` entries at a time and are marked
 * truncated rather than followed, except discussions.
 */
#include "forge/gitlab_detail.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <limits>
#include <span>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/lenient_json.hpp"
#include "forge/approvals.hpp"
#include "forge/gitlab.hpp"
#include "forge/gitlab_threads.hpp"
#include "forge/on_pool.hpp"
#include "forge/record_values.hpp"
#include "forge/transport.hpp"
#include "http/client.hpp"
#include "model/forge.hpp"

namespace forge::gitlab {

namespace lenient = base::lenient;

namespace {

using boost::json::value;
using lenient::member;

// The ceiling of `saturating_add`, so counts stop at the largest 32-bit value instead of wrapping.
constexpr std::uint32_t max_count = std::numeric_limits<std::uint32_t>::max();
// Sent as "per_page" on the list requests here and also used as the cap on what is read from each
// answer, so the two stay equal.
constexpr std::size_t detail_page_size = 100;
// At 100 a page, this caps a conversation at 1000 discussions; more than that marks it incomplete.
constexpr int max_discussion_pages = 10;

// `b > max_count - a` tests for overflow without overflowing. With a = max_count - 1 and b = 5,
// the sum is clamped to max_count.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) { return b > max_count - a ? max_count : a + b; }

// The first `most` elements of a list.
std::span<const value> first(const boost::json::array& list, std::size_t most) {
  return {list.data(), std::min(list.size(), most)};
}

// One file's piece of the unified patch: a git-style header for its kind, then GitLab's own diff
// text, ending in a line feed.
std::string patch_piece(const value& diff, model::ChangeKind kind, std::string_view old_path,
                        std::string_view new_path) {
  // The git-style header lets the pieces of all files join into one patch. A rename from "a.txt"
  // to "b.txt" gives "diff --git a/a.txt b/b.txt", "rename from a.txt", "rename to b.txt", then
  // the "---" and "+++" lines. Paths are written as given, without quoting.
  std::string piece = fmt::format("diff --git a/{} b/{}\n", old_path, new_path);
  switch (kind) {
    case model::ChangeKind::added:
      piece += fmt::format("new file mode {}\n--- /dev/null\n+++ b/{}\n", lenient::text_or_empty(lenient::member(diff, "b_mode")), new_path);
      break;
    case model::ChangeKind::deleted:
      piece += fmt::format("deleted file mode {}\n--- a/{}\n+++ /dev/null\n", lenient::text_or_empty(lenient::member(diff, "a_mode")),
                           old_path);
      break;
    case model::ChangeKind::renamed:
      piece += fmt::format("rename from {0}\nrename to {1}\n--- a/{0}\n+++ b/{1}\n", old_path, new_path);
      break;
    default:
      piece += fmt::format("--- a/{}\n+++ b/{}\n", old_path, new_path);
      break;
  }
  piece += lenient::text_or_empty(lenient::member(diff, "diff"));
  // The final line feed keeps the next file's "diff --git" line from joining the last line of this
  // piece.
  if (!piece.ends_with('\n')) piece.push_back('\n');
  return piece;
}

// Flags are tried in this order, so an item marked both new and renamed reads as added. A renamed
// file whose content also changed is still `renamed`.
model::ChangeKind change_kind(const value& diff) {
  if (lenient::is_true(member(diff, "new_file"))) return model::ChangeKind::added;
  if (lenient::is_true(member(diff, "deleted_file"))) return model::ChangeKind::deleted;
  if (lenient::is_true(member(diff, "renamed_file"))) return model::ChangeKind::renamed;
  return model::ChangeKind::modified;
}

model::CheckState job_state(const value& job) {
  const auto* status = lenient::text_of(job, "status");
  // A missing status is neutral rather than an error.
  if (status == nullptr) return model::CheckState::neutral;
  const std::string_view text = *status;
  if (text == "success") return model::CheckState::passing;
  // A job allowed to fail does not fail the checks: its failure reads as neutral.
  if (text == "failed")
    return lenient::is_true(member(job, "allow_failure")) ? model::CheckState::neutral : model::CheckState::failing;
  // A cancelled job counts as failing.
  if (text == "canceled") return model::CheckState::failing;
  if (text == "skipped") return model::CheckState::skipped;
  static constexpr std::array<std::string_view, 7> pending = {"created",   "pending",  "running",
                                                              "preparing", "scheduled", "canceling",
                                                              "waiting_for_resource"};
  if (std::find(pending.begin(), pending.end(), text) != pending.end()) return model::CheckState::pending;
  // Any word not listed above is neutral.
  return model::CheckState::neutral;
}

// The one kind of failure that ends a load even in sections that otherwise fall back.
bool refused(const ForgeError& error) { return error.kind() == ForgeError::Kind::TokenRefused; }

}  // namespace

// ---- Readers ----

LineCounts count_lines(std::string_view diff) {
  LineCounts counts;
  // Only lines inside a hunk are counted. "+" and "-" lines before the first "@@", or after a
  // "diff --git" line and before the next "@@", are headers such as "+++ b/x" and are skipped. For
  // "@@ -1 +1 @@\n-a\n+b\n", the result is one addition and one deletion.
  bool in_hunk = false;
  while (!diff.empty()) {
    const auto end = diff.find('\n');
    std::string_view line = diff.substr(0, end);
    // A last line without a line feed is taken whole and ends the loop.
    diff.remove_prefix(end == std::string_view::npos ? diff.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("@@")) {
      in_hunk = true;
    } else if (line.starts_with("diff --git")) {
      in_hunk = false;
    } else if (in_hunk && line.starts_with('+')) {
      counts.additions = saturating_add(counts.additions, 1);
    } else if (in_hunk && line.starts_with('-')) {
      counts.deletions = saturating_add(counts.deletions, 1);
    }
  }
  return counts;
}

std::optional<model::PullRequestCommit> parse_commit(const value& commit) {
  const auto* id = lenient::text_of(commit, "id");
  // A commit without a string "id" is dropped by its caller.
  if (id == nullptr) return std::nullopt;
  model::PullRequestCommit out;
  out.oid = std::string(*id);
  if (const value* parents = member(commit, "parent_ids"); parents != nullptr && parents->is_array()) {
    std::vector<std::string> ids;
    // Parents are taken all or nothing: a single non-string entry leaves `parents` at its default
    // rather than a partial list.
    bool all_text = true;
    for (const value& parent : parents->get_array()) {
      const auto* text = parent.if_string();
      if (text == nullptr) {
        all_text = false;
        break;
      }
      ids.emplace_back(*text);
    }
    if (all_text) out.parents = std::move(ids);
  }
  // The subject and author name are display texts and pass `shown_text`; the email is kept only
  // when non-empty.
  out.subject = values::shown_text(lenient::member(commit, "title"));
  out.author_name = values::shown_text(lenient::member(commit, "author_name"));
  out.author_email = lenient::non_empty_text(member(commit, "author_email"));
  out.time = lenient::text_or_empty(lenient::member(commit, "committed_date"));
  return out;
}

std::optional<model::PullRequestDetail> parse_detail(const value& merge_request, const value& commits,
                                                     const value& diffs) {
  auto record = parse_item(merge_request);
  // Nothing is returned only when the merge request itself fails `parse_item`. Commits or diffs
  // that are not arrays just leave their lists empty and their truncation flags unset.
  if (!record) return std::nullopt;
  model::PullRequestDetail detail;
  detail.pull_request = std::move(*record);
  // Only the first page of each was asked for; a forge that sends more is not followed.
  if (const auto* list = commits.if_array()) {
    // More entries than were asked for marks the list truncated, and only the first
    // `detail_page_size` are read.
    if (list->size() > detail_page_size) detail.commits_truncated = true;
    for (const value& element : first(*list, detail_page_size)) {
      if (auto commit = parse_commit(element)) detail.commits.push_back(std::move(*commit));
    }
  }
  if (const auto* list = diffs.if_array()) {
    if (list->size() > detail_page_size) detail.files_truncated = true;
    for (const value& diff : first(*list, detail_page_size)) {
      const auto* old_path = lenient::text_of(diff, "old_path");
      const auto* new_path = lenient::text_of(diff, "new_path");
      // A diff without both paths is skipped without marking the list truncated.
      if (old_path == nullptr || new_path == nullptr) continue;
      const auto* text = lenient::text_of(diff, "diff");
      const LineCounts counts = count_lines(text != nullptr ? std::string_view(*text) : std::string_view());
      model::PullRequestFile file;
      // Files are named by their new path; the old path is kept only for a rename.
      file.path = std::string(*new_path);
      file.kind = change_kind(diff);
      if (file.kind == model::ChangeKind::renamed) file.original_path = std::string(*old_path);
      file.additions = counts.additions;
      file.deletions = counts.deletions;
      // The patch gets one piece per kept file, in the same order as `detail.files`.
      detail.patch += patch_piece(diff, file.kind, *old_path, *new_path);
      detail.files.push_back(std::move(file));
    }
  }
  detail.body = lenient::text_or_empty(lenient::member(merge_request, "description"));
  // The head is taken as given here and is not checked as a commit id.
  detail.head_oid = head_sha(merge_request);
  return detail;
}

std::optional<model::PullRequestCheck> parse_job(const value& job) {
  auto name = lenient::non_empty_text(member(job, "name"));
  // A job without a non-empty "name" is dropped, and `parse_jobs` simply leaves it out.
  if (!name) return std::nullopt;
  model::PullRequestCheck check;
  check.name = std::move(*name);
  check.group = lenient::non_empty_text(member(job, "stage"));
  check.state = job_state(job);
  check.url = link(member(job, "web_url"), check_links);
  return check;
}

std::optional<std::vector<model::PullRequestCheck>> parse_jobs(const value& page) {
  const auto* jobs = page.if_array();
  // Only a non-array answer gives nothing, which `read_checks` turns into "no job list"; an empty
  // array gives an empty list.
  if (jobs == nullptr) return std::nullopt;
  std::vector<model::PullRequestCheck> checks;
  for (const value& job : *jobs) {
    if (auto check = parse_job(job)) checks.push_back(std::move(*check));
  }
  return checks;
}

std::optional<model::PullRequestReviewer> reviewer(const value& user, std::optional<model::ReviewState> state) {
  auto login = lenient::non_empty_text(member(user, "username"));
  // A user without a non-empty "username" is dropped. `team` is always false for these records.
  if (!login) return std::nullopt;
  model::PullRequestReviewer out;
  out.login = std::move(*login);
  out.avatar_url = link(member(user, "avatar_url"), forge_links);
  out.team = false;
  out.is_bot = lenient::boolean(member(user, "bot"));
  out.state = state;
  return out;
}

std::optional<std::vector<model::PullRequestReviewer>> parse_reviewers(const value& merge_request,
                                                                       const value* approvals) {
  const value* requested = member(merge_request, "reviewers");
  // Without a "reviewers" array there are no reviewers at all, approvers included.
  if (requested == nullptr || !requested->is_array()) return std::nullopt;
  std::vector<model::PullRequestReviewer> list;
  const auto find = [&list](const std::string& login) {
    return std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.login == login; });
  };
  for (const value& user : requested->get_array()) {
    auto entry = reviewer(user, std::nullopt);
    // Each requested reviewer is kept once, at its first occurrence, with no review state.
    if (entry && find(entry->login) == list.end()) list.push_back(std::move(*entry));
  }
  // `approvals` is null when the approvals read failed with an error other than a refused token
  // (see `fill_approvals`).
  const value* approved_by = member(approvals, "approved_by");
  if (approved_by != nullptr && approved_by->is_array()) {
    for (const value& approval : approved_by->get_array()) {
      const value* user = member(approval, "user");
      if (user == nullptr) continue;
      auto approver = reviewer(*user, model::ReviewState::approved);
      if (!approver) continue;
      // An approver already listed as requested is marked approved and takes the approver's avatar
      // only if it had none. An approver not requested is appended as approved, after all
      // requested reviewers.
      if (auto known = find(approver->login); known != list.end()) {
        known->state = model::ReviewState::approved;
        if (!known->avatar_url) known->avatar_url = std::move(approver->avatar_url);
      } else {
        list.push_back(std::move(*approver));
      }
    }
  }
  return list;
}

std::optional<MergeMethods> squash_methods(const value& project) {
  using model::MergeMethod;
  const auto* option = lenient::text_of(project, "squash_option");
  // Each "squash_option" maps to the offered methods, default first. A missing or unknown option
  // gives nothing, and `parse_merge_info` then falls back to plain merge.
  if (option == nullptr) return std::nullopt;
  const std::string_view text = *option;
  if (text == "never") return MergeMethods{{MergeMethod::merge}, MergeMethod::merge};
  if (text == "always") return MergeMethods{{MergeMethod::squash}, MergeMethod::squash};
  if (text == "default_on") return MergeMethods{{MergeMethod::squash, MergeMethod::merge}, MergeMethod::squash};
  if (text == "default_off") return MergeMethods{{MergeMethod::merge, MergeMethod::squash}, MergeMethod::merge};
  return std::nullopt;
}

std::optional<model::MergeBlockReason> merge_block(std::string_view status) {
  using model::MergeBlockReason;
  // "mergeable" means no block, and the in-progress statuses read as `checking`. Any status not
  // listed here is a generic `blocked`.
  if (status == "mergeable") return std::nullopt;
  if (status == "conflict") return MergeBlockReason::conflicts;
  if (status == "need_rebase") return MergeBlockReason::behind;
  if (status == "ci_must_pass" || status == "ci_still_running") return MergeBlockReason::checks;
  if (status == "not_approved" || status == "requested_changes") return MergeBlockReason::review;
  if (status == "discussions_not_resolved") return MergeBlockReason::discussions;
  if (status == "draft_status") return MergeBlockReason::draft;
  if (status == "checking" || status == "unchecked" || status == "preparing" || status == "approvals_syncing")
    return MergeBlockReason::checking;
  return MergeBlockReason::blocked;
}

model::PullRequestMergeInfo parse_merge_info(const value& merge_request, const value* project) {
  model::PullRequestMergeInfo info;
  auto methods = project != nullptr ? squash_methods(*project) : std::nullopt;
  // Without the project, because its read failed, or with an unknown squash option, only a plain
  // merge is offered.
  if (!methods) methods = MergeMethods{{model::MergeMethod::merge}, model::MergeMethod::merge};
  info.methods = std::move(methods->methods);
  info.default_method = methods->default_method;
  // "can_merge" is read from the nested "user" object.
  info.viewer_can_merge = lenient::boolean(member(member(merge_request, "user"), "can_merge"));
  // Without "detailed_merge_status", `blocked` stays at its default.
  if (const auto* status = lenient::text_of(merge_request, "detailed_merge_status"))
    info.blocked = merge_block(*status);
  return info;
}

std::optional<model::ReviewDecision> review_decision(const std::optional<model::PullRequestApprovals>& approvals) {
  if (!approvals) return std::nullopt;
  // Approvals still needed decide first: approvals_left 2 gives `review_required` whatever else is
  // set.
  if (approvals->approvals_left.value_or(0) > 0) return model::ReviewDecision::review_required;
  if (!approvals->approved) return std::nullopt;
  if (*approvals->approved) {
    // An approved request with an empty approver list has no decision. With approvals_left 0,
    // approved true and one approver, the result is `approved`.
    if (approvals->approved_by.empty()) return std::nullopt;
    return model::ReviewDecision::approved;
  }
  // An unapproved request needs review only when approvals are required.
  if (approvals->approvals_required.value_or(0) > 0) return model::ReviewDecision::review_required;
  return std::nullopt;
}

// ---- Loads ----

std::expected<DiscussionList, ForgeError> discussions(const http::Client& client, std::string_view request_url,
                                                      std::string_view host, std::string_view token) {
  DiscussionList list;
  // Paging starts at page 1 and follows only page numbers, never page tokens.
  std::uint64_t page_number = 1;
  for (int read = 0;;) {
    auto page = get_page(
        client, fmt::format("{}/discussions?per_page={}&page={}", request_url, detail_page_size, page_number), host,
        token);
    if (!page) {
      // A refused token, or a failure while the list is still empty, fails the whole read. A later
      // failure keeps what was read and marks the list incomplete.
      if (refused(page.error()) || list.discussions.empty()) return std::unexpected(std::move(page.error()));
      list.complete = false;
      return list;
    }
    const auto* items = page->value.if_array();
    // A non-array page fails the read even after earlier pages, dropping what was collected.
    if (items == nullptr) return std::unexpected(ForgeError::bad_response(std::string(host), "no discussion list"));
    // Each discussion is copied into the list, since the page's value ends with this iteration.
    for (const value& item : first(*items, detail_page_size)) list.discussions.push_back(item);
    ++read;
    const auto next = next_page(page->headers);
    // A fuller page than asked for, or a next page that is not past this one, is not followed.
    if (items->size() > detail_page_size) {
      list.complete = false;
      return list;
    }
    // No next page means the list is complete.
    if (!next) return list;
    const auto* number = std::get_if<std::uint64_t>(&*next);
    // After page 3, a next page of 3 or 2, or a page token, stops the list as incomplete. With
    // `max_discussion_pages` at 10, the tenth page stops it too, even when it names page 11.
    if (number == nullptr || *number <= page_number || read >= max_discussion_pages) {
      list.complete = false;
      return list;
    }
    page_number = *number;
  }
}

std::expected<JobChecks, ForgeError> read_checks(const http::Client& client, const value& merge_request,
                                                 std::string_view api_base, std::string_view host,
                                                 std::string_view token) {
  const value* pipeline = member(merge_request, "head_pipeline");
  // A merge request without a head pipeline has no checks and costs no request.
  if (pipeline == nullptr || pipeline->is_null()) return JobChecks{};
  values::Reading read;
  // The jobs are read from the pipeline's own "project_id", not from the merge request's project
  // address.
  const auto project = read.id(member(pipeline, "project_id"));
  const auto id = read.id(member(pipeline, "id"));
  // A refused id counts as missing.
  if (!project || !id) return std::unexpected(ForgeError::bad_response(std::string(host), "no head pipeline id"));
  auto page = get_page(
      client, fmt::format("{}/projects/{}/pipelines/{}/jobs?per_page={}", api_base, *project, *id, detail_page_size),
      host, token);
  if (!page) return std::unexpected(std::move(page.error()));
  auto checks = parse_jobs(page->value);
  if (!checks) return std::unexpected(ForgeError::bad_response(std::string(host), "no job list"));
  // Only one page of `detail_page_size` jobs is read; a named next page marks the checks
  // truncated.
  return JobChecks{std::move(*checks), next_page(page->headers).has_value()};
}

namespace {

// One request of the load, on the pool: `read` gets the request's share of the load and its
// client.
template <class Read>
auto step(runtime::Runtime& runtime, const std::shared_ptr<const DetailRequest>& request, Read read) {
  // The request is captured by shared pointer so that it outlives this frame while the pool runs
  // `read`. `read` is moved in together with whatever it captured.
  return on_pool(runtime, [request, read = std::move(read)] { return read(*request, *request->client); });
}

// Line counts from the GraphQL summary, else (when every file was read) the sums of the files.
void fill_line_counts(const DiffStatsMap& stats, model::PullRequestDetail& detail) {
  model::PullRequest& record = detail.pull_request;
  // A span of one lets the list-page helper fill this single record.
  apply_diff_stats(std::span<model::PullRequest>(&record, 1), stats);
  // Summed file counts are used only when the summary gave none and every file was read. With
  // truncated files a sum would cover only part of the change, so the counts stay empty.
  if (!record.additions && !detail.files_truncated.value_or(false)) {
    std::uint32_t additions = 0;
    std::uint32_t deletions = 0;
    for (const auto& file : detail.files) {
      additions = saturating_add(additions, file.additions);
      deletions = saturating_add(deletions, file.deletions);
    }
    record.additions = additions;
    record.deletions = deletions;
  }
}

// The approval state and the reviewers; a refused token ends the load.
std::expected<void, ForgeError> fill_approvals(std::expected<value, ForgeError> answer, const value& merge_request,
                                               model::PullRequestDetail& detail) {
  // Any other failure just leaves the approvals empty.
  if (!answer && refused(answer.error())) return std::unexpected(std::move(answer.error()));
  const value* approvals = answer ? &*answer : nullptr;
  if (approvals != nullptr) detail.approvals = parse_approvals(*approvals);
  // The decision reads `detail.approvals`, so it must come after they are set; without approvals
  // it is nothing.
  detail.pull_request.review_decision = review_decision(detail.approvals);
  // Reviewers are read even without approvals, from the requested list alone.
  detail.reviewers = parse_reviewers(merge_request, approvals);
  return {};
}

// The project (merge options), the head pipeline's jobs (checks) and the discussions
// (conversation), loaded side by side and folded in that order: a refused token ends the load,
// any other failure leaves its section at its fallback.
boost::asio::awaitable<std::expected<model::PullRequestDetail, ForgeError>> enrich(
    runtime::Runtime& runtime, const std::shared_ptr<const DetailRequest>& request, std::string project,
    std::string request_url, std::shared_ptr<const value> merge_request, model::PullRequestDetail detail) {
  // Each optional is filled by `fill` when its load ends. After `side_by_side`, all three hold a
  // result, and the dereferences below rely on that.
  std::optional<std::expected<value, ForgeError>> project_loaded;
  std::optional<std::expected<JobChecks, ForgeError>> checks_loaded;
  std::optional<std::expected<DiscussionList, ForgeError>> discussions_loaded;
  // Each reader captures its own copy of what it needs, such as the address strings or the shared
  // merge request, because it runs on a pool thread while this coroutine waits.
  auto read_project = [project](const DetailRequest& asked, const http::Client& client) {
    return get(client, project, asked.remote.host, asked.token);
  };
  auto read_jobs = [merge_request](const DetailRequest& asked, const http::Client& client) {
    return read_checks(client, *merge_request, api_base(asked.settings, asked.remote.host), asked.remote.host,
                       asked.token);
  };
  auto read_discussions = [request_url](const DetailRequest& asked, const http::Client& client) {
    return discussions(client, request_url, asked.remote.host, asked.token);
  };
  std::vector<boost::asio::awaitable<Filled>> loads;
  loads.push_back(fill(project_loaded, step(runtime, request, std::move(read_project))));
  loads.push_back(fill(checks_loaded, step(runtime, request, std::move(read_jobs))));
  loads.push_back(fill(discussions_loaded, step(runtime, request, std::move(read_discussions))));
  co_await side_by_side(std::move(loads));

  // Folding in this order means that when more than one load was refused, the project's error is
  // the one returned.
  if (!*project_loaded && refused(project_loaded->error()))
    co_return std::unexpected(std::move(project_loaded->error()));
  detail.merge = parse_merge_info(*merge_request, *project_loaded ? &**project_loaded : nullptr);

  if (!*checks_loaded && refused(checks_loaded->error())) co_return std::unexpected(std::move(checks_loaded->error()));
  // Any other failure of the jobs read leaves the checks at their defaults.
  if (*checks_loaded) {
    detail.checks = std::move((*checks_loaded)->checks);
    detail.checks_truncated = (*checks_loaded)->truncated;
  }

  if (!*discussions_loaded) {
    if (refused(discussions_loaded->error())) co_return std::unexpected(std::move(discussions_loaded->error()));
    // Unreadable discussions still return the detail, with an unreadable conversation in place of
    // an error.
    detail.conversation = model::PullRequestConversation::unreadable();
    co_return detail;
  }
  const auto& items = (*discussions_loaded)->discussions;
  // The head commit, when known, is passed to `parse_conversation` together with the request's
  // address and whether every discussion page was read.
  const std::optional<std::string_view> head =
      detail.head_oid ? std::optional<std::string_view>(*detail.head_oid) : std::nullopt;
  detail.conversation = parse_conversation(std::span<const value>(items.data(), items.size()), head,
                                           detail.pull_request.url, (*discussions_loaded)->complete);
  co_return detail;
}

}  // namespace

boost::asio::awaitable<std::expected<model::PullRequestDetail, ForgeError>> pull_request_detail(
    runtime::Runtime& runtime, std::shared_ptr<const DetailRequest> request) {
  // `host` views into the shared request, which stays alive through `request` for the whole
  // coroutine.
  const std::string_view host = request->remote.host;
  const std::string project = project_url(request->settings, request->remote);
  const std::string request_url = fmt::format("{}/merge_requests/{}", project, request->number);

  auto read_merge_request = [request_url](const DetailRequest& asked, const http::Client& client) {
    return get(client, request_url, asked.remote.host, asked.token);
  };
  // Each step is awaited before the next one starts, so these reads run one at a time.
  auto reading = step(runtime, request, std::move(read_merge_request));
  auto merge_request = co_await std::move(reading);
  // Without the merge request, its commits or its diffs there is nothing to show, so a failure of
  // any of these three ends the load.
  if (!merge_request) co_return std::unexpected(std::move(merge_request.error()));
  // The first page of the merge request's `list` ("commits", "diffs").
  const auto first_page = [&request_url](std::string_view list) {
    // The address is built once and captured by value in the returned reader.
    return [url = fmt::format("{}/{}?per_page={}", request_url, list, detail_page_size)](
               const DetailRequest& asked, const http::Client& client) {
      return get_page(client, url, asked.remote.host, asked.token);
    };
  };
  auto reading_commits = step(runtime, request, first_page("commits"));
  auto commits = co_await std::move(reading_commits);
  if (!commits) co_return std::unexpected(std::move(commits.error()));
  auto reading_diffs = step(runtime, request, first_page("diffs"));
  auto diffs = co_await std::move(reading_diffs);
  if (!diffs) co_return std::unexpected(std::move(diffs.error()));

  auto parsed = parse_detail(*merge_request, commits->value, diffs->value);
  // The merge request answered but did not read as one, for example because of an unknown state or
  // a missing "web_url".
  if (!parsed) co_return std::unexpected(ForgeError::bad_response(std::string(host), "no merge request"));
  model::PullRequestDetail detail = std::move(*parsed);
  // A list also counts as truncated when the forge names a next page, even if this page held no
  // more than was asked for.
  detail.commits_truncated = detail.commits_truncated.value_or(false) || next_page(commits->headers).has_value();
  detail.files_truncated = detail.files_truncated.value_or(false) || next_page(diffs->headers).has_value();
  // The patch was assembled from the diffs, so it is available, though perhaps only in part.
  detail.patch_unavailable = false;

  auto read_stats = [](const DetailRequest& asked, const http::Client& client) {
    const std::array<std::uint64_t, 1> numbers = {asked.number};
    return diff_stats(client, asked.settings, asked.remote, asked.token, numbers);
  };
  auto reading_stats = step(runtime, request, std::move(read_stats));
  // `diff_stats` never fails, so no check is needed; an empty map lets `fill_line_counts` fall
  // back on the file sums.
  const DiffStatsMap stats = co_await std::move(reading_stats);
  fill_line_counts(stats, detail);

  auto read_approvals = [request_url](const DetailRequest& asked, const http::Client& client) {
    return get(client, fmt::format("{}/approvals", request_url), asked.remote.host, asked.token);
  };
  auto reading_approvals = step(runtime, request, std::move(read_approvals));
  auto approvals = co_await std::move(reading_approvals);
  // `fill_approvals` reads the merge request before it is moved below, so this step must stay
  // ahead of the move.
  if (auto done = fill_approvals(std::move(approvals), *merge_request, detail); !done)
    co_return std::unexpected(std::move(done.error()));

  // The merge request moves into a shared pointer so that the three concurrent loads in `enrich`
  // can read it without copies.
  auto shared_request = std::make_shared<const value>(std::move(*merge_request));
  auto enriching = enrich(runtime, request, project, request_url, std::move(shared_request), std::move(detail));
  auto enriched = co_await std::move(enriching);
  co_return enriched;
}

}  // namespace forge::gitlab

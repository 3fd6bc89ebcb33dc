/*
 * Posts a review to a GitHub pull request or a GitLab merge request. submit first checks the input
 * locally with validate and builds the repository address. submit_at then reads the pull request
 * back to confirm it is the one asked for and still open, and only then writes. GitHub gets a
 * single review request holding every line comment; GitLab gets one discussion per comment, then a
 * note for the body, then an approval. Every status goes through one table, so each failure
 * becomes a Code.
 */
#include "forge/review.hpp"

#include <array>

#include <boost/json/value.hpp>

#include "base/lenient_json.hpp"
#include "base/text.hpp"
#include "forge/answers.hpp"
#include "forge/github.hpp"
#include "forge/gitlab.hpp"
#include "forge/transport.hpp"
#include "forge/writes.hpp"

namespace forge::review {

namespace lenient = base::lenient;

namespace {

using model::ForgeKind;
using model::PullRequestReviewError;

bool gitlab(ForgeKind kind) { return kind == ForgeKind::gitlab; }

// Any side other than left is sent as RIGHT.
std::string_view github_side(model::DiffSide side) { return side == model::DiffSide::left ? "LEFT" : "RIGHT"; }

std::string_view github_event(model::ReviewVerdict verdict) {
  switch (verdict) {
    case model::ReviewVerdict::comment:
      return "COMMENT";
    case model::ReviewVerdict::approve:
      return "APPROVE";
    case model::ReviewVerdict::request_changes:
      return "REQUEST_CHANGES";
  }
  // Reached only by a value outside the three verdicts the switch names.
  return "COMMENT";
}

// Gives JSON null for an absent line, so a GitLab position always holds both line keys.
boost::json::value line_or_null(std::optional<std::uint32_t> line) {
  if (!line) return nullptr;
  return *line;
}

// The read-back meets a pull request that is gone as "context_changed"; a write, as the forge's
// refusal ("rejected"), or GitHub's "forbidden" for a 404 that hides what the account may not see.
// A write answered 410 or a status the table does not know may have been done.
constexpr std::array<statuses::Row<Code>, 11> status_table{{
    {statuses::spent_rate_limit, Code::rate_limited, Code::rate_limited, Code::rate_limited},
    {400, Code::failed, Code::rejected, Code::rejected},
    {401, Code::authentication, Code::authentication, Code::forbidden},
    {403, Code::forbidden, Code::forbidden, Code::forbidden},
    {404, Code::context_changed, Code::forbidden, Code::rejected},
    {405, Code::failed, Code::rejected, Code::rejected},
    {409, Code::failed, Code::rejected, Code::rejected},
    {410, Code::context_changed, Code::outcome_unknown, Code::outcome_unknown},
    {422, Code::failed, Code::rejected, Code::rejected},
    {429, Code::rate_limited, Code::rate_limited, Code::rate_limited},
    {statuses::any_other, Code::failed, Code::outcome_unknown, Code::outcome_unknown},
}};

PullRequestReviewError failure(Code code, std::optional<std::uint32_t> posted = std::nullopt) {
  return {.code = code, .posted = posted};
}

http::Request request(ForgeKind kind, std::string_view token, http::Method method, std::string url) {
  return forge::comments::request(kind, token, method, std::move(url));
}

http::Request json_request(ForgeKind kind, std::string_view token, std::string url, const boost::json::value& body) {
  http::Request built = request(kind, token, http::Method::post, std::move(url));
  writes::set_json_body(built, body);
  return built;
}

// The GitLab writes in order; a failure carries how many had succeeded before it.
Outcome post_gitlab_review(const http::Client& client, std::string_view token, const std::string& merge_request,
                           const model::PullRequestReviewInput& input, const std::optional<DiffRefs>& refs) {
  // posted counts the discussions and the body note written so far; the approval is last, so
  // nothing is written after it to count it.
  std::uint32_t posted = 0;
  for (const model::ReviewLineComment& comment : input.comments) {
    // refs is set by submit_at whenever there are comments, and this loop runs only when there are
    // comments, so refs is present here.
    auto sent = write(client, json_request(ForgeKind::gitlab, token, merge_request + "/discussions",
                                           gitlab_discussion(comment, *refs)),
                      ForgeKind::gitlab);
    // The failure carries posted, the number of writes that were already made before this one.
    if (!sent) return std::unexpected(failure(sent.error(), posted));
    ++posted;
  }
  // A blank body sends no note, so a review that is only an approval writes nothing but the
  // approval.
  if (!base::is_blank(input.body)) {
    auto sent = write(client, json_request(ForgeKind::gitlab, token, merge_request + "/notes",
                                           boost::json::object{{"body", input.body}}),
                      ForgeKind::gitlab);
    if (!sent) return std::unexpected(failure(sent.error(), posted));
    ++posted;
  }
  if (input.verdict == model::ReviewVerdict::approve) {
    // The approval carries the reviewed head_oid as its sha.
    auto sent = write(client, json_request(ForgeKind::gitlab, token, merge_request + "/approve",
                                           boost::json::object{{"sha", input.head_oid}}),
                      ForgeKind::gitlab);
    if (!sent) return std::unexpected(failure(sent.error(), posted));
  }
  return {};
}

}  // namespace

// GitHub's address is its REST base plus /repos/owner/name, with owner and name each
// percent-encoded; GitLab's comes from gitlab::project_url.
std::string repository_url(const Settings& settings, const model::ForgeRemote& remote) {
  if (gitlab(remote.kind)) return gitlab::project_url(settings, remote);
  return github::rest_url(settings, remote.host) + "/repos/" + percent_encode(remote.owner) + "/" +
         percent_encode(remote.name);
}

// A range may start after line when its two ends are on different sides, since each side numbers
// its lines apart; on one side, a start_line greater than line is refused. A missing start_side
// means the same side as line.
bool valid_comment(const model::ReviewLineComment& comment) {
  if (base::is_blank(comment.body) || comment.body.size() > max_body_bytes) return false;
  if (base::is_blank(comment.path) || comment.path.size() > max_path_bytes) return false;
  if (comment.line < 1) return false;
  if (comment.paired_line && *comment.paired_line < 1) return false;
  if (comment.start_line) {
    if (*comment.start_line < 1) return false;
    const bool same_side = !comment.start_side || *comment.start_side == comment.side;
    if (same_side && *comment.start_line > comment.line) return false;
  }
  return true;
}

std::optional<Code> validate(const model::ForgeRemote& remote, const model::ForgeAccount& account,
                             const model::PullRequestReviewInput& input) {
  // Checked first, so a changed account or pull request reports context_changed before any input
  // error.
  if (!writes::same_context(remote, account, input.account_login, input.number)) return Code::context_changed;
  if (!check_oid(input.head_oid)) return Code::invalid_input;
  if (input.body.size() > max_body_bytes) return Code::invalid_input;
  for (const model::ReviewLineComment& comment : input.comments) {
    if (!valid_comment(comment)) return Code::invalid_input;
  }
  // An approval needs neither a body nor comments; any other verdict needs at least one of them.
  if (input.verdict == model::ReviewVerdict::approve) return std::nullopt;
  if (base::is_blank(input.body) && input.comments.empty()) return Code::invalid_input;
  // This code has no request-changes verdict for GitLab, so it is refused before any request is
  // made.
  if (input.verdict == model::ReviewVerdict::request_changes && gitlab(remote.kind)) return Code::verdict_unavailable;
  return std::nullopt;
}

Code status_code(long status, statuses::Request request, const http::Headers& headers) {
  return statuses::code_of(status_table, status, request, headers);
}

std::optional<Code> check_target(ForgeKind kind, const boost::json::value& answer,
                                 const model::PullRequestReviewInput& input) {
  const bool on_gitlab = gitlab(kind);
  // The answer must name the same pull request by its web address and its number (iid on GitLab),
  // or no write is attempted.
  if (!writes::names_pull_request(&answer, on_gitlab ? "web_url" : "html_url", input.url, on_gitlab ? "iid" : "number", input.number))
    return Code::context_changed;
  const auto* state = lenient::member(&answer, "state");
  // An answer without a string state, or with a state other than open ("opened" on GitLab), gives
  // not_open.
  if (state == nullptr || !state->is_string() || state->get_string() != (on_gitlab ? "opened" : "open"))
    return Code::not_open;
  return std::nullopt;
}

boost::json::value github_review(const model::PullRequestReviewInput& input) {
  boost::json::object review{{"commit_id", input.head_oid}, {"event", github_event(input.verdict)}};
  if (!base::is_blank(input.body)) review["body"] = input.body;
  boost::json::array comments;
  for (const model::ReviewLineComment& comment : input.comments) {
    boost::json::object line{
        {"path", comment.path},
        {"body", comment.body},
        {"line", comment.line},
        {"side", github_side(comment.side)},
    };
    if (comment.start_line) {
      const model::DiffSide start_side = comment.start_side.value_or(comment.side);
      // A range of one line on one side is a single-line comment.
      if (*comment.start_line != comment.line || start_side != comment.side) {
        line["start_line"] = *comment.start_line;
        line["start_side"] = github_side(start_side);
      }
    }
    comments.emplace_back(std::move(line));
  }
  review["comments"] = std::move(comments);
  return review;
}

std::optional<DiffRefs> diff_refs(const boost::json::value& value, std::string_view base_key,
                                  std::string_view start_key, std::string_view head_key) {
  // A key that is missing or not a string gives no refs, and the caller then looks elsewhere.
  const auto* base = lenient::member(&value, base_key);
  const auto* start = lenient::member(&value, start_key);
  const auto* head = lenient::member(&value, head_key);
  if (base == nullptr || start == nullptr || head == nullptr) return std::nullopt;
  if (!base->is_string() || !start->is_string() || !head->is_string()) return std::nullopt;
  return DiffRefs{std::string(base->get_string()), std::string(start->get_string()), std::string(head->get_string())};
}

boost::json::value gitlab_discussion(const model::ReviewLineComment& comment, const DiffRefs& refs) {
  const bool right = comment.side == model::DiffSide::right;
  boost::json::object position{
      {"base_sha", refs.base},
      {"start_sha", refs.start},
      {"head_sha", refs.head},
      {"position_type", "text"},
      {"old_path", comment.old_path.value_or(comment.path)},
      {"new_path", comment.path},
      {"new_line", right ? boost::json::value(comment.line) : line_or_null(comment.paired_line)},
      {"old_line", right ? line_or_null(comment.paired_line) : boost::json::value(comment.line)},
  };
  return boost::json::object{{"body", comment.body}, {"position", std::move(position)}};
}

std::expected<boost::json::value, Code> read(const http::Client& client, const http::Request& request) {
  return writes::read_answer(client, request, status_table);
}

// The answer body is dropped: a write only has to succeed.
std::expected<void, Code> write(const http::Client& client, const http::Request& request, ForgeKind kind) {
  auto answer = writes::write_answer(client, request, kind, status_table);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

std::expected<DiffRefs, Code> gitlab_refs(const http::Client& client, std::string_view token,
                                          std::string_view merge_request_url, const boost::json::value& merge_request,
                                          std::string_view head_oid) {
  // The merge request's own diff_refs are used only when their head is the reviewed commit;
  // otherwise the versions are searched for one whose head is.
  if (const auto* own = lenient::member(&merge_request, "diff_refs")) {
    auto refs = diff_refs(*own, "base_sha", "start_sha", "head_sha");
    if (refs && refs->head == head_oid) return std::move(*refs);
  }
  // Pages are read until a version's head matches, a page comes back short or not as an array, or
  // max_version_pages is passed; finding no match gives head_changed, and a failed read ends the
  // search with its own code.
  for (std::uint32_t page = 1; page <= max_version_pages; ++page) {
    const std::string url = std::string(merge_request_url) + "/versions?per_page=" +
                            std::to_string(versions_per_page) + "&page=" + std::to_string(page);
    auto versions = read(client, request(ForgeKind::gitlab, token, http::Method::get, url));
    if (!versions) return std::unexpected(versions.error());
    const auto* list = versions->if_array();
    if (list == nullptr) break;
    for (const boost::json::value& version : *list) {
      auto refs = diff_refs(version, "base_commit_sha", "start_commit_sha", "head_commit_sha");
      if (refs && refs->head == head_oid) return std::move(*refs);
    }
    // A page shorter than versions_per_page is the last one, so no further request is made.
    if (list->size() < versions_per_page) break;
  }
  return std::unexpected(Code::head_changed);
}

Outcome submit(const http::Client& client, const Settings& settings, const model::ForgeRemote& remote,
               const model::ForgeAccount& account, std::string_view token, const model::PullRequestReviewInput& input) {
  if (auto refused = validate(remote, account, input)) return std::unexpected(failure(*refused));
  // validate runs before any request, so an input it refuses never reaches the network.
  return submit_at(client, remote.kind, token, repository_url(settings, remote), input);
}

Outcome submit_at(const http::Client& client, ForgeKind kind, std::string_view token, std::string_view repository_url,
                  const model::PullRequestReviewInput& input) {
  const bool on_gitlab = gitlab(kind);
  const std::string target =
      std::string(repository_url) + (on_gitlab ? "/merge_requests/" : "/pulls/") + std::to_string(input.number);
  // The read-back comes first, so nothing is written to a pull request that is gone, different or
  // no longer open.
  auto answer = read(client, request(kind, token, http::Method::get, target));
  if (!answer) return std::unexpected(failure(answer.error()));
  if (auto changed = check_target(kind, *answer, input)) return std::unexpected(failure(*changed));

  if (!on_gitlab) {
    // GitHub takes the verdict, the body and all line comments in one request, so its failure
    // carries no posted count.
    auto sent = write(client, json_request(kind, token, target + "/reviews", github_review(input)), kind);
    if (!sent) return std::unexpected(failure(sent.error()));
    return {};
  }
  std::optional<DiffRefs> refs;
  // Diff refs are needed only to position line comments; a review without comments skips that
  // lookup.
  if (!input.comments.empty()) {
    auto found = gitlab_refs(client, token, target, *answer, input.head_oid);
    if (!found) return std::unexpected(failure(found.error()));
    refs = std::move(*found);
  }
  return post_gitlab_review(client, token, target, input, refs);
}

}  // namespace forge::review

/*
 * Builds GitLab's REST and GraphQL addresses for a project, sends reads with the token, and turns
 * list answers into `model::PullRequest` records. A list is paged in four steps.
 * `request_list_url` builds the address and `get_page` reads it. `parse_item` reads each item.
 * `next_page` takes the next cursor from the headers, and `moves_on` checks it before the next
 * request. Line counts come afterwards from one GraphQL call, `diff_stats`, and `apply_diff_stats`
 * folds them in. The cursor's text form ("<digits>" or "token:<token>") is shared by
 * `cursor_text`, `moves_on` and `request_list_url`, so the three must change together.
 */
#include "forge/gitlab.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/lenient_json.hpp"
#include "base/text.hpp"
#include "forge/record_values.hpp"
#include "forge/transport.hpp"
#include "model/json/codec.hpp"
#include "model/pull_request.hpp"

namespace forge::gitlab {

namespace lenient = base::lenient;

namespace json = boost::json;

namespace {

// An unsigned 64-bit decimal number, a leading "+" allowed; nothing for anything else (overflow
// included).
std::optional<std::uint64_t> decimal(std::string_view text) {
  // Only one leading "+" is dropped: "+12" gives 12, while "++5" fails the digit check below.
  if (text.starts_with('+')) text.remove_prefix(1);
  // Every remaining character must be a digit, so "-1", " 7" and "" give nothing before
  // `from_chars` is reached.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  // With only digits left, overflow is the one failure left. "18446744073709551616" is one past
  // the largest value, gives `result_out_of_range`, and so reads as nothing.
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (code != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// The token goes only in the "PRIVATE-TOKEN" header, never in the address; callers may add further
// headers to `headers`.
http::Request get_request(std::string url, std::string_view token) {
  return http::Request{.method = http::Method::get,
                       .url = std::move(url),
                       .headers = {{"PRIVATE-TOKEN", std::string(token)}}};
}

// What one rel="next" part of a "Link" header says: a cursor, no cursor (decided), or nothing
// (look further).
enum class LinkVerdict { cursor, none, undecided };

LinkVerdict read_next_link(std::string_view part, std::optional<PageCursor>& cursor) {
  part = base::trim(part);
  if (!part.starts_with('<')) return LinkVerdict::none;
  part.remove_prefix(1);
  // Without a closing ">", the whole rest of the piece is taken as the target.
  const std::string_view target = part.substr(0, part.find('>'));
  auto url = boost::urls::parse_absolute_uri(target);
  if (!url) return LinkVerdict::none;
  if (!url->has_query()) return LinkVerdict::undecided;
  std::optional<std::string> page;
  // Parameters are percent-decoded, with "+" read as a space. A non-empty "page_token" wins
  // wherever it appears, so "?page=3&page_token=abc" gives the token "abc". Of several "page"
  // parameters, only the first is kept.
  for (const auto& param : url->params(boost::urls::encoding_opts(true))) {
    if (param.key == "page_token" && param.has_value && !param.value.empty()) {
      cursor = PageToken{param.value};
      return LinkVerdict::cursor;
    }
    // A "page" with no value is kept as empty text, which fails `decimal` and gives `none` rather
    // than `undecided`.
    if (param.key == "page" && !page) page = param.has_value ? param.value : std::string();
  }
  if (!page) return LinkVerdict::undecided;
  // "page=2" gives cursor 2, while "page=abc" or "page=-1" gives `none`.
  if (auto number = decimal(*page)) {
    cursor = *number;
    return LinkVerdict::cursor;
  }
  return LinkVerdict::none;
}

// Any word other than the four below, or a missing or non-string "state", gives nothing, and
// `parse_item` then drops the whole item.
std::optional<model::PullRequestState> state_of(const json::string* state) {
  if (state == nullptr) return std::nullopt;
  // A locked merge request is still open: only its discussion is closed.
  if (*state == "opened" || *state == "locked") return model::PullRequestState::open;
  if (*state == "closed") return model::PullRequestState::closed;
  if (*state == "merged") return model::PullRequestState::merged;
  return std::nullopt;
}

// "draft" when present, else the older "work_in_progress"; true only for the boolean true.
bool draft_of(const json::object& item) {
  // Once "draft" is present, "work_in_progress" is not consulted, even when "draft" is null or not
  // a boolean. So `{"draft": null, "work_in_progress": true}` reads as not a draft.
  const json::value* flag = item.if_contains("draft");
  if (flag == nullptr) flag = item.if_contains("work_in_progress");
  return flag != nullptr && flag->is_bool() && flag->get_bool();
}

// The squash commit is preferred: a merged request that has both a squash and a merge commit lands
// at the squash commit. A non-string value, null included, is passed over.
std::optional<std::string> landed_of(const json::value& item) {
  if (const json::string* squash = lenient::string_at(item, "/squash_commit_sha")) return std::string(*squash);
  if (const json::string* merge = lenient::string_at(item, "/merge_commit_sha")) return std::string(*merge);
  return std::nullopt;
}

std::optional<model::ChecksState> checks_of(const json::value& item) {
  // The head pipeline when the answer has one at all; an older answer names only "pipeline".
  const json::value* status = lenient::find(item, "/head_pipeline/status");
  // "pipeline" is consulted only when "/head_pipeline/status" is absent. A head status that is
  // present but null gives nothing rather than falling back.
  if (status == nullptr) status = lenient::find(item, "/pipeline/status");
  if (status == nullptr || !status->is_string()) return std::nullopt;
  const json::string& word = status->get_string();
  if (word == "success") return model::ChecksState::passing;
  if (word == "failed") return model::ChecksState::failing;
  if (word == "created" || word == "pending" || word == "running" || word == "preparing" || word == "scheduled" ||
      word == "waiting_for_resource") {
    return model::ChecksState::pending;
  }
  // Words not listed above, such as "canceled" or "skipped", give no checks state.
  return std::nullopt;
}

std::optional<model::Mergeability> mergeable_of(const json::value& item) {
  const json::string* detailed = lenient::string_at(item, "/detailed_merge_status");
  // While GitLab has not finished its own check, a conflict flag may be stale.
  if (detailed != nullptr && (*detailed == "checking" || *detailed == "unchecked" || *detailed == "preparing" ||
                              *detailed == "approvals_syncing")) {
    return std::nullopt;
  }
  // A true "has_conflicts" is tested before "mergeable", so it wins even when the detailed status
  // says "mergeable". Any other detailed status, such as "ci_must_pass", gives nothing unless
  // there is a conflict.
  const json::value* conflicts = lenient::find(item, "/has_conflicts");
  if (conflicts != nullptr && conflicts->is_bool() && conflicts->get_bool()) return model::Mergeability::conflicting;
  if (detailed != nullptr && *detailed == "mergeable") return model::Mergeability::mergeable;
  return std::nullopt;
}

// "changes_count" is a string such as "12" or, capped, "1000+".
std::optional<std::uint64_t> changed_files_of(const json::value& item, values::Reading& read) {
  const json::value* changes = lenient::member(item, "changes_count");
  // An absent or null "changes_count" is unknown, and nothing is refused.
  if (changes == nullptr || changes->is_null()) return std::nullopt;
  // A JSON number such as 12 is not a string, so `digits` stays empty and is refused below.
  // "1000+" loses its trailing "+" and reads as 1000.
  std::string_view digits = changes->is_string() ? std::string_view(changes->get_string()) : std::string_view();
  while (digits.ends_with('+')) digits.remove_suffix(1);
  const auto number = decimal(digits);
  // A count above `values::max_exact` is refused, so the caller of `parse_item` learns that the
  // item held a value that did not read.
  if (!number || *number > values::max_exact) {
    read.refuse();
    return std::nullopt;
  }
  return number;
}

}  // namespace

// ---- Addresses ----

std::string api_base(const Settings& settings, std::string_view host) { return origin(settings, host) + "/api/v4"; }

std::string graphql_url(const Settings& settings, std::string_view host) {
  return origin(settings, host) + "/api/graphql";
}

std::string project_url(const Settings& settings, const model::ForgeRemote& remote) {
  return api_base(settings, remote.host) + "/projects/" + percent_encode(remote.owner + "/" + remote.name);
}

// ---- Requests ----

std::expected<json::value, ForgeError> get(const http::Client& client, std::string url, std::string_view host,
                                           std::string_view token) {
  return send_json(client, get_request(std::move(url), token), host);
}

std::expected<Page, ForgeError> get_page(const http::Client& client, std::string url, std::string_view host,
                                         std::string_view token) {
  http::Request request = get_request(std::move(url), token);
  // This goes through `send` rather than `send_json` so that the response headers survive for
  // `next_page`.
  request.headers.emplace_back("Accept", "application/json");
  auto response = send(client, std::move(request), host);
  if (!response) return std::unexpected(std::move(response.error()));
  // Read as send_json reads a body: the declared character set decoded, invalid bytes replaced.
  const std::string* type = response->header("content-type");
  std::string text = decode_body(type != nullptr ? *type : std::string_view(), response->body);
  lenient::mend_lone_surrogates(text);
  auto value = ::json::parse(text);
  if (!value) return std::unexpected(unreadable_json(host, value.error().message));
  return Page{std::move(*value), std::move(response->headers)};
}

// ---- Paging ----

std::string cursor_text(const PageCursor& cursor) {
  // Page 3 gives "3" and the token "abc" gives "token:abc". `request_list_url` reads both forms
  // back, and `moves_on` compares against them.
  if (const std::uint64_t* page = std::get_if<std::uint64_t>(&cursor)) return std::to_string(*page);
  return "token:" + std::get<PageToken>(cursor).token;
}

std::optional<PageCursor> next_page(const http::Headers& headers) {
  if (const std::string* link = visible_header(headers, "link")) {
    std::string_view rest = *link;
    while (true) {
      // Pieces are examined in order, and only those naming rel="next" are read. A `none` verdict
      // ends the search at once, without consulting "x-next-page". An `undecided` one moves on to
      // the next piece and, after the last piece, to "x-next-page". For example, "<…?page=2>;
      // rel=\"next\", <…?page=9>; rel=\"last\"" gives page 2.
      const auto comma = rest.find(',');
      const std::string_view part = rest.substr(0, comma);
      if (part.find("rel=\"next\"") != std::string_view::npos) {
        std::optional<PageCursor> cursor;
        const LinkVerdict verdict = read_next_link(part, cursor);
        if (verdict == LinkVerdict::cursor) return cursor;
        if (verdict == LinkVerdict::none) return std::nullopt;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // An empty or non-numeric "x-next-page" fails `decimal` and gives nothing.
  if (const std::string* next = visible_header(headers, "x-next-page")) {
    if (auto number = decimal(base::trim(*next))) return PageCursor{*number};
  }
  return std::nullopt;
}

bool moves_on(const std::optional<std::string>& sent, const PageCursor& next) {
  // A token moves on unless it is the very token just sent. With sent "token:abc", the token "abc"
  // gives false and "abd" gives true. On the first page, any token moves on.
  if (std::holds_alternative<PageToken>(next)) return !sent || *sent != cursor_text(next);
  // After a page token the page's number is unknown; any page number is taken.
  if (sent && sent->starts_with("token:")) return true;
  // A missing or unreadable sent text counts as page 1. With sent "3", next 3 gives false and next
  // 4 gives true. On the first page, next 1 gives false and next 2 gives true.
  const std::uint64_t current = sent ? decimal(*sent).value_or(1) : 1;
  return std::get<std::uint64_t>(next) > current;
}

std::expected<std::string, ForgeError> request_list_url(const Settings& settings, const model::ForgeRemote& remote,
                                                        std::optional<model::PullRequestState> state,
                                                        std::optional<std::string_view> cursor) {
  // Without a state, every merge request is listed; the `open` state is spelled "opened" in
  // GitLab's query.
  std::string_view state_text = "all";
  if (state) {
    switch (*state) {
      case model::PullRequestState::open:
        state_text = "opened";
        break;
      case model::PullRequestState::closed:
        state_text = "closed";
        break;
      case model::PullRequestState::merged:
        state_text = "merged";
        break;
    }
  }
  std::string url = project_url(settings, remote) + "/merge_requests?state=" + std::string(state_text) +
                    "&order_by=updated_at&sort=desc&per_page=" + std::to_string(list_page_size);
  if (!cursor) return url;
  // The token is percent-encoded because it goes into the query. "token:" with nothing after it is
  // not a token: it falls through to `decimal`, fails, and becomes the "invalid request page"
  // error.
  if (cursor->starts_with("token:") && cursor->size() > 6) return url + "&page_token=" + percent_encode(cursor->substr(6));
  const auto page = decimal(*cursor);
  // Page 0 is refused as well as non-digit text; "+3" is accepted as page 3 because `decimal`
  // allows a leading "+".
  if (!page || *page == 0) return std::unexpected(ForgeError::bad_response(remote.host, "invalid request page"));
  return url + "&page=" + std::to_string(*page);
}

// ---- Merge requests ----

std::optional<model::PullRequest> parse_item(const json::value& item, bool* refused) {
  const json::object* fields = item.if_object();
  // A non-object item is dropped without marking `refused`.
  if (fields == nullptr) return std::nullopt;
  // One `Reading` collects the refusals of every field read below, required or optional.
  values::Reading read;
  const auto state = state_of(lenient::string_at(item, "/state"));
  const auto number = read.id(fields->if_contains("iid"));
  const json::string* url = lenient::string_at(item, "/web_url");
  auto source_branch = read.branch(fields->if_contains("source_branch"));
  model::PullRequest record;
  // The optional fields are read only when all four required ones are present. A dropped item can
  // therefore only have been refused over "iid" or "source_branch".
  if (state && number && url != nullptr && source_branch) {
    record.number = *number;
    record.title = values::shown_text(fields->if_contains("title"));
    record.url = std::string(*url);
    record.state = *state;
    record.draft = draft_of(*fields);
    record.head_branch = std::move(*source_branch);
    // "sha" is copied as given; it is not checked as a commit id here.
    if (const json::string* sha = lenient::string_at(item, "/sha")) record.head_oid = std::string(*sha);
    // Only a merged request gets a landed commit; for any other state, `landed_oid` keeps its
    // default.
    if (*state == model::PullRequestState::merged) record.landed_oid = landed_of(item);
    const auto source = read.id(fields->if_contains("source_project_id"));
    const auto target = read.id(fields->if_contains("target_project_id"));
    // When either project id is missing or refused, `cross_repository` keeps its default rather
    // than being guessed.
    if (source && target) record.cross_repository = *source != *target;
    // A missing or refused target branch becomes the empty string.
    record.base_branch = read.branch(fields->if_contains("target_branch")).value_or("");
    record.author = author(item);
    record.author_avatar_url = author_avatar(item);
    record.checks = checks_of(item);
    record.mergeable = mergeable_of(item);
    record.changed_files = changed_files_of(item, read);
    record.updated_at = lenient::text_or_empty(lenient::member(item, "updated_at"));
  }
  // `*refused` is only ever set, never cleared, so one flag can gather the refusals of a whole
  // page of items.
  if (refused != nullptr && read.refused()) *refused = true;
  if (!state || !number || url == nullptr || !source_branch) return std::nullopt;
  return record;
}

void apply_diff_stats(std::span<model::PullRequest> requests, const DiffStatsMap& stats) {
  for (model::PullRequest& request : requests) {
    // Lookup is by merge request number ("iid"); records missing from the map are left untouched.
    const auto found = stats.find(request.number);
    if (found == stats.end()) continue;
    request.additions = found->second.additions;
    request.deletions = found->second.deletions;
    // A "changes_count" already read from REST is kept over the GraphQL "fileCount", which may
    // itself be absent.
    if (!request.changed_files) request.changed_files = found->second.file_count;
  }
}

// ---- Line counts ----

DiffStatsMap parse_diff_stats(const json::value& answer) {
  DiffStatsMap stats;
  const json::value* nodes = lenient::find(answer, "/data/project/mergeRequests/nodes");
  if (nodes == nullptr || !nodes->is_array()) return stats;
  for (const json::value& node : nodes->get_array()) {
    if (!node.is_object()) continue;
    // GraphQL gives "iid" as a string, read with `decimal`, so "7" and "+7" both key number 7. A
    // numeric iid is not a string, and its node is skipped.
    const json::string* iid = lenient::string_at(node, "/iid");
    const std::optional<std::uint64_t> number = iid != nullptr ? decimal(*iid) : std::nullopt;
    const json::value* summary = lenient::find(node, "/diffStatsSummary");
    if (!number || summary == nullptr || !summary->is_object()) continue;
    values::Reading read;
    const auto additions = read.count(summary->get_object().if_contains("additions"));
    const auto deletions = read.count(summary->get_object().if_contains("deletions"));
    // A missing "fileCount" just leaves `file_count` empty, but a refused one skips the node
    // through `read.refused()`.
    const auto files = read.count(summary->get_object().if_contains("fileCount"));
    // Counts out of range are not "none": the node says nothing true and is skipped whole.
    if (!additions || !deletions || read.refused()) continue;
    // This is assignment, not insertion, so a later node with the same iid replaces an earlier
    // one.
    stats[*number] = DiffStats{*additions, *deletions, files};
  }
  return stats;
}

DiffStatsMap diff_stats(const http::Client& client, const Settings& settings, const model::ForgeRemote& remote,
                        std::string_view token, std::span<const std::uint64_t> numbers) {
  if (numbers.empty()) return {};
  json::array iids;
  // The query's `$iids` is `[String!]`, so the numbers are sent as strings such as "12".
  for (const std::uint64_t number : numbers) iids.emplace_back(std::to_string(number));
  json::object variables;
  // GraphQL's `fullPath` takes the plain "owner/name", unlike the percent-encoded REST address.
  variables["path"] = remote.owner + "/" + remote.name;
  variables["iids"] = std::move(iids);
  json::object body;
  body["query"] = diff_stats_query;
  body["variables"] = std::move(variables);
  http::Request request{
      .method = http::Method::post,
      .url = graphql_url(settings, remote.host),
      .headers = {{"PRIVATE-TOKEN", std::string(token)}, {"Content-Type", "application/json"}},
      .body = json::serialize(body),
      .repeatable = true,  // a query: it reads only
  };
  // The query asks for `first: 100`, so at most 100 of the listed numbers get counts; the rest are
  // missing from the map.
  auto answer = send_json(client, std::move(request), remote.host);
  // Counts are a decoration: without them the list still shows.
  if (!answer) return {};
  return parse_diff_stats(*answer);
}

// ---- Head of a merge request ----

std::optional<std::string> head_sha(const json::value& item) {
  const json::string* sha = lenient::string_at(item, "/sha");
  // An empty "sha" is treated like a missing one, so "/diff_refs/head_sha" is tried next.
  if (sha != nullptr && !sha->empty()) return std::string(*sha);
  const json::string* head = lenient::string_at(item, "/diff_refs/head_sha");
  if (head != nullptr && !head->empty()) return std::string(*head);
  return std::nullopt;
}

std::expected<Head, ForgeError> pull_request_head(const http::Client& client, const Settings& settings,
                                                  const model::ForgeRemote& remote, std::string_view token,
                                                  std::uint64_t number) {
  auto item = get(client, project_url(settings, remote) + "/merge_requests/" + std::to_string(number), remote.host,
                  token);
  if (!item) return std::unexpected(std::move(item.error()));
  // The checks run in a fixed order: a failed read, then no head, then no source project, then an
  // invalid head. When several hold, only the first is reported.
  auto oid = head_sha(*item);
  if (!oid) return std::unexpected(ForgeError::bad_response(remote.host, "no merge request"));
  values::Reading read;
  // A refused source id is treated the same as a missing one; the refusal is not reported further.
  const auto source = read.id(lenient::find(*item, "/source_project_id"));
  if (!source) {
    return std::unexpected(ForgeError::invalid("The project this merge request comes from is no longer available."));
  }
  // The head goes into the addresses of file and tree reads.
  if (auto checked = check_oid(*oid); !checked) return std::unexpected(std::move(checked.error()));
  return Head{std::move(*oid), *source};
}

// ---- Moved projects ----

std::optional<std::uint64_t> moved_project(std::string_view api_base, std::string_view location) {
  auto base = boost::urls::parse_absolute_uri(api_base);
  // The location may be relative, such as "/api/v4/projects/42", and is resolved against the API
  // base.
  auto reference = boost::urls::parse_uri_reference(location);
  if (!base || !reference) return std::nullopt;
  boost::urls::url target;
  if (!boost::urls::resolve(*base, *reference, target)) return std::nullopt;
  // Scheme and host are compared case-insensitively. Ports are compared as written, so an explicit
  // port does not match an omitted one.
  const bool same_origin = base::equals_ascii_nocase(target.scheme(), base->scheme()) &&
                           base::equals_ascii_nocase(target.encoded_host(), base->encoded_host()) &&
                           target.port() == base->port();
  if (!same_origin || target.has_query()) return std::nullopt;
  const std::string prefix = std::string(base->encoded_path()) + "/projects/";
  std::string_view path = target.encoded_path();
  if (!path.starts_with(prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  // `decimal` would accept a leading "+", so it is refused here to keep the id to digits only.
  if (path.starts_with('+')) return std::nullopt;  // digits only
  return decimal(path);
}

std::expected<std::string, ForgeError> current_path_at(const http::Client& client, std::string_view api_base,
                                                       std::string_view host, std::string_view token,
                                                       std::string_view path) {
  const std::string projects = std::string(api_base) + "/projects/";
  auto project = get(client, projects + percent_encode(path), host, token);
  // Only a redirect that carries a location pointing at "<base>/projects/<id>" is retried, once,
  // by that id. The retry's result, failure included, replaces the first.
  if (!project && project.error().kind() == ForgeError::Kind::Redirect && project.error().location()) {
    if (auto id = moved_project(api_base, *project.error().location())) {
      project = get(client, projects + std::to_string(*id), host, token);
    }
  }
  // Any other redirect, or one whose location does not qualify, is returned as the original
  // failure.
  if (!project) return std::unexpected(std::move(project.error()));
  const json::string* current = lenient::string_at(*project, "/path_with_namespace");
  if (current == nullptr) return std::unexpected(ForgeError::bad_response(std::string(host), "no project path"));
  return std::string(*current);
}

// ---- Reader helpers ----

std::optional<std::string> author(const json::value& item) {
  auto username = values::shown_text_or_none(lenient::find(item, "/author/username"));
  // `shown_text_or_none` prepares the name for display, and an empty result counts as no author.
  if (!username || username->empty()) return std::nullopt;
  return username;
}

std::optional<std::string> author_avatar(const json::value& item) {
  return link(lenient::find(item, "/author/avatar_url"), forge_links);
}

}  // namespace forge::gitlab

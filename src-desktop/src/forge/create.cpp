/*
 * Checks a new pull request's input and local branch, builds the forge-specific creation body,
 * sends it once and reads the answer back into a record. Callers run validate and validate_head
 * before create. create takes the address from writes::endpoints, and create_at posts request_body
 * and classifies the status through status_table. The answer is then read by parse_github or
 * GitLab's parse_item. The UTF-8 decoder and the ASCII folding helpers serve the title limit, the
 * branch rules, the draft markers and the repository comparison.
 */
#include "forge/create.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <boost/json/value.hpp>

#include "base/lenient_json.hpp"
#include "base/text.hpp"
#include "forge/github.hpp"
#include "forge/gitlab.hpp"
#include "forge/record_links.hpp"
#include "forge/status_table.hpp"
#include "forge/transport.hpp"

namespace forge::create {

namespace lenient = base::lenient;

namespace {

using E = model::PullRequestCreateError;

// The creation is the only request; its table has no read-back. A status it does not know leaves
// the outcome unknown: the pull request may exist.
constexpr std::array status_table{
    statuses::row(400, E::rejected),       statuses::row(409, E::rejected),
    statuses::row(422, E::rejected),       statuses::row(401, E::authentication),
    statuses::row(403, E::forbidden),      statuses::row(404, E::context_changed),
    statuses::row(410, E::context_changed), statuses::row(429, E::rate_limited),
    statuses::row(statuses::any_other, E::outcome_unknown),
};

// The scalar value at `pos` and the position after it; none where the bytes are not UTF-8.
std::optional<char32_t> decode(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  // `pos` must be below text.size(), because the lead byte is read before any bound check.
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xe0) == 0xc0) {
    // Example: C3 A9 keeps 0x03 from the lead, and the loop below makes (0x03 << 6) | 0x29 = 0xE9.
    // That value passes the range checks and moves pos by 2.
    length = 2, value = lead & 0x1f, least = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, value = lead & 0x0f, least = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(pos + k) & 0xc0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(pos + k) & 0x3f);
  }
  // Overlong forms fail here (C0 80 decodes to 0, under least 0x80), as do values past U+10FFFF
  // and the surrogate range. pos changes only on success.
  if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return std::nullopt;
  pos += length;
  return value;
}

// The number of scalar values, or none when the text is not UTF-8.
std::optional<std::size_t> scalar_count(std::string_view text) {
  std::size_t count = 0;
  // count rises once per decoded value, since decode moves pos past the whole sequence. One bad
  // sequence makes the whole text count as not UTF-8.
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    if (!decode(text, pos)) return std::nullopt;
  }
  return count;
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_starts_with_folded(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t k = 0; k < lower_prefix.size(); ++k) {
    if (fold(text[k]) != lower_prefix[k]) return false;
  }
  return true;
}

bool ascii_equal_folded(std::string_view a, std::string_view b) {
  // Giving both ends to std::equal makes strings of different lengths unequal instead of reading
  // past the shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return fold(x) == fold(y); });
}

}  // namespace

bool valid_branch(std::string_view name) {
  // The byte limit is checked before any decoding. The emptiness test comes before front(), so an
  // empty name is never read.
  if (name.empty() || name.size() > max_branch_bytes || name.front() == '-') return false;
  for (std::size_t pos = 0; pos < name.size();) {
    const std::optional<char32_t> c = decode(name, pos);
    // Every scalar value is tested, so non-ASCII white space and control characters are refused as
    // well as ASCII ones.
    if (!c || base::is_control(*c) || base::is_white_space(*c)) return false;
  }
  return true;
}

std::string_view trimmed_title(std::string_view title) { return base::trim(title); }

Check validate(const model::ForgeRemote& remote, const model::ForgeAccount& account,
               const model::PullRequestCreateInput& input) {
  // The account checks come first, so an input whose login, host or kind no longer matches is
  // context_changed even when its title or branches are also wrong.
  if (account.login != input.account_login) return std::unexpected(E::context_changed);
  if (account.host != remote.host || account.kind != remote.kind) return std::unexpected(E::context_changed);
  const std::string_view title = trimmed_title(input.title);
  const std::optional<std::size_t> chars = scalar_count(title);
  // The title limit counts scalar values of the trimmed title, while the body limit counts bytes.
  // A title that is not UTF-8 is invalid_input.
  if (title.empty() || !chars || *chars > max_title_chars || input.body.size() > max_body_bytes)
    return std::unexpected(E::invalid_input);
  if (!valid_branch(input.head_branch)) return std::unexpected(E::invalid_input);
  // Branch names are compared byte for byte, so names that differ only in case count as different.
  if (!valid_branch(input.base_branch) || input.base_branch == input.head_branch)
    return std::unexpected(E::invalid_input);
  return {};
}

Check validate_head(const model::HeadState& head, std::string_view remote, std::string_view head_branch) {
  // A detached head, a missing or gone upstream, or any local commit not yet pushed fails before
  // the upstream name is compared.
  if (!head.branch || !head.upstream || head.upstream_gone || head.ahead != 0)
    return std::unexpected(E::context_changed);
  // Example: remote "origin" and head branch "feature" need the upstream to be exactly
  // "origin/feature".
  const std::string expected = std::string(remote) + "/" + std::string(head_branch);
  if (*head.upstream != expected) return std::unexpected(E::context_changed);
  return {};
}

bool gitlab_draft(std::string_view title) {
  // Prefixes are matched with ASCII case folding only, so "DRAFT: x" and "[Draft] x" both count as
  // marked.
  return ascii_starts_with_folded(title, "draft:") || ascii_starts_with_folded(title, "[draft]") ||
         ascii_starts_with_folded(title, "(draft)");
}

boost::json::object request_body(model::ForgeKind forge, const model::PullRequestCreateInput& input) {
  const std::string_view title = trimmed_title(input.title);
  if (forge == model::ForgeKind::github) {
    return {
        {"title", title},
        {"head", input.head_branch},
        {"base", input.base_branch},
        {"body", input.body},
        {"draft", input.draft},
    };
  }
  // GitLab's body has no draft field, so a draft is marked in the title. Example: the trimmed
  // title "Fix" with draft set becomes "Draft: Fix", while "draft: Fix" is sent unchanged so it is
  // never marked twice.
  std::string marked = input.draft && !gitlab_draft(title) ? "Draft: " + std::string(title) : std::string(title);
  return {
      {"title", std::move(marked)},
      {"source_branch", input.head_branch},
      {"target_branch", input.base_branch},
      {"description", input.body},
  };
}

// Looks the status up in status_table. Any status without its own row falls to outcome_unknown.
E status_error(long status) { return statuses::code_of(status_table, status, {.write = true}); }

std::optional<model::PullRequest> parse_github(const boost::json::value& answer) {
  const auto* object = answer.if_object();
  if (object == nullptr) return std::nullopt;
  const boost::json::string* state = lenient::string_at(answer, "/state");
  const std::optional<std::uint64_t> number = lenient::count(object->if_contains("number"));
  const boost::json::string* url = lenient::string_at(answer, "/html_url");
  const boost::json::string* head = lenient::string_at(answer, "/head/ref");
  if (state == nullptr || !number || url == nullptr || head == nullptr) return std::nullopt;
  model::PullRequest record;
  // Only "open" and "closed" are accepted. A closed request with a non-null merged_at is recorded
  // as merged, and any other state drops the record.
  if (*state == "open") {
    record.state = model::PullRequestState::open;
  } else if (*state == "closed") {
    const auto* merged_at = object->if_contains("merged_at");
    record.state = merged_at != nullptr && !merged_at->is_null() ? model::PullRequestState::merged
                                                                  : model::PullRequestState::closed;
  } else {
    return std::nullopt;
  }
  record.number = *number;
  // The fields from here on never drop the record; only the four required ones checked above can.
  record.title = lenient::text_or_empty(lenient::member(answer, "title"));
  record.url = std::string(*url);
  record.draft = lenient::is_true(lenient::member(answer, "draft"));
  record.head_branch = std::string(*head);
  record.head_oid = lenient::text_at(answer, "/head/sha");
  const boost::json::string* head_repo = lenient::string_at(answer, "/head/repo/full_name");
  const boost::json::string* base_repo = lenient::string_at(answer, "/base/repo/full_name");
  // cross_repository is set only when both full names are present. Names that differ only in ASCII
  // case count as the same repository.
  if (head_repo != nullptr && base_repo != nullptr)
    record.cross_repository = !ascii_equal_folded(*head_repo, *base_repo);
  record.base_branch = lenient::text_at(answer, "/base/ref").value_or("");
  record.author = lenient::text_at(answer, "/user/login");
  record.author_avatar_url = link(lenient::find(answer, "/user/avatar_url"), forge_links);
  record.additions = lenient::clamped_count(lenient::member(answer, "additions"));
  record.deletions = lenient::clamped_count(lenient::member(answer, "deletions"));
  record.changed_files = lenient::clamped_count(lenient::member(answer, "changed_files"));
  record.updated_at = lenient::text_or_empty(lenient::member(answer, "updated_at"));
  return record;
}

Outcome create_at(const http::Client& client, model::ForgeKind forge, std::string_view token, std::string url,
                  const model::PullRequestCreateInput& input) {
  http::Request request = comments::request(forge, token, http::Method::post, std::move(url));
  writes::set_json_body(request, request_body(forge, input));
  // A creation that got no answer is reported as possibly made, whatever stopped it: the user
  // looks at the forge before trying again rather than open a second pull request.
  auto answer = writes::exchange(client, request);
  // A failed exchange, whatever its cause, becomes outcome_unknown and never a definite failure.
  if (!answer) return std::unexpected(E::outcome_unknown);
  if (!writes::success(answer->status)) return std::unexpected(status_error(answer->status));
  const std::optional<boost::json::value> body = writes::parse_json(answer->body);
  // A 2xx answer whose body is not JSON, or not a readable record, is also outcome_unknown,
  // because the pull request may already exist.
  if (!body) return std::unexpected(E::outcome_unknown);
  std::optional<model::PullRequest> record =
      forge == model::ForgeKind::gitlab ? gitlab::parse_item(*body) : parse_github(*body);
  if (!record) return std::unexpected(E::outcome_unknown);
  return std::move(*record);
}

Outcome create(const http::Client& client, const Settings& settings, const model::ForgeRemote& remote,
               std::string_view token, const model::PullRequestCreateInput& input) {
  const writes::Endpoints endpoints = writes::endpoints(settings, remote);
  // Example: a GitHub repository base gives "<base>/pulls", and a GitLab project base gives
  // "<base>/merge_requests".
  std::string url = endpoints.repository + (endpoints.forge == model::ForgeKind::gitlab ? "/merge_requests" : "/pulls");
  Outcome created = create_at(client, endpoints.forge, token, std::move(url), input);
  // keep_own_links takes a span, so the single record is wrapped as a span of one. It runs only on
  // success.
  if (created) keep_own_links(std::span(&*created, 1), remote.host);
  return created;
}

}  // namespace forge::create

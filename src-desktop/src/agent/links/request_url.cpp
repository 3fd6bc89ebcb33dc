/*
 * Parses pull-request and merge-request URLs by hand. The scheme is stripped, the host is the text
 * up to the first slash, and the path is searched for the GitLab marker before the GitHub one. A
 * parsed target can be matched against a forge remote, written back as a canonical URL, or turned
 * into a thread link. same_request_key compares two stored links by parsing both of their URLs
 * again.
 */
#include "agent/links/request_url.hpp"
#include "base/text.hpp"

#include <charconv>

#include "model/forge.hpp"
#include "model/pull_request.hpp"
#include <system_error>

namespace agent::links {
namespace {

constexpr std::string_view merge_request_marker = "/-/merge_requests/";
constexpr std::string_view pull_marker = "/pull/";
constexpr std::string_view git_suffix = ".git";

// Lower-cases ASCII only. Every other byte, including UTF-8 bytes, passes unchanged, so hosts and
// paths differ only in letter case when they compare equal.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// An optional "+" and then decimal digits only, within 64 bits and not 0.
std::optional<std::uint64_t> request_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An overflow sets result_out_of_range, so "18446744073709551616" is refused. "0" and "000" are
  // refused by the zero test, while "007" reads as 7.
  if (error != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<RequestTarget> parse_request_url(std::string_view text) {
  text = base::trim_ascii(text);
  if (text.starts_with("https://")) {
    text.remove_prefix(8);
  } else if (text.starts_with("http://")) {
    text.remove_prefix(7);
  } else {
    return std::nullopt;
  }

  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const std::string_view host = text.substr(0, slash);

  std::string_view path = text.substr(slash + 1);
  // When there is no query or fragment, find_first_of gives npos and substr keeps the whole path.
  // For example, "o/r/pull/12/files?x=1#y" becomes "o/r/pull/12/files".
  path = path.substr(0, path.find_first_of("?#"));
  while (path.ends_with('/')) path.remove_suffix(1);

  // The merge-request marker wins, so a project whose own path holds "/pull/" still reads as GitLab.
  bool merge_request = true;
  std::size_t marker = path.find(merge_request_marker);
  std::size_t marker_size = merge_request_marker.size();
  if (marker == std::string_view::npos) {
    merge_request = false;
    marker = path.find(pull_marker);
    marker_size = pull_marker.size();
    if (marker == std::string_view::npos) return std::nullopt;
  }

  std::string_view after = path.substr(marker + marker_size);
  // Only the segment right after the marker is read as the number: "o/r/pull/12/files" gives 12,
  // and "o/r/pull/x" gives nothing.
  const auto number = request_number(after.substr(0, after.find('/')));
  if (!number) return std::nullopt;

  std::string_view project = path.substr(0, marker);
  while (project.ends_with(git_suffix)) project.remove_suffix(git_suffix.size());
  // The project must have at least two segments. A single segment such as "r" is refused, and so
  // is a path that begins with a slash, which happens when the host is followed by "//".
  if (project.empty() || project.starts_with('/') || project.find('/') == std::string_view::npos) {
    return std::nullopt;
  }

  return RequestTarget{std::string(host), std::string(project), *number, merge_request};
}

bool RequestTarget::matches(const ::model::ForgeRemote& remote) const {
  if (!equal_folded(host, remote.host)) return false;
  // The remote's path is rebuilt by joining owner and name with "/", and the whole string is
  // compared with letter case folded.
  if (equal_folded(project_path, remote.owner + "/" + remote.name)) return true;
  // The former path is tried only after the current path fails, and only when the remote carries
  // one.
  return remote.moved_from && equal_folded(project_path, *remote.moved_from);
}

std::string canonical_url(const RequestTarget& target) {
  return "https://" + target.host + "/" + target.project_path +
         (target.merge_request ? std::string(merge_request_marker) : std::string(pull_marker)) +
         std::to_string(target.number);
}

model::ThreadPullRequest stub(const RequestTarget& target, const std::optional<std::string>& title) {
  model::ThreadPullRequest entry;
  entry.number = target.number;
  // A title of only white space trims to empty and falls back to "#12" for request 12. The fields
  // not set here keep the defaults of ThreadPullRequest.
  const std::string_view given = title ? base::trim(*title) : std::string_view();
  entry.title = given.empty() ? "#" + std::to_string(target.number)
                              : std::string(base::first_chars(given, max_stub_title_chars));
  entry.url = canonical_url(target);
  return entry;
}

model::ThreadPullRequest from_host(const ::model::PullRequest& pull_request) {
  model::ThreadPullRequest entry;
  entry.number = pull_request.number;
  entry.title = pull_request.title;
  entry.url = pull_request.url;
  entry.state = pull_request.state;
  entry.draft = pull_request.draft;
  entry.head_branch = pull_request.head_branch;
  entry.base_branch = pull_request.base_branch;
  return entry;
}

bool same_request_key(const model::ThreadPullRequest& a, const model::ThreadPullRequest& b) {
  // An entry whose URL does not parse never matches anything, not even itself.
  const auto left = parse_request_url(a.url);
  if (!left) return false;
  const auto right = parse_request_url(b.url);
  if (!right) return false;
  return left->number == right->number && equal_folded(left->host, right->host) &&
         equal_folded(left->project_path, right->project_path);
}

}  // namespace agent::links

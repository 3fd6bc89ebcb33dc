#pragma once

// The pull-request URLs that a chat accepts as links: a GitHub pull request ("…/owner/name/pull/12")
// or a GitLab merge request ("…/group/project/-/merge_requests/12") on any host, so that GitHub
// Enterprise and self-hosted GitLab work alike. The links server and the engine's link keeper both
// validate every link through this one reader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/model/uploads.hpp"

namespace agent::links {

// A parsed pull-request URL.
struct RequestTarget {
  // Everything between the scheme and the first "/", as written (a port stays part of it).
  std::string host;
  // The path before the request marker, without trailing ".git".
  std::string project_path;
  // Never 0.
  std::uint64_t number = 0;
  // Set for the GitLab form, clear for the GitHub form.
  bool merge_request = false;

  bool operator==(const RequestTarget&) const = default;
};

// The target of an "http://" or "https://" (lower-case scheme) pull-request or merge-request URL,
// after trimming surrounding white space; nothing for any other text. A query or fragment and a
// suffix after the number ("/files") are ignored.
std::optional<RequestTarget> parse_request_url(std::string_view text);

// Whether the two entries' URLs both parse and name the same request: equal numbers, hosts and
// project paths equal with ASCII letters folded. The GitHub/GitLab form is not compared, so a link
// written in the other form still counts as the same request.
bool same_request_key(const model::ThreadPullRequest& a, const model::ThreadPullRequest& b);

}  // namespace agent::links

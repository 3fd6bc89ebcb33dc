#pragma once

// The pull-request URLs that a chat accepts as links: a GitHub pull request ("…/owner/name/pull/12")
// or a GitLab merge request ("…/group/project/-/merge_requests/12") on any host, so that GitHub
// Enterprise and self-hosted GitLab work alike. The links server and the engine's link keeper both
// validate every link through this one reader.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/model/uploads.hpp"

namespace model {
struct ForgeRemote;
struct PullRequest;
}  // namespace model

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

  // Whether the request belongs to the repository of `remote`: the same host and the same
  // "owner/name" (or the former path the forge reported), ASCII letters folded.
  bool matches(const ::model::ForgeRemote& remote) const;
};

// The longest title a link built without the forge keeps, in characters.
inline constexpr std::size_t max_stub_title_chars = 200;

// The target of an "http://" or "https://" (lower-case scheme) pull-request or merge-request URL,
// after trimming surrounding white space; nothing for any other text. A query or fragment and a
// suffix after the number ("/files") are ignored.
std::optional<RequestTarget> parse_request_url(std::string_view text);

// Whether the two entries' URLs both parse and name the same request: equal numbers, hosts and
// project paths equal with ASCII letters folded. The GitHub/GitLab form is not compared, so a link
// written in the other form still counts as the same request.
bool same_request_key(const model::ThreadPullRequest& a, const model::ThreadPullRequest& b);

// The canonical web address of the request: "https://" host "/" path "/pull/" number, or
// "/-/merge_requests/" for the GitLab form.
std::string canonical_url(const RequestTarget& target);

// A link built without asking the forge: open, not a draft, no branches; titled by `title` trimmed
// and cut to 200 characters, or "#<number>" when it is absent or blank.
model::ThreadPullRequest stub(const RequestTarget& target, const std::optional<std::string>& title);

// The link of a pull request as the forge reported it.
model::ThreadPullRequest from_host(const ::model::PullRequest& pull_request);

}  // namespace agent::links

#pragma once

// Opening a pull request (a merge request on GitLab) from a branch the user has pushed, and reading
// the forge's answer back into the application's record.
//
// The input rules come first (the account, the title, the body, the branch names), then the check
// that the local branch is exactly the pushed one (tracks the forge remote's branch of the same
// name, nothing unpushed): a creation is never sent for commits the forge does not have. One POST
// follows; it is never retried, because a creation whose answer was lost may have opened the pull
// request: that, and an answer that cannot be read, is "outcome_unknown".
//
// Blocking: asynchronous callers run these on the blocking pool.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "forge/settings.hpp"
#include "forge/writes.hpp"
#include "http/client.hpp"
#include "model/forge.hpp"
#include "model/pull_request.hpp"
#include "model/pull_request_actions.hpp"
#include "model/repository.hpp"

namespace forge::create {

using Outcome = std::expected<model::PullRequest, model::PullRequestCreateError>;
using Check = std::expected<void, model::PullRequestCreateError>;

inline constexpr std::size_t max_title_chars = 256;  // Unicode scalar values, after trimming
inline constexpr std::size_t max_body_bytes = 60000;
inline constexpr std::size_t max_branch_bytes = 255;

// The input rules, in this order: the account's login is the input's, its host and kind the
// remote's ("context_changed"); the trimmed title is not empty and at most 256 characters, the body
// at most 60000 bytes, both branch names valid and different ("invalid_input").
Check validate(const model::ForgeRemote& remote, const model::ForgeAccount& account,
               const model::PullRequestCreateInput& input);

// 1 to 255 bytes of UTF-8, not beginning with "-", with no white space or control character.
bool valid_branch(std::string_view name);

// The title without the Unicode white space at either end.
std::string_view trimmed_title(std::string_view title);

// The head branch is the pushed, tracking branch: a branch (not a detached head) whose upstream is
// exactly "<remote>/<head branch>", still exists, and is not behind the local branch (nothing
// ahead). Otherwise "context_changed".
Check validate_head(const model::HeadState& head, std::string_view remote, std::string_view head_branch);

// Whether a title already marks a GitLab draft: "draft:", "[draft]" or "(draft)" at its start,
// ASCII letters in any case.
bool gitlab_draft(std::string_view title);

// The creation address of the remote's forge, then create_at.
Outcome create(const http::Client& client, const Settings& settings, const model::ForgeRemote& remote,
               std::string_view token, const model::PullRequestCreateInput& input);

// One POST of the creation body to `url` (GitHub: "<repository>/pulls"; GitLab:
// "<project>/merge_requests"), its answer classified and read.
Outcome create_at(const http::Client& client, model::ForgeKind forge, std::string_view token, std::string url,
                  const model::PullRequestCreateInput& input);

// The creation body: GitHub {"title", "head", "base", "body", "draft"}; GitLab {"title",
// "source_branch", "target_branch", "description"} with a draft's title marked "Draft: ". The
// title is trimmed; the body is sent as given.
boost::json::object request_body(model::ForgeKind forge, const model::PullRequestCreateInput& input);

// What a non-2xx answer to the creation means (403 is "forbidden" whatever its headers).
model::PullRequestCreateError status_error(long status);

// GitHub's REST pull-request object as the record; none when "state" is not "open" or "closed",
// "number" not a non-negative integer, or "html_url" or "/head/ref" not a string.
std::optional<model::PullRequest> parse_github(const boost::json::value& answer);

}  // namespace forge::create

#pragma once

// `create_pull_request`: opens a pull request (a merge request on GitLab) for the branch checked
// out in a repository folder. Before anything is sent it makes sure that the forge will see
// exactly that branch: pushed to the forge remote under the same name, tracking it, nothing
// unpushed; and that the base branch is known on that remote. Both checks read the local
// remote-tracking state only (nothing is fetched), so a creation is never sent for commits the
// forge does not have. Then one creation request (forge/create.hpp); the created record's author
// picture goes through the avatar cache. Failures are codes of PullRequestCreateError, as for the
// other pull-request writes (write.hpp).

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "model/pull_request.hpp"
#include "model/pull_request_actions.hpp"

namespace commands {

boost::asio::awaitable<std::expected<model::PullRequest, model::PullRequestCreateError>> create_pull_request(
    const Core& core, std::string path, model::PullRequestCreateInput input);

}  // namespace commands

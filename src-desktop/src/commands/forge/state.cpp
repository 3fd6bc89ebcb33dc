/*
 * Binds merge and the close-or-reopen change to their forge functions through forge_write, and
 * registers them with create_pull_request, whose body is in create.hpp; all three are answered by
 * WriteAnswer.
 */
#include "commands/forge/state.hpp"

#include <utility>

#include "commands/declare.hpp"
#include "commands/forge/create.hpp"
#include "commands/forge/write.hpp"
#include "commands/router.hpp"
#include "forge/close.hpp"
#include "forge/merge.hpp"

namespace commands {

boost::asio::awaitable<std::expected<void, model::PullRequestMergeError>> merge_pull_request(
    const Core& core, std::string path, model::PullRequestMergeInput input) {
  // The merge error type names context_changed, failed and outcome_unknown, so usual_stops
  // supplies every code the sequence answers by itself; set_pull_request_state relies on the same
  // for its own type.
  return forge_write<&forge::merge::merge>(core, std::move(path), std::move(input),
                                           usual_stops<model::PullRequestMergeError>());
}

boost::asio::awaitable<std::expected<void, model::PullRequestStateError>> set_pull_request_state(
    const Core& core, std::string path, model::PullRequestStateInput input) {
  return forge_write<&forge::close::set_state>(core, std::move(path), std::move(input),
                                               usual_stops<model::PullRequestStateError>());
}

void register_forge_state(Router& router) {
  declare<&merge_pull_request, WriteAnswer>(router, "merge_pull_request", "path", "input");
  declare<&set_pull_request_state, WriteAnswer>(router, "set_pull_request_state", "path", "input");
  declare<&create_pull_request, WriteAnswer>(router, "create_pull_request", "path", "input");
}

}  // namespace commands

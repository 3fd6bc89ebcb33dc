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
  using E = model::PullRequestMergeError;
  auto operation = [&core, input = std::move(input)](const http::Client& client, const WriteTarget& target) {
    return forge::merge::merge(client, core.forges, target.remote, target.account, target.token, input);
  };
  auto running = run_write<void>(core, std::move(path), Stops<E>{E::context_changed, E::failed, E::outcome_unknown},
                                 std::move(operation));
  auto outcome = co_await std::move(running);
  co_return outcome;
}

boost::asio::awaitable<std::expected<void, model::PullRequestStateError>> set_pull_request_state(
    const Core& core, std::string path, model::PullRequestStateInput input) {
  using E = model::PullRequestStateError;
  auto operation = [&core, input = std::move(input)](const http::Client& client, const WriteTarget& target) {
    return forge::close::set_state(client, core.forges, target.remote, target.account, target.token, input);
  };
  auto running = run_write<void>(core, std::move(path), Stops<E>{E::context_changed, E::failed, E::outcome_unknown},
                                 std::move(operation));
  auto outcome = co_await std::move(running);
  co_return outcome;
}

void register_forge_state(Router& router) {
  declare<&merge_pull_request, WriteAnswer>(router, "merge_pull_request", "path", "input");
  declare<&set_pull_request_state, WriteAnswer>(router, "set_pull_request_state", "path", "input");
  declare<&create_pull_request, WriteAnswer>(router, "create_pull_request", "path", "input");
}

}  // namespace commands

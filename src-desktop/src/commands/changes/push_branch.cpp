/*
 * Both commands run the same steps in the same order. check_open resolves `path` and refuses a
 * repository that is not open before any time is taken. A steady-clock start is then noted and the
 * git layer performs the push. reported_answer turns the outcome and the start time into the
 * answer, filed as GitOperation::push for telemetry.
 */
#include "commands/changes/push_branch.hpp"

#include <utility>

#include "commands/declare.hpp"
#include "commands/changes/git_answer.hpp"
#include "commands/helpers.hpp"
#include "git/push.hpp"

namespace commands {

using boost::asio::awaitable;

awaitable<std::expected<std::string, std::string>> push_branch(const Core& core, std::string path, std::string remote,
                                                             std::string local, std::string remote_branch) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  // A steady clock is used, so a change to the wall clock during the push cannot distort the
  // measured time.
  const auto started = std::chrono::steady_clock::now();
  auto pushed = co_await git::sync::push_branch(std::move(*repository), std::move(remote), std::move(local),
                                                std::move(remote_branch));
  // Both bodies report under the same push operation, even though they reach different git steps.
  co_return reported_answer(core, GitOperation::push, started, std::move(pushed));
}

awaitable<std::expected<std::string, std::string>> push_local_branch(const Core& core, std::string path,
                                                                   std::string name) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  const auto started = std::chrono::steady_clock::now();
  auto pushed = co_await git::sync::push_local_branch(std::move(*repository), std::move(name));
  co_return reported_answer(core, GitOperation::push, started, std::move(pushed));
}

void register_changes_push_branch(Router& router) {
  declare<&push_branch>(router, "push_branch", "path", "remote", "local", "remoteBranch");
  // Only "name" beyond the path: the git layer picks the upstream or the single remote.
  declare<&push_local_branch>(router, "push_local_branch", "path", "name");
}

}  // namespace commands

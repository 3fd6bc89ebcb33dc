/*
 * Resolves the open repository, notes a steady-clock start, pushes through the git layer, then
 * hands the outcome and the start time to reported_answer. reported_answer words the answer under
 * GitOperation::push.
 */
#include "commands/changes/push.hpp"

#include <utility>

#include "commands/declare.hpp"
#include "commands/changes/git_answer.hpp"
#include "commands/helpers.hpp"
#include "git/push.hpp"

namespace commands {

boost::asio::awaitable<std::expected<std::string, std::string>> push(const Core& core, std::string path,
                                                                   std::optional<std::string> set_upstream) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  // The clock starts after check_open, so a path that is not open is refused before any time is
  // taken.
  const auto started = std::chrono::steady_clock::now();
  auto pushed = co_await git::sync::push(std::move(*repository), std::move(set_upstream));
  co_return reported_answer(core, GitOperation::push, started, std::move(pushed));
}

void register_changes_push(Router& router) {
  declare<&push>(router, "push", "path", "setUpstream");
}

}  // namespace commands

/*
 * Builds the request-target block for a worktree: it asks git for the repository's common folder
 * and the checked-out branch, reads the saved targets on the blocking pool, picks the preferred
 * base, and returns the fallback block as soon as any step yields nothing.
 */
#include "agent/guidance/request_target_context.hpp"

#include "agent/guidance/guidance.hpp"
#include "git/request.hpp"
#include "git/runner.hpp"
#include "projects/request_targets.hpp"
#include "runtime/runtime.hpp"

namespace agent::guidance {

boost::asio::awaitable<std::string> request_target_context(runtime::Runtime& runtime, std::filesystem::path data_dir,
                                                           std::filesystem::path worktree) {
  auto common_dir = co_await git::common_dir(worktree);
  if (!common_dir) co_return std::string(request_target_fallback());
  auto branch = co_await git::request::current_branch(worktree);
  if (!branch) co_return std::string(request_target_fallback());
  // Named before the await: g++ 12 destroys a lambda's by-value captures twice when the lambda is
  // a temporary inside a co_await expression.
  auto read = [data_dir = std::move(data_dir), repository = std::move(*common_dir)] {
    return projects::request_targets::get(data_dir, repository);
  };
  auto targets = co_await runtime.spawn_blocking(std::move(read));
  // The outer check covers the blocking call's own result and the inner one covers the read's
  // result; either being empty gives the fallback.
  if (!targets || !*targets) co_return std::string(request_target_fallback());
  const std::optional<std::string> base = preferred_base(**targets, *branch);
  co_return request_target(*branch, base);
}

}  // namespace agent::guidance

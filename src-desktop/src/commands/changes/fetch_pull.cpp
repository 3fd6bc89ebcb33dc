/*
 * Holds the fetch and pull bodies, each resolving the open repository before any git work.
 * `fetch_remotes` and `pull` are timed from just after that check and answered through
 * `reported_answer`, so telemetry hears of them. The quiet fetch is not reported: it runs under a
 * time limit from `FetchTimings` and answers one of two words.
 */
#include "commands/changes/fetch_pull.hpp"

#include <filesystem>
#include <utility>

#include "commands/declare.hpp"
#include "commands/changes/git_answer.hpp"
#include "commands/helpers.hpp"
#include "git/pull.hpp"

namespace commands {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

awaitable<std::expected<std::string, std::string>> fetch_remotes(const Core& core, std::string path) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  // The clock starts after `check_open`, so a refusal for a repository that is not open is never
  // reported.
  const auto started = Clock::now();
  auto fetched = co_await git::sync::fetch(std::move(*repository));
  co_return reported_answer(core, GitOperation::fetch, started, std::move(fetched));
}

awaitable<std::expected<std::string, std::string>> fetch_remotes_quietly(const Core& core, std::string path) {
  // The default `FetchTimings` gives the unattended fetch a 90-second limit.
  auto fetching = fetch_remotes_quietly_within(core, std::move(path), FetchTimings{});
  auto fetched = co_await std::move(fetching);
  co_return fetched;
}

awaitable<std::expected<std::string, std::string>> fetch_remotes_quietly_within(const Core& core, std::string path,
                                                                              FetchTimings timings) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  // On success the result is a flag: true when the fetch ran, false when another write held the
  // repository.
  auto fetched = co_await git::sync::fetch_quietly(std::move(*repository), timings.quiet_fetch_limit);
  if (!fetched) co_return std::unexpected(err(std::move(fetched.error())));
  // For example, a flag of false answers "busy"; only a git failure becomes an error.
  co_return std::string(*fetched ? "fetched" : "busy");
}

awaitable<std::expected<std::string, std::string>> pull(const Core& core, std::string path,
                                                      std::optional<bool> ff_only_given,
                                                      std::optional<std::string> branch) {
  // A missing "ffOnly" argument means a pull that may merge, not one restricted to fast-forwards.
  const bool ff_only = ff_only_given.value_or(false);
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  const auto started = Clock::now();
  // With `branch`, `pull_branch` works on that local branch; without it, `pull` works on the
  // branch checked out at `path`.
  auto pulling = branch ? git::sync::pull_branch(std::move(*repository), std::move(*branch), ff_only)
                        : git::sync::pull(std::move(*repository), ff_only);
  auto pulled = co_await std::move(pulling);
  co_return reported_answer(core, GitOperation::pull, started, std::move(pulled));
}

void register_changes_fetch_pull(Router& router) {
  declare<&fetch_remotes>(router, "fetch_remotes", "path");
  declare<&fetch_remotes_quietly>(router, "fetch_remotes_quietly", "path");
  // "ffOnly" and "branch" map to the two optional parameters, so either may be omitted.
  declare<&pull>(router, "pull", "path", "ffOnly", "branch");
}

}  // namespace commands

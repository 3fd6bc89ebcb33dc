#include "commands/changes/fetch_pull.hpp"

#include <filesystem>
#include <utility>

#include "commands/changes/git_answer.hpp"
#include "commands/helpers.hpp"
#include "git/pull.hpp"

namespace commands::changes {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

awaitable<std::expected<std::string, std::string>> fetch_remotes(const Core& core, std::string path) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  const auto started = Clock::now();
  auto fetched = co_await git::sync::fetch(std::move(*repository));
  co_return reported_answer(core, GitOperation::fetch, started, std::move(fetched));
}

awaitable<std::expected<std::string, std::string>> fetch_remotes_quietly(const Core& core, std::string path,
                                                                       FetchTimings timings) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto fetched = co_await git::sync::fetch_quietly(std::move(*repository), timings.quiet_fetch_limit);
  if (!fetched) co_return std::unexpected(err(std::move(fetched.error())));
  co_return std::string(*fetched ? "fetched" : "busy");
}

awaitable<std::expected<std::string, std::string>> pull(const Core& core, std::string path, bool ff_only,
                                                      std::optional<std::string> branch) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  const auto started = Clock::now();
  auto pulling = branch ? git::sync::pull_branch(std::move(*repository), std::move(*branch), ff_only)
                        : git::sync::pull(std::move(*repository), ff_only);
  auto pulled = co_await std::move(pulling);
  co_return reported_answer(core, GitOperation::pull, started, std::move(pulled));
}

}  // namespace commands::changes

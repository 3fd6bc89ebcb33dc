/*
 * Serves the merge and rebase commands in the same two layers as the other branch commands. A body
 * resolves the repository with check_open, awaits the git layer and turns a failure into text with
 * err. A Context handler reads the arguments, holds the shared Core across the await and answers
 * with reply.
 */
#include "commands/branches/merge_rebase.hpp"

#include <memory>
#include <tuple>
#include <utility>

#include "commands/answer.hpp"
#include "commands/helpers.hpp"
#include "git/branches.hpp"

namespace commands::branches {

using boost::asio::awaitable;
namespace fs = std::filesystem;
using Text = std::expected<std::string, std::string>;

awaitable<Text> merge_branch(const Core& core, fs::path path, std::string name) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto merged = co_await git::branches::merge(std::move(*repository), std::move(name));
  if (!merged) co_return std::unexpected(err(std::move(merged.error())));
  // On success the git layer's own text is the answer, unchanged.
  co_return std::move(*merged);
}

awaitable<Text> rebase_branch(const Core& core, fs::path path, std::string name, std::string onto) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  // The branch to rebase comes first and the base second, matching the "name" and "onto"
  // arguments.
  auto rebased = co_await git::branches::rebase(std::move(*repository), std::move(name), std::move(onto));
  if (!rebased) co_return std::unexpected(err(std::move(rebased.error())));
  co_return std::move(*rebased);
}

awaitable<shell::Answer> merge_branch(Context& ctx) {
  auto read = ctx.args().get_all<std::string, std::string>("path", "name");
  if (!read) co_return fail(read.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto running = merge_branch(*held, fs::path(std::get<0>(*read)), std::move(std::get<1>(*read)));
  auto done = co_await std::move(running);
  co_return reply(done);
}

awaitable<shell::Answer> rebase_branch(Context& ctx) {
  // All three arguments are required strings; a read failure answers before the Core is fetched.
  auto read = ctx.args().get_all<std::string, std::string, std::string>("path", "name", "onto");
  if (!read) co_return fail(read.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto running =
      rebase_branch(*held, fs::path(std::get<0>(*read)), std::move(std::get<1>(*read)), std::move(std::get<2>(*read)));
  auto done = co_await std::move(running);
  co_return reply(done);
}

}  // namespace commands::branches

#include "commands/branches/merge_rebase.hpp"

#include <memory>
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
  co_return std::move(*merged);
}

awaitable<Text> rebase_branch(const Core& core, fs::path path, std::string name, std::string onto) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto rebased = co_await git::branches::rebase(std::move(*repository), std::move(name), std::move(onto));
  if (!rebased) co_return std::unexpected(err(std::move(rebased.error())));
  co_return std::move(*rebased);
}

awaitable<shell::Answer> merge_branch(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto name = ctx.args().get<std::string>("name");
  if (!name) co_return fail(name.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto merging = merge_branch(*held, fs::path(*path), std::move(*name));
  auto merged = co_await std::move(merging);
  co_return reply(merged);
}

awaitable<shell::Answer> rebase_branch(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto name = ctx.args().get<std::string>("name");
  if (!name) co_return fail(name.error());
  auto onto = ctx.args().get<std::string>("onto");
  if (!onto) co_return fail(onto.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto rebasing = rebase_branch(*held, fs::path(*path), std::move(*name), std::move(*onto));
  auto rebased = co_await std::move(rebasing);
  co_return reply(rebased);
}

}  // namespace commands::branches

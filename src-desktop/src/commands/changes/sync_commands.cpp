#include "commands/changes/sync_commands.hpp"

#include <boost/json/string.hpp>

#include "commands/answer.hpp"
#include "commands/branches/push_branch.hpp"
#include "commands/changes/fetch_pull.hpp"
#include "commands/changes/push.hpp"
#include "commands/changes/stash.hpp"
#include "commands/core.hpp"

namespace commands::changes {

namespace asio = boost::asio;

namespace {

// Every command here answers a text: git's, or a sentence of its own.
shell::Answer text_answer(const std::expected<std::string, std::string>& outcome) {
  if (!outcome) return fail(outcome.error());
  return boost::json::value(boost::json::string(*outcome));
}

asio::awaitable<shell::Answer> fetch_remotes_command(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto fetched = co_await fetch_remotes(**core, std::move(*path));
  co_return text_answer(fetched);
}

asio::awaitable<shell::Answer> fetch_remotes_quietly_command(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto fetched = co_await fetch_remotes_quietly(**core, std::move(*path));
  co_return text_answer(fetched);
}

asio::awaitable<shell::Answer> pull_command(Context& ctx) {
  const Args& a = ctx.args();
  auto path = a.get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto ff_only = a.get<std::optional<bool>>("ffOnly");
  if (!ff_only) co_return fail(ff_only.error());
  auto branch = a.get<std::optional<std::string>>("branch");
  if (!branch) co_return fail(branch.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto pulled = co_await pull(**core, std::move(*path), ff_only->value_or(false), std::move(*branch));
  co_return text_answer(pulled);
}

asio::awaitable<shell::Answer> push_command(Context& ctx) {
  const Args& a = ctx.args();
  auto path = a.get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto set_upstream = a.get<std::optional<std::string>>("setUpstream");
  if (!set_upstream) co_return fail(set_upstream.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto pushed = co_await push(**core, std::move(*path), std::move(*set_upstream));
  co_return text_answer(pushed);
}

asio::awaitable<shell::Answer> push_branch_command(Context& ctx) {
  const Args& a = ctx.args();
  auto path = a.get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto remote = a.get<std::string>("remote");
  if (!remote) co_return fail(remote.error());
  auto local = a.get<std::string>("local");
  if (!local) co_return fail(local.error());
  auto remote_branch = a.get<std::string>("remoteBranch");
  if (!remote_branch) co_return fail(remote_branch.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto pushed = co_await branches::push_branch(**core, std::move(*path), std::move(*remote), std::move(*local),
                                               std::move(*remote_branch));
  co_return text_answer(pushed);
}

asio::awaitable<shell::Answer> push_local_branch_command(Context& ctx) {
  const Args& a = ctx.args();
  auto path = a.get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto name = a.get<std::string>("name");
  if (!name) co_return fail(name.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto pushed = co_await branches::push_local_branch(**core, std::move(*path), std::move(*name));
  co_return text_answer(pushed);
}

asio::awaitable<shell::Answer> save_stash_command(Context& ctx) {
  const Args& a = ctx.args();
  auto path = a.get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto worktree = a.get<std::string>("worktree");
  if (!worktree) co_return fail(worktree.error());
  auto input = a.get<model::StashInput>("input");
  if (!input) co_return fail(input.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto saved = co_await save_stash(**core, std::move(*path), std::move(*worktree), std::move(*input));
  co_return text_answer(saved);
}

asio::awaitable<shell::Answer> apply_stash_command(Context& ctx) {
  const Args& a = ctx.args();
  auto path = a.get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto worktree = a.get<std::string>("worktree");
  if (!worktree) co_return fail(worktree.error());
  auto oid = a.get<std::string>("oid");
  if (!oid) co_return fail(oid.error());
  auto pop = a.get<bool>("pop");
  if (!pop) co_return fail(pop.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto applied = co_await apply_stash(**core, std::move(*path), std::move(*worktree), std::move(*oid), *pop);
  co_return text_answer(applied);
}

asio::awaitable<shell::Answer> drop_stash_command(Context& ctx) {
  const Args& a = ctx.args();
  auto path = a.get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto oid = a.get<std::string>("oid");
  if (!oid) co_return fail(oid.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto dropped = co_await drop_stash(**core, std::move(*path), std::move(*oid));
  co_return text_answer(dropped);
}

}  // namespace

void register_sync(Router& router) {
  router.add_async("fetch_remotes", [](Context& ctx) { return fetch_remotes_command(ctx); });
  router.add_async("fetch_remotes_quietly", [](Context& ctx) { return fetch_remotes_quietly_command(ctx); });
  router.add_async("pull", [](Context& ctx) { return pull_command(ctx); });
  router.add_async("push", [](Context& ctx) { return push_command(ctx); });
  router.add_async("push_branch", [](Context& ctx) { return push_branch_command(ctx); });
  router.add_async("push_local_branch", [](Context& ctx) { return push_local_branch_command(ctx); });
  router.add_async("save_stash", [](Context& ctx) { return save_stash_command(ctx); });
  router.add_async("apply_stash", [](Context& ctx) { return apply_stash_command(ctx); });
  router.add_async("drop_stash", [](Context& ctx) { return drop_stash_command(ctx); });
}

}  // namespace commands::changes

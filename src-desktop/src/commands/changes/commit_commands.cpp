#include "commands/changes/commit_commands.hpp"

#include <boost/json/string.hpp>

#include "commands/answer.hpp"
#include "commands/changes/commit.hpp"
#include "commands/changes/discard.hpp"
#include "commands/changes/reset.hpp"
#include "commands/core.hpp"

namespace commands::changes {

namespace asio = boost::asio;

namespace {

template <class T>
shell::Answer record_answer(const std::expected<T, std::string>& outcome) {
  if (!outcome) return fail(outcome.error());
  return model::to_json_value(*outcome);
}

asio::awaitable<shell::Answer> stage_files_command(Context& ctx) {
  const Args& a = ctx.args();
  auto path = a.get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto paths = a.get<std::vector<std::string>>("paths");
  if (!paths) co_return fail(paths.error());
  auto stage = a.get<bool>("stage");
  if (!stage) co_return fail(stage.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto staged = co_await stage_files(**core, std::move(*path), std::move(*paths), *stage);
  co_return reply(staged);
}

asio::awaitable<shell::Answer> create_commit_command(Context& ctx) {
  const Args& a = ctx.args();
  auto path = a.get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto input = a.get<model::CommitInput>("input");
  if (!input) co_return fail(input.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto committed = co_await create_commit(**core, std::move(*path), std::move(*input));
  co_return reply(committed);
}

asio::awaitable<shell::Answer> preview_reset_command(Context& ctx) {
  const Args& a = ctx.args();
  auto path = a.get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto oid = a.get<std::string>("oid");
  if (!oid) co_return fail(oid.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto preview = co_await preview_reset(**core, std::move(*path), std::move(*oid));
  co_return record_answer(preview);
}

asio::awaitable<shell::Answer> reset_to_commit_command(Context& ctx) {
  const Args& a = ctx.args();
  auto path = a.get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto oid = a.get<std::string>("oid");
  if (!oid) co_return fail(oid.error());
  auto mode = a.get<model::ResetMode>("mode");
  if (!mode) co_return fail(mode.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto text = co_await reset_to_commit(**core, std::move(*path), std::move(*oid), *mode);
  if (!text) co_return fail(text.error());
  co_return boost::json::value(boost::json::string(*text));
}

asio::awaitable<shell::Answer> discard_changes_command(Context& ctx) {
  const Args& a = ctx.args();
  auto path = a.get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto worktree = a.get<std::string>("worktree");
  if (!worktree) co_return fail(worktree.error());
  auto paths = a.get<std::vector<std::string>>("paths");
  if (!paths) co_return fail(paths.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto result = co_await discard_changes(**core, std::move(*path), std::move(*worktree), std::move(*paths));
  co_return record_answer(result);
}

asio::awaitable<shell::Answer> discard_all_changes_command(Context& ctx) {
  const Args& a = ctx.args();
  auto path = a.get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto worktree = a.get<std::string>("worktree");
  if (!worktree) co_return fail(worktree.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto result = co_await discard_all_changes(**core, std::move(*path), std::move(*worktree));
  co_return record_answer(result);
}

asio::awaitable<shell::Answer> undo_discard_command(Context& ctx) {
  const Args& a = ctx.args();
  auto path = a.get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto worktree = a.get<std::string>("worktree");
  if (!worktree) co_return fail(worktree.error());
  auto undo = a.get<model::DiscardUndo>("undo");
  if (!undo) co_return fail(undo.error());
  auto paths = a.get<std::vector<std::string>>("paths");
  if (!paths) co_return fail(paths.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto undone =
      co_await undo_discard(**core, std::move(*path), std::move(*worktree), std::move(*undo), std::move(*paths));
  co_return record_answer(undone);
}

}  // namespace

void register_commit(Router& router) {
  router.add_async("stage_files", [](Context& ctx) { return stage_files_command(ctx); });
  router.add_async("create_commit", [](Context& ctx) { return create_commit_command(ctx); });
  router.add_async("preview_reset", [](Context& ctx) { return preview_reset_command(ctx); });
  router.add_async("reset_to_commit", [](Context& ctx) { return reset_to_commit_command(ctx); });
  router.add_async("discard_changes", [](Context& ctx) { return discard_changes_command(ctx); });
  router.add_async("discard_all_changes", [](Context& ctx) { return discard_all_changes_command(ctx); });
  router.add_async("undo_discard", [](Context& ctx) { return undo_discard_command(ctx); });
}

}  // namespace commands::changes

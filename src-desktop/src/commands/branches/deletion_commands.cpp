/*
 * Registers four branch-deletion commands. The two that work on a selection share targets_command,
 * which reads "path" and the "targets" array, takes the Core from state, awaits the body and
 * answers its records with RecordAnswer. The single-branch deletion and the merged-branch preview
 * go through the async_command binder with their argument names.
 */
#include "commands/branches/deletion_commands.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/answer.hpp"
#include "commands/bind.hpp"
#include "commands/branches/deletion.hpp"
#include "commands/branches/merged_preview.hpp"
#include "commands/context.hpp"
#include "model/branches.hpp"

namespace commands::branches {

namespace asio = boost::asio;

namespace {

// The "targets" argument: an array of targets, read with the model's one
// reader.
std::expected<std::vector<model::BranchDeleteTarget>, std::string>
targets_of(Context &ctx) {
  // The targets are read as a raw JSON value so that the model's reader does the parsing; a
  // missing argument's error passes through as is, while a malformed list becomes an invalid_args
  // text naming "targets" and the command.
  auto raw = ctx.args().get<boost::json::value>("targets");
  if (!raw)
    return std::unexpected(std::move(raw.error()));
  auto targets = model::read_branch_delete_targets_value(*raw);
  if (!targets)
    return std::unexpected(
        invalid_args("targets", ctx.command(), targets.error().message));
  return std::move(*targets);
}

// The commands over a list of targets: path and targets read, the body awaited,
// its records answered through their own writer.
template <class Body>
asio::awaitable<shell::Answer> targets_command(Context &ctx, Body body) {
  // Checks run in the order path, targets, Core, and the first to fail is the answer.
  auto path = ctx.args().get<std::string>("path");
  if (!path)
    co_return fail(path.error());
  auto targets = targets_of(ctx);
  if (!targets)
    co_return fail(targets.error());
  auto core = ctx.state<Core>("core");
  if (!core)
    co_return fail(core.error());
  // Held here so the Core outlives the body's suspension; the body receives only a reference.
  const std::shared_ptr<Core> held = std::move(*core);
  auto task = body(*held, std::move(*path), std::move(*targets));
  auto outcome = co_await std::move(task);
  co_return RecordAnswer{}(outcome);
}

} // namespace

void register_deletion(Router &router) {
  using std::string;
  router.add_async("preview_branch_deletion", [](Context &ctx) {
    return targets_command(ctx, preview_branch_deletion);
  });
  router.add_async("delete_branches", [](Context &ctx) {
    return targets_command(ctx, delete_branches);
  });
  router.add_async("delete_branch", async_command<string, string>(
                                        {"path", "name"}, delete_branch));
  // Answered as records through RecordAnswer, like the two selection commands.
  router.add_async("preview_merged_branches",
                   async_command<string>(
                       {"path"},
                       [](const Core &core, string path) {
                         return preview_merged_branches(core, std::move(path));
                       },
                       RecordAnswer{}));
}

} // namespace commands::branches

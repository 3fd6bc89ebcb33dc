#include "commands/branches/deletion_commands.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/answer.hpp"
#include "commands/branches/deletion.hpp"
#include "commands/branches/merged_preview.hpp"
#include "commands/context.hpp"
#include "model/branches.hpp"

namespace commands::branches {

namespace asio = boost::asio;

namespace {

// The "targets" argument: an array of targets, read with the model's one reader.
std::expected<std::vector<model::BranchDeleteTarget>, std::string> targets_of(Context& ctx) {
  auto raw = ctx.args().get<boost::json::value>("targets");
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto targets = model::read_branch_delete_targets_value(*raw);
  if (!targets) return std::unexpected(invalid_args("targets", ctx.command(), targets.error().message));
  return std::move(*targets);
}

asio::awaitable<shell::Answer> preview_branch_deletion_command(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto targets = targets_of(ctx);
  if (!targets) co_return fail(targets.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto previews = co_await preview_branch_deletion(*held, std::move(*path), std::move(*targets));
  if (!previews) co_return fail(previews.error());
  co_return model::to_json_value(*previews);
}

asio::awaitable<shell::Answer> delete_branches_command(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto targets = targets_of(ctx);
  if (!targets) co_return fail(targets.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto results = co_await delete_branches(*held, std::move(*path), std::move(*targets));
  if (!results) co_return fail(results.error());
  co_return model::to_json_value(*results);
}

asio::awaitable<shell::Answer> delete_branch_command(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto name = ctx.args().get<std::string>("name");
  if (!name) co_return fail(name.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto message = co_await delete_branch(*held, std::move(*path), std::move(*name));
  co_return reply(message);
}

asio::awaitable<shell::Answer> preview_merged_branches_command(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto preview = co_await preview_merged_branches(*held, std::move(*path));
  if (!preview) co_return fail(preview.error());
  co_return model::to_json_value(*preview);
}

}  // namespace

void register_deletion(Router& router) {
  router.add_async("preview_branch_deletion", preview_branch_deletion_command);
  router.add_async("delete_branches", delete_branches_command);
  router.add_async("delete_branch", delete_branch_command);
  router.add_async("preview_merged_branches", preview_merged_branches_command);
}

}  // namespace commands::branches

#include "commands/repository/history_commands.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "commands/answer.hpp"
#include "commands/files/source.hpp"
#include "commands/repository/branch_list.hpp"
#include "commands/repository/history.hpp"
#include "model/branches.hpp"
#include "model/forge.hpp"
#include "model/history.hpp"

namespace commands::repository {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// The answer of a body: its record through the record's own writer, or its message.
template <class T>
shell::Answer answer(const std::expected<T, std::string>& outcome) {
  if (!outcome) return fail(outcome.error());
  return model::to_json_value(*outcome);
}

awaitable<shell::Answer> get_commits_handler(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto skip = ctx.args().get<std::uint64_t>("skip");
  if (!skip) co_return fail(skip.error());
  auto limit = ctx.args().get<std::uint64_t>("limit");
  if (!limit) co_return fail(limit.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto paging = get_commits(*held, fs::path(*path), *skip, *limit);
  auto page = co_await std::move(paging);
  co_return answer(page);
}

awaitable<shell::Answer> get_commit_detail_handler(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto oid = ctx.args().get<std::string>("oid");
  if (!oid) co_return fail(oid.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto reading = get_commit_detail(*held, fs::path(*path), std::move(*oid));
  auto detail = co_await std::move(reading);
  co_return answer(detail);
}

awaitable<shell::Answer> get_commit_context_handler(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto reading = get_commit_context(*held, fs::path(*path));
  auto context = co_await std::move(reading);
  co_return answer(context);
}

awaitable<shell::Answer> get_branches_handler(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto listing = get_branches(*held, fs::path(*path));
  auto list = co_await std::move(listing);
  co_return answer(list);
}

awaitable<shell::Answer> get_repository_tree_handler(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto oid = ctx.args().get<std::string>("oid");
  if (!oid) co_return fail(oid.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto listing = files::get_repository_tree(*held, fs::path(*path), std::move(*oid));
  auto tree = co_await std::move(listing);
  co_return answer(tree);
}

awaitable<shell::Answer> get_repository_file_handler(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto oid = ctx.args().get<std::string>("oid");
  if (!oid) co_return fail(oid.error());
  auto file_path = ctx.args().get<std::string>("filePath");
  if (!file_path) co_return fail(file_path.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto reading = files::get_repository_file(*held, fs::path(*path), std::move(*oid), std::move(*file_path));
  auto file = co_await std::move(reading);
  co_return answer(file);
}

}  // namespace

void register_history(Router& router) {
  router.add_async("get_commits", [](Context& ctx) { return get_commits_handler(ctx); });
  router.add_async("get_commit_detail", [](Context& ctx) { return get_commit_detail_handler(ctx); });
  router.add_async("get_commit_context", [](Context& ctx) { return get_commit_context_handler(ctx); });
  router.add_async("get_branches", [](Context& ctx) { return get_branches_handler(ctx); });
  router.add_async("get_repository_tree", [](Context& ctx) { return get_repository_tree_handler(ctx); });
  router.add_async("get_repository_file", [](Context& ctx) { return get_repository_file_handler(ctx); });
}

}  // namespace commands::repository

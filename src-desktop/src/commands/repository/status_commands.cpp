/*
 * Registers the status, remote, version, diff and file-contents commands with hand-written
 * handlers. Each handler reads its arguments by name in a fixed order and answers the first
 * failure. It then fetches the shared Core from the state named "core", awaits the plain function
 * and converts the outcome. Records go through model::to_json_value, remote names become a JSON
 * array and the version a JSON string; every error text becomes a fail answer.
 */
#include "commands/repository/status_commands.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "commands/answer.hpp"
#include "commands/core.hpp"
#include "commands/repository/base_changes.hpp"
#include "commands/repository/file_contents.hpp"
#include "commands/repository/file_diff.hpp"
#include "commands/repository/status.hpp"

namespace commands::repository {

namespace asio = boost::asio;

namespace {

// The answers, each written by its record's own writer.
template <class T>
shell::Answer answer(const std::expected<T, std::string>& outcome) {
  // Serves any record T with a model::to_json_value writer; the error text alone becomes the
  // failure answer.
  if (!outcome) return fail(outcome.error());
  return model::to_json_value(*outcome);
}

shell::Answer names_answer(const std::expected<std::vector<std::string>, std::string>& names) {
  if (!names) return fail(names.error());
  boost::json::array out;
  out.reserve(names->size());
  // Each name becomes a JSON string, kept in the order given; an empty list answers an empty
  // array.
  for (const std::string& name : *names) out.emplace_back(name);
  return boost::json::value(std::move(out));
}

shell::Answer text_answer(const std::expected<std::string, std::string>& text) {
  if (!text) return fail(text.error());
  // The version text is answered as a bare JSON string, not inside a record.
  return boost::json::value(boost::json::string(*text));
}

// The "target" argument, read by the model's own reader; a wrong shape is the router's refusal.
std::expected<model::DiffTarget, std::string> diff_target(const Context& ctx) {
  // The argument is read as a raw JSON value so that the model's reader, not the argument reader,
  // judges its shape. A missing argument keeps the argument reader's own error.
  auto value = ctx.args().get<boost::json::value>("target");
  if (!value) return std::unexpected(std::move(value.error()));
  auto target = model::read_diff_target(*value);
  // A shape the reader rejects is told as invalid arguments, naming "target", the command and the
  // reader's message.
  if (!target) return std::unexpected(invalid_args("target", ctx.command(), target.error().message));
  return std::move(*target);
}

asio::awaitable<shell::Answer> get_status_handler(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  // Core is looked up only after every argument is read, so an argument error is answered first
  // even when the state is missing.
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto status = co_await get_status(**core, std::move(*path));
  co_return answer(status);
}

asio::awaitable<shell::Answer> get_worktree_status_handler(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto worktree = ctx.args().get<std::string>("worktree");
  if (!worktree) co_return fail(worktree.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto status = co_await get_worktree_status(**core, std::move(*path), std::move(*worktree));
  co_return answer(status);
}

asio::awaitable<shell::Answer> list_remotes_handler(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto names = co_await list_remotes(**core, std::move(*path));
  co_return names_answer(names);
}

// Reads neither arguments nor state.
asio::awaitable<shell::Answer> git_version_handler(Context&) {
  auto version = co_await git_version();
  co_return text_answer(version);
}

asio::awaitable<shell::Answer> get_file_diff_handler(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto target = diff_target(ctx);
  if (!target) co_return fail(target.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto diff = co_await get_file_diff(**core, std::move(*path), std::move(*target));
  co_return answer(diff);
}

asio::awaitable<shell::Answer> get_target_diff_stat_handler(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto remote = ctx.args().get<std::string>("remote");
  if (!remote) co_return fail(remote.error());
  auto base = ctx.args().get<std::string>("base");
  if (!base) co_return fail(base.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto stat = co_await get_target_diff_stat(**core, std::move(*path), std::move(*remote), std::move(*base));
  co_return answer(stat);
}

asio::awaitable<shell::Answer> get_base_changes_handler(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  // Here "target" is an optional string passed on as it is, not a diff target as in the file diff
  // and file contents commands.
  auto target = ctx.args().get<std::optional<std::string>>("target");
  if (!target) co_return fail(target.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto changes = co_await get_base_changes(**core, std::move(*path), std::move(*target));
  co_return answer(changes);
}

asio::awaitable<shell::Answer> get_file_contents_handler(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto target = diff_target(ctx);
  if (!target) co_return fail(target.error());
  // Read after "target", so an invalid target is answered before a bad originalPath.
  auto original_path = ctx.args().get<std::optional<std::string>>("originalPath");
  if (!original_path) co_return fail(original_path.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto contents = co_await get_file_contents(**core, std::move(*path), std::move(*target), std::move(*original_path));
  co_return answer(contents);
}

}  // namespace

void register_status(Router& router) {
  // Each lambda only forwards the context to its named handler.
  router.add_async("get_status", [](Context& ctx) { return get_status_handler(ctx); });
  router.add_async("get_worktree_status", [](Context& ctx) { return get_worktree_status_handler(ctx); });
  router.add_async("list_remotes", [](Context& ctx) { return list_remotes_handler(ctx); });
  router.add_async("git_version", [](Context& ctx) { return git_version_handler(ctx); });
  // get_file_diff and get_file_contents both read "target" through diff_target, so they accept the
  // same shapes and refuse the same way.
  router.add_async("get_file_diff", [](Context& ctx) { return get_file_diff_handler(ctx); });
  router.add_async("get_target_diff_stat", [](Context& ctx) { return get_target_diff_stat_handler(ctx); });
  router.add_async("get_base_changes", [](Context& ctx) { return get_base_changes_handler(ctx); });
  router.add_async("get_file_contents", [](Context& ctx) { return get_file_contents_handler(ctx); });
}

}  // namespace commands::repository

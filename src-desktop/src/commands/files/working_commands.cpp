#include "commands/files/working_commands.hpp"

#include <memory>
#include <string>
#include <utility>

#include "commands/answer.hpp"
#include "commands/core.hpp"
#include "commands/files/edit_session.hpp"
#include "commands/files/working_files.hpp"

namespace commands::files {

namespace asio = boost::asio;
using model::WorkingFile;
using model::WorkingFileError;

namespace {

// A file, or its failure as the bare JSON string of the reason.
shell::Answer file_answer(const std::expected<WorkingFile, WorkingFileError>& outcome) {
  if (!outcome) return std::unexpected(model::to_json_value(outcome.error()));
  return model::to_json_value(*outcome);
}

asio::awaitable<shell::Answer> list_working_files(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto listing = files::list_working_files(**core, std::move(*path));
  auto listed = co_await std::move(listing);
  if (!listed) co_return fail(listed.error());
  co_return model::to_json_value(*listed);
}

asio::awaitable<shell::Answer> read_working_file(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto file_path = ctx.args().get<std::string>("filePath");
  if (!file_path) co_return fail(file_path.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto reading = files::read_working_file(**core, std::move(*path), std::move(*file_path));
  auto read = co_await std::move(reading);
  co_return file_answer(read);
}

asio::awaitable<shell::Answer> save_working_file(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto original = ctx.args().get<WorkingFile>("original");
  if (!original) co_return fail(original.error());
  auto content = ctx.args().get<std::string>("content");
  if (!content) co_return fail(content.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto saving = files::save_working_file(**core, std::move(*path), std::move(*original), std::move(*content));
  auto saved = co_await std::move(saving);
  co_return file_answer(saved);
}

asio::awaitable<shell::Answer> create_working_file(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto file_path = ctx.args().get<std::string>("filePath");
  if (!file_path) co_return fail(file_path.error());
  auto content = ctx.args().get<std::string>("content");
  if (!content) co_return fail(content.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto creating = files::create_working_file(**core, std::move(*path), std::move(*file_path), std::move(*content));
  auto created = co_await std::move(creating);
  co_return file_answer(created);
}

asio::awaitable<shell::Answer> create_working_directory(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto target = ctx.args().get<std::string>("target");
  if (!target) co_return fail(target.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto creating = files::create_working_directory(**core, std::move(*path), std::move(*target));
  auto created = co_await std::move(creating);
  co_return reply(created);
}

asio::awaitable<shell::Answer> rename_working_path(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto from = ctx.args().get<std::string>("from");
  if (!from) co_return fail(from.error());
  auto to = ctx.args().get<std::string>("to");
  if (!to) co_return fail(to.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto renaming = files::rename_working_path(**core, std::move(*path), std::move(*from), std::move(*to));
  auto renamed = co_await std::move(renaming);
  co_return reply(renamed);
}

asio::awaitable<shell::Answer> delete_working_path(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto target = ctx.args().get<std::string>("target");
  if (!target) co_return fail(target.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  auto trashing = files::delete_working_path(**core, std::move(*path), std::move(*target));
  auto trashed = co_await std::move(trashing);
  co_return reply(trashed);
}

shell::Answer begin_file_edit(Context& ctx) {
  auto session = ctx.args().get<std::string>("session");
  if (!session) return fail(session.error());
  auto core = ctx.state<Core>("core");
  if (!core) return fail(core.error());
  return reply(files::begin_file_edit(**core, std::move(*session)));
}

shell::Answer finish_file_edit(Context& ctx) {
  auto session = ctx.args().get<std::string>("session");
  if (!session) return fail(session.error());
  auto exit = ctx.args().get<bool>("exit");
  if (!exit) return fail(exit.error());
  auto core = ctx.state<Core>("core");
  if (!core) return fail(core.error());
  auto ended = files::finish_file_edit(**core, *session);
  if (!ended) return fail(ended.error());
  // The slot is released by now: the exit request that follows reads it, and passes.
  if (*ended && *exit) ctx.app().exit(0);
  return ok();
}

}  // namespace

void register_working(Router& router) {
  router.add_sync("begin_file_edit", [](Context& ctx) { return begin_file_edit(ctx); });
  router.add_sync("finish_file_edit", [](Context& ctx) { return finish_file_edit(ctx); });
  router.add_async("list_working_files", [](Context& ctx) { return list_working_files(ctx); });
  router.add_async("read_working_file", [](Context& ctx) { return read_working_file(ctx); });
  router.add_async("save_working_file", [](Context& ctx) { return save_working_file(ctx); });
  router.add_async("create_working_file", [](Context& ctx) { return create_working_file(ctx); });
  router.add_async("create_working_directory", [](Context& ctx) { return create_working_directory(ctx); });
  router.add_async("rename_working_path", [](Context& ctx) { return rename_working_path(ctx); });
  router.add_async("delete_working_path", [](Context& ctx) { return delete_working_path(ctx); });
}

}  // namespace commands::files

/*
 * Registers the file commands with the router. The two edit-session commands read their arguments
 * and the core by hand and run at once through add_sync. The working-file commands are bound
 * through async_command, with their argument keys in the order of the body's parameters. Reads,
 * saves and creations answer through file_answer, and the list answers its records through
 * RecordAnswer.
 */
#include "commands/files/working_commands.hpp"

#include <memory>
#include <string>
#include <utility>

#include "commands/answer.hpp"
#include "commands/bind.hpp"
#include "commands/core.hpp"
#include "commands/files/edit_session.hpp"
#include "commands/files/working_files.hpp"

namespace commands::files {

using model::WorkingFile;
using model::WorkingFileError;

namespace {

// A file, or its failure as the bare JSON string of the reason.
shell::Answer file_answer(const std::expected<WorkingFile, WorkingFileError>& outcome) {
  // The reason goes out as its JSON form rather than through fail, so the front end receives the
  // reason itself instead of a display text.
  if (!outcome) return std::unexpected(model::to_json_value(outcome.error()));
  return model::to_json_value(*outcome);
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
  // The "exit" argument asks the application to quit once this session has ended.
  auto exit = ctx.args().get<bool>("exit");
  if (!exit) return fail(exit.error());
  auto core = ctx.state<Core>("core");
  if (!core) return fail(core.error());
  // The result is false when `session` is not the open session; then nothing exits, even when exit
  // was asked.
  auto ended = files::finish_file_edit(**core, *session);
  if (!ended) return fail(ended.error());
  // The slot is released by now: the exit request that follows reads it, and passes.
  if (*ended && *exit) ctx.app().exit(0);
  return ok();
}

}  // namespace

void register_working(Router& router) {
  using std::string;
  // Both edit-session commands are synchronous, so the slot change and any exit request happen
  // within the call itself.
  router.add_sync("begin_file_edit", [](Context& ctx) { return begin_file_edit(ctx); });
  router.add_sync("finish_file_edit", [](Context& ctx) { return finish_file_edit(ctx); });
  router.add_async("list_working_files", async_command<string>({"path"}, files::list_working_files, RecordAnswer{}));
  router.add_async("read_working_file",
                   async_command<string, string>({"path", "filePath"}, files::read_working_file, file_answer));
  router.add_async("save_working_file", async_command<string, WorkingFile, string>(
                                            {"path", "original", "content"}, files::save_working_file, file_answer));
  router.add_async("create_working_file", async_command<string, string, string>(
                                              {"path", "filePath", "content"}, files::create_working_file, file_answer));
  router.add_async("create_working_directory",
                   async_command<string, string>({"path", "target"}, files::create_working_directory));
  router.add_async("rename_working_path",
                   async_command<string, string, string>({"path", "from", "to"}, files::rename_working_path));
  router.add_async("delete_working_path",
                   async_command<string, string>({"path", "target"}, files::delete_working_path));
}

}  // namespace commands::files

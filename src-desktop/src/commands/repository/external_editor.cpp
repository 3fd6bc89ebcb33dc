/*
 * Opens an open repository's folder in a chosen external editor. The command checks that the path
 * is open and, on the blocking pool of the application's runtime, searches the editor folders and
 * hands the folder to Core's launcher. It awaits that result, and err turns a failure into text.
 */
#include "commands/repository/external_editor.hpp"

#include <utility>

#include "commands/core.hpp"
#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "runtime/runtime.hpp"
#include "workspace/editors.hpp"

namespace commands {

namespace editors = workspace::editors;

boost::asio::awaitable<std::expected<void, std::string>> open_in_external_editor(const Core& core,
                                                                                 const shell::App& app,
                                                                                 std::string path,
                                                                                 model::ExternalEditor editor) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // The job owns what it uses: the folder is moved in, while the editor and Core's launcher are
  // copied, so nothing refers back to this coroutine's locals.
  auto opening = app.runtime().spawn_blocking([folder = std::move(*open), editor, launch = core.launcher] {
    // The editor folders are searched on the blocking thread for each call, not once for the
    // application.
    return editors::open_folder(editor, folder, editors::search_folders(), launch);
  });
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(err(std::move(opened.error())));
  co_return std::move(*opened);
}

void register_repository_external_editor(Router& router) {
  declare<&open_in_external_editor>(router, "open_in_external_editor", "path", "editor");
}

}  // namespace commands

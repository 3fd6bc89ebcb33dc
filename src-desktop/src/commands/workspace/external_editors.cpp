/*
 * Lists the installed external editors by running the editors library's search as one task on the
 * runtime's blocking pool, and registers that body on the router as list_external_editors.
 */
#include "commands/workspace/external_editors.hpp"

#include <utility>

#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "runtime/runtime.hpp"
#include "workspace/editors.hpp"

namespace commands {

namespace editors = workspace::editors;

boost::asio::awaitable<std::expected<std::vector<model::ExternalEditor>, std::string>> list_external_editors(
    const shell::App& app) {
  auto listing = app.runtime().spawn_blocking([] { return editors::installed(editors::search_folders()); });
  auto listed = co_await std::move(listing);
  // A task that did not complete is answered with its text, converted through err.
  if (!listed) co_return std::unexpected(err(std::move(listed.error())));
  co_return std::move(*listed);
}

void register_workspace_external_editors(Router& router) { declare<&list_external_editors>(router, "list_external_editors"); }

}  // namespace commands

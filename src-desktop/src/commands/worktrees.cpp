/*
 * Answers whether an open repository's folder is still on disk: the body checks that the path is
 * open and stats it, and the handler reads "path" and Core from the context before calling it; the
 * command is registered as synchronous.
 */
#include "commands/worktrees.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "commands/answer.hpp"
#include "commands/helpers.hpp"

namespace commands::worktrees {

std::expected<bool, std::string> repository_folder_exists(const Core& core, const std::filesystem::path& path) {
  auto open = check_open(core, path);
  if (!open) return std::unexpected(std::move(open.error()));
  struct ::stat entry {};
  if (::stat(open->c_str(), &entry) == 0) return true;
  // errno is saved at once; only ENOENT means absent, so for example EACCES is answered as an
  // error, not false.
  const int error = errno;
  if (error == ENOENT) return false;
  return std::unexpected(err(std::error_code(error, std::system_category())));
}

shell::Answer repository_folder_exists(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) return fail(path.error());
  auto core = ctx.state<Core>("core");
  if (!core) return fail(core.error());
  return reply(repository_folder_exists(**core, *path));
}

void register_worktrees(Router& router) {
  router.add_sync("repository_folder_exists", [](Context& ctx) { return repository_folder_exists(ctx); });
}

}  // namespace commands::worktrees

/*
 * Resolves the forge pictures of commit authors for an open repository. get_author_avatars checks
 * that the path is open, awaits the connected forge (its remote and token), then builds the avatar
 * cache from the application state and the current blocking runtime. It then awaits the cache's
 * resolution of the e-mails. Each step's failure becomes the text answer and stops the chain.
 * register_repository_avatars binds the function to the router under its three argument names.
 */
#include "commands/repository/avatars.hpp"

#include <utility>

#include "commands/declare.hpp"
#include "commands/forge/resolve.hpp"
#include "commands/helpers.hpp"
#include "commands/router.hpp"
#include "git/blocking.hpp"

namespace commands {

// The blocking pool is checked before the HTTP client, so a missing pool is the answer when both
// are absent; `host` only fills the unreachable text.
std::expected<forge::avatars::Cache, std::string> avatar_cache(const Core& core, std::string_view host) {
  runtime::Runtime* runtime = git::blocking::current();
  if (runtime == nullptr) return std::unexpected(git::blocking::no_pool().message());
  if (!core.http) return std::unexpected(forge::ForgeError::unreachable(std::string(host)).message());
  return forge::avatars::Cache{
      .runtime = *runtime, .client = *core.http, .settings = core.forges, .data_dir = core.data_dir};
}

boost::asio::awaitable<std::expected<std::vector<model::AuthorAvatar>, std::string>> get_author_avatars(
    const Core& core, std::string path, std::vector<std::string> emails, std::vector<std::string> stale) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto connecting = connected_forge(core, *repository);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  auto cache = avatar_cache(core, connected->remote.host);
  if (!cache) co_return std::unexpected(std::move(cache.error()));
  auto resolving = forge::avatars::resolve(*cache, *repository, connected->remote, connected->token,
                                             std::move(emails), std::move(stale));
  auto resolved = co_await std::move(resolving);
  // The resolver fails with an error object, so its message() is the answer, unlike the earlier
  // steps that already fail with text.
  if (!resolved) co_return std::unexpected(resolved.error().message());
  co_return std::move(*resolved);
}

void register_repository_avatars(Router& router) {
  declare<&get_author_avatars, RecordAnswer>(router, "get_author_avatars", "path", "emails", "stale");
}

}  // namespace commands

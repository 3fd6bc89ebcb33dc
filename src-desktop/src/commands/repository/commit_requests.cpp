/*
 * Looks up the pull requests that contain one commit. get_commit_requests checks the repository is
 * open and resolves its forge and token, then validates the oid and builds the avatar cache for
 * the client and settings. It runs the forge query on the blocking pool and lets the avatar cache
 * prepare the authors' pictures before answering. A failure at any step before the pictures
 * answers with its text.
 */
#include "commands/repository/commit_requests.hpp"

#include <utility>

#include "commands/declare.hpp"
#include "commands/repository/avatars.hpp"
#include "commands/forge/blocking.hpp"
#include "commands/forge/resolve.hpp"
#include "commands/helpers.hpp"
#include "commands/router.hpp"
#include "forge/avatars.hpp"
#include "forge/commit_requests.hpp"
#include "forge/transport.hpp"

namespace commands {

boost::asio::awaitable<std::expected<model::CommitRequests, std::string>> get_commit_requests(const Core& core,
                                                                                             std::string path,
                                                                                             std::string oid) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto connecting = connected_forge(core, *repository);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  if (auto valid = forge::check_oid(oid); !valid) co_return std::unexpected(valid.error().message());
  // The pictures' cache holds the shared client and the blocking pool the look-up needs too.
  auto cache = avatar_cache(core, connected->remote.host);
  if (!cache) co_return std::unexpected(std::move(cache.error()));

  const Connected& forge = *connected;
  // Captures by reference: cache, forge and oid live in this coroutine's frame, which awaits the
  // blocking run before any of them goes away.
  auto ask = [&cache, &forge, &oid] {
    return forge::commit_requests(cache->client, cache->settings, forge.remote, forge.token, oid);
  };
  auto asking = run_blocking(std::move(ask));
  auto asked = co_await std::move(asking);
  // Two layers of failure: the outer one is the blocking run's own, already text; the inner one is
  // the forge's result, an error object turned into its message.
  if (!asked) co_return std::unexpected(std::move(asked.error()));
  if (!*asked) co_return std::unexpected(asked->error().message());
  model::CommitRequests found = std::move(**asked);

  // Never fails: a picture it cannot show leaves the author's slot empty.
  auto preparing = forge::avatars::prepare_requests(*cache, forge.remote, forge.token, found.pull_requests);
  // Its outcome is not read; the answer is `found` as it stands once the picture work is done.
  co_await std::move(preparing);
  co_return found;
}

void register_repository_commit_requests(Router& router) {
  declare<&get_commit_requests, RecordAnswer>(router, "get_commit_requests", "path", "oid");
}

}  // namespace commands

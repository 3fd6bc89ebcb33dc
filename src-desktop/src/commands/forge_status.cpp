#include "commands/forge_status.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "commands/helpers.hpp"
#include "forge/accounts.hpp"
#include "forge/remote_url.hpp"
#include "git/blocking.hpp"
#include "git/remotes.hpp"

namespace commands::forge {

boost::asio::awaitable<std::expected<model::ForgeStatus, std::string>> forge_status(const Core& core,
                                                                                  std::filesystem::path repository) {
  // Only "origin" is ever considered. A remote of that name that does not exist is no failure.
  auto url = co_await git::remotes::remote_url(std::move(repository), "origin");
  if (!url) co_return std::unexpected(err(std::move(url.error())));
  // The account folder is read off the async threads, like the git layer's own file work.
  auto list = [data_dir = core.data_dir] { return ::forge::accounts::list(data_dir); };
  auto accounts = co_await git::blocking::run(std::move(list));
  if (!accounts) co_return std::unexpected(accounts.error().message());
  if (!*accounts) co_return std::unexpected(accounts->error().message());
  co_return ::forge::status(core.forges, "origin", *url, **accounts);
}

}  // namespace commands::forge

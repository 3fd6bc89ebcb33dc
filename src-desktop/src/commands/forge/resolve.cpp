#include "commands/forge/resolve.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "commands/answer.hpp"
#include "commands/chat/frame.hpp"
#include "commands/declare.hpp"
#include "commands/forge/blocking.hpp"
#include "commands/helpers.hpp"
#include "commands/router.hpp"
#include "forge/accounts.hpp"
#include "forge/moves.hpp"
#include "forge/remote_url.hpp"
#include "forge/transport.hpp"
#include "git/remotes.hpp"
#include "http/client.hpp"

namespace commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using agent::engine::contract::ThreadShell;

asio::awaitable<std::expected<model::ForgeStatus, std::string>> forge_status(const Core& core, fs::path repository) {
  // A remote "origin" that does not exist is no failure: the status is then empty.
  auto url = co_await git::remotes::remote_url(std::move(repository), "origin");
  if (!url) co_return std::unexpected(err(std::move(url.error())));
  // Lambdas are named before the co_await: g++ 12 can destroy a by-value capture twice inside one.
  auto list = [data_dir = core.data_dir] { return forge::accounts::list(data_dir); };
  auto accounts = co_await run_blocking(std::move(list));
  if (!accounts) co_return std::unexpected(std::move(accounts.error()));
  if (!*accounts) co_return std::unexpected(accounts->error().message());
  co_return forge::status(core.forges, "origin", *url, **accounts);
}

asio::awaitable<std::expected<Connected, std::string>> connected_forge(const Core& core, fs::path repository) {
  auto status = co_await forge_status(core, std::move(repository));
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (!status->forge) co_return std::unexpected(std::string(not_on_forge_text));
  model::ForgeRemote remote = std::move(*status->forge);

  // The account is found by the forge remote's host alone, read again from its file.
  auto read = [data_dir = core.data_dir, host = remote.host] { return forge::accounts::token(data_dir, host); };
  auto found = co_await run_blocking(std::move(read));
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::unexpected(found->error().message());
  if (!**found) co_return std::unexpected(forge::ForgeError::no_account(remote.host).message());
  forge::accounts::Found account = std::move(***found);
  // A token edited into the file by hand must still be one a header can carry.
  if (auto sendable = forge::check_token(account.stored.token); !sendable) {
    co_return std::unexpected(sendable.error().message());
  }

  // Without a client there is nothing to ask: the remote stays as its URL names it.
  if (core.http) {
    auto ask = [http = core.http, settings = core.forges, remote, token = account.stored.token] {
      return forge::moves::resolve(remote, *http, settings, token);
    };
    auto resolved = co_await run_blocking(std::move(ask));
    if (resolved) remote = std::move(*resolved);
  }
  co_return Connected{
      .remote = std::move(remote),
      .account = model::ForgeAccount{std::move(account.host), account.stored.kind, std::move(account.stored.login),
                                     std::move(account.stored.email)},
      .token = std::move(account.stored.token),
  };
}

asio::awaitable<std::expected<std::optional<ThreadShell>, std::string>> project_thread(
    const Core& core, std::string project, std::optional<std::string> thread_id) {
  if (!thread_id) co_return std::optional<ThreadShell>();
  auto rows = co_await list_project_agent_threads(core, std::move(project));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  const auto row = std::find_if(rows->begin(), rows->end(), [&](const ThreadShell& r) { return r.id == *thread_id; });
  if (row == rows->end()) co_return std::unexpected(std::string(not_in_this_project_text));
  co_return std::optional<ThreadShell>(std::move(*row));
}

asio::awaitable<std::expected<model::ForgeStatus, std::string>> get_forge(const Core& core, std::string path) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto status = co_await forge_status(core, std::move(*repository));
  co_return status;
}

void register_forge_resolve(Router& router) {
  declare<&get_forge, RecordAnswer>(router, "get_forge", "path");
}

}  // namespace commands

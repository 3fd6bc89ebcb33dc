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
#include "git/remembered_url.hpp"
#include "git/remotes.hpp"
#include "http/client.hpp"

namespace commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using agent::engine::contract::ThreadShell;

std::shared_ptr<git::remotes::RememberedUrls> remembered_urls(const Core& core, const fs::path& repository) {
  auto repositories = core.repositories->lock();
  if (!repositories) return nullptr;
  const auto found = (*repositories)->find(repository);
  if (found == (*repositories)->end()) return nullptr;
  return found->second.remote_urls;
}

asio::awaitable<std::expected<model::ForgeStatus, std::string>> forge_status(const Core& core, fs::path repository) {
  // A remote "origin" that does not exist is no failure: the status is then empty.
  auto memory = remembered_urls(core, repository);
  auto url = co_await git::remotes::remote_url(std::move(repository), "origin", std::move(memory));
  if (!url) co_return std::unexpected(err(std::move(url.error())));
  // Lambdas are named before the co_await: g++ 12 can destroy a by-value capture twice inside one.
  auto list = [data_dir = core.data_dir] { return forge::accounts::list(data_dir); };
  auto accounts = co_await run_blocking(std::move(list));
  if (!accounts) co_return std::unexpected(std::move(accounts.error()));
  if (!*accounts) co_return std::unexpected(accounts->error().message());
  co_return forge::status(core.forges, "origin", *url, **accounts);
}

std::expected<Connected, std::string> connect_to_origin(const Core& core, const std::optional<std::string>& url) {
  // The account of the remote's host is read once: it decides the forge's kind and holds the token.
  const std::optional<forge::ParsedRemote> parsed = url ? forge::parse_remote_url(*url) : std::nullopt;
  std::vector<model::ForgeAccount> accounts;
  std::optional<forge::accounts::Found> found;
  std::optional<std::string> unreadable;  // why the host's account could not be read
  if (parsed && forge::accounts::check_host(parsed->host)) {
    auto read = forge::accounts::token(core.data_dir, parsed->host, *core.remembered_accounts);
    if (read) {
      found = std::move(*read);
      if (found) {
        accounts.push_back(
            model::ForgeAccount{found->host, found->stored.kind, found->stored.login, found->stored.email});
      }
    } else {
      unreadable = read.error().message();
    }
  }
  // A host that is no host name, or a folder whose file cannot be trusted, leaves the listing to
  // decide whether the remote is on a forge; the refusal is the answer only if it is.
  if (parsed && (unreadable || !forge::accounts::check_host(parsed->host))) {
    auto listed = forge::accounts::list(core.data_dir);
    if (!listed) return std::unexpected(listed.error().message());
    accounts = std::move(*listed);
  }
  model::ForgeStatus status = forge::status(core.forges, "origin", url, accounts);
  if (!status.forge) return std::unexpected(std::string(not_on_forge_text));
  model::ForgeRemote remote = std::move(*status.forge);
  if (auto host = forge::accounts::check_host(remote.host); !host) return std::unexpected(host.error().message());
  if (unreadable) return std::unexpected(std::move(*unreadable));
  if (!found) return std::unexpected(forge::ForgeError::no_account(remote.host).message());
  forge::accounts::Found account = std::move(*found);
  // A token edited into the file by hand must still be one a header can carry.
  if (auto sendable = forge::check_token(account.stored.token); !sendable) {
    return std::unexpected(sendable.error().message());
  }
  // Without a client there is nothing to ask: the remote stays as its URL names it.
  if (core.http) remote = forge::moves::resolve(remote, *core.http, core.forges, account.stored.token);
  return Connected{
      .remote = std::move(remote),
      .account = model::ForgeAccount{std::move(account.host), account.stored.kind, std::move(account.stored.login),
                                     std::move(account.stored.email)},
      .token = std::move(account.stored.token),
  };
}

Connecting connect_remembered(const Core& core, const git::remotes::RememberedUrls* urls,
                              const fs::path& repository) {
  if (urls == nullptr) return {};
  git::remotes::Lookup lookup = git::remotes::look_up(*urls, repository, "origin");
  if (!lookup.url) return Connecting{.done = std::nullopt, .stamp = std::move(lookup.stamp)};
  return Connecting{.done = connect_to_origin(core, *lookup.url), .stamp = std::nullopt};
}

asio::awaitable<std::expected<Connected, std::string>> connected_forge(const Core& core, fs::path repository) {
  auto urls = remembered_urls(core, repository);
  auto remembered = [&core, &urls, &repository] { return connect_remembered(core, urls.get(), repository); };
  auto first = co_await run_blocking(std::move(remembered));
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (first->done) co_return std::move(*first->done);
  // The origin's URL from git, remembered for the next command.
  auto url = co_await git::remotes::read_and_remember(repository, "origin", std::move(first->stamp), urls);
  if (!url) co_return std::unexpected(err(std::move(url.error())));
  auto connect = [&core, &url] { return connect_to_origin(core, *url); };
  auto connected = co_await run_blocking(std::move(connect));
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return std::move(*connected);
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

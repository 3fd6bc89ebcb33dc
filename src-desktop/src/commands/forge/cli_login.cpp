/*
 * Commands for GitHub accounts taken from the `gh` tool, with JSON parameter names registered for
 * the router. Every command given a host checks it with forge::accounts::check_host before running
 * the tool. Any failure reaches the caller as the error's message text. The import and the
 * finished web sign-in both end in store_token_of, which reads `gh`'s token for the host and
 * stores it through save_account. Start and finish share the sign-in registry core.cli_logins, so
 * finish takes the session id that start returned.
 */
#include "commands/forge/cli_login.hpp"

#include <tuple>
#include <utility>

#include "agent/instances/shell.hpp"
#include "commands/answer.hpp"
#include "commands/declare.hpp"
#include "commands/forge/accounts.hpp"
#include "commands/router.hpp"
#include "forge/accounts.hpp"
#include "model/json/codec.hpp"

// The JSON form of a started sign-in that start_github_cli_login answers: the session id for
// finish and cancel, the one-time code and the page to type it on.
template <>
struct json::Record<forge::cli::Started> {
  using T = forge::cli::Started;
  static constexpr std::string_view name = "GitHubCliLogin";
  static constexpr auto fields = std::tuple{
      json::field("sessionId", &T::session_id),
      json::field("code", &T::code),
      json::field("url", &T::url),
  };
};

namespace commands {

forge::cli::Tool default_github_cli() {
  forge::cli::Tool tool;
  // The tool locates `gh` by name through resolve_executable; the second argument is left empty.
  tool.resolve = [](std::string name) { return agent::instances::resolve_executable(std::move(name), {}); };
  return tool;
}

}  // namespace commands

namespace commands {

namespace asio = boost::asio;
using model::ForgeAccount;

namespace {

// `gh`'s token for the host stored as a GitHub account.
asio::awaitable<std::expected<ForgeAccount, std::string>> store_token_of(const Core& core, std::string host) {
  auto token = co_await forge::cli::token(core.github_cli, host);
  // A token that could not be read stops here, so nothing is stored; save_account's own result,
  // failure included, is passed on unchanged.
  if (!token) co_return std::unexpected(token.error().message());
  auto saved = co_await save_account(core, std::move(host), std::move(*token), model::ForgeKind::github);
  co_return saved;
}

}  // namespace

asio::awaitable<std::expected<model::GitHubCliStatus, std::string>> get_github_cli_status(const Core& core,
                                                                                          std::string host) {
  // An invalid host is refused before `gh` is asked anything.
  if (auto checked = forge::accounts::check_host(host); !checked)
    co_return std::unexpected(checked.error().message());
  auto status = co_await forge::cli::status(core.github_cli, std::move(host));
  if (!status) co_return std::unexpected(status.error().message());
  co_return std::move(*status);
}

asio::awaitable<std::expected<ForgeAccount, std::string>> import_github_cli_account(const Core& core,
                                                                                    std::optional<std::string> host) {
  // With no host given, the configured public GitHub web host is used, and it is checked like any
  // other.
  std::string chosen = host ? std::move(*host) : core.forges.github_web_host;
  if (auto checked = forge::accounts::check_host(chosen); !checked)
    co_return std::unexpected(checked.error().message());
  auto stored = co_await store_token_of(core, std::move(chosen));
  co_return stored;
}

asio::awaitable<std::expected<forge::cli::Started, std::string>> start_github_cli_login(const Core& core,
                                                                                          std::string host) {
  if (auto checked = forge::accounts::check_host(host); !checked)
    co_return std::unexpected(checked.error().message());
  // The registry starts the sign-in with the shared tool settings; its result carries the session
  // id that finish_github_cli_login needs later.
  auto started = co_await core.cli_logins->start(core.github_cli, std::move(host));
  if (!started) co_return std::unexpected(started.error().message());
  co_return std::move(*started);
}

asio::awaitable<std::expected<ForgeAccount, std::string>> finish_github_cli_login(const Core& core,
                                                                                  std::string session_id) {
  // The registry gives back the host the session was started for, and that host's token is the one
  // stored.
  auto host = co_await core.cli_logins->finish(std::move(session_id));
  if (!host) co_return std::unexpected(host.error().message());
  auto stored = co_await store_token_of(core, std::move(*host));
  co_return stored;
}

// Nothing is awaited or answered; the registry alone decides what cancelling a session means.
void cancel_github_cli_login(const Core& core, std::string session_id) { core.cli_logins->cancel(session_id); }

// Each name follows the body's parameters after core, in order; a missing optional host reaches
// import_github_cli_account as nullopt.
void register_forge_cli_login(Router& router) {
  declare<&get_github_cli_status>(router, "get_github_cli_status", "host");
  declare<&import_github_cli_account>(router, "import_github_cli_account", "host");
  declare<&start_github_cli_login>(router, "start_github_cli_login", "host");
  declare<&finish_github_cli_login>(router, "finish_github_cli_login", "sessionId");
  declare<&cancel_github_cli_login>(router, "cancel_github_cli_login", "sessionId");
}

}  // namespace commands

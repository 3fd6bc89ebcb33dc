#include "commands/forge/cli_login.hpp"

#include <tuple>
#include <utility>

#include "agent/instances/shell.hpp"
#include "commands/answer.hpp"
#include "commands/bind.hpp"
#include "commands/forge/account_commands.hpp"
#include "commands/router.hpp"
#include "forge/accounts.hpp"
#include "model/json/codec.hpp"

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

::forge::cli::Tool default_github_cli() {
  ::forge::cli::Tool tool;
  tool.resolve = [](std::string name) { return agent::instances::resolve_executable(std::move(name), {}); };
  return tool;
}

}  // namespace commands

namespace commands::forge {

namespace asio = boost::asio;
using model::ForgeAccount;

namespace {

// `gh`'s token for the host stored as a GitHub account.
asio::awaitable<std::expected<ForgeAccount, std::string>> store_token_of(const Core& core, std::string host) {
  auto token = co_await ::forge::cli::token(core.github_cli, host);
  if (!token) co_return std::unexpected(token.error().message());
  auto saved = co_await save_account(core, std::move(host), std::move(*token), model::ForgeKind::github);
  co_return saved;
}

shell::Answer answer_cancel(Context& ctx) {
  auto core = ctx.state<Core>("core");
  if (!core) return fail(core.error());
  auto session_id = ctx.args().get<std::string>("sessionId");
  if (!session_id) return fail(session_id.error());
  cancel_github_cli_login(**core, *session_id);
  return ok();
}

}  // namespace

asio::awaitable<std::expected<model::GitHubCliStatus, std::string>> get_github_cli_status(const Core& core,
                                                                                          std::string host) {
  if (auto checked = ::forge::accounts::check_host(host); !checked)
    co_return std::unexpected(checked.error().message());
  auto status = co_await ::forge::cli::status(core.github_cli, std::move(host));
  if (!status) co_return std::unexpected(status.error().message());
  co_return std::move(*status);
}

asio::awaitable<std::expected<ForgeAccount, std::string>> import_github_cli_account(const Core& core,
                                                                                    std::optional<std::string> host) {
  std::string chosen = host ? std::move(*host) : core.forges.github_web_host;
  if (auto checked = ::forge::accounts::check_host(chosen); !checked)
    co_return std::unexpected(checked.error().message());
  auto stored = co_await store_token_of(core, std::move(chosen));
  co_return stored;
}

asio::awaitable<std::expected<::forge::cli::Started, std::string>> start_github_cli_login(const Core& core,
                                                                                          std::string host) {
  if (auto checked = ::forge::accounts::check_host(host); !checked)
    co_return std::unexpected(checked.error().message());
  auto started = co_await core.cli_logins->start(core.github_cli, std::move(host));
  if (!started) co_return std::unexpected(started.error().message());
  co_return std::move(*started);
}

asio::awaitable<std::expected<ForgeAccount, std::string>> finish_github_cli_login(const Core& core,
                                                                                  std::string session_id) {
  auto host = co_await core.cli_logins->finish(std::move(session_id));
  if (!host) co_return std::unexpected(host.error().message());
  auto stored = co_await store_token_of(core, std::move(*host));
  co_return stored;
}

void cancel_github_cli_login(const Core& core, std::string_view session_id) { core.cli_logins->cancel(session_id); }

void register_cli_login(Router& router) {
  router.add_async("get_github_cli_status", async_command<std::string>({"host"}, get_github_cli_status));
  router.add_async("import_github_cli_account",
                   async_command<std::optional<std::string>>({"host"}, import_github_cli_account));
  router.add_async("start_github_cli_login", async_command<std::string>({"host"}, start_github_cli_login));
  router.add_async("finish_github_cli_login", async_command<std::string>({"sessionId"}, finish_github_cli_login));
  router.add_sync("cancel_github_cli_login", [](Context& ctx) { return answer_cancel(ctx); });
}

}  // namespace commands::forge

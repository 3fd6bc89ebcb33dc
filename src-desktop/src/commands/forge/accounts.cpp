/*
 * Carries out the forge account commands, handing forge requests and file work to the blocking
 * pool through run_blocking. Each answer is unwrapped in layers: run_blocking's own error text,
 * then the forge or file error as its message, then, for lookups, an absent account. Adding goes
 * through save_account, which checks host and token locally before ask_identity asks the forge and
 * store writes the file. Refresh reads the stored token, asks again, and writes through
 * update_identity. All four bodies are registered through declare.
 */
#include "commands/forge/accounts.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "base/text.hpp"
#include "commands/answer.hpp"
#include "commands/declare.hpp"
#include "commands/forge/blocking.hpp"
#include "commands/helpers.hpp"
#include "commands/router.hpp"
#include "forge/accounts.hpp"
#include "forge/avatar_store.hpp"
#include "forge/transport.hpp"
#include "http/client.hpp"

namespace commands {

namespace asio = boost::asio;
using model::ForgeAccount;

namespace {

// The forge's answer to "whose token is this", asked off the async threads.
asio::awaitable<std::expected<forge::Identity, std::string>> ask_identity(const Core& core, std::string host,
                                                                            std::string token, model::ForgeKind kind) {
  // A state built without an HTTP client answers the host's unreachable failure at once, without
  // starting a task on the pool.
  if (!core.http) co_return std::unexpected(forge::ForgeError::unreachable(std::move(host)).message());
  // Each task is bound to a name before it is awaited: g++ 12 may destroy a temporary inside a
  // co_await expression twice.
  auto asking =
      run_blocking([http = core.http, settings = core.forges, host = std::move(host), token = std::move(token), kind] {
        // The task captures its own shared pointer to the client and a copy of the forge settings,
        // so it does not reach back into `core` while it runs.
        return forge::identity(*http, settings, host, token, kind);
      });
  auto asked = co_await std::move(asking);
  // The outer error is run_blocking's own text, passed on unchanged; the inner one is the forge's
  // error, answered as its message.
  if (!asked) co_return std::unexpected(std::move(asked.error()));
  if (!*asked) co_return std::unexpected(asked->error().message());
  co_return std::move(**asked);
}

asio::awaitable<std::expected<void, std::string>> store(const Core& core, ForgeAccount account, std::string token) {
  auto saving = run_blocking([data_dir = core.data_dir, account = std::move(account), token = std::move(token)] {
    return forge::accounts::save(data_dir, account, token);
  });
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  if (!*saved) co_return std::unexpected(saved->error().message());
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<ForgeAccount, std::string>> save_account(const Core& core, std::string host,
                                                                       std::string token, model::ForgeKind kind) {
  // The host is checked before the token, so a bad host is reported even when the token is empty
  // too.
  if (auto checked = forge::accounts::check_host(host); !checked)
    co_return std::unexpected(checked.error().message());
  std::string trimmed(base::trim_ascii(token));
  // A token of only whitespace, such as "  \n", trims to empty and answers token_empty_text rather
  // than check_token's failure.
  if (trimmed.empty()) co_return std::unexpected(std::string(token_empty_text));
  if (auto checked = forge::check_token(trimmed); !checked) co_return std::unexpected(checked.error().message());

  // Nothing has been written yet, so a token the forge refuses ends here with the forge's text.
  auto identity = co_await ask_identity(core, host, trimmed, kind);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  // The login and e-mail address come from the forge's answer, not from the caller.
  ForgeAccount account{std::move(host), kind, std::move(identity->login), std::move(identity->email)};
  // The account is passed as a copy so that it can still be answered after storing; the trimmed
  // token is moved, as nothing later needs it.
  auto stored = co_await store(core, account, std::move(trimmed));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return account;
}

asio::awaitable<std::expected<ForgeAccount, std::string>> add_forge_account(const Core& core, std::string host,
                                                                            model::ForgeKind kind, std::string token) {
  auto saved = co_await save_account(core, std::move(host), std::move(token), kind);
  co_return saved;
}

asio::awaitable<std::expected<ForgeAccount, std::string>> refresh_forge_account(const Core& core, std::string host) {
  auto reading = run_blocking([data_dir = core.data_dir, host] { return forge::accounts::token(data_dir, host); });
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!*read) co_return std::unexpected(read->error().message());
  // An empty optional means the host has no stored account.
  if (!**read) co_return std::unexpected(std::string(no_saved_account_text));
  // From here the request and the write use the host, token and kind as found, not the argument.
  forge::accounts::Found found = std::move(***read);

  auto asking = ask_identity(core, found.host, found.stored.token, found.stored.kind);
  auto identity = co_await std::move(asking);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  // Written only if the account still holds the token just asked about: an add or a removal made
  // meanwhile wins. Nothing changed: nothing is written.
  auto updating = run_blocking([data_dir = core.data_dir, host = std::move(found.host), token = std::move(found.stored.token),
                                identity = std::move(*identity)]() mutable {
    // The lambda is mutable so that the captured login and e-mail address can be moved into the
    // call.
    return forge::accounts::update_identity(data_dir, host, token, std::move(identity.login),
                                              std::move(identity.email));
  });
  auto updated = co_await std::move(updating);
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  if (!*updated) co_return std::unexpected(updated->error().message());
  // An empty optional from the write answers the same text as a missing account at the read.
  if (!**updated) co_return std::unexpected(std::string(no_saved_account_text));
  // The answer is the account as update_identity gives it back, not a record built here.
  co_return std::move(***updated);
}

std::expected<std::vector<ForgeAccount>, std::string> list_forge_accounts(const Core& core) {
  // No awaitable result, so declare registers this body as synchronous and the folder is read at
  // once.
  auto listed = forge::accounts::list(core.data_dir);
  if (!listed) return std::unexpected(listed.error().message());
  return std::move(*listed);
}

std::expected<void, std::string> remove_forge_account(const Core& core, std::string host) {
  // The account failure is answered through its message(), the cache failure below through err.
  if (auto removed = forge::accounts::remove(core.data_dir, host); !removed)
    return std::unexpected(removed.error().message());
  // The host was checked above: these paths stay in the avatar folder.
  if (auto removed = forge::avatars::remove_cache(core.data_dir, host); !removed)
    return std::unexpected(err(removed.error()));
  return {};
}

void register_forge_accounts(Router& router) {
  // Keys follow each body's parameter order after the filled `core`: add_forge_account reads host,
  // kind, token, while save_account takes host, token, kind.
  declare<&add_forge_account>(router, "add_forge_account", "host", "kind", "token");
  declare<&refresh_forge_account>(router, "refresh_forge_account", "host");
  declare<&list_forge_accounts>(router, "list_forge_accounts");
  declare<&remove_forge_account>(router, "remove_forge_account", "host");
}

}  // namespace commands

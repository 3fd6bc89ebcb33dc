/*
 * Implements the Jira commands. Each network command takes an HTTP client, packs its arguments by
 * value into a lambda, and runs that lambda with `on_pool` on the application's blocking pool.
 * There the `*_blocking` helpers check the input, call the Jira site and read or write the account
 * files under `data_dir`. Every failure is turned into display text, and `add_blocking` saves
 * nothing until the site's answer to "myself" has been parsed into a login. `register_host_jira`
 * binds the five commands to their router names and argument names.
 */
#include "commands/host/jira.hpp"

#include "base/clock.hpp"
#include "base/text.hpp"
#include "commands/core.hpp"
#include "commands/declare.hpp"
#include "host/jira/accounts.hpp"
#include "host/jira/client.hpp"
#include "host/jira/issues.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace commands {

namespace {

namespace jira = host::jira;

// A token goes into a request header as it is: a control or non-ASCII byte could not be sent.
bool sendable_token(std::string_view token) {
  // Iterated as `unsigned char` so that bytes of 0x80 and above compare as large values rather
  // than negative ones: a tab (0x09) or DEL (0x7f) is refused, and a space (0x20) is accepted.
  for (unsigned char c : token)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

// The work of a network command on the blocking pool; a task that ended abnormally is the
// command's failure text.
template <class T, class F>
boost::asio::awaitable<std::expected<T, std::string>> on_pool(const shell::App& app, F work) {
  // There are two layers: the outer error is a task that ended abnormally, and the inner value is
  // whatever `work` returned.
  auto running = app.runtime().spawn_blocking(std::move(work));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(done.error().message());
  co_return std::move(*done);
}

std::shared_ptr<const http::Client> client_of(const Core& core) {
  // Uses the shared client when the core has one; otherwise a new client with a 20-second timeout
  // is made for this call only.
  return core.http ? core.http : std::make_shared<const http::Client>(http::ClientOptions{
                                     .timeout = std::chrono::seconds(20)});
}

std::expected<model::JiraAccount, std::string> add_blocking(const http::Client& client,
                                                            const std::filesystem::path& data_dir,
                                                            model::JiraKind kind, const std::string& base_url,
                                                            const std::optional<std::string>& email_given,
                                                            const std::string& token_given) {
  // The site's host and normalised base address come from here and are what gets stored.
  const auto site = jira::site_url(base_url);
  if (!site) return std::unexpected(site.error().message());
  // The trimmed token is both the one checked and the one sent and saved.
  const std::string token(base::trim(token_given));
  if (token.empty()) return std::unexpected(std::string(jira_token_empty));
  if (!sendable_token(token)) return std::unexpected(std::string(jira_token_invalid));
  std::optional<std::string> email;
  // An email that is empty after trimming counts as no email.
  if (email_given && !base::trim(*email_given).empty()) email = std::string(base::trim(*email_given));
  // Only Cloud requires an email; the other kind may go without one.
  if (kind == model::JiraKind::cloud && !email) return std::unexpected(std::string(jira_cloud_needs_email));
  const jira::Credentials credentials{token, email};
  const auto myself = jira::send_json(
      client, jira::request(kind, credentials, jira::api_address(site->base_url, kind, "myself")), site->host,
      "The account");
  if (!myself) return std::unexpected(myself.error().message());
  const auto login = jira::parse_identity(*myself);
  if (!login) return std::unexpected(jira::JiraError::unreadable(site->host, "no account name").message());
  model::JiraAccount account{site->host, site->base_url, kind, *login, std::nullopt};
  // A failed project read does not fail the add; the account is then saved without project keys.
  if (auto keys = jira::projects(client, account, credentials)) account.projects = std::move(*keys);
  // The check time in seconds is saved with the account.
  const auto checked = jira::now_seconds(base::SystemClock::instance());
  if (auto saved = jira::save(data_dir, account, credentials, checked); !saved)
    return std::unexpected(saved.error().message());
  return account;
}

std::expected<model::JiraIssue, std::string> issue_blocking(const http::Client& client,
                                                            const std::filesystem::path& data_dir,
                                                            const std::string& host, const std::string& key) {
  // There are three outcomes: the store cannot be read, no account exists for the host, or the
  // account and credentials are found.
  const auto found = jira::credentials(data_dir, host);
  if (!found) return std::unexpected(found.error().message());
  if (!*found) return std::unexpected(jira::JiraError::no_account(host).message());
  // The key is checked before it is concatenated into the request path.
  if (auto valid = jira::check_key(key); !valid) return std::unexpected(valid.error().message());
  const auto& [account, credentials] = **found;
  // For example, key "ABC-1" gives "issue/ABC-1?fields=summary,...", asking only for the fields
  // that `parse_issue` reads.
  const auto path = "issue/" + key + "?fields=summary,status,issuetype,assignee,priority,updated";
  const auto answer = jira::send_json(
      client, jira::request(account.kind, credentials, jira::api_address(account.base_url, account.kind, path)),
      account.host, key);
  if (!answer) return std::unexpected(answer.error().message());
  auto issue = jira::parse_issue(account.base_url, key, *answer);
  // The unreadable error names the key, so the user sees which issue had no fields.
  if (!issue) return std::unexpected(jira::JiraError::unreadable(account.host, "no fields for " + key).message());
  return std::move(*issue);
}

}  // namespace

std::expected<std::vector<model::JiraAccount>, std::string> list_jira_accounts(const Core& core) {
  auto accounts = jira::list(core.data_dir);
  if (!accounts) return std::unexpected(accounts.error().message());
  return std::move(*accounts);
}

boost::asio::awaitable<std::expected<model::JiraAccount, std::string>> add_jira_account(
    const Core& core, const shell::App& app, model::JiraKind kind, std::string base_url,
    std::optional<std::string> email, std::string token) {
  // The client is captured by value as a shared pointer, so the lambda keeps it alive while it
  // runs on the pool.
  auto client = client_of(core);
  // Named before the wait: g++ 12 may destroy a temporary of a co_await expression twice.
  auto work = [client, data_dir = core.data_dir, kind, base_url = std::move(base_url), email = std::move(email),
               token = std::move(token)] { return add_blocking(*client, data_dir, kind, base_url, email, token); };
  auto pending = on_pool<model::JiraAccount>(app, std::move(work));
  auto result = co_await std::move(pending);
  // Both a pool failure and a failure of `add_blocking` are plain text by this point and are
  // passed through unchanged.
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::move(*result);
}

std::expected<void, std::string> remove_jira_account(const Core& core, std::string host) {
  if (auto removed = jira::remove(core.data_dir, host); !removed) return std::unexpected(removed.error().message());
  return {};
}

boost::asio::awaitable<std::expected<std::vector<model::JiraAccount>, std::string>> sync_jira_projects(
    const Core& core, const shell::App& app) {
  auto client = client_of(core);
  auto work = [client, data_dir = core.data_dir]() {
    auto done = jira::sync_projects(data_dir, *client, base::SystemClock::instance());
    // The lambda returns an `expected` of its own, so `on_pool` yields one nested in another, and
    // the two levels are checked below.
    return done ? std::expected<void, std::string>{} : std::unexpected(done.error().message());
  };
  auto pending = on_pool<std::expected<void, std::string>>(app, std::move(work));
  auto synced = co_await std::move(pending);
  if (!synced) co_return std::unexpected(std::move(synced.error()));
  if (!*synced) co_return std::unexpected(std::move(synced->error()));
  // The accounts are read again after the sync so that the answer carries the refreshed project
  // lists.
  co_return list_jira_accounts(core);
}

boost::asio::awaitable<std::expected<model::JiraIssue, std::string>> get_jira_issue(const Core& core,
                                                                                  const shell::App& app,
                                                                                  std::string host, std::string key) {
  auto client = client_of(core);
  auto work = [client, data_dir = core.data_dir, host = std::move(host), key = std::move(key)] {
    return issue_blocking(*client, data_dir, host, key);
  };
  auto pending = on_pool<model::JiraIssue>(app, std::move(work));
  auto result = co_await std::move(pending);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::move(*result);
}

// The quoted argument names are the request's field names, in the order of the parameters that
// follow `core` and `app`.
void register_host_jira(Router& router) {
  declare<&list_jira_accounts, RecordAnswer>(router, "list_jira_accounts");
  declare<&add_jira_account, RecordAnswer>(router, "add_jira_account", "kind", "baseUrl", "email", "token");
  declare<&remove_jira_account>(router, "remove_jira_account", "host");
  declare<&sync_jira_projects, RecordAnswer>(router, "sync_jira_projects");
  declare<&get_jira_issue, RecordAnswer>(router, "get_jira_issue", "host", "key");
}

}  // namespace commands

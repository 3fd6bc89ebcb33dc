// Reading the Codex account from its app server: the one probe question that is asked over
// JSON-RPC instead of through a command's text.

#include <filesystem>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include "agent/instances/instances.hpp"
#include "agent/instances/probe.hpp"
#include "agent/instances/shell.hpp"
#include "agent/jsonrpc/connection.hpp"
#include "host/login_shell.hpp"
#include "runtime/runtime.hpp"

namespace agent::instances {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

json::value initialize_params(const std::string& app_version) {
  return json::object{{"clientInfo", json::object{{"name", "vantrel"}, {"title", "Vantrel"}, {"version", app_version}}}};
}

json::value account_params() { return json::object{{"refreshToken", false}}; }

// initialize, initialized, account/read: the answer to the last, or nothing at the first failure.
asio::awaitable<std::optional<json::value>> ask_account(jsonrpc::Connection& connection, std::string app_version) {
  std::string initialize = "initialize";
  auto initialized = co_await connection.request(std::move(initialize), initialize_params(app_version));
  if (!initialized) co_return std::nullopt;
  std::string note = "initialized";
  auto notified = co_await connection.notify(std::move(note), json::value(nullptr));
  if (!notified) co_return std::nullopt;
  std::string read = "account/read";
  auto account = co_await connection.request(std::move(read), account_params());
  if (!account) co_return std::nullopt;
  co_return std::move(*account);
}

}  // namespace

asio::awaitable<std::optional<json::value>> codex_account(model::AgentInstance instance, std::string app_version,
                                                          std::chrono::milliseconds limit) {
  jsonrpc::SpawnSpec setup;
  setup.program = host::login_shell();
  setup.args = {"-ilc", "exec " + shell_quote(program(instance)) + " app-server"};
  std::error_code ec;
  setup.cwd = std::filesystem::temp_directory_path(ec);
  if (ec) setup.cwd = "/tmp";
  setup.env_set = environment(instance);
  // No single request may outlive the whole exchange.
  setup.timings.request = limit;
  const auto executor = co_await asio::this_coro::executor;
  auto started = jsonrpc::Connection::spawn(executor, std::move(setup));
  if (!started) co_return std::nullopt;
  std::shared_ptr<jsonrpc::Connection> connection = std::move(started->first);
  // Nothing the server sends unasked matters here; the queue only has to outlive the exchange.
  jsonrpc::IncomingReceiver incoming = std::move(started->second);

  auto answered = co_await runtime::timeout(ask_account(*connection, std::move(app_version)), limit);
  co_await connection->kill();
  connection->kill_handle().signal_group();
  if (!answered) co_return std::nullopt;
  co_return std::move(*answered);
}

}  // namespace agent::instances

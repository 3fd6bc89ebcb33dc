/*
 * Wires the update commands to the update service in the application's managed state, and a
 * missing service always answers "disabled". Check, download and install share `guarded`, which
 * also refuses while updates are switched off and holds the busy lock across the whole awaited
 * operation. The channel change takes the lock but skips the enabled check; the launch flag and
 * the status read take no lock.
 */
#include "commands/host/updates.hpp"

#include <memory>

#include "commands/declare.hpp"
#include "host/updater/updates.hpp"
#include "shell/app.hpp"

namespace commands {

namespace {

using host::updater::Updates;
using model::UpdateError;

// Null while no update service is registered.
std::shared_ptr<Updates> service(const shell::App& app) { return app.try_state<Updates>(); }

// The guards of check, download and install: updates enabled, then the busy lock free.
template <class Operation>
boost::asio::awaitable<UpdateOutcome> guarded(const shell::App& app, Operation operation) {
  const auto updates = service(app);
  if (!updates || !updates->snapshot().enabled) co_return std::unexpected(UpdateError::disabled);
  // `busy` lives until this coroutine returns, so the lock covers the awaited operation below; a
  // failed try means someone else holds it.
  auto busy = updates->try_busy();
  if (!busy) co_return std::unexpected(UpdateError::busy);
  // The operation is created only after both guards pass, so a refused request starts no work.
  auto running = operation(*updates);
  UpdateOutcome outcome = co_await std::move(running);
  co_return outcome;
}

}  // namespace

UpdateOutcome get_update_status(const shell::App& app) {
  const auto updates = service(app);
  if (!updates) return std::unexpected(UpdateError::disabled);
  return updates->snapshot();
}

boost::asio::awaitable<UpdateOutcome> check_app_update(const shell::App& app) {
  auto checking = guarded(app, [](const Updates& updates) -> boost::asio::awaitable<UpdateOutcome> {
    // The check passes the command's own time bound from the service timings.
    auto asked = host::updater::check(updates, updates.timings().command_check);
    co_return co_await std::move(asked);
  });
  co_return co_await std::move(checking);
}

boost::asio::awaitable<UpdateOutcome> download_app_update(const shell::App& app) {
  auto fetching = guarded(app, [](const Updates& updates) { return host::updater::download(updates); });
  co_return co_await std::move(fetching);
}

boost::asio::awaitable<UpdateOutcome> install_app_update(const shell::App& app) {
  auto installing = guarded(app, [](const Updates& updates) { return host::updater::install(updates); });
  co_return co_await std::move(installing);
}

boost::asio::awaitable<UpdateOutcome> set_update_channel(const shell::App& app, model::UpdateChannel channel) {
  const auto updates = service(app);
  if (!updates) co_return std::unexpected(UpdateError::disabled);
  auto busy = updates->try_busy();
  if (!busy) co_return std::unexpected(UpdateError::busy);
  // Enabled is not checked here, so the channel can be changed while updates are switched off.
  co_return host::updater::change_channel(*updates, channel);
}

boost::asio::awaitable<UpdateOutcome> set_install_at_launch(const shell::App& app, bool enabled) {
  const auto updates = service(app);
  if (!updates) co_return std::unexpected(UpdateError::disabled);
  co_return host::updater::change_install_at_launch(*updates, enabled);
}

void register_host_updates(Router& router) {
  declare<&get_update_status>(router, "get_update_status");
  declare<&check_app_update>(router, "check_app_update");
  declare<&download_app_update>(router, "download_app_update");
  declare<&install_app_update>(router, "install_app_update");
  declare<&set_update_channel>(router, "set_update_channel", "channel");
  declare<&set_install_at_launch>(router, "set_install_at_launch", "enabled");
}

}  // namespace commands

/*
 * Answers `host_power` by awaiting the battery reading taken through the application's runtime and
 * wrapping its result, known or unknown, in the power record sent back.
 */
#include "commands/host/power.hpp"

#include "commands/declare.hpp"
#include "host/power.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace commands {

boost::asio::awaitable<model::HostPower> host_power(const shell::App& app) {
  auto reading = host::power::on_battery(app.runtime());
  const auto on_battery = co_await std::move(reading);
  co_return model::HostPower{on_battery};
}

void register_host_power(Router& router) { declare<&host_power>(router, "host_power"); }

}  // namespace commands

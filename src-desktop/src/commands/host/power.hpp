#pragma once

// `host_power`: whether the computer runs on its battery. It always answers; a power source that
// cannot be told within the bound answers {"onBattery": null}.

#include <boost/asio/awaitable.hpp>

#include "model/host_service.hpp"

namespace shell {
class App;
}

namespace commands {

class Router;

boost::asio::awaitable<model::HostPower> host_power(const shell::App& app);

void register_host_power(Router& router);

}  // namespace commands

#pragma once

// A device previews manager over a fresh data folder, the fake simulator and package tools on PATH,
// a fake login shell (which finds the real Node.js and the fake Bun), and the tool packages of
// tests/support/fake_devices with their shipped lockfiles.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "agent/devices/previews.hpp"
#include "agent/instances/shell.hpp"
#include "agent/model/device.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_devices.hpp"
#include "support/fake_login.hpp"

namespace devices_test {

using namespace std::chrono_literals;

inline constexpr std::string_view phone = test_support::booted_phone;
inline constexpr std::string_view tablet = test_support::shut_down_tablet;

inline agent::devices::DeviceOptions test_options() {
  const auto support = test_support::fake_devices_dir();
  return {.timings = {.simctl = 5s, .boot_status = 5s, .action_step = 5s, .install = 10s, .daemon_stop = 5s,
                      .hub_ready = 10s, .ready_pause = 20ms, .helper_ready = 10s},
          .applications = "/nonexistent-applications",
          .lockfiles = support / "lockfiles"};
}

class DevicesTest : public testing::Test {
 protected:
  explicit DevicesTest(test_support::FakeShell shell = {},
                       agent::devices::DeviceOptions options = test_options())
      : login(std::move(shell)), options(std::move(options)) {
    tools.set_state(test_support::phone_and_tablet());
  }

  void set(std::string_view key, boost::json::value value) {
    auto state = tools.state();
    state[key] = std::move(value);
    tools.set_state(state);
  }

  std::filesystem::path root() const { return data.path() / "agent" / "devices"; }

  // The running hub's state folder ("runtime-…"); empty when there is none.
  std::filesystem::path runtime_folder() const {
    for (const auto& entry : std::filesystem::directory_iterator(root()))
      if (entry.path().filename().string().starts_with("runtime-")) return entry.path();
    return {};
  }

  // A folder where "settings.json" should be, so that saving the switches fails.
  void block_settings_file() const {
    std::filesystem::remove(root() / "settings.json");
    std::filesystem::create_directories(root() / "settings.json" / "in-the-way");
  }

  // The Node.js the login shell finds.
  std::string node() { return run(agent::instances::resolve_executable("node", [](pid_t) {})).value_or(""); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  test_support::FakeDevices tools;
  test_support::FakeLogin login;
  os_test::TempDir data;
  runtime::Runtime rt;
  agent::devices::DeviceOptions options;
  agent::devices::DevicePreviews previews{data.path(), rt, options};
};

}  // namespace devices_test

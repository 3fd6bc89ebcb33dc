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

inline constexpr std::string_view phone = "6F1C2A38-1B1E-4E53-9C2B-3E7E3F2A5B10";
inline constexpr std::string_view tablet = "0A1B2C3D-0000-4000-8000-00000000000A";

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
    const auto packages = test_support::fake_devices_dir() / "packages";
    tools.set_state({{"list", test_support::simulator_list(
                                  {{"iOS-18-2",
                                    {test_support::simulator(std::string(phone), "iPhone 16", true),
                                     test_support::simulator(std::string(tablet), "iPad Air", false)}}})},
                     {"bun", {{"packages", {{"expo-device-hub", (packages / "expo-device-hub").string()},
                                            {"agent-device", (packages / "agent-device").string()}}}}}});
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

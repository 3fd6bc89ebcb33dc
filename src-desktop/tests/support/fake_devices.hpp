#pragma once

// The device tests' stand-ins for the simulator tool, the developer-folder tool and the package
// manager: "xcrun", "xcode-select" and "bun" in a bin folder of the test's own that is put first on
// PATH for the life of the object. Each is a sh wrapper around fake_devices/fake_devices.py with this
// object's state file and call log (see the script for what the state holds). Construct it before
// the runtime whose tasks run the tools, so that no thread reads the environment while it changes.
//
//   FakeDevices tools;
//   tools.set_state({{"list", simulator_list({{"iOS-18-2", {device(id, "iPhone 16", true)}}})}});
//   ...
//   EXPECT_EQ(tools.calls("xcrun").back().args, (std::vector<std::string>{"simctl", "boot", id}));

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "os/temp_dir.hpp"
#include "support/fake_agent.hpp"
#include "support/fake_shell.hpp"
#include "support/scoped_env.hpp"

namespace test_support {

// tests/support/fake_devices, beside the fake agent programs.
inline std::filesystem::path fake_devices_dir() { return fake_agent::dir().parent_path() / "fake_devices"; }

// One simulator entry of a simulator list.
inline boost::json::object simulator(std::string udid, std::string name, bool booted, bool available = true) {
  return {{"udid", std::move(udid)}, {"name", std::move(name)}, {"state", booted ? "Booted" : "Shutdown"},
          {"isAvailable", available}};
}

// A simulator list as the tool prints it; runtimes named by their suffix ("iOS-18-2",
// "watchOS-11-0").
inline boost::json::object simulator_list(
    std::initializer_list<std::pair<std::string, std::vector<boost::json::object>>> runtimes) {
  boost::json::object devices;
  for (const auto& [suffix, entries] : runtimes) {
    boost::json::array list;
    for (const auto& entry : entries) list.push_back(entry);
    devices["com.apple.CoreSimulator.SimRuntime." + suffix] = std::move(list);
  }
  return {{"devices", std::move(devices)}};
}

// Two simulators of iOS 18.2, "iPhone 16" booted and "iPad Air" shut down.
inline constexpr std::string_view booted_phone = "6F1C2A38-1B1E-4E53-9C2B-3E7E3F2A5B10";
inline constexpr std::string_view shut_down_tablet = "0A1B2C3D-0000-4000-8000-00000000000A";

// The tools' state with those two simulators and a Bun that installs the fake tool packages.
inline boost::json::object phone_and_tablet() {
  const auto packages = fake_devices_dir() / "packages";
  return {{"list", simulator_list({{"iOS-18-2",
                                    {simulator(std::string(booted_phone), "iPhone 16", true),
                                     simulator(std::string(shut_down_tablet), "iPad Air", false)}}})},
          {"bun", {{"packages", {{"expo-device-hub", (packages / "expo-device-hub").string()},
                                 {"agent-device", (packages / "agent-device").string()}}}}}};
}

struct ToolCall {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::string stdin_text;
};

class FakeDevices {
 public:
  FakeDevices() {
    std::filesystem::create_directories(bin());
    for (const char* program : {"xcrun", "xcode-select", "bun"}) add(program);
    set_state({});
    path_.emplace("PATH", bin().string() + ":" + std::getenv("PATH"));
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::filesystem::path state_path() const { return dir_ / "state.json"; }
  std::filesystem::path log_path() const { return dir_ / "calls.jsonl"; }

  // Writes the wrapper for `program` ("xcrun", "xcode-select" or "bun").
  void add(const std::string& program) const {
    write_script(bin() / program, "exec /usr/bin/python3 '" + (fake_devices_dir() / "fake_devices.py").string() +
                                      "' " + program + " '" + state_path().string() + "' '" + log_path().string() +
                                      "' \"$@\"");
  }
  // Takes the program away, as on a machine without it.
  void remove(const std::string& program) const { std::filesystem::remove(bin() / program); }

  void set_state(const boost::json::object& state) const {
    os_test::write_text(state_path(), boost::json::serialize(state));
  }
  boost::json::object state() const { return boost::json::parse(os_test::read_text(state_path())).as_object(); }

  // The calls so far, in order; only those of `program` when given.
  std::vector<ToolCall> calls(std::string_view program = {}) const {
    std::vector<ToolCall> out;
    std::istringstream in(os_test::read_text(log_path()));
    for (std::string line; std::getline(in, line);) {
      const auto entry = boost::json::parse(line).as_object();
      ToolCall call{std::string(entry.at("program").as_string()), {}, std::string(entry.at("cwd").as_string()),
                    std::string(entry.at("stdin").as_string())};
      for (const auto& arg : entry.at("args").as_array()) call.args.emplace_back(arg.as_string());
      if (program.empty() || call.program == program) out.push_back(std::move(call));
    }
    return out;
  }
  // The argument lists of the calls of `program`.
  std::vector<std::vector<std::string>> args_of(std::string_view program) const {
    std::vector<std::vector<std::string>> out;
    for (auto& call : calls(program)) out.push_back(std::move(call.args));
    return out;
  }

 private:
  os_test::TempDir dir_;
  std::optional<ScopedEnv> path_;
};

}  // namespace test_support

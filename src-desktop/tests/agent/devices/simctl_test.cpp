/*
 * Tests the simulator layer against fakes. run_command is driven through /bin/sh to pin down how
 * output, input, byte limits, exit status, signals and time limits map to a result. discover,
 * boot_device, screenshot_png and select_xcode_command run against a fake xcrun and xcode-select,
 * whose behaviour each test sets through a JSON state object. Each call is driven to completion
 * with rt.block_on, and the fake records every invocation's arguments, so a test can assert
 * exactly which simctl calls were made and in what order. discover_all is checked last, for the
 * message it gives agents when discovery fails.
 */
#include "agent/devices/simctl.hpp"

#include <gtest/gtest.h>

#include "agent/model/device.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_devices.hpp"

namespace agent::devices {
namespace agent_devices_simctl_test {
namespace {

using namespace std::chrono_literals;
using test_support::simulator;
using test_support::simulator_list;
using Args = std::vector<std::string>;

// Device identifier used as the simulator across the tests; it is handed to the fake as is and
// expected back unchanged.
constexpr std::string_view phone = "6F1C2A38-1B1E-4E53-9C2B-3E7E3F2A5B10";

// Runs shell scripts through run_command so that each case can set standard input, the output byte
// limit and the time limit, which default to 4096 bytes and five seconds.
class Runner : public testing::Test {
 protected:
  // The script runs as /bin/sh -c script, so the test decides exactly what the child writes, how
  // it exits and how long it lives.
  std::expected<std::string, DeviceError> sh(std::string script, std::optional<std::string> input = std::nullopt,
                                             std::size_t limit = 4096, std::chrono::milliseconds time_limit = 5s) {
    return rt.block_on(run_command(time_limit, "/bin/sh", {"-c", std::move(script)}, std::move(input), limit));
  }

  runtime::Runtime rt;
};

// Only standard output is returned; the "err" written to standard error is dropped.
TEST_F(Runner, AnswersTheOutputOfASuccessfulRun) {
  EXPECT_EQ(sh("printf out; printf err >&2"), "out");
  EXPECT_EQ(sh("cat", "fed to standard input"), "fed to standard input");
  EXPECT_EQ(sh("cat"), "");  // no input: the null device
  // Output exactly at the limit is accepted: 4096 bytes with a limit of 4096 succeed, while the
  // next test shows that 4097 fail.
  EXPECT_EQ(sh("head -c 4096 /dev/zero", std::nullopt, 4096)->size(), 4096u);
}

// run_command folds every kind of failure into DeviceError::unavailable, and no partial output is
// kept: overflowing the limit, a nonzero exit after output, death by signal, a missing program,
// and a timeout.
TEST_F(Runner, EveryFailureIsUnavailable) {
  const auto unavailable = std::unexpected(DeviceError::unavailable);
  EXPECT_EQ(sh("head -c 4097 /dev/zero", std::nullopt, 4096), unavailable);   // one byte past the limit
  EXPECT_EQ(sh("yes"), unavailable);                                          // a flood ends at the limit
  EXPECT_EQ(sh("printf partial; exit 3"), unavailable);
  // The shell sends SIGKILL to itself, so it ends on a signal and never reaches an exit status.
  EXPECT_EQ(sh("kill -9 $$"), unavailable);
  // A program that cannot be started gives the same error as one that runs and fails.
  EXPECT_EQ(rt.block_on(run_command(1s, "/no/such/program", {}, std::nullopt, 10)), unavailable);
  // The timeout case is timed: with a 200 ms limit against a 30 second sleep, the call must return
  // well inside five seconds, so run_command does not wait out the sleep.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(sh("printf early; sleep 30", std::nullopt, 4096, 200ms), unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

// The simulator tool as the fake plays it.
class Simulators : public testing::Test {
 protected:
  // Replaces only the "list" entry of the fake's state; reading the state, changing it and writing
  // it back keeps any keys that earlier calls set.
  void list(boost::json::object value) {
    auto state = tools.state();
    state["list"] = std::move(value);
    tools.set_state(state);
  }
  // Sets one top-level key of the fake's state in the same read, change and write-back way.
  void set(std::string_view key, boost::json::value value) {
    auto state = tools.state();
    state[key] = std::move(value);
    tools.set_state(state);
  }
  // Every recorded xcrun invocation, in order; simctl is reached through xcrun, so each entry
  // starts with "simctl".
  std::vector<Args> simctl_calls() const { return tools.args_of("xcrun"); }

  test_support::FakeDevices tools;
  // Two seconds for each simctl call and for bootstatus; tests that need a timeout pass shorter
  // timings instead.
  DeviceTimings timings{.simctl = 2s, .boot_status = 2s};
  runtime::Runtime rt;
};

// The watchOS device is left out and the iOS one kept, its runtime key iOS-18-2 coming back as
// "iOS 18.2" and the device tagged with host "local".
TEST_F(Simulators, DiscoveryAsksForTheAvailableDevices) {
  list(simulator_list({{"iOS-18-2", {simulator(std::string(phone), "iPhone 16", true)}},
                       {"watchOS-11-0", {simulator("00000000-0000-4000-8000-000000000001", "Watch", true)}}}));
  const auto devices = rt.block_on(discover(timings));
  ASSERT_TRUE(devices.has_value());
  EXPECT_EQ(*devices, (Devices{{.host_id = "local", .id = std::string(phone), .name = "iPhone 16",
                                .runtime = "iOS 18.2", .booted = true}}));
  // Discovery makes one call, which lists only available devices as JSON.
  EXPECT_EQ(simctl_calls(), (std::vector<Args>{{"simctl", "list", "devices", "available", "--json"}}));
}

// Any bad listing fails the whole discovery rather than giving a partial list: text that is not
// JSON, empty output, output over the limit, a nonzero exit, a timeout, or no xcrun at all.
TEST_F(Simulators, DiscoveryFailsAsAWhole) {
  const auto unavailable = std::unexpected(DeviceError::unavailable);
  set("listText", "not json");
  EXPECT_EQ(rt.block_on(discover(timings)), unavailable);
  set("listText", "");
  EXPECT_EQ(rt.block_on(discover(timings)), unavailable);
  // The listing limit is 1 MiB: 1,048,577 bytes fail, while exactly 1,048,576 bytes still give an
  // empty device list.
  tools.set_state({{"listBytes", 1024 * 1024 + 1}});
  EXPECT_EQ(rt.block_on(discover(timings)), unavailable);
  tools.set_state({{"listBytes", 1024 * 1024}});
  EXPECT_EQ(rt.block_on(discover(timings)), Devices{});
  tools.set_state({{"exit", {{"list", 1}}}});
  EXPECT_EQ(rt.block_on(discover(timings)), unavailable);
  // The fake sleeps five seconds on list, so a 300 ms simctl limit must cut it off.
  tools.set_state({{"sleep", {{"list", 5}}}});
  EXPECT_EQ(rt.block_on(discover({.simctl = 300ms})), unavailable);
  // The state is cleared first, so that only the missing xcrun can cause this failure.
  tools.set_state({});
  tools.remove("xcrun");
  EXPECT_EQ(rt.block_on(discover(timings)), unavailable);
}

// boot_device always lists first and then waits with bootstatus -b, running boot in between only
// when the device is not booted; the second call finds no boot needed and goes straight to
// bootstatus.
TEST_F(Simulators, BootRunsBootOnlyForADeviceThatIsNotBooted) {
  const std::string id(phone);
  list(simulator_list({{"iOS-18-2", {simulator(id, "iPhone 16", false)}}}));
  EXPECT_TRUE(rt.block_on(boot_device(id, timings)).has_value());
  EXPECT_TRUE(rt.block_on(boot_device(id, timings)).has_value());
  EXPECT_EQ(simctl_calls(), (std::vector<Args>{{"simctl", "list", "devices", "available", "--json"},
                                               {"simctl", "boot", id},
                                               {"simctl", "bootstatus", id, "-b"},
                                               {"simctl", "list", "devices", "available", "--json"},
                                               {"simctl", "bootstatus", id, "-b"}}));
}

// A failing boot, a failing bootstatus, and a bootstatus that outlives its own limit all give
// boot_failed, while a failed listing gives unavailable.
TEST_F(Simulators, BootFailures) {
  const std::string id(phone);
  list(simulator_list({{"iOS-18-2", {simulator(id, "iPhone 16", false)}}}));
  set("exit", boost::json::object{{"boot", 1}});
  EXPECT_EQ(rt.block_on(boot_device(id, timings)), std::unexpected(DeviceError::boot_failed));
  set("exit", boost::json::object{{"bootstatus", 1}});
  EXPECT_EQ(rt.block_on(boot_device(id, timings)), std::unexpected(DeviceError::boot_failed));
  set("exit", boost::json::object{});
  set("sleep", boost::json::object{{"bootstatus", 5}});
  // bootstatus gets only 300 ms against the fake's five second sleep, while simctl keeps two
  // seconds, so the boot_status limit is the one that applies here.
  EXPECT_EQ(rt.block_on(boot_device(id, {.simctl = 2s, .boot_status = 300ms})),
            std::unexpected(DeviceError::boot_failed));
  set("exit", boost::json::object{{"list", 1}});
  EXPECT_EQ(rt.block_on(boot_device(id, timings)), std::unexpected(DeviceError::unavailable));
}

// screenshot_png has simctl write the picture to a path inside a fresh temporary folder, reads the
// file back, and removes the folder afterwards, after success and after an oversized file alike.
TEST_F(Simulators, ScreenshotReadsTheFileAndLeavesNothingBehind) {
  const std::string id(phone);
  set("screenshot", boost::json::object{{"kind", "png"}, {"size", 1000}});
  const auto png = rt.block_on(screenshot_png(id, max_screenshot_bytes, timings));
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->size(), 1000u);
  EXPECT_TRUE(png->starts_with("\x89PNG"));
  // Six arguments: the five fixed ones plus the output path, which ends in screenshot.png.
  const auto call = simctl_calls().back();
  ASSERT_EQ(call.size(), 6u);
  EXPECT_EQ(Args(call.begin(), call.end() - 1), (Args{"simctl", "io", id, "screenshot", "--type=png"}));
  EXPECT_TRUE(call.back().ends_with("/screenshot.png"));
  // The parent of the written file no longer exists, so the whole temporary folder was removed,
  // not just the file.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(call.back()).parent_path()));

  const auto unavailable = std::unexpected(DeviceError::unavailable);
  set("screenshot", boost::json::object{{"kind", "png"}, {"size", 9 * 1024 * 1024}});
  // A 9 MiB file is over max_screenshot_bytes, so it is refused, and its folder is still cleaned
  // up.
  EXPECT_EQ(rt.block_on(screenshot_png(id, max_screenshot_bytes, timings)), unavailable);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(simctl_calls().back().back()).parent_path()));
  set("screenshot", boost::json::object{{"kind", "none"}});
  // When simctl writes no file at all, the result is unavailable.
  EXPECT_EQ(rt.block_on(screenshot_png(id, max_screenshot_bytes, timings)), unavailable);
  set("screenshot", boost::json::object{{"kind", "jpeg"}, {"size", 100}});
  // A jpeg file is not rejected despite --type=png; its bytes come back as the fake wrote them.
  EXPECT_TRUE(rt.block_on(screenshot_png(id, max_screenshot_bytes, timings))->starts_with("\xff\xd8"));
  set("exit", boost::json::object{{"io", 1}});
  // A failing io command gives unavailable too.
  EXPECT_EQ(rt.block_on(screenshot_png(id, max_screenshot_bytes, timings)), unavailable);
}

// An "/Applications" folder with the given Xcode applications; those marked have a simulator tool.
class XcodeHint : public Simulators {
 protected:
  // Builds name/Contents/Developer/usr/bin under the temporary folder and, when marked, writes an
  // empty simctl file there.
  void xcode(const std::string& name, bool with_simctl) {
    const auto developer = applications.path() / name / "Contents" / "Developer";
    std::filesystem::create_directories(developer / "usr" / "bin");
    if (with_simctl) os_test::write_text(developer / "usr" / "bin" / "simctl", "");
  }
  // Searches this temporary folder in place of the real /Applications.
  std::optional<std::string> hint() { return rt.block_on(select_xcode_command(applications.path(), timings)); }

  os_test::TempDir applications;
};

TEST_F(XcodeHint, SuggestsTheFirstXcodeWithASimulatorTool) {
  set("developerDir", "/Library/Developer/CommandLineTools\n");
  // A hint comes only while xcode-select -p reports the Command Line Tools, and a trailing newline
  // in that answer is tolerated. An application without simctl is skipped, and once Xcode.app has
  // simctl too it is chosen over Xcode-beta.app.
  xcode("Xcode-beta.app", true);
  xcode("Xcode.app", false);
  EXPECT_EQ(hint(), "sudo xcode-select -s " + (applications.path() / "Xcode-beta.app/Contents/Developer").string());
  xcode("Xcode.app", true);
  EXPECT_EQ(hint(), "sudo xcode-select -s " + (applications.path() / "Xcode.app/Contents/Developer").string());
  // The selected developer folder is read with xcode-select -p.
  EXPECT_EQ(tools.args_of("xcode-select").back(), Args{"-p"});
}

// A path with a space is wrapped in single quotes so that the command can be pasted into a shell
// as one argument.
TEST_F(XcodeHint, QuotesAPathWithASpace) {
  set("developerDir", "/Library/Developer/CommandLineTools");
  xcode("Xcode 16.app", true);
  EXPECT_EQ(hint(), "sudo xcode-select -s '" + (applications.path() / "Xcode 16.app/Contents/Developer").string() + "'");
}

// No hint when the selected folder is already an Xcode developer folder, when the applications
// folder does not exist, or when xcode-select cannot be run.
TEST_F(XcodeHint, NoneOtherwise) {
  xcode("Xcode.app", true);
  set("developerDir", "/Applications/Xcode.app/Contents/Developer");
  EXPECT_EQ(hint(), std::nullopt);
  set("developerDir", "/Library/Developer/CommandLineTools");
  EXPECT_EQ(rt.block_on(select_xcode_command(applications.path() / "missing", timings)), std::nullopt);
  tools.remove("xcode-select");
  EXPECT_EQ(hint(), std::nullopt);
}

// discover_all turns a discovery failure into a message for an agent. With no Xcode it names Xcode
// or the runtime as missing; with an Xcode beside the selected Command Line Tools it quotes the
// exact xcode-select command. Once listing works again, it returns no devices and no message, even
// though the hint would still apply.
TEST_F(XcodeHint, AgentsAreToldWhatToAskTheUser) {
  set("exit", boost::json::object{{"list", 1}});
  set("developerDir", "/Library/Developer/CommandLineTools");
  EXPECT_EQ(rt.block_on(agent::discover_all(applications.path(), timings)),
            std::unexpected(std::string("iOS Simulator is unavailable on this Mac: Xcode or its simulator runtime is missing.")));
  xcode("Xcode.app", true);
  EXPECT_EQ(rt.block_on(agent::discover_all(applications.path(), timings)),
            std::unexpected("iOS Simulator is unavailable on this Mac: Xcode is installed but the Command Line Tools are "
                            "selected. Ask the user to run `sudo xcode-select -s " +
                            (applications.path() / "Xcode.app/Contents/Developer").string() +
                            "` in Terminal, then call device_list again."));
  set("exit", boost::json::object{});
  EXPECT_EQ(rt.block_on(agent::discover_all(applications.path(), timings)), Devices{});
}

}  // namespace
}  // namespace agent_devices_simctl_test
}  // namespace agent::devices

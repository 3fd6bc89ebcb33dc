/*
 * Drives DevicePreviews end to end against fake tools from the DevicesTest fixture. The fixture
 * provides a simulator tool and package manager on PATH, a login shell, and tool packages run
 * under the real Node.js, all over a temporary data folder. Groups cover the switches and their
 * file, install records, status, device selection, starting and stopping the hub, agent access
 * with its launcher and daemon, booting and screenshots, device actions, and a shell without Node.
 * Coroutines are run to completion with run. Expectations read the files written under
 * agent/devices and the calls the fakes recorded.
 */
#include "agent/devices/previews.hpp"


#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "agent/devices/tools.hpp"
#include "agent/model/browser.hpp"
#include "agent/model/device.hpp"
#include "devices_support.hpp"
#include "os/base64.hpp"
#include "support/fake_agent.hpp"
#include "support/processes.hpp"

namespace agent::devices {
namespace agent_devices_previews_test {
namespace {

using namespace devices_test;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using model::DeviceInstall;
using model::DevicePreviewStatus;

// The refusal shared by previews being off, a non-local host, a malformed id, a missing simulator
// tool and any start after shutdown.
const auto unavailable = std::unexpected(DeviceError::unavailable);

// Every field is filled, branch included, so the written JSON can be matched in full.
DeviceInstall install(std::string device, std::string bundle, std::uint64_t at) {
  return {.device_id = std::move(device), .bundle_id = std::move(bundle), .worktree = "/w", .branch = "main",
          .commit = "c0ffee", .installed_at = at};
}

// A path where the devices folder cannot be made: its parent is a file.
void block_devices_folder(const fs::path& data) { os_test::write_text(data / "agent", "a file, not a folder"); }

using Switches = DevicesTest;

// Both switches default off with no file, and construction creates no folders. A second manager
// over the same data folder picks up a settings file written after the first was built.
TEST_F(Switches, StartFromTheSettingsFileAndCreateNothing) {
  EXPECT_FALSE(previews.enabled());
  EXPECT_FALSE(previews.agent_access());
  EXPECT_FALSE(fs::exists(root()));

  fs::create_directories(root());
  os_test::write_text(root() / "settings.json", R"({"enabled": true})");
  const DevicePreviews reread(data.path(), rt, test_options());
  EXPECT_TRUE(reread.enabled());
  EXPECT_FALSE(reread.agent_access());
}

// After a save the folder holds only settings.json, and the in-memory switches follow only a
// successful save.
TEST_F(Switches, ChangeOnlyThroughASavedFile) {
  ASSERT_TRUE(previews.save_settings(true, false).has_value());
  EXPECT_EQ(os_test::read_text(root() / "settings.json"), R"({"agentAccess":false,"enabled":true})");
  EXPECT_TRUE(previews.enabled());
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);  // no temporary left

  // A "settings.json" that cannot be replaced (a folder stands there): the switches stay.
  block_settings_file();
  EXPECT_EQ(previews.save_settings(false, true), std::unexpected(DeviceError::settings_failed));
  EXPECT_TRUE(previews.enabled());
  EXPECT_FALSE(previews.agent_access());
}

// When "agent" is a file, the devices folder cannot be made. Both the settings save and the
// install record then fail with settings_failed, and the switches stay off.
TEST_F(Switches, FailToSaveWhereTheFolderCannotBeMade) {
  block_devices_folder(data.path());
  EXPECT_EQ(previews.save_settings(true, true), std::unexpected(DeviceError::settings_failed));
  EXPECT_FALSE(previews.enabled());
  EXPECT_EQ(previews.record_install(install("d", "b", 1)), std::unexpected(DeviceError::settings_failed));
}

using InstallRecords = DevicesTest;

// Records follow the with_install rules: newest first, one per device and bundle. install_on gives
// a device's newest record, or nullopt for an unknown device. The file is compact JSON with keys
// in the order deviceId, bundleId, worktree, branch, commit, installedAt and no trailing newline.
TEST_F(InstallRecords, KeepTheNewestPerDeviceAndBundle) {
  EXPECT_TRUE(previews.installs().empty());
  ASSERT_TRUE(previews.record_install(install(std::string(phone), "com.a", 1)).has_value());
  ASSERT_TRUE(previews.record_install(install(std::string(tablet), "com.a", 2)).has_value());
  ASSERT_TRUE(previews.record_install(install(std::string(phone), "com.b", 3)).has_value());
  ASSERT_TRUE(previews.record_install(install(std::string(phone), "com.a", 4)).has_value());
  EXPECT_EQ(previews.installs(), (std::vector<DeviceInstall>{install(std::string(phone), "com.a", 4),
                                                             install(std::string(phone), "com.b", 3),
                                                             install(std::string(tablet), "com.a", 2)}));
  EXPECT_EQ(previews.install_on(phone), install(std::string(phone), "com.a", 4));
  EXPECT_EQ(previews.install_on(tablet), install(std::string(tablet), "com.a", 2));
  EXPECT_EQ(previews.install_on("other"), std::nullopt);
  const std::string text = os_test::read_text(root() / "installs.json");
  EXPECT_TRUE(text.starts_with(R"([{"deviceId":")" + std::string(phone) +
                               R"(","bundleId":"com.a","worktree":"/w","branch":"main","commit":"c0ffee","installedAt":4})"))
      << text;
  EXPECT_FALSE(text.ends_with("\n"));
}

// Eight threads record distinct bundles at once, and all eight survive, so no record is lost to
// another thread's write of installs.json.
TEST_F(InstallRecords, ConcurrentRecordsAreAllKept) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] { (void)previews.record_install(install("d", "bundle-" + std::to_string(i), i)); });
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(previews.installs().size(), 8u);
}

// Installs are read from the file each time. Replacing it with a list whose record lacks a commit
// makes both installs and install_on come back empty.
TEST_F(InstallRecords, AFileWithABadRecordReadsAsEmpty) {
  ASSERT_TRUE(previews.record_install(install(std::string(phone), "com.a", 1)).has_value());
  os_test::write_text(root() / "installs.json",
                      R"([{"deviceId":"d","bundleId":"b","worktree":"/w","installedAt":5}])");
  EXPECT_TRUE(previews.installs().empty());
  EXPECT_EQ(previews.install_on("d"), std::nullopt);
}

using Status = DevicesTest;

// With previews off, status still lists the simulators and the install records. The first device
// is the iPad Air by sort order, and xcode-select is not run while the simulator tool works.
TEST_F(Status, ReportsTheSimulatorsAndTheRecords) {
  ASSERT_TRUE(previews.record_install(install(std::string(phone), "com.a", 1)).has_value());
  const DevicePreviewStatus status = run(previews.status());
  EXPECT_FALSE(status.enabled);
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.select_xcode_command, std::nullopt);
  EXPECT_FALSE(status.installed);
  EXPECT_FALSE(status.running);
  EXPECT_FALSE(status.agent_installed);
  ASSERT_EQ(status.devices.size(), 2u);
  EXPECT_EQ(status.devices[0].name, "iPad Air");
  EXPECT_TRUE(status.sessions.empty());
  EXPECT_EQ(status.installs.size(), 1u);
  EXPECT_TRUE(tools.calls("xcode-select").empty());
}

// Without xcrun, status reports unavailable with no devices. It asks xcode-select -p but offers no
// select command here, and body() leaves the member out instead of writing null.
TEST_F(Status, WithoutTheSimulatorToolIsUnavailableNotAnError) {
  tools.remove("xcrun");
  const DevicePreviewStatus status = run(previews.status());
  EXPECT_FALSE(status.available);
  EXPECT_TRUE(status.devices.empty());
  EXPECT_EQ(status.select_xcode_command, std::nullopt);
  EXPECT_EQ(tools.args_of("xcode-select"), std::vector<Args>{{"-p"}});
  EXPECT_EQ(status.body().find("selectXcodeCommand"), std::string::npos);
}

using Selection = DevicesTest;

// These refusals come before any xcrun call: previews off, a host other than "local", or an id
// that is not the hyphenated form, including an option-like "--help". boot applies the same host
// check.
TEST_F(Selection, RefusesBeforeAskingTheSimulatorTool) {
  const std::string booted(phone);
  // Previews off.
  EXPECT_EQ(run(previews.selected("local", booted)), unavailable);
  ASSERT_TRUE(previews.save_settings(true, false).has_value());
  const std::pair<std::string, std::string> refused[] = {
      {"remote", booted},
      {"local", "6F1C2A381B1E4E539C2B3E7E3F2A5B10"},  // 32 digits
      {"local", "{" + booted + "}"},
      {"local", "--help"},
  };
  for (const auto& [host, device] : refused) {
    EXPECT_EQ(run(previews.selected(host, device)), unavailable) << host << " " << device;
  }
  EXPECT_EQ(run(previews.boot("remote", booted)), unavailable);
  EXPECT_TRUE(tools.calls("xcrun").empty());
}

// Only a booted simulator with exactly that id is accepted. A shut-down one, the lower-cased id or
// an unknown id answer closed, because ids are compared exactly.
TEST_F(Selection, OnlyABootedSimulatorWithExactlyThatId) {
  ASSERT_TRUE(previews.save_settings(true, false).has_value());
  EXPECT_TRUE(run(previews.selected("local", std::string(phone))).has_value());
  EXPECT_EQ(run(previews.selected("local", std::string(tablet))), std::unexpected(DeviceError::closed));
  std::string lower(phone);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(run(previews.selected("local", lower)), std::unexpected(DeviceError::closed));
  EXPECT_EQ(run(previews.selected("local", "00000000-0000-4000-8000-000000000000")),
            std::unexpected(DeviceError::closed));
  set("exit", boost::json::object{{"list", 1}});
  // A failing list call maps to unavailable rather than closed.
  EXPECT_EQ(run(previews.selected("local", std::string(phone))), unavailable);
}

// Turning previews on and off with the fake hub package under the real Node.js.
using Previews = DevicesTest;

// setup installs the hub package, starts the hub and saves enabled, then reports all three. The
// fake hub records its argv, cwd, PATH and pid in hub.json inside the runtime folder.
TEST_F(Previews, SetupInstallsStartsAndSaves) {
  const auto status = run(previews.setup());
  ASSERT_TRUE(status.has_value()) << code(status.error());
  EXPECT_TRUE(status->enabled);
  EXPECT_TRUE(status->installed);
  EXPECT_TRUE(status->running);
  EXPECT_EQ(os_test::read_text(root() / "settings.json"), R"({"agentAccess":false,"enabled":true})");
  // The marker file holds the installed version string.
  EXPECT_EQ(os_test::read_text(root() / "tools/0.12.0/.installed"), "0.12.0");

  const auto port = previews.port();
  ASSERT_TRUE(port.has_value());
  const fs::path state_folder = runtime_folder();
  ASSERT_FALSE(state_folder.empty());
  const auto hub = boost::json::parse(os_test::read_text(state_folder / "hub.json")).as_object();
  Args argv;
  for (const auto& arg : hub.at("argv").as_array()) argv.emplace_back(arg.as_string());
  // The hub listens on loopback at the port the manager reports, with the platform, transport,
  // size and quality options fixed.
  EXPECT_EQ(argv, (Args{previews.entry().string(), "--host", "127.0.0.1", "--port", std::to_string(*port),
                        "--platform", "ios", "--transport", "mjpeg", "--max-dimension", "1000", "--mjpeg-quality",
                        "0.65", "--hide-sidebar", "--hide-boot-device"}));
  EXPECT_EQ(hub.at("cwd").as_string(), root().string());
  // The PATH begins with the fake login shell's bin folder, showing the hub runs with the login
  // shell's environment.
  EXPECT_TRUE(hub.at("path").as_string().starts_with(login.bin().string() + ":"));  // the login shell's PATH
  const auto pid = static_cast<pid_t>(hub.at("pid").to_number<long long>());

  // A second setup reuses the running hub and installs nothing.
  const auto bun_runs = tools.calls("bun").size();
  ASSERT_TRUE(run(previews.setup()).has_value());
  EXPECT_EQ(previews.port(), port);
  EXPECT_EQ(tools.calls("bun").size(), bun_runs);

  // disable stops the hub process, removes its runtime folder and saves enabled false, keeping
  // agentAccess as it was.
  const auto off = run(previews.disable());
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(off->running);
  EXPECT_FALSE(fs::exists(state_folder));
  EXPECT_TRUE(test_support::process_gone(pid));
  EXPECT_EQ(os_test::read_text(root() / "settings.json"), R"({"agentAccess":false,"enabled":false})");
}

// After a SIGKILL the manager notices by itself, with no call from the test: the port clears and
// the state folder is removed. start then launches a new hub in a different runtime folder.
TEST_F(Previews, AHubThatDiesIsNoticedAndReplaced) {
  ASSERT_TRUE(run(previews.setup()).has_value());
  const fs::path state_folder = runtime_folder();
  const auto hub = boost::json::parse(os_test::read_text(state_folder / "hub.json")).as_object();
  ::kill(static_cast<pid_t>(hub.at("pid").to_number<long long>()), SIGKILL);
  // eventually polls, because the hub's death is noticed in the background.
  ASSERT_TRUE(fake_agent::eventually([&] { return !previews.port().has_value(); }));
  EXPECT_FALSE(fs::exists(state_folder));
  EXPECT_FALSE(run(previews.status()).running);
  ASSERT_TRUE(run(previews.start(node())).has_value());
  EXPECT_TRUE(previews.port().has_value());
  EXPECT_NE(runtime_folder(), state_folder);
}

// start without the hub package is unavailable, and setup without xcrun is also unavailable.
// Without bun, setup answers runtime_missing. After these refusals no tools folder or settings
// file exists and previews stay off.
TEST_F(Previews, SetupRefusals) {
  EXPECT_EQ(run(previews.start(node())), unavailable);  // no hub package
  tools.remove("xcrun");
  EXPECT_EQ(run(previews.setup()), unavailable);
  tools.add("xcrun");
  tools.remove("bun");
  EXPECT_EQ(run(previews.setup()), std::unexpected(DeviceError::runtime_missing));
  EXPECT_FALSE(fs::exists(root() / "tools"));
  EXPECT_FALSE(previews.enabled());
  EXPECT_FALSE(fs::exists(root() / "settings.json"));
}

// fake-hub.json tells the fake hub never to report ready. With hub_ready cut to 500 ms, setup
// fails with start_failed, leaves no port and no runtime folder, and stays disabled. A hub that
// exits with code 3 fails the same way.
TEST_F(Previews, AHubThatNeverBecomesReadyIsStopped) {
  ASSERT_TRUE(run(previews.install(hub_package)).has_value());
  os_test::write_text(root() / "tools/0.12.0/node_modules/expo-device-hub/fake-hub.json", R"({"ready": false})");
  // A second manager over the same data folder sees the installed package but waits only briefly
  // for readiness.
  const DevicePreviews quick(data.path(), rt, [] {
    auto options = test_options();
    options.timings.hub_ready = 500ms;
    return options;
  }());
  EXPECT_EQ(run(quick.setup()), std::unexpected(DeviceError::start_failed));
  EXPECT_FALSE(quick.port().has_value());
  EXPECT_FALSE(quick.enabled());
  EXPECT_EQ(runtime_folder(), fs::path());

  os_test::write_text(root() / "tools/0.12.0/node_modules/expo-device-hub/fake-hub.json", R"({"exit": 3})");
  EXPECT_EQ(run(quick.setup()), std::unexpected(DeviceError::start_failed));
}

// When the save fails, setup answers settings_failed and leaves no hub port with previews off.
TEST_F(Previews, AFailedSaveStopsTheNewHub) {
  block_settings_file();
  EXPECT_EQ(run(previews.setup()), std::unexpected(DeviceError::settings_failed));
  EXPECT_FALSE(previews.port().has_value());
  EXPECT_FALSE(previews.enabled());
}

// A failed save during disable keeps the hub running and enabled true, so memory and the file
// still agree.
TEST_F(Previews, DisableWithAFailedSaveLeavesTheHubRunning) {
  ASSERT_TRUE(run(previews.setup()).has_value());
  block_settings_file();
  EXPECT_EQ(run(previews.disable()), std::unexpected(DeviceError::settings_failed));
  EXPECT_TRUE(previews.port().has_value());
  EXPECT_TRUE(previews.enabled());
}

// After shutdown, anything that starts or uses the hub, the daemon or a device answers
// unavailable. status still works, and disable still succeeds.
TEST_F(Previews, AfterShutdownNothingStarts) {
  ASSERT_TRUE(run(previews.setup()).has_value());
  previews.shutdown();
  EXPECT_FALSE(previews.port().has_value());
  EXPECT_EQ(run(previews.setup()), unavailable);
  EXPECT_EQ(run(previews.set_agent_access(true)), unavailable);
  EXPECT_EQ(run(previews.selected("local", std::string(phone))), unavailable);
  EXPECT_EQ(run(previews.start(node())), unavailable);
  EXPECT_TRUE(run(previews.status()).available);
  const auto off = run(previews.disable());
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->enabled);
}

// Agent access: the agent-device package, its launcher and its daemon.
using AgentAccess = DevicesTest;

// Agent access installs the agent-device package and writes bin/agent-device with mode 0755. The
// launcher is an sh script that sets the state folder, turns off update notices, and execs the
// login shell's Node on the package entry with all arguments. Previews stay off.
TEST_F(AgentAccess, OnInstallsTheToolAndWritesTheLauncher) {
  const auto on = run(previews.set_agent_access(true));
  ASSERT_TRUE(on.has_value()) << code(on.error());
  EXPECT_TRUE(on->agent_access);
  EXPECT_TRUE(on->agent_installed);
  EXPECT_FALSE(on->enabled);
  const fs::path launcher = root() / "bin" / "agent-device";
  EXPECT_EQ(os_test::read_text(launcher),
            "#!/bin/sh\n# Written by Vantrel: the pinned agent-device 0.21.23 on the login shell's Node.\n"
            "export AGENT_DEVICE_STATE_DIR=" +
                (root() / "agent-device-state").string() +
                "\nexport AGENT_DEVICE_NO_UPDATE_NOTIFIER=1\nexec " + node() + " " + previews.agent_entry().string() +
                " \"$@\"\n");
  struct stat info {};
  ASSERT_EQ(::stat(launcher.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(os_test::read_text(root() / "settings.json"), R"({"agentAccess":true,"enabled":false})");
}

// An identical launcher is left untouched, so its time is unchanged after 20 ms. A new Node path
// rewrites it, single-quoting a path with a space, and no .tmp file is left behind.
TEST_F(AgentAccess, AnUpToDateLauncherIsNotRewritten) {
  ASSERT_TRUE(previews.write_shim("/usr/bin/node").has_value());
  const fs::path launcher = root() / "bin" / "agent-device";
  const auto written = fs::last_write_time(launcher);
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(previews.write_shim("/usr/bin/node").has_value());
  EXPECT_EQ(fs::last_write_time(launcher), written);
  ASSERT_TRUE(previews.write_shim("/opt/node dir/node").has_value());
  EXPECT_NE(os_test::read_text(launcher).find("exec '/opt/node dir/node' "), std::string::npos);
  EXPECT_FALSE(fs::exists(root() / "bin" / "agent-device.tmp"));
}

// Turning access off runs the daemon stop through the launcher only when daemon.json exists. The
// fake daemon records its call in calls.jsonl and removes daemon.json.
TEST_F(AgentAccess, OffStopsTheDaemonThroughTheLauncher) {
  ASSERT_TRUE(run(previews.set_agent_access(true)).has_value());
  const fs::path state = root() / "agent-device-state";
  // Without a daemon record nothing runs.
  ASSERT_TRUE(run(previews.set_agent_access(false)).has_value());
  EXPECT_FALSE(fs::exists(state / "calls.jsonl"));

  ASSERT_TRUE(run(previews.set_agent_access(true)).has_value());
  fs::create_directories(state);
  os_test::write_text(state / "daemon.json", "{}");
  const auto off = run(previews.set_agent_access(false));
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->agent_access);
  const auto call = boost::json::parse(os_test::read_text(state / "calls.jsonl")).as_object();
  // The stop names the state folder and passes --clean. noUpdateNotifier shows the launcher's
  // export reached the process.
  EXPECT_EQ(call.at("argv"), boost::json::parse(R"(["daemon","stop","--state-dir",")" + state.string() + R"(","--clean"])"));
  EXPECT_EQ(call.at("noUpdateNotifier").as_string(), "1");
  EXPECT_FALSE(fs::exists(state / "daemon.json"));
  EXPECT_EQ(os_test::read_text(root() / "settings.json"), R"({"agentAccess":false,"enabled":false})");
}

// shutdown starts the daemon stop without waiting for it, so the test polls for daemon.json to go.
// Afterwards set_agent_access is refused.
TEST_F(AgentAccess, ShutdownSendsTheDaemonItsStopWithoutWaiting) {
  ASSERT_TRUE(run(previews.set_agent_access(true)).has_value());
  const fs::path state = root() / "agent-device-state";
  fs::create_directories(state);
  os_test::write_text(state / "daemon.json", "{}");
  previews.shutdown();
  EXPECT_TRUE(fake_agent::eventually([&] { return !fs::exists(state / "daemon.json"); }));
  EXPECT_EQ(run(previews.set_agent_access(false)), unavailable);
}

// Booting, shutting down and the window's screenshot.
class DeviceControl : public DevicesTest {
 protected:
  // Previews are switched on first so the device calls below pass the previews-off check.
  DeviceControl() { EXPECT_TRUE(previews.save_settings(true, false).has_value()); }
};

// boot and power_off each answer a status with a freshly read device list, so the last xcrun call
// is the list. A nonzero exit code from boot or shutdown maps to boot_failed or shutdown_failed.
TEST_F(DeviceControl, BootAndPowerOffAnswerTheStatus) {
  const auto booted = run(previews.boot("local", std::string(tablet)));
  ASSERT_TRUE(booted.has_value());
  EXPECT_TRUE(booted->devices[0].booted);  // iPad Air
  const auto down = run(previews.power_off("local", std::string(tablet)));
  ASSERT_TRUE(down.has_value());
  EXPECT_FALSE(down->devices[0].booted);
  EXPECT_EQ(tools.args_of("xcrun").back(), (Args{"simctl", "list", "devices", "available", "--json"}));
  set("exit", boost::json::object{{"shutdown", 1}});
  EXPECT_EQ(run(previews.power_off("local", std::string(tablet))), std::unexpected(DeviceError::shutdown_failed));
  set("exit", boost::json::object{{"boot", 1}});
  EXPECT_EQ(run(previews.boot("local", std::string(tablet))), std::unexpected(DeviceError::boot_failed));
}

// The screenshot is saved under agent/artifacts/<thread>/ with mode 0600 and is also returned
// base64-encoded. Each capture gets a new file name.
TEST_F(DeviceControl, CaptureSavesANewPrivatePng) {
  set("screenshot", boost::json::object{{"kind", "png"}, {"size", 300}});
  const auto capture = run(previews.capture("thread-1", "local", std::string(phone)));
  ASSERT_TRUE(capture.has_value()) << code(capture.error());
  const fs::path file = capture->path;
  EXPECT_EQ(file.parent_path(), data.path() / "agent" / "artifacts" / "thread-1");
  EXPECT_TRUE(file.filename().string().starts_with("simulator-"));
  // The name is the 10-byte prefix "simulator-", a 36-character part, and the 4-byte ".png".
  EXPECT_EQ(file.filename().string().size(), std::string("simulator-").size() + 36 + 4);
  const std::string bytes = os_test::read_text(file);
  EXPECT_EQ(bytes.size(), 300u);
  EXPECT_EQ(os::base64_decode_text(capture->data), bytes);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  const auto second = run(previews.capture("thread-1", "local", std::string(phone)));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->path, capture->path);
}

// A JPEG or an empty screenshot is capture_failed, a missing file is unavailable, and a shut-down
// simulator is closed. None of these cases creates the artifacts folder.
TEST_F(DeviceControl, CaptureRefusals) {
  struct Case {
    std::string_view name;
    boost::json::object screenshot;
    std::string device;
    DeviceError error;
  };
  const Case cases[] = {
      {"a JPEG", {{"kind", "jpeg"}, {"size", 300}}, std::string(phone), DeviceError::capture_failed},
      {"an empty file", {{"kind", "empty"}}, std::string(phone), DeviceError::capture_failed},
      {"no file", {{"kind", "none"}}, std::string(phone), DeviceError::unavailable},
      {"a shut-down simulator", {{"kind", "png"}}, std::string(tablet), DeviceError::closed},
  };
  for (const auto& c : cases) {
    set("screenshot", c.screenshot);
    EXPECT_EQ(run(previews.capture("thread-1", "local", c.device)), std::unexpected(c.error)) << c.name;
  }
  EXPECT_FALSE(fs::exists(data.path() / "agent" / "artifacts"));

  // A thread id that cannot name a folder.
  set("screenshot", boost::json::object{{"kind", "png"}});
  // A thread id that would leave the artifacts folder is refused as capture_failed.
  EXPECT_EQ(run(previews.capture("../escape", "local", std::string(phone))),
            std::unexpected(DeviceError::capture_failed));
  // An artifacts folder that cannot be made.
  os_test::write_text(data.path() / "agent" / "artifacts", "a file");
  // A folder that cannot be made gives the separate error capture_not_saved.
  EXPECT_EQ(run(previews.capture("thread-1", "local", std::string(phone))),
            std::unexpected(DeviceError::capture_not_saved));
}

// Device actions through the fake simulator tool.
using Actions = DeviceControl;

// An action runs one simctl step, then the settings are read back with four more calls.
// "extra-small" maps to small, "Disabled" to false and "on" to true. The color filter is read
// through the installed hub package.
TEST_F(Actions, RunTheStepThenReadTheSettingsBack) {
  ASSERT_TRUE(run(previews.install(hub_package)).has_value());
  set("ui", boost::json::object{{"appearance", "light"}, {"content_size", "extra-small"}, {"increase_contrast", "Disabled"}});
  set("ax", boost::json::object{{"reduce-motion", "on"}, {"color-filter", "none"}});
  const std::string id(phone);
  const auto settings = run(previews.run_action("local", id, model::DeviceAction::SetAppearance{model::DeviceAppearance::dark}));
  ASSERT_TRUE(settings.has_value()) << code(settings.error());
  EXPECT_EQ(*settings, (model::DeviceSettings{.appearance = model::DeviceAppearance::dark,
                                              .text_size = model::DeviceTextSize::small,
                                              .reduce_motion = true,
                                              .increase_contrast = false,
                                              .color_filter = model::DeviceColorFilter::none}));
  const auto calls = tools.args_of("xcrun");
  EXPECT_EQ(calls.front(), (Args{"simctl", "ui", id, "appearance", "dark"}));
  EXPECT_EQ(calls.size(), 5u);  // the step and the four reads

  const auto filtered =
      run(previews.run_action("local", id, model::DeviceAction::SetColorFilter{model::DeviceColorFilter::grayscale}));
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(filtered->color_filter, model::DeviceColorFilter::grayscale);

  // The push payload goes to the tool on stdin as compact JSON with the text as the alert.
  const auto pushed = run(previews.run_action("local", id, model::DeviceAction::SendPush{"com.example.app", "Hello"}));
  ASSERT_TRUE(pushed.has_value());
  const auto push = tools.calls("xcrun");
  const auto it = std::find_if(push.begin(), push.end(), [](const auto& call) { return call.args[1] == "push"; });
  ASSERT_NE(it, push.end());
  EXPECT_EQ(it->stdin_text, R"({"aps":{"alert":"Hello"}})");

  // Permission changes go to the hub package's helper, which logs its argv. The device is passed
  // after -d.
  ASSERT_TRUE(run(previews.run_action("local", id,
                                      model::DeviceAction::SetPermission{"com.example.app",
                                                                         model::DevicePermission::notifications,
                                                                         model::PermissionDecision::grant}))
                  .has_value());
  EXPECT_EQ(os_test::read_text(root() / "tools/0.12.0/node_modules/expo-device-hub/helper-calls.jsonl"),
            R"(["permissions","grant","notifications","com.example.app","-d",")" + id + "\"]\n");
}

// Without the hub package, helper-backed actions fail with helper_missing before any xcrun call. A
// settings read makes only the three simctl calls and leaves the helper's fields unset.
TEST_F(Actions, FailuresAndTheSettingsOfAMissingPackage) {
  const std::string id(phone);
  set("ui", boost::json::object{{"appearance", "dark"}});
  // Without the hub package helper-backed actions are refused and their settings left out.
  EXPECT_EQ(run(previews.run_action("local", id, model::DeviceAction::SetColorFilter{model::DeviceColorFilter::none})),
            std::unexpected(DeviceError::helper_missing));
  EXPECT_TRUE(tools.calls("xcrun").empty());
  const auto read = run(previews.settings("local", id));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (model::DeviceSettings{.appearance = model::DeviceAppearance::dark}));
  EXPECT_EQ(tools.calls("xcrun").size(), 3u);  // the helper's status is not asked

  set("exit", boost::json::object{{"location", 1}});
  // A nonzero exit from the location step maps to action_failed.
  EXPECT_EQ(run(previews.run_action("local", id, model::DeviceAction::ClearLocation{})),
            std::unexpected(DeviceError::action_failed));
  // A bundle id with a space is refused as action_invalid, and a non-local host or a malformed id
  // is unavailable.
  EXPECT_EQ(run(previews.run_action("local", id, model::DeviceAction::LaunchApp{"bad id"})),
            std::unexpected(DeviceError::action_invalid));
  EXPECT_EQ(run(previews.run_action("remote", id, model::DeviceAction::ClearLocation{})), unavailable);
  EXPECT_EQ(run(previews.settings("local", "not-an-id")), unavailable);
}

// A login shell that finds neither Node.js nor Bun.
class WithoutNode : public DevicesTest {
 protected:
  // The shell setup points PATH at a missing folder, so the login shell finds neither Node nor
  // Bun.
  WithoutNode() : DevicesTest({.before = "export PATH=/nonexistent"}) {
    EXPECT_TRUE(previews.save_settings(true, false).has_value());
  }
};

// setup, agent access and actions all answer runtime_missing. The single xcrun call shows setup's
// discovery runs before the runtime check.
TEST_F(WithoutNode, EverythingThatRunsNodeSaysSo) {
  const auto missing = std::unexpected(DeviceError::runtime_missing);
  EXPECT_EQ(run(previews.setup()), missing);
  EXPECT_EQ(run(previews.set_agent_access(true)), missing);
  EXPECT_EQ(run(previews.run_action("local", std::string(phone), model::DeviceAction::ClearLocation{})), missing);
  EXPECT_EQ(tools.calls("xcrun").size(), 1u);  // setup's discovery only
  // Reading settings does not need it.
  EXPECT_TRUE(run(previews.settings("local", std::string(phone))).has_value());
}

}  // namespace
}  // namespace agent_devices_previews_test
}  // namespace agent::devices

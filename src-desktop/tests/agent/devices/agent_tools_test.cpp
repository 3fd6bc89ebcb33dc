// The agents' device tools over the fake simulator tool and the fake agent-device package (installed
// by the fake Bun and run by the real Node.js through the launcher).

#include <sys/stat.h>

#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "agent/devices/agent_texts.hpp"
#include "agent/devices/previews.hpp"
#include "agent/model/device.hpp"
#include "devices_support.hpp"
#include "os/base64.hpp"
#include "support/fake_agent.hpp"

namespace agent::devices {
namespace agent_devices_agent_tools_test {
namespace {

using namespace devices_test;
namespace fs = std::filesystem;
namespace json = boost::json;
using Args = std::vector<std::string>;

// The refusal every agent device call must return whenever either settings switch is off or the
// tool is not usable.
const std::string access_off =
    "Agent device access is turned off. Ask the user to enable device previews and agent device access in "
    "Settings → Agent options → Devices.";
// Returned when a chat has no open session and asks for a screenshot or a close.
const std::string no_session = "No device is open in this chat. Call device_open first.";
const std::string missing_simulator =
    "iOS Simulator is unavailable on this Mac: Xcode or its simulator runtime is missing.";

// A manager with previews on, agent access on (the tool installed, the launcher written) and two
// chats' worktrees.
class AgentTools : public DevicesTest {
 protected:
  // Previews are saved on with agent access off, then set_agent_access(true) turns access on. Both
  // worktree folders are created so open_for_agent gets existing directories.
  AgentTools() {
    EXPECT_TRUE(previews.save_settings(true, false).has_value());
    const auto on = run(previews.set_agent_access(true));
    EXPECT_TRUE(on.has_value());
    fs::create_directories(worktree);
    fs::create_directories(other_worktree);
  }

  // The agent-device calls so far: {"argv", "cwd", ...} each.
  std::vector<json::object> tool_calls() const {
    // Each line of the log is parsed as one JSON object. An empty log yields an empty list, which
    // the eventually() waits below rely on to detect the first call.
    std::vector<json::object> out;
    std::istringstream in(os_test::read_text(root() / "agent-device-state" / "calls.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).as_object());
    return out;
  }
  // The "close" of a chat's session as the launcher was asked to run it.
  static json::value close_of(std::string_view thread, std::string_view device) {
    // Builds the argv a close must carry: "close" followed by the same target arguments the
    // session was opened with, so a mismatch in the session name shows up here.
    json::array argv{"close"};
    for (const auto& arg : agent::target_args(thread, device)) argv.emplace_back(arg);
    return argv;
  }

  json::object open(std::string thread, std::optional<std::string> device = std::nullopt,
                    const fs::path& folder = {}) {
    // Defaults to the chat's worktree. On failure it records the error through EXPECT and returns
    // an empty object, so the test continues and fails at its own checks.
    auto opened = run(previews.open_for_agent(std::move(thread), (folder.empty() ? worktree : folder).string(),
                                              std::move(device)));
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error());
    return opened ? *opened : json::object{};
  }

  // Two distinct worktrees let tests tell which chat's folder a close ran in and when an install
  // came from another chat.
  const fs::path worktree = data.path() / "worktree";
  const fs::path other_worktree = data.path() / "other";
};

// Each Case switches exactly one setting off, and all four agent calls must then refuse with the
// same access_off text.
TEST_F(AgentTools, AreOffWithoutBothSwitchesAndTheTool) {
  EXPECT_TRUE(run(previews.agent_tools_available()));
  struct Case {
    std::string_view name;
    bool enabled;
    bool access;
  };
  for (const Case c : {Case{"previews off", false, true}, Case{"agent access off", true, false}}) {
    ASSERT_TRUE(previews.save_settings(c.enabled, c.access).has_value());
    EXPECT_FALSE(run(previews.agent_tools_available())) << c.name;
    EXPECT_EQ(run(previews.list_for_agent("t1")), std::unexpected(access_off)) << c.name;
    EXPECT_EQ(run(previews.open_for_agent("t1", worktree.string(), std::nullopt)), std::unexpected(access_off))
        << c.name;
    EXPECT_EQ(run(previews.screenshot_for_agent("t1", std::nullopt)), std::unexpected(access_off)) << c.name;
    EXPECT_EQ(run(previews.close_for_agent("t1", worktree.string(), std::nullopt, false)),
              std::unexpected(access_off))
        << c.name;
  }
  // Both on, but the tool's marker no longer matches its version.
  ASSERT_TRUE(previews.save_settings(true, true).has_value());
  os_test::write_text(root() / "tools/agent-device/0.21.23/.installed", "0.21.23\n");
  EXPECT_FALSE(run(previews.agent_tools_available()));
  EXPECT_EQ(run(previews.list_for_agent("t1")), std::unexpected(access_off));
  // Quitting turns them off too.
  os_test::write_text(root() / "tools/agent-device/0.21.23/.installed", "0.21.23");
  EXPECT_TRUE(run(previews.agent_tools_available()));
  // After shutdown the tools report unavailable even though the settings and marker are unchanged.
  previews.shutdown();
  EXPECT_FALSE(run(previews.agent_tools_available()));
}

// Without xcrun and without an Xcode bundle the tools are not offered. An Xcode bundle containing
// simctl, with the developer dir pointing at the Command Line Tools, is enough to offer them. The
// list then explains the xcode-select command to run instead of listing devices.
TEST_F(AgentTools, AreOfferedWhereXcodeOnlyNeedsSelecting) {
  tools.remove("xcrun");
  EXPECT_FALSE(run(previews.agent_tools_available()));  // no simulator tool, no Xcode to select

  // Xcode installed, the Command Line Tools selected: offered, and the list says what to ask for.
  const fs::path applications = data.path() / "Applications";
  fs::create_directories(applications / "Xcode.app/Contents/Developer/usr/bin");
  os_test::write_text(applications / "Xcode.app/Contents/Developer/usr/bin/simctl", "");
  set("developerDir", "/Library/Developer/CommandLineTools");
  auto options = test_options();
  options.applications = applications;
  // A separate DevicePreviews is built because the Applications folder is an option given at
  // construction.
  const DevicePreviews with_xcode(data.path(), rt, options);
  EXPECT_TRUE(run(with_xcode.agent_tools_available()));
  const auto listed = run(with_xcode.list_for_agent("t1"));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->at("devices"), json::array{});
  EXPECT_EQ(listed->at("platforms").at("ios").as_string(),
            "unavailable: iOS Simulator is unavailable on this Mac: Xcode is installed but the Command Line Tools "
            "are selected. Ask the user to run `sudo xcode-select -s " +
                (applications / "Xcode.app/Contents/Developer").string() +
                "` in Terminal, then call device_list again.");
}

// Devices appear iPad Air first, then iPhone 16. Each carries "installed", which is null without a
// recorded install or the install JSON otherwise. "open" lists only the asking chat's own
// sessions, so t2 sees an empty array after t1 opens the phone.
TEST_F(AgentTools, ListShowsEachDevicesInstallAndTheChatsDevice) {
  ASSERT_TRUE(previews
                  .record_install({.device_id = std::string(phone), .bundle_id = "com.example.app",
                                   .worktree = worktree.string(), .commit = "0123456789abcdef", .installed_at = 5})
                  .has_value());
  const auto listed = run(previews.list_for_agent("t1"));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(json::serialize(*listed),
            R"({"devices":[)"
            R"({"booted":false,"hostId":"local","id":")" + std::string(tablet) +
                R"(","name":"iPad Air","platform":"ios","runtime":"iOS 18.2","installed":null},)"
                R"({"booted":true,"hostId":"local","id":")" + std::string(phone) +
                R"(","name":"iPhone 16","platform":"ios","runtime":"iOS 18.2","installed":)"
                R"({"branch":null,"bundleId":"com.example.app","commit":"0123456789abcdef","worktree":")" +
                worktree.string() + R"("}}],"hostId":"local","open":[],"platforms":{"ios":"ready"}})");

  open("t1", std::string(phone));
  const auto after = run(previews.list_for_agent("t1"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->at("open"), json::parse(R"([{"deviceId":")" + std::string(phone) + R"(","hostId":"local"}])"));
  EXPECT_EQ(run(previews.list_for_agent("t2"))->at("open"), json::array{});

  // A simulator list that cannot be had is no failure of the tool.
  tools.remove("xcrun");
  const auto unavailable = run(previews.list_for_agent("t1"));
  ASSERT_TRUE(unavailable.has_value());
  EXPECT_EQ(unavailable->at("devices"), json::array{});
  EXPECT_EQ(unavailable->at("platforms").at("ios").as_string(), "unavailable: " + missing_simulator);
}

TEST_F(AgentTools, OpenAnswersHowToDriveTheDevice) {
  ASSERT_TRUE(previews
                  .record_install({.device_id = std::string(phone), .bundle_id = "com.example.app",
                                   .worktree = other_worktree.string(), .branch = "main",
                                   .commit = "0123456789abcdef", .installed_at = 5})
                  .has_value());
  // Without a device id the booted simulator is chosen.
  const auto opened = open("t1");
  const std::string launcher = (root() / "bin" / "agent-device").string();
  const auto target = agent::target_args("t1", phone);
  json::array target_json;
  for (const auto& arg : target) target_json.emplace_back(arg);
  EXPECT_EQ(opened.at("agentDevice"), (json::object{{"command", launcher}, {"targetArgs", target_json}}));
  EXPECT_EQ(opened.at("device").at("id").as_string(), phone);
  EXPECT_EQ(opened.at("installed").at("branch").as_string(), "main");
  const std::string guidance(opened.at("quickStart").as_string());
  EXPECT_TRUE(guidance.starts_with("The user can watch iPhone 16 (iOS 18.2) in the chat's simulator preview.\n"));
  EXPECT_TRUE(guidance.ends_with(
      "\nThe installed app com.example.app was built by Vantrel from the worktree " + other_worktree.string() +
      " at main (0123456). That is not this chat's worktree: build and install from this worktree before you "
      "verify your changes, or ask the user to run Build and run here."));
  // The launcher it names runs the tool.
  EXPECT_EQ(previews.sessions(),
            (std::vector<model::DeviceSession>{{.thread_id = "t1", .host_id = "local", .device_id = std::string(phone)}}));
  EXPECT_TRUE(fs::is_regular_file(launcher));
  // The reply has exactly four keys: agentDevice, device, installed and quickStart.
  EXPECT_EQ(opened.size(), 4u);
}

// With no simulator booted, the first device in sorted order is booted. The boot is followed by
// "bootstatus -b", which must be the last xcrun call, so the open waits for the boot to finish
// before answering.
TEST_F(AgentTools, OpenBootsTheFirstDeviceWhenNoneIsBooted) {
  set("list", test_support::simulator_list({{"iOS-18-2",
                                             {test_support::simulator(std::string(phone), "iPhone 16", false),
                                              test_support::simulator(std::string(tablet), "iPad Air", false)}}}));
  const auto opened = open("t1");
  EXPECT_EQ(opened.at("device").at("id").as_string(), tablet);  // iPad Air sorts first
  EXPECT_TRUE(opened.at("device").at("booted").as_bool());
  const auto calls = tools.args_of("xcrun");
  EXPECT_NE(std::find(calls.begin(), calls.end(), Args{"simctl", "boot", std::string(tablet)}), calls.end());
  EXPECT_EQ(calls.back(), (Args{"simctl", "bootstatus", std::string(tablet), "-b"}));
  ASSERT_TRUE(previews.held("t1", std::nullopt).has_value());
  EXPECT_TRUE(previews.held("t1", std::nullopt)->booted);
}

// The refusals cover an id the list does not contain, a device held by another chat (freed once
// that chat closes it), a failed boot, an empty simulator list and a missing xcrun. Only t2's
// session survives all of them.
TEST_F(AgentTools, OpenRefusals) {
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(run(previews.open_for_agent("t1", worktree.string(), unknown)),
            std::unexpected("No simulator " + unknown + " exists on this Mac. Call device_list for current ids."));

  // Another chat holds the device until it closes it.
  open("t1", std::string(phone));
  EXPECT_EQ(run(previews.open_for_agent("t2", other_worktree.string(), std::string(phone))),
            std::unexpected(std::string(
                "Another chat is using iPhone 16. Choose another simulator or ask the user to close that chat's "
                "device.")));
  ASSERT_TRUE(run(previews.close_for_agent("t1", worktree.string(), std::nullopt, false)).has_value());
  open("t2", std::string(phone), other_worktree);

  // A boot that fails leaves the chat without a device.
  set("exit", json::object{{"boot", 1}});
  EXPECT_EQ(run(previews.open_for_agent("t3", worktree.string(), std::string(tablet))),
            std::unexpected(std::string("iPad Air did not boot within three minutes. Ask the user to start it in "
                                        "Simulator, then call device_open again.")));
  EXPECT_EQ(run(previews.screenshot_for_agent("t3", std::nullopt)), std::unexpected(no_session));

  // No simulators at all, or no simulator tool.
  set("list", test_support::simulator_list({{"iOS-18-2", {}}}));
  EXPECT_EQ(run(previews.open_for_agent("t3", worktree.string(), std::nullopt)),
            std::unexpected(std::string("No iOS simulator exists on this Mac. Ask the user to create one in Xcode.")));
  tools.remove("xcrun");
  EXPECT_EQ(run(previews.open_for_agent("t3", worktree.string(), std::nullopt)), std::unexpected(missing_simulator));
  EXPECT_EQ(previews.sessions().size(), 1u);
}

// Reopening the device a chat already holds closes nothing; switching to another device closes the
// earlier session. The close runs without being awaited, so the test waits for it. It then sleeps
// so that an unwanted second close would have time to appear in the log.
TEST_F(AgentTools, AChatThatSwitchesDevicesClosesItsEarlierOne) {
  set("list", test_support::simulator_list({{"iOS-18-2",
                                             {test_support::simulator(std::string(phone), "iPhone 16", true),
                                              test_support::simulator(std::string(tablet), "iPad Air", true)}}}));
  open("t1", std::string(phone));
  open("t1", std::string(phone));  // the same device again: nothing to close
  open("t1", std::string(tablet));
  ASSERT_TRUE(fake_agent::eventually([&] { return !tool_calls().empty(); }));
  std::this_thread::sleep_for(200ms);  // room for a close that should not come
  const auto calls = tool_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("argv"), close_of("t1", phone));
  // The close runs in the worktree the chat opened with.
  EXPECT_EQ(calls[0].at("cwd").as_string(), worktree.string());
  EXPECT_EQ(previews.held("t1", std::nullopt)->id, tablet);
  EXPECT_EQ(previews.held("t1", std::string(phone)),
            std::unexpected(std::string("That device is not open in this chat. Call device_open first.")));
}

// The PNG is saved under the chat's artifacts folder with a "simulator-" name and mode 0600, and
// is also returned base64-encoded with its dimensions. A JPEG, no output, or output over 8 MiB (8
// * 1024 * 1024 + 1 bytes here) is refused. The directory count at the end shows that refused
// shots leave no file behind.
TEST_F(AgentTools, ScreenshotSavesANewPrivatePngOfTheChatsDevice) {
  EXPECT_EQ(run(previews.screenshot_for_agent("t1", std::nullopt)), std::unexpected(no_session));
  open("t1", std::string(phone));
  set("screenshot", json::object{{"kind", "png"}, {"size", 100}});
  const auto shot = run(previews.screenshot_for_agent("t1", std::string(phone)));
  ASSERT_TRUE(shot.has_value()) << shot.error();
  const auto& screenshot = shot->at("screenshot").as_object();
  const fs::path file(std::string(screenshot.at("path").as_string()));
  EXPECT_EQ(file.parent_path(), data.path() / "agent" / "artifacts" / "t1");
  EXPECT_TRUE(file.filename().string().starts_with("simulator-"));
  EXPECT_EQ(json::serialize(screenshot),
            R"({"height":844,"mimeType":"image/png","path":")" + file.string() + R"(","width":390})");
  const std::string bytes = os_test::read_text(file);
  EXPECT_EQ(bytes.size(), 100u);
  EXPECT_EQ(os::base64_decode_text(std::string(shot->at("png").as_string())), bytes);
  EXPECT_EQ(shot->at("device").at("name").as_string(), "iPhone 16");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Masking with 07777 keeps only the permission bits, so the file must be readable and writable
  // by its owner alone.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  struct Case {
    std::string_view name;
    json::object screenshot;
    std::string error;
  };
  const Case cases[] = {
      {"a JPEG", {{"kind", "jpeg"}, {"size", 100}}, "The simulator did not return a PNG."},
      {"no file", {{"kind", "none"}}, "iPhone 16 did not return a screenshot. Is it still booted?"},
      {"too large", {{"kind", "png"}, {"size", 8 * 1024 * 1024 + 1}},
       "iPhone 16 did not return a screenshot. Is it still booted?"},
  };
  for (const auto& c : cases) {
    set("screenshot", c.screenshot);
    EXPECT_EQ(run(previews.screenshot_for_agent("t1", std::nullopt)), std::unexpected(c.error)) << c.name;
  }
  // The refused screenshots left no file.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

// A plain close answers with an empty object, runs the tool's close before returning and drops the
// session, so a second close finds none. Passing true also shuts the simulator down. When that
// shutdown exits 1, the error is reported, yet the session is still released.
TEST_F(AgentTools, CloseLetsTheDeviceGoAndCanShutItDown) {
  open("t1", std::string(phone));
  const auto closed = run(previews.close_for_agent("t1", worktree.string(), std::nullopt, false));
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, json::object{});
  // The close was awaited: it has run by now.
  const auto calls = tool_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("argv"), close_of("t1", phone));
  EXPECT_TRUE(previews.sessions().empty());
  EXPECT_EQ(run(previews.close_for_agent("t1", worktree.string(), std::nullopt, false)), std::unexpected(no_session));

  open("t1", std::string(phone));
  ASSERT_TRUE(run(previews.close_for_agent("t1", worktree.string(), std::string(phone), true)).has_value());
  EXPECT_EQ(tools.args_of("xcrun").back(), (Args{"simctl", "shutdown", std::string(phone)}));

  set("list", test_support::simulator_list(
                  {{"iOS-18-2", {test_support::simulator(std::string(phone), "iPhone 16", true)}}}));
  open("t1", std::string(phone));
  set("exit", json::object{{"shutdown", 1}});
  EXPECT_EQ(run(previews.close_for_agent("t1", worktree.string(), std::nullopt, true)),
            std::unexpected(std::string("iPhone 16 could not be shut down.")));
  EXPECT_TRUE(previews.sessions().empty());
}

// Closing a thread or powering off its device both release the session and run the tool's close in
// the background, hence the eventually() waits. The second close must use t2's own worktree as its
// working folder.
TEST_F(AgentTools, ReleasedWithTheirThreadOrDevice) {
  set("list", test_support::simulator_list({{"iOS-18-2",
                                             {test_support::simulator(std::string(phone), "iPhone 16", true),
                                              test_support::simulator(std::string(tablet), "iPad Air", true)}}}));
  open("t1", std::string(phone));
  open("t2", std::string(tablet), other_worktree);
  previews.close_thread("t1");
  EXPECT_EQ(previews.sessions().size(), 1u);
  ASSERT_TRUE(fake_agent::eventually([&] { return tool_calls().size() == 1; }));
  EXPECT_EQ(tool_calls()[0].at("argv"), close_of("t1", phone));

  ASSERT_TRUE(run(previews.power_off("local", std::string(tablet))).has_value());
  EXPECT_TRUE(previews.sessions().empty());
  ASSERT_TRUE(fake_agent::eventually([&] { return tool_calls().size() == 2; }));
  EXPECT_EQ(tool_calls()[1].at("argv"), close_of("t2", tablet));
  EXPECT_EQ(tool_calls()[1].at("cwd").as_string(), other_worktree.string());
}

}  // namespace
}  // namespace agent_devices_agent_tools_test
}  // namespace agent::devices

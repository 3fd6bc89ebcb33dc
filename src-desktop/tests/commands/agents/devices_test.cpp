// The device commands through the router, over the real agent services and chat facade, with the
// fake simulator tool, Bun and login shell first and the fake hub and agent-device packages run by
// the real Node.js.

#include "commands/agents/devices.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/engine/contract/thread_shell.hpp"
#include "agent/services/agent_services.hpp"
#include "agent/services/options.hpp"
#include "commands/chat_fixture.hpp"
#include "os/base64.hpp"
#include "support/fake_devices.hpp"
#include "support/fake_login.hpp"

namespace commands {
namespace commands_agents_devices_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
using commands_test::text;
using ::testing::StartsWith;

// Device ids from the test support: one simulator the fake tools report as booted, one as shut
// down.
constexpr std::string_view phone = test_support::booted_phone;
constexpr std::string_view tablet = test_support::shut_down_tablet;

// The fakes go first on PATH (and as SHELL) before the application's runtime starts any thread.
struct DeviceFakes {
  // Loads the fake tool state with those two simulators before any command reads it.
  DeviceFakes() { tools.set_state(test_support::phone_and_tablet()); }
  // Being a base listed before ChatFixture, these fakes are in place on PATH and as SHELL before
  // the fixture's runtime starts any thread.
  test_support::FakeDevices tools;
  test_support::FakeLogin login;
};

void shrink(agent::services::AgentServicesOptions& options) {
  // Shorter limits so a test that waits on a fake tool fails in seconds rather than stalling.
  options.devices.timings.simctl = 5s;
  options.devices.timings.boot_status = 5s;
  options.devices.timings.install = 10s;
  options.devices.timings.hub_ready = 10s;
  options.devices.timings.helper_ready = 10s;
  options.devices.timings.ready_pause = 20ms;
  // The applications folder points at a path that does not exist, and lockfiles live beside the
  // fakes, so the tests do not depend on what is installed on the machine.
  options.devices.applications = "/nonexistent-applications";
  options.devices.lockfiles = test_support::fake_devices_dir() / "lockfiles";
}

class DeviceCommands : protected DeviceFakes, public commands_test::ChatFixture {
 protected:
  // shrink is passed as the options callback, so it edits the options before the services open.
  DeviceCommands() : ChatFixture(shrink) {}

  fs::path root() const { return data_dir() / "agent" / "devices"; }

  // The result, or a marker holding the failure.
  json::value value(const shell::Answer& answer) {
    if (!answer) return json::value("failed: " + json::serialize(answer.error()));
    return *answer;
  }
  // The failure's text, or a marker that the call succeeded.
  std::string error(const shell::Answer& answer) {
    if (answer) return "(succeeded: " + json::serialize(*answer) + ")";
    return text(answer.error());
  }

  // Every file of the agent data folder, with its content: what a refusal must leave unchanged.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(data_dir() / "agent"))
      if (entry.is_regular_file()) out[entry.path().string()] = os_test::read_text(entry.path());
    return out;
  }

  // Host defaults to "local", the only host the tests expect to be served.
  json::object device(std::string_view id, std::string_view host = "local") {
    return {{"hostId", host}, {"deviceId", id}};
  }
};

TEST_F(DeviceCommands, RefusalsAnswerTheirCodeAndChangeNoFile) {
  open_repository(repo());
  create_thread(repo(), "t1");
  const auto before = files();
  const std::string lower = "6f1c2a38-1b1e-4e53-9c2b-3e7e3f2a5b10";
  struct Case {
    std::string name;
    std::string command;
    json::object args;
    std::string answer;
  };
  // Previews are off at this point, so every device command except the view read must be refused
  // as unavailable, whatever the device.
  const std::vector<Case> cases{
      {"boot while previews are off", "boot_device", device(phone), "device_unavailable"},
      {"shut down while previews are off", "shutdown_device", device(phone), "device_unavailable"},
      {"a view while previews are off", "open_device_view", {{"threadId", "t1"}, {"hostId", "local"}, {"deviceId", phone}},
       "device_unavailable"},
      {"a capture while previews are off", "capture_device",
       {{"threadId", "t1"}, {"hostId", "local"}, {"deviceId", phone}}, "device_unavailable"},
      {"an action while previews are off", "run_device_action",
       {{"hostId", "local"}, {"deviceId", phone}, {"action", {{"type", "clearLocation"}}}}, "device_unavailable"},
      {"settings while previews are off", "device_settings", device(phone), "device_unavailable"},
      {"a view of an unknown thread", "open_device_view",
       {{"threadId", "nobody"}, {"hostId", "local"}, {"deviceId", phone}}, "Unknown thread."},
      {"a capture for an unknown thread", "capture_device",
       {{"threadId", "nobody"}, {"hostId", "local"}, {"deviceId", phone}}, "Unknown thread."},
      {"a read of no view", "read_device_view", {{"threadId", "t1"}, {"viewId", "v"}, {"after", 0}}, "device_closed"},
  };
  // The thread check comes before the preview check: the two unknown-thread cases get their own
  // refusal even with previews off.
  for (const auto& c : cases) EXPECT_EQ(error(call(c.command, c.args)), c.answer) << c.name;
  EXPECT_EQ(value(call("close_device_view", {{"threadId", "t1"}, {"viewId", "v"}})), json::value(nullptr));
  // No refusal ran the simulator tool.
  EXPECT_TRUE(tools.calls("xcrun").empty());
  EXPECT_EQ(files(), before);

  // Arguments are read before anything runs.
  const std::vector<Case> unreadable{
      {"no enabled", "set_agent_device_access", {}, "invalid args `enabled`"},
      {"enabled as text", "set_agent_device_access", {{"enabled", "yes"}}, "invalid args `enabled`"},
      {"no device", "boot_device", {{"hostId", "local"}}, "invalid args `deviceId`"},
      {"an unknown action", "run_device_action", {{"hostId", "local"}, {"deviceId", phone}, {"action", {{"type", "fly"}}}},
       "invalid args `action`"},
      {"a negative sequence", "read_device_view", {{"threadId", "t1"}, {"viewId", "v"}, {"after", -1}},
       "invalid args `after`"},
  };
  // Only the start of each error is compared, since the rest describes the bad value.
  for (const auto& c : unreadable) EXPECT_THAT(error(call(c.command, c.args)), StartsWith(c.answer)) << c.name;

  // With previews on, the device check still refuses other hosts and other forms of the id.
  ASSERT_TRUE(core().agents->devices.save_settings(true, false).has_value());
  const auto on = files();
  // The host name is matched exactly, and the device id only in the form the tool lists; a
  // capitalised host, an uppercase id without hyphens or a braced id is each refused.
  for (const auto& [host, id] : std::vector<std::pair<std::string, std::string>>{
           {"Local", std::string(phone)}, {"local", "6F1C2A381B1E4E539C2B3E7E3F2A5B10"}, {"local", "{" + lower + "}"}})
    EXPECT_EQ(error(call("boot_device", device(id, host))), "device_unavailable") << host << " " << id;
  // The malformed ids were refused before the simulator tool was run.
  EXPECT_TRUE(tools.calls("xcrun").empty());
  // A shut-down simulator is no view and no capture.
  EXPECT_EQ(error(call("capture_device", {{"threadId", "t1"}, {"hostId", "local"}, {"deviceId", tablet}})),
            "device_closed");
  // The device refusals left the files as they were right after the save, and no capture created
  // an artifacts folder.
  EXPECT_EQ(files(), on);
  EXPECT_FALSE(fs::exists(data_dir() / "agent" / "artifacts"));
}

TEST_F(DeviceCommands, ASettingsFileThatCannotBeWrittenFailsEveryChange) {
  // A directory sitting at the settings file's path makes every write of that file fail.
  fs::create_directories(root() / "settings.json" / "in-the-way");
  EXPECT_EQ(error(call("setup_device_previews")), "device_settings_failed");
  EXPECT_EQ(error(call("set_agent_device_access", {{"enabled", false}})), "device_settings_failed");
  EXPECT_EQ(error(call("disable_device_previews")), "device_settings_failed");
  // The failed setup stopped the hub it had started.
  const auto status = value(call("device_preview_status"));
  EXPECT_EQ(status.at("running"), json::value(false));
  EXPECT_EQ(status.at("enabled"), json::value(false));
  // No runtime- entry may be left behind under the devices folder.
  for (const auto& entry : fs::directory_iterator(root()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("runtime-")) << entry.path();
}

TEST_F(DeviceCommands, WithoutTheSimulatorToolNothingIsAvailable) {
  // Without the simulator tool nothing is available, and setup is refused before it creates
  // anything.
  tools.remove("xcrun");
  const auto status = value(call("device_preview_status"));
  // The whole status is compared as serialized text, so both the values and the key order are
  // fixed.
  EXPECT_EQ(json::serialize(status),
            R"({"enabled":false,"available":false,"installed":false,"running":false,"agentAccess":false,)"
            R"("agentInstalled":false,"devices":[],"sessions":[],"installs":[]})");
  EXPECT_EQ(error(call("setup_device_previews")), "device_unavailable");
  // The refused setup never created the devices folder.
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(DeviceCommands, APreviewFromSetupToDisable) {
  open_repository(repo());
  create_thread(repo(), "t1");

  // Setup enables previews and starts the hub; the answer lists both fake simulators.
  auto setup = value(call("setup_device_previews"));
  ASSERT_TRUE(setup.is_object()) << setup;
  EXPECT_EQ(setup.at("enabled"), json::value(true));
  EXPECT_EQ(setup.at("running"), json::value(true));
  EXPECT_EQ(setup.at("devices").as_array().size(), 2u);

  // A live view of the booted simulator.
  const auto view = value(call("open_device_view", {{"threadId", "t1"}, {"hostId", "local"}, {"deviceId", phone}}));
  ASSERT_TRUE(view.is_string()) << view;
  const std::string view_id(view.as_string());
  json::value frame;
  // Frames arrive only once the hub is streaming, so the read is retried until the phase turns
  // live.
  ASSERT_TRUE(fake_agent::eventually([&] {
    frame = value(call("read_device_view", {{"threadId", "t1"}, {"viewId", view_id}, {"after", 0}}));
    return frame.is_object() && frame.at("phase").as_string() == "live";
  })) << frame;
  ASSERT_TRUE(frame.as_object().contains("data"));
  // The picture data is base64 text and must decode.
  const auto picture = os::base64_decode_text(std::string(frame.at("data").as_string()));
  ASSERT_TRUE(picture.has_value());
  EXPECT_TRUE(picture->starts_with("\xff\xd8"));
  // The picture the caller has is not sent again; another thread does not read this view.
  const auto seen = value(call(
      "read_device_view", {{"threadId", "t1"}, {"viewId", view_id}, {"after", frame.at("sequence").as_int64()}}));
  // Reading after the sequence already held either moves to a newer frame or leaves out the data.
  EXPECT_TRUE(seen.at("sequence") != frame.at("sequence") || !seen.as_object().contains("data")) << seen;
  EXPECT_EQ(error(call("read_device_view", {{"threadId", "t2"}, {"viewId", view_id}, {"after", 0}})),
            "device_closed");

  // The window's screenshot lands in the thread's artifacts, readable by its owner only.
  tools.set_state([&] {
    auto state = tools.state();
    state["screenshot"] = json::object{{"kind", "png"}, {"size", 120}};
    return state;
  }());
  const auto capture = value(call("capture_device", {{"threadId", "t1"}, {"hostId", "local"}, {"deviceId", phone}}));
  ASSERT_TRUE(capture.is_object()) << capture;
  const fs::path file(std::string(capture.at("path").as_string()));
  // The capture is stored under the thread's own folder in the artifacts folder, and the answer
  // carries the same bytes as the file.
  EXPECT_EQ(file.parent_path(), data_dir() / "agent" / "artifacts" / "t1");
  EXPECT_EQ(os::base64_decode_text(std::string(capture.at("data").as_string())), os_test::read_text(file));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Masking with 07777 drops the file-type bits, leaving permissions that must be read and write
  // for the owner alone.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // An action answers the settings read back.
  tools.set_state([&] {
    auto state = tools.state();
    state["ui"] = json::object{{"appearance", "light"}, {"content_size", "large"}};
    return state;
  }());
  const auto dark = value(call("run_device_action", {{"hostId", "local"},
                                                     {"deviceId", phone},
                                                     {"action", {{"type", "setAppearance"}, {"value", "dark"}}}}));
  ASSERT_TRUE(dark.is_object()) << dark;
  // The answer is the settings read back after the change.
  EXPECT_EQ(dark.at("appearance").as_string(), "dark");
  EXPECT_EQ(dark.at("textSize").as_string(), "default");
  // A plain settings read afterwards answers the same object.
  EXPECT_EQ(value(call("device_settings", device(phone))), dark);
  // An app id beginning with a dash is refused as an invalid action.
  EXPECT_EQ(error(call("run_device_action", {{"hostId", "local"},
                                             {"deviceId", phone},
                                             {"action", {{"type", "launchApp"}, {"appId", "-rm"}}}})),
            "device_action_invalid");

  // Agents get their access, and a shut-down simulator its status.
  const auto access = value(call("set_agent_device_access", {{"enabled", true}}));
  ASSERT_TRUE(access.is_object()) << access;
  EXPECT_EQ(access.at("agentInstalled"), json::value(true));
  // Turning agent access on installs the agent-device program in the devices bin folder.
  EXPECT_TRUE(fs::is_regular_file(root() / "bin" / "agent-device"));
  const auto booted = value(call("boot_device", device(tablet)));
  ASSERT_TRUE(booted.is_object()) << booted;
  // The first device listed in the boot answer is the tablet, now booted, and after the shutdown
  // it is listed as not booted.
  EXPECT_EQ(booted.at("devices").at(0).at("booted"), json::value(true));  // iPad Air
  const auto down = value(call("shutdown_device", device(tablet)));
  ASSERT_TRUE(down.is_object()) << down;
  EXPECT_EQ(down.at("devices").at(0).at("booted"), json::value(false));

  EXPECT_EQ(value(call("close_device_view", {{"threadId", "t1"}, {"viewId", view_id}})), json::value(nullptr));
  // Once closed, the view is refused for reading.
  EXPECT_EQ(error(call("read_device_view", {{"threadId", "t1"}, {"viewId", view_id}, {"after", 0}})),
            "device_closed");

  const auto off = value(call("disable_device_previews"));
  ASSERT_TRUE(off.is_object()) << off;
  EXPECT_EQ(off.at("running"), json::value(false));
  // Disabling previews stops the hub but keeps agent access on, as the saved settings text below
  // also shows.
  EXPECT_EQ(off.at("agentAccess"), json::value(true));
  for (const auto& entry : fs::directory_iterator(root()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("runtime-")) << entry.path();
  // The exact text fixes both keys and their order in the file.
  EXPECT_EQ(os_test::read_text(root() / "settings.json"), R"({"agentAccess":true,"enabled":false})");
}

TEST_F(DeviceCommands, ArchivingAThreadClosesItsView) {
  open_repository(repo());
  create_thread(repo(), "t1");
  ASSERT_TRUE(value(call("setup_device_previews")).is_object());
  const auto view = value(call("open_device_view", {{"threadId", "t1"}, {"hostId", "local"}, {"deviceId", phone}}));
  ASSERT_TRUE(view.is_string()) << view;
  const json::object read{{"threadId", "t1"}, {"viewId", view}, {"after", 0}};
  ASSERT_TRUE(value(call("read_device_view", read)).is_object());
  // Archiving the thread closes the view it had open, so the same read is refused afterwards.
  ASSERT_TRUE(value(call("set_agent_thread_archived", {{"path", repo().string()}, {"threadId", "t1"}, {"archived", true}})).is_object());
  EXPECT_EQ(error(call("read_device_view", read)), "device_closed");
}

}  // namespace
}  // namespace commands_agents_devices_test
}  // namespace commands

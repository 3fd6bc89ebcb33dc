/*
 * Tests live device views. stream_command and stream_ready are checked on their own, then
 * DevicePreviews is driven end to end with the hub and stream helper from the installed package,
 * fed by fake simulators. Each fixture runs setup first, opens views per thread, and polls read
 * until a frame reaches the wanted phase or sequence. helper_config writes a JSON file in the
 * installed package that sets the helper's frame rate, stream mode and frame count. The cases
 * cover throttling, malformed streams, a helper that exits, the per-thread and total view limits,
 * power off, disable, a start timeout and idle eviction.
 */
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "agent/devices/stream_helper.hpp"
#include "agent/model/browser.hpp"
#include "devices_support.hpp"
#include "os/base64.hpp"
#include "os/process.hpp"
#include "support/fake_agent.hpp"
#include "support/processes.hpp"

namespace agent::devices {
namespace agent_devices_views_test {
namespace {

using namespace devices_test;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using model::BrowserViewFrame;
using model::BrowserViewPhase;

// The helper gets the device and a port, with --no-preview and --quiet, and a stream fixed to
// mjpeg at a maximum dimension of 1000 and quality 0.65; the stream's path is per device under the
// helper route.
TEST(HelperProcess, CommandLine) {
  const auto command = stream_command("/usr/bin/node", "/d/serve-sim.js", "/d/runtime-x", "DEV", 4321);
  EXPECT_EQ(command.program(), "/usr/bin/node");
  EXPECT_EQ(command.arguments(), (Args{"/d/serve-sim.js", "DEV", "--no-preview", "--quiet", "--port", "4321",
                                       "--codec", "mjpeg", "--max-dimension", "1000", "--mjpeg-quality", "0.65"}));
  EXPECT_EQ(stream_target("DEV"), "/vendor/serve-sim/helper/DEV/stream.mjpeg");
}

// A report counts only when it is a JSON object naming this device, with an integer pid above zero
// and an integer port from 1 to 65535; extra fields are allowed. A missing file, another device, a
// zero or negative pid, a float or string pid, a missing field, an array or truncated JSON all
// fail.
TEST(HelperProcess, ReadyOnlyWithAFullReportForTheDevice) {
  os_test::TempDir dir;
  const auto file = dir / "server-DEV.json";
  EXPECT_FALSE(stream_ready(file, "DEV"));
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"device": "DEV", "pid": 12, "port": 4321})", true},
      {R"({"device": "DEV", "pid": 12, "port": 65535, "other": null})", true},
      {R"({"device": "DEV2", "pid": 12, "port": 4321})", false},
      {R"({"device": "DEV", "pid": 0, "port": 4321})", false},
      {R"({"device": "DEV", "pid": -1, "port": 4321})", false},
      {R"({"device": "DEV", "pid": 12, "port": 0})", false},
      {R"({"device": "DEV", "pid": 12, "port": 65536})", false},
      {R"({"device": "DEV", "pid": 12.0, "port": 4321})", false},
      {R"({"device": "DEV", "pid": "12", "port": 4321})", false},
      {R"({"device": "DEV", "port": 4321})", false},
      {R"(["DEV", 12, 4321])", false},
      {R"({"device": "DEV", "pid": 12, "port": 43)", false},
  };
  for (const auto& [text, ready] : cases) {
    os_test::write_text(file, std::string(text));
    EXPECT_EQ(stream_ready(file, "DEV"), ready) << text;
  }
}

// Views of the fake simulators through the fake hub and stream helper under the real Node.js.
class Views : public DevicesTest {
 protected:
  // Setup runs in the constructor, so every test starts with the packages installed; a subclass
  // can pass tuned options.
  explicit Views(DeviceOptions tuned = test_options()) : DevicesTest({}, std::move(tuned)) {
    EXPECT_TRUE(run(previews.setup()).has_value());
  }

  // Writes into the installed hub package's folder, so it only works after setup has installed it.
  void helper_config(std::string_view json) const {
    os_test::write_text(root() / "tools/0.12.0/node_modules/expo-device-hub/fake-helper.json", std::string(json));
  }
  // Reads the pid field of a hub or helper report, so a test can later check whether that process
  // is gone.
  pid_t pid_in(const fs::path& report) const {
    return static_cast<pid_t>(boost::json::parse(os_test::read_text(report)).at("pid").to_number<long long>());
  }
  // Opens a view of a local device for the thread; on failure it marks the test failed with the
  // error code and returns an empty id.
  std::string open(std::string thread, std::string_view device = phone) {
    auto id = run(previews.open(std::move(thread), "local", std::string(device)));
    EXPECT_TRUE(id.has_value()) << (id ? "" : code(id.error()));
    return id.value_or("");
  }
  // Reads the view until `done` holds for its frame.
  BrowserViewFrame read_until(const std::string& thread, const std::string& view,
                              const std::function<bool(const BrowserViewFrame&)>& done) {
    BrowserViewFrame frame;
    // Each poll reads from sequence 0, and on timeout the failure message shows the last sequence
    // and phase seen.
    EXPECT_TRUE(fake_agent::eventually([&] {
      auto read = previews.read(thread, view, 0);
      if (read) frame = *read;
      return read && done(frame);
    })) << "sequence " << frame.sequence << ", phase " << static_cast<int>(frame.phase);
    return frame;
  }
};

// A view id is 36 characters, and a fresh view is not disconnected. Once live, its data decodes
// from base64 to the picture bytes. A read with the sequence just seen carries no data, and
// another thread cannot read the view.
TEST_F(Views, ALiveViewCarriesTheNewestPicture) {
  const std::string view = open("thread-1");
  EXPECT_EQ(view.size(), 36u);
  const auto first = previews.read("thread-1", view, 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->phase, BrowserViewPhase::disconnected);

  const auto live = read_until("thread-1", view, [](const auto& f) { return f.phase == BrowserViewPhase::live; });
  ASSERT_TRUE(live.data.has_value());
  const auto picture = os::base64_decode_text(*live.data);
  ASSERT_TRUE(picture.has_value());
  EXPECT_TRUE(picture->starts_with("\xff\xd8"));
  EXPECT_TRUE(picture->ends_with("\xff\xd9"));
  // The caller that has this sequence gets no picture again.
  const auto again = previews.read("thread-1", view, live.sequence);
  ASSERT_TRUE(again.has_value());
  // A newer picture may arrive between the two reads, so the no-data check applies only when the
  // sequence is unchanged.
  if (again->sequence == live.sequence) {
    EXPECT_EQ(again->data, std::nullopt);
  }
  EXPECT_EQ(previews.read("thread-2", view, 0), std::unexpected(DeviceError::closed));

  // The helper was started for the device with the hub's state folder.
  const auto report = boost::json::parse(os_test::read_text(runtime_folder() / state_file_name(phone))).as_object();
  // The helper's report, named by state_file_name in the runtime folder, records the arguments it
  // was started with, the device first.
  EXPECT_EQ(report.at("argv").as_array().at(0).as_string(), phone);
}

// Although the helper sends 60 frames a second, about one second must add between 3 and 9
// sequences, leaving slack on both sides of eight per second.
TEST_F(Views, PicturesArePublishedAtMostEightTimesASecond) {
  helper_config(R"({"fps": 60})");
  const std::string view = open("thread-1");
  const auto first = read_until("thread-1", view, [](const auto& f) { return f.sequence > 0; });
  std::this_thread::sleep_for(1s);
  const auto later = previews.read("thread-1", view, 0);
  ASSERT_TRUE(later.has_value());
  EXPECT_LE(later->sequence - first.sequence, 9u);
  EXPECT_GE(later->sequence - first.sequence, 3u);
}

TEST_F(Views, AStreamOfTheWrongShapeDisconnects) {
  // None of the malformed stream shapes ever publishes a picture; each leaves the view
  // disconnected at sequence 0 with no data.
  for (const std::string_view mode : {"badType", "badBoundary", "zeroLength", "notJpeg"}) {
    helper_config(R"({"mode": ")" + std::string(mode) + R"("})");
    // A new helper for each mode: the device is released first.
    previews.release_device(phone);
    const std::string view = open("thread-1");
    const auto frame =
        read_until("thread-1", view, [](const auto& f) { return f.phase == BrowserViewPhase::disconnected; });
    EXPECT_EQ(frame.sequence, 0u) << mode;
    EXPECT_EQ(frame.data, std::nullopt) << mode;
  }
}

// When the helper exits after ten frames, the view turns disconnected but keeps its last picture,
// and a fresh open with a plain config goes live again.
TEST_F(Views, AHelperThatEndsLeavesTheViewDisconnectedWithItsLastPicture) {
  helper_config(R"({"mode": "exit", "frames": 10})");
  const std::string view = open("thread-1");
  const auto frame =
      read_until("thread-1", view, [](const auto& f) { return f.phase == BrowserViewPhase::disconnected; });
  EXPECT_GE(frame.sequence, 1u);
  EXPECT_TRUE(frame.data.has_value());
  // Opening again starts a new helper.
  helper_config("{}");
  const std::string next = open("thread-1");
  read_until("thread-1", next, [](const auto& f) { return f.phase == BrowserViewPhase::live; });
}

// A third thread gets capacity, while reopening in a thread that already has a view replaces that
// view and closes the old id. close acts only for the thread that owns the view, and close_thread
// closes that thread's view.
TEST_F(Views, OneViewPerThreadTwoInAll) {
  const std::string first = open("thread-1");
  const std::string second = open("thread-2");  // the same simulator: its helper is shared
  EXPECT_EQ(run(previews.open("thread-3", "local", std::string(phone))), std::unexpected(DeviceError::capacity));
  const std::string replaced = open("thread-1");
  EXPECT_EQ(previews.read("thread-1", first, 0), std::unexpected(DeviceError::closed));
  EXPECT_TRUE(previews.read("thread-1", replaced, 0).has_value());
  EXPECT_TRUE(previews.read("thread-2", second, 0).has_value());

  previews.close("thread-1", second);  // another thread's view stays
  EXPECT_TRUE(previews.read("thread-2", second, 0).has_value());
  previews.close("thread-2", second);
  EXPECT_EQ(previews.read("thread-2", second, 0), std::unexpected(DeviceError::closed));
  previews.close_thread("thread-1");
  EXPECT_EQ(previews.read("thread-1", replaced, 0), std::unexpected(DeviceError::closed));
}

// A device that is not booted is refused with closed; once previews are disabled, any open gives
// unavailable and no port is reported.
TEST_F(Views, RefusedWhenPreviewsAreOffOrTheDeviceIsNotBooted) {
  EXPECT_EQ(run(previews.open("thread-1", "local", std::string(tablet))), std::unexpected(DeviceError::closed));
  ASSERT_TRUE(run(previews.disable()).has_value());
  EXPECT_EQ(run(previews.open("thread-1", "local", std::string(phone))), std::unexpected(DeviceError::unavailable));
  EXPECT_FALSE(previews.port().has_value());
}

// power_off stops only that device's helper, leaving the hub running and the view disconnected;
// disable then stops the hub, removes the runtime folder and closes every view.
TEST_F(Views, PowerOffStopsTheDevicesHelperAndDisableStopsEverything) {
  const std::string view = open("thread-1");
  read_until("thread-1", view, [](const auto& f) { return f.phase == BrowserViewPhase::live; });
  const fs::path runtime = runtime_folder();
  const pid_t hub = pid_in(runtime / "hub.json");
  const pid_t helper = pid_in(runtime / state_file_name(phone));
  ASSERT_TRUE(run(previews.power_off("local", std::string(phone))).has_value());
  EXPECT_TRUE(test_support::process_gone(helper));
  read_until("thread-1", view, [](const auto& f) { return f.phase == BrowserViewPhase::disconnected; });
  // A zero wait checks that the hub is still alive at this moment.
  EXPECT_FALSE(test_support::process_gone(hub, 0ms));

  ASSERT_TRUE(run(previews.disable()).has_value());
  EXPECT_TRUE(test_support::process_gone(hub));
  EXPECT_FALSE(fs::exists(runtime));
  EXPECT_EQ(previews.read("thread-1", view, 0), std::unexpected(DeviceError::closed));
}

// A helper that never writes its report is given up after helper_ready, here 600 ms, and open
// fails with start_failed.
TEST_F(Views, AHelperThatNeverReportsIsStopped) {
  helper_config(R"({"mode": "neverReady"})");
  auto tuned = test_options();
  tuned.timings.helper_ready = 600ms;
  const DevicePreviews quick(data.path(), rt, tuned);
  // The manager with the short wait has no hub of its own yet: it starts one.
  EXPECT_EQ(run(quick.open("thread-1", "local", std::string(phone))), std::unexpected(DeviceError::start_failed));
  quick.stop();
}

class IdleViews : public Views {
 protected:
  // A view left unread for 400 ms counts as idle.
  static DeviceOptions tuned() {
    auto options = test_options();
    options.timings.idle = 400ms;
    return options;
  }
  IdleViews() : Views(tuned()) {}
};

// After 600 ms without reads, both views are past the 400 ms idle limit, so a third thread's open
// succeeds instead of hitting capacity, and the first view is closed.
TEST_F(IdleViews, AViewNobodyReadsDisconnectsAndMakesRoom) {
  const std::string first = open("thread-1");
  const std::string second = open("thread-2");
  std::this_thread::sleep_for(600ms);
  // Both went quiet; a third thread's view evicts them.
  const std::string third = open("thread-3");
  EXPECT_EQ(previews.read("thread-1", first, 0), std::unexpected(DeviceError::closed));
  EXPECT_TRUE(previews.read("thread-3", third, 0).has_value());
}

TEST_F(IdleViews, AStreamWithoutPicturesEnds) {
  helper_config(R"({"frames": 0})");
  const std::string view = open("thread-1");
  // Read all along: it is the missing pictures that end it.
  const auto frame =
      read_until("thread-1", view, [](const auto& f) { return f.phase == BrowserViewPhase::disconnected; });
  // No picture ever arrived, so the view ends with its sequence still 0.
  EXPECT_EQ(frame.sequence, 0u);
}

}  // namespace
}  // namespace agent_devices_views_test
}  // namespace agent::devices

/*
 * Tests the pure helpers behind the device settings and install-record files, without touching the
 * file system. read_switches turns optional file text into two switches, and switches_text writes
 * them back. read_installs parses the install list all or nothing. with_install folds a new record
 * into an existing list. Each case passes text or vectors in directly and compares the result.
 */
#include "agent/devices/device_files.hpp"

#include <gtest/gtest.h>

#include "agent/model/device.hpp"

namespace agent::devices {
namespace agent_devices_device_files_test {
namespace {

using model::DeviceInstall;

// Worktree and commit are fixed so only device, bundle and time vary; branch is left empty, the
// same as in the lists it is compared with.
DeviceInstall install(std::string device, std::string bundle, std::uint64_t at) {
  return {.device_id = std::move(device), .bundle_id = std::move(bundle), .worktree = "/w", .commit = "c",
          .installed_at = at};
}

// A switch is on only when its member is the JSON literal true. A missing file, empty text,
// non-object text, string or number values, or text after the object all read as both switches
// off. Unknown members such as "other" are ignored.
TEST(SettingsFile, EachIsOnOnlyAsAJsonTrue) {
  const std::pair<std::optional<std::string>, Switches> cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"not json", {}},
      {"[true, true]", {}},
      {R"({"enabled": "yes", "agentAccess": 1})", {}},
      {R"({"enabled": true})", {.enabled = true}},
      {R"({"agentAccess": true, "enabled": false, "other": 3})", {.agent_access = true}},
      {R"({"enabled": true, "agentAccess": true} trailing)", {}},
  };
  // The message prints the input, with a marker for the no-file case, so a failing row can be told
  // apart.
  for (const auto& [text, switches] : cases) EXPECT_EQ(read_switches(text), switches) << text.value_or("<no file>");
  // Keys come out in byte order, agentAccess before enabled, with no spaces. The next line shows
  // the writer's output reads back unchanged.
  EXPECT_EQ(switches_text({.enabled = true, .agent_access = false}), R"({"agentAccess":false,"enabled":true})");
  EXPECT_EQ(read_switches(switches_text({.enabled = false, .agent_access = true})), (Switches{.agent_access = true}));
}

// Unknown members such as "extra" are accepted. A record missing a required field, a duplicated
// key, a negative time, trailing text or a non-array top level empties the whole result rather
// than keeping the good records.
TEST(InstallsFile, OneBadRecordEmptiesTheList) {
  const std::string good =
      R"({"deviceId":"d","bundleId":"b","worktree":"/w","branch":"main","commit":"c","installedAt":5,"extra":[1]})";
  const auto read = read_installs("[" + good + "]");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].branch, "main");
  EXPECT_EQ(read[0].installed_at, 5u);

  const std::string refused[] = {
      "[" + good + R"(,{"deviceId":"d","bundleId":"b","worktree":"/w","installedAt":5}])",  // no commit
      R"([{"deviceId":"d","deviceId":"e","bundleId":"b","worktree":"/w","commit":"c","installedAt":5}])",
      R"([{"deviceId":"d","bundleId":"b","worktree":"/w","commit":"c","installedAt":-5}])",
      "[" + good + "] x",
      "{}",
      "",
  };
  for (const auto& text : refused) EXPECT_TRUE(read_installs(text).empty()) << text;
  EXPECT_TRUE(read_installs(std::nullopt).empty());
}

// The new record goes first, every earlier record with the same device and bundle is removed, and
// the list is cut from the back to max_installs.
TEST(InstallsFile, NewestFirstOnePerDeviceAndBundleAtMostSixtyFour) {
  std::vector<DeviceInstall> list;
  list = with_install(list, install("d1", "app", 1));
  list = with_install(list, install("d2", "app", 2));
  list = with_install(list, install("d1", "other", 3));
  list = with_install(list, install("d1", "app", 4));
  EXPECT_EQ(list, (std::vector<DeviceInstall>{install("d1", "app", 4), install("d1", "other", 3),
                                              install("d2", "app", 2)}));

  // Duplicates already in the list all go, not only the first.
  list = with_install({install("d", "x", 1), install("d", "x", 2)}, install("d", "x", 3));
  EXPECT_EQ(list, (std::vector<DeviceInstall>{install("d", "x", 3)}));

  list.clear();
  // The loop adds bundles "0" through max_installs, one more than fits; since each new record
  // lands at the front, the cut falls on the first one added.
  for (std::uint64_t i = 0; i < max_installs + 1; ++i) list = with_install(list, install("d", std::to_string(i), i));
  ASSERT_EQ(list.size(), max_installs);
  EXPECT_EQ(list.front().bundle_id, "64");
  EXPECT_EQ(list.back().bundle_id, "1");  // the oldest, "0", was dropped
}

}  // namespace
}  // namespace agent_devices_device_files_test
}  // namespace agent::devices

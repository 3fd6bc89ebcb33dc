/*
 * Checks the simulator discovery helpers: is_device_id, parse_devices on the simulator tool's JSON
 * listing, and xcodes_to_select, which picks Xcode bundles to offer. parse_devices is reached
 * through a wrapper that parses the text with Boost.JSON first. Results are compared with devices
 * built by a helper that fixes the host to "local". The cases show the sort order, which entries
 * are skipped silently, and which shapes refuse the whole list as DeviceError::unavailable.
 */
#include "agent/devices/discovery.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "agent/model/device.hpp"

namespace agent::devices {
namespace agent_devices_discovery_test {
namespace {

using model::PreviewDevice;

// The two ids differ only in letter case. Both are valid, and when names are equal they sort
// byte-wise by id: 'A' (0x41) is before 'a' (0x61), so a comes before b.
constexpr std::string_view a = "0A1B2C3D-0000-4000-8000-00000000000A";
constexpr std::string_view b = "0a1b2c3d-0000-4000-8000-00000000000b";

// boost::json::parse throws on bad JSON, so every text here must be valid JSON; only
// parse_devices' own refusals come back as errors.
std::expected<std::vector<PreviewDevice>, DeviceError> parse(std::string_view text) {
  return parse_devices(boost::json::parse(text));
}

PreviewDevice device(std::string_view id, std::string name, std::string runtime, bool booted) {
  return {.host_id = "local", .id = std::string(id), .name = std::move(name), .runtime = std::move(runtime),
          .booted = booted};
}

// Only the 8-4-4-4-12 form of hex digits is accepted, in either case. Missing hyphens, braces, a
// non-hex letter or empty text are rejected.
TEST(DeviceId, OnlyTheHyphenatedUuid) {
  EXPECT_TRUE(is_device_id(a));
  EXPECT_TRUE(is_device_id(b));
  EXPECT_FALSE(is_device_id("0A1B2C3D000040008000000000000000A"));  // 32 digits
  EXPECT_FALSE(is_device_id("0A1B2C3D00000400080000000000000000A0"));  // 36, no hyphens
  EXPECT_FALSE(is_device_id("{0A1B2C3D-0000-4000-8000-00000000000A}"));
  EXPECT_FALSE(is_device_id("0A1B2C3D-0000-4000-8000-00000000000G"));
  EXPECT_FALSE(is_device_id(""));
}

// Only runtimes whose key starts with the iOS prefix are read, so the watchOS entry is dropped.
// The key's tail becomes the runtime label, for example "iOS-18-2" gives "iOS 18.2". A missing
// name becomes "iOS Simulator". Devices from all runtimes are merged and sorted by name byte-wise,
// then by id.
TEST(ParseDevices, ReadsTheIosSimulatorsInOrder) {
  const std::string text = R"({"devices": {
    "com.apple.CoreSimulator.SimRuntime.iOS-18-2": [
      {"udid": ")" + std::string(b) + R"(", "name": "iPhone 16", "state": "Booted", "isAvailable": true},
      {"udid": ")" + std::string(a) + R"(", "name": "iPhone 16", "state": "Shutdown", "isAvailable": true},
      {"udid": "11111111-0000-4000-8000-000000000001", "name": "iPad Air", "state": "booted", "isAvailable": true},
      {"udid": "22222222-0000-4000-8000-000000000002", "name": "Zeta", "state": "Shutdown", "isAvailable": true},
      {"udid": "33333333-0000-4000-8000-000000000003", "name": "alpha", "state": "Shutdown", "isAvailable": true},
      {"udid": "44444444-0000-4000-8000-000000000004", "state": "Shutdown", "isAvailable": true}
    ],
    "com.apple.CoreSimulator.SimRuntime.watchOS-11-0": [
      {"udid": "55555555-0000-4000-8000-000000000005", "name": "Watch", "state": "Booted", "isAvailable": true}
    ],
    "com.apple.CoreSimulator.SimRuntime.iOS-17-5": [
      {"udid": "66666666-0000-4000-8000-000000000006", "name": "iPhone 15", "state": "Booted", "isAvailable": true}
    ]
  }})";
  // Byte order: upper case before lower case.
  const std::vector<PreviewDevice> expected{
      device("22222222-0000-4000-8000-000000000002", "Zeta", "iOS 18.2", false),
      device("33333333-0000-4000-8000-000000000003", "alpha", "iOS 18.2", false),
      device("44444444-0000-4000-8000-000000000004", "iOS Simulator", "iOS 18.2", false),
      device("11111111-0000-4000-8000-000000000001", "iPad Air", "iOS 18.2", false),  // "booted" is not "Booted"
      device("66666666-0000-4000-8000-000000000006", "iPhone 15", "iOS 17.5", true),
      device(a, "iPhone 16", "iOS 18.2", false),  // equal names: by id, byte-wise
      device(b, "iPhone 16", "iOS 18.2", true),
  };

  EXPECT_EQ(parse(text), expected);
}

// Inside an iOS runtime, non-object entries, unavailable devices, a string isAvailable and
// malformed udids are skipped. The list is refused when the top level is not an object, "devices"
// is missing or not an object, or an iOS runtime's value is not an array.
TEST(ParseDevices, SkipsMalformedEntriesButRefusesAMalformedList) {
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<std::size_t> devices;  // none: refused
  };
  const std::string runtime = R"("com.apple.CoreSimulator.SimRuntime.iOS-18-2")";
  // This entry has no "state" member and still counts, so state is optional.
  const std::string good = R"({"udid": ")" + std::string(a) + R"(", "name": "x", "isAvailable": true})";
  // The prefix-only key still counts, so the iOS match looks only at the key's start. A tvOS
  // runtime that is an object is skipped before its value is checked, while an iOS one refuses the
  // list.
  const Case cases[] = {
      {"only a watch runtime", R"({"devices": {"com.apple.CoreSimulator.SimRuntime.watchOS-11-0": []}})", 0},
      {"no devices", R"({"devices": {}})", 0},
      {"available as a text", R"({"devices": {)" + runtime + R"(: [{"udid": ")" + std::string(a) +
                                  R"(", "isAvailable": "true"}]}})",
       0},
      {"unavailable", R"({"devices": {)" + runtime + R"(: [{"udid": ")" + std::string(a) + R"(", "isAvailable": false}]}})", 0},
      {"udid without hyphens", R"({"devices": {)" + runtime +
                                   R"(: [{"udid": "0A1B2C3D00004000800000000000000A", "isAvailable": true}]}})",
       0},
      {"entries of other types beside a good one", R"({"devices": {)" + runtime + R"(: [1, null, "x", )" + good + "]}}", 1},
      {"a runtime name that is only the prefix", R"({"devices": {"com.apple.CoreSimulator.SimRuntime.iOS-": [)" + good + "]}}", 1},
      {"a runtime that is an object", R"({"devices": {)" + runtime + R"(: {}}})", std::nullopt},
      {"a skipped runtime that is an object", R"({"devices": {"com.apple.CoreSimulator.SimRuntime.tvOS-18-0": {}}})", 0},
      {"devices is a list", R"({"devices": []})", std::nullopt},
      {"no devices member", R"({"runtimes": {}})", std::nullopt},
      {"not an object", "[]", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.text);
    // An empty optional marks a case that must be refused; ASSERT here stops the whole test at the
    // first accepted-case failure.
    if (c.devices) {
      ASSERT_TRUE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed->size(), *c.devices) << c.name;
    } else {
      EXPECT_EQ(parsed, std::unexpected(DeviceError::unavailable)) << c.name;
    }
  }
}

// 200 two-byte characters make 400 bytes. The name is cut to 160 characters, that is 320 bytes, so
// the cut never splits a character.
TEST(ParseDevices, CutsLongNamesByCharacter) {
  std::string name;
  for (int i = 0; i < 200; ++i) name += "\xc3\xa9";  // é, two bytes
  const auto parsed = parse(R"({"devices": {"com.apple.CoreSimulator.SimRuntime.iOS-18-2": [{"udid": ")" +
                            std::string(a) + R"(", "name": ")" + name + R"(", "isAvailable": true}]}})");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ(parsed->front().name, name.substr(0, 320));
}

// Names are offered only when the developer folder is the Command Line Tools folder or below it.
// Names must begin "Xcode" and end ".app", case included. "Xcode.app" entries come first with
// duplicates kept, and the rest follow byte-wise. "Xcode 16.app" precedes "Xcode-beta.app" because
// a space (0x20) sorts before '-' (0x2d).
TEST(XcodesToSelect, OnlyUnderTheCommandLineTools) {
  const std::vector<std::string> names{"Xcode-beta.app", "Safari.app", "Xcode.app", "Xcode 16.app", "Xcode",
                                       "Xcode.app.bak", "xcode.app", "Xcode.app"};
  EXPECT_EQ(xcodes_to_select("/Library/Developer/CommandLineTools", names),
            (std::vector<std::string>{"Xcode.app", "Xcode.app", "Xcode 16.app", "Xcode-beta.app"}));
  EXPECT_EQ(xcodes_to_select("/Library/Developer/CommandLineTools/usr", {"Xcode-beta.app"}),
            (std::vector<std::string>{"Xcode-beta.app"}));
  // A selected Xcode, or a folder above the tools folder, offers nothing.
  EXPECT_TRUE(xcodes_to_select("/Applications/Xcode.app/Contents/Developer", names).empty());
  EXPECT_TRUE(xcodes_to_select("/Library/Developer", names).empty());
}

}  // namespace
}  // namespace agent_devices_discovery_test
}  // namespace agent::devices

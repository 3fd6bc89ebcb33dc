/*
 * Checks how tool packages for device previews are installed. package_json pins each package's
 * version. DevicePreviews::install runs bun in a ".install-" build folder under tools and puts the
 * finished package in its versioned folder. Tests drive a fake bun through the DevicesTest
 * fixture's tools, whose state sets exit codes, sleeps and skipped entries, and they inspect the
 * tools folder for leftovers. A package counts as installed only when its marker matches the
 * version and its entry files are regular files.
 */
#include "agent/devices/tools.hpp"

#include <gtest/gtest.h>

#include "devices_support.hpp"

namespace agent::devices {
namespace agent_devices_tools_test {
namespace {

using namespace devices_test;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The manifest is private and names a single dependency at an exact version, the same string the
// install later writes into the .installed marker.
TEST(ToolPackages, PackageJsonPinsTheVersion) {
  EXPECT_EQ(package_json(hub_package), R"({"private":true,"dependencies":{"expo-device-hub":"0.12.0"}})");
  EXPECT_EQ(package_json(agent_device_package), R"({"private":true,"dependencies":{"agent-device":"0.21.23"}})");
}

class Installs : public DevicesTest {
 protected:
  // The hub package lives under tools in a folder named by its version alone, while agent-device
  // has its own folder with the version below it.
  fs::path hub_folder() const { return root() / "tools" / "0.12.0"; }
  // Whatever an install left in "tools" besides the package folders.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    if (!fs::exists(root() / "tools")) return out;
    for (const auto& entry : fs::directory_iterator(root() / "tools"))
      if (entry.path().filename() != "0.12.0" && entry.path().filename() != "agent-device")
        out.push_back(entry.path().filename().string());
    return out;
  }
  // An installed hub package from before, to see that a failed install leaves it alone.
  void earlier_install() {
    ASSERT_TRUE(run(previews.install(hub_package)).has_value());
    os_test::write_text(hub_folder() / "earlier", "");
  }
};

TEST_F(Installs, BuildAsideThenMoveIntoPlace) {
  EXPECT_FALSE(previews.installed());
  ASSERT_TRUE(run(previews.install(hub_package)).has_value());
  EXPECT_TRUE(previews.installed());
  EXPECT_EQ(os_test::read_text(hub_folder() / ".installed"), "0.12.0");
  EXPECT_EQ(os_test::read_text(hub_folder() / "package.json"), package_json(hub_package));
  EXPECT_TRUE(fs::is_regular_file(previews.entry()));
  EXPECT_TRUE(fs::is_regular_file(previews.stream_entry()));
  EXPECT_TRUE(leftovers().empty());

  // bun runs once, with a frozen lockfile and scripts turned off, in a build folder beside the
  // final one whose name is ".install-" followed by 36 more characters.
  const auto calls = tools.calls("bun");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (Args{"install", "--frozen-lockfile", "--ignore-scripts"}));
  EXPECT_EQ(fs::path(calls[0].cwd).parent_path(), root() / "tools");
  EXPECT_TRUE(fs::path(calls[0].cwd).filename().string().starts_with(".install-"));
  EXPECT_EQ(fs::path(calls[0].cwd).filename().string().size(), std::string(".install-").size() + 36);

  // The agent-device package installs the same way, and its marker holds its own version.
  ASSERT_TRUE(run(previews.install(agent_device_package)).has_value());
  EXPECT_TRUE(previews.agent_installed());
  EXPECT_EQ(os_test::read_text(root() / "tools/agent-device/0.21.23/.installed"), "0.21.23");
}

// A reinstall replaces the folder as a whole, so a file added after the first install does not
// survive.
TEST_F(Installs, AReinstallReplacesTheWholeFolder) {
  earlier_install();
  ASSERT_TRUE(run(previews.install(hub_package)).has_value());
  EXPECT_FALSE(fs::exists(hub_folder() / "earlier"));
  EXPECT_TRUE(previews.installed());
}

// Each failure gives install_failed and leaves the earlier package intact with no build folder
// behind: bun exiting nonzero, bun leaving out the entry file, or bun running past the 500 ms
// install limit.
TEST_F(Installs, FailuresLeaveTheEarlierPackageAndNoBuildFolder) {
  earlier_install();
  struct Case {
    std::string_view name;
    boost::json::object bun;
  };
  // Every case keeps the fake's package list, so only the named fault differs.
  const auto packages = tools.state().at("bun").at("packages");
  const Case cases[] = {
      {"bun fails", {{"packages", packages}, {"exit", 1}}},
      {"bun succeeds without the entry", {{"packages", packages}, {"skipEntry", true}}},
      {"bun outlives the time limit", {{"packages", packages}, {"sleep", 30}}},
  };
  auto options = test_options();
  options.timings.install = 500ms;
  // A second manager over the same data folder with the short limit; the fixture's own manager
  // keeps the default timings.
  const DevicePreviews quick(data.path(), rt, options);
  for (const auto& c : cases) {
    set("bun", c.bun);
    EXPECT_EQ(run(quick.install(hub_package)), std::unexpected(DeviceError::install_failed)) << c.name;
    EXPECT_TRUE(fs::exists(hub_folder() / "earlier")) << c.name;
    EXPECT_TRUE(quick.installed()) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

// Without bun the result is runtime_missing. With bun but no lockfile, whether the lockfile folder
// lacks it or no folder is set, the result is install_failed. In both cases bun is never called
// and no tools folder is created.
TEST_F(Installs, NothingRunsWithoutBunOrAShippedLockfile) {
  tools.remove("bun");
  EXPECT_EQ(run(previews.install(hub_package)), std::unexpected(DeviceError::runtime_missing));
  EXPECT_FALSE(fs::exists(root() / "tools"));

  tools.add("bun");
  auto options = test_options();
  options.lockfiles = data.path() / "no-lockfiles";
  const DevicePreviews unshipped(data.path(), rt, options);
  EXPECT_EQ(run(unshipped.install(hub_package)), std::unexpected(DeviceError::install_failed));
  // An empty lockfiles path means no lockfile is shipped at all.
  options.lockfiles.clear();
  const DevicePreviews none(data.path(), rt, options);
  EXPECT_EQ(run(none.install(agent_device_package)), std::unexpected(DeviceError::install_failed));
  EXPECT_TRUE(tools.calls("bun").empty());
  EXPECT_FALSE(fs::exists(root() / "tools"));
}

// installed() compares the marker exactly, so a trailing newline or another version fails it. It
// also needs the stream entry to be a regular file, not missing and not a folder.
TEST_F(Installs, OnlyACompleteAndMarkedPackageCounts) {
  ASSERT_TRUE(run(previews.install(hub_package)).has_value());
  ASSERT_TRUE(previews.installed());

  os_test::write_text(hub_folder() / ".installed", "0.12.0\n");
  EXPECT_FALSE(previews.installed());
  os_test::write_text(hub_folder() / ".installed", "0.11.9");
  EXPECT_FALSE(previews.installed());
  os_test::write_text(hub_folder() / ".installed", "0.12.0");
  EXPECT_TRUE(previews.installed());

  fs::remove(previews.stream_entry());
  EXPECT_FALSE(previews.installed());
  fs::create_directory(previews.stream_entry());
  EXPECT_FALSE(previews.installed());

  // A setup then installs the package afresh.
  ASSERT_TRUE(run(previews.setup()).has_value());
  // setup reinstalls the broken package, which makes the second bun call.
  EXPECT_TRUE(previews.installed());
  EXPECT_EQ(tools.calls("bun").size(), 2u);
}

}  // namespace
}  // namespace agent_devices_tools_test
}  // namespace agent::devices

#include "host/power.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"

namespace host_power_test {

namespace {

using namespace std::chrono_literals;
using os_test::TempDir;

// One supply folder: file name -> contents, written as the kernel writes them (with a line end).
using SupplyFiles = std::map<std::string, std::string>;

void write_tree(const std::filesystem::path& root, const std::map<std::string, SupplyFiles>& supplies) {
  std::filesystem::create_directories(root);
  for (const auto& [name, files] : supplies) {
    std::filesystem::create_directories(root / name);
    for (const auto& [file, contents] : files) std::ofstream(root / name / file) << contents << "\n";
  }
}

struct Case {
  std::string name;
  std::map<std::string, SupplyFiles> supplies;
  std::optional<bool> expected;
};

TEST(HostPower, DecidesFromTheSupplyFolders) {
  const Case cases[] = {
      {"adapter online wins over a discharging battery",
       {{"AC", {{"type", "Mains"}, {"online", "1"}}},
        {"BAT0", {{"type", "Battery"}, {"scope", "System"}, {"status", "Discharging"}}}},
       false},
      {"USB power online", {{"usb", {{"type", "USB"}, {"online", "1"}}}}, false},
      {"adapter offline, battery discharging",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}},
       true},
      {"only a device's battery discharges",
       {{"hid-mouse", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}}}},
       std::nullopt},
      {"battery full, no adapter", {{"BAT0", {{"type", "Battery"}, {"status", "Full"}}}}, std::nullopt},
      {"the word must match whole", {{"BAT0", {{"type", "Battery"}, {"status", "Discharging soon"}}}}, std::nullopt},
      {"no supply at all", {}, std::nullopt},
  };
  runtime::Runtime rt;
  for (const auto& c : cases) {
    TempDir dir;
    write_tree(dir / "power_supply", c.supplies);
    const auto answer = rt.block_on(host::power::on_battery(rt, {.root = dir / "power_supply"}));
    EXPECT_EQ(answer, c.expected) << c.name;
  }
}

TEST(HostPower, AMissingFolderIsNotDetermined) {
  runtime::Runtime rt;
  TempDir dir;
  EXPECT_EQ(rt.block_on(host::power::on_battery(rt, {.root = dir / "absent"})), std::nullopt);
}

// A supply file that never answers (a FIFO nobody writes) holds the read; the answer still comes
// at the real 2 s bound, undetermined, and the read ends once the file gives way.
TEST(HostPower, AHangingReadAnswersNullAtTheBound) {
  TempDir dir;
  write_tree(dir / "ps", {{"AC", {{"type", "Mains"}}}});
  const auto fifo = dir / "ps" / "AC" / "online";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  runtime::Runtime rt;
  const auto began = std::chrono::steady_clock::now();
  const auto answer = rt.block_on(host::power::on_battery(rt, {.root = dir / "ps"}));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 4s);
  // The read still hangs in the FIFO (a writer finds its reader); it goes once the writer closes.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ::close(writer);
}

}  // namespace

}  // namespace host_power_test

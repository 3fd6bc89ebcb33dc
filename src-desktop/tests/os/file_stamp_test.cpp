// File stamps against real files: every kind of change a writer can make shows, and a stamp is
// trusted only once its times lie further back than the file system's clock step.

#include "os/file_stamp.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "os/temp_dir.hpp"

namespace os_file_stamp_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using os_test::write_text;

// Sets the modification time to `seconds` and `nanoseconds` since 1970.
void set_modified(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  const struct ::timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                      {.tv_sec = static_cast<time_t>(seconds), .tv_nsec = nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileStamp, EveryKindOfChangeShows) {
  os_test::TempDir dir;
  const fs::path file = dir / "config";
  const auto missing = os::stamp_of(file);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);

  write_text(file, "url = https://host/o/r\n");
  set_modified(file, 1'700'000'000, 100);
  const auto first = os::stamp_of(file);
  ASSERT_TRUE(first && first->exists);
  EXPECT_NE(*first, *missing) << "a file that appears";
  EXPECT_EQ(os::stamp_of(file), first) << "nothing changed";

  // The same size, in place, within the same second: only the nanoseconds (and the change time) tell.
  write_text(file, "url = https://host/o/s\n");
  set_modified(file, 1'700'000'000, 200);
  const auto edited = os::stamp_of(file);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->inode, first->inode);
  EXPECT_EQ(edited->size, first->size);
  EXPECT_NE(edited->modified_ns, first->modified_ns);
  EXPECT_NE(*edited, *first);

  // Replaced by a rename with the very same content and time: another inode.
  write_text(dir / "config.lock", "url = https://host/o/s\n");
  set_modified(dir / "config.lock", 1'700'000'000, 200);
  fs::rename(dir / "config.lock", file);
  const auto replaced = os::stamp_of(file);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->inode, edited->inode);
  EXPECT_NE(*replaced, *edited);
  EXPECT_EQ(os::stamp_of(file / "below"), missing) << "a path through a file is missing too";

  fs::remove(file);
  EXPECT_EQ(os::stamp_of(file), missing) << "a file that goes";
}

TEST(FileStamp, SettledOnceItsNewestTimeIsOlderThanTheClockStep) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'100));
  const auto ns = [&](std::chrono::system_clock::duration before) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>((now - before).time_since_epoch()).count();
  };
  struct Case {
    const char* name;
    os::FileStamp stamp;
    bool settled;
  };
  const Case cases[] = {
      {"missing", os::FileStamp{}, true},
      {"fine times, an hour old", {.exists = true, .modified_ns = ns(1h) + 7, .changed_ns = ns(1h) + 7}, true},
      {"fine times, 60 ms old", {.exists = true, .modified_ns = ns(60ms) + 7, .changed_ns = ns(60ms) + 7}, true},
      {"fine times, 10 ms old", {.exists = true, .modified_ns = ns(10ms) + 7, .changed_ns = ns(10ms) + 7}, false},
      {"an old modification, a recent change", {.exists = true, .modified_ns = ns(1h) + 7, .changed_ns = ns(5ms) + 7},
       false},
      {"whole seconds, one second old", {.exists = true, .modified_ns = ns(1s), .changed_ns = ns(1s)}, false},
      {"whole seconds, three seconds old", {.exists = true, .modified_ns = ns(3s), .changed_ns = ns(3s)}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(os::settled(c.stamp, now), c.settled) << c.name;
}

}  // namespace
}  // namespace os_file_stamp_test

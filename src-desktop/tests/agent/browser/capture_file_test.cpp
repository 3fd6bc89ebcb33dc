// Saving a capture: a new private file, never an existing one or one behind a link, and nothing left
// behind by a write that failed.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "agent/browser/capture_file.hpp"
#include "os/temp_dir.hpp"

namespace agent_browser_capture_file_test {
namespace {

namespace fs = std::filesystem;
using agent::browser_view::save_capture;
using agent::browser_view::ViewError;

const auto capture_failed = std::unexpected(ViewError::of(ViewError::Kind::capture_failed));

TEST(SaveCapture, WritesANewPrivateFileInFoldersItCreates) {
  os_test::TempDir dir;
  const fs::path file = dir / "artifacts" / "thread" / "browser-1.png";
  const std::string bytes("\x89PNG\r\n\x1a\n\0tail", 13);
  ASSERT_TRUE(save_capture(file, bytes).has_value());
  EXPECT_EQ(os_test::read_text(file), bytes);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A second save to the same path fails and keeps the first file as it was.
  EXPECT_EQ(save_capture(file, "other"), capture_failed);
  EXPECT_EQ(os_test::read_text(file), bytes);
}

TEST(SaveCapture, NeverWritesThroughALinkOrWithoutAFolder) {
  os_test::TempDir dir;
  const fs::path target = dir / "target.txt";
  os_test::write_text(target, "kept");
  fs::create_symlink(target, dir / "link.png");
  fs::create_symlink(dir / "missing.txt", dir / "dangling.png");
  EXPECT_EQ(save_capture(dir / "link.png", "x"), capture_failed);
  EXPECT_EQ(save_capture(dir / "dangling.png", "x"), capture_failed);
  EXPECT_EQ(os_test::read_text(target), "kept");
  EXPECT_FALSE(fs::exists(dir / "missing.txt"));

  os_test::write_text(dir / "file", "");
  EXPECT_EQ(save_capture(dir / "file" / "below.png", "x"), capture_failed) << "a file where the folder goes";
  EXPECT_EQ(save_capture("browser.png", "x"), capture_failed) << "no parent folder";
}

TEST(SaveCapture, AWriteThatFailsRemovesItsFile) {
  os_test::TempDir dir;
  const fs::path file = dir / "big.png";
  // In a child whose file size limit is 1 KiB, the write of 64 KiB fails (EFBIG) after the file was
  // created.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{.rlim_cur = 1024, .rlim_max = 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const bool saved = save_capture(file, std::string(64 * 1024, 'x')).has_value();
    ::_exit(saved ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save reported success";
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace agent_browser_capture_file_test

/*
 * Tests opening a pseudo-terminal and attaching spawned children to it as their controlling
 * terminal: the master's flags and window size, session and group leadership, which descriptors
 * the child holds, the hang-up when the master closes, resizing, and Child::has_ended leaving the
 * child unreaped. Each terminal test opens its own 24x80 terminal and spawns sh with
 * controlling_terminal(slave_path). It then waits for text the shell prints before inspecting the
 * child through /proc or the master. The helpers poll the non-blocking master and the child's
 * try_wait against a 10 s deadline, so a broken child fails the test instead of hanging it.
 */
#include "os/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "os/process.hpp"

namespace os_pty_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using os::Command;
using os::ExitStatus;

// Reads the master until `wanted` has appeared in what it gave, the terminal hangs up, or 10 s pass.
std::string read_until(int master, std::string_view wanted) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (seen.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd polled{master, POLLIN, 0};
    // The 100 ms poll timeout lets the loop re-check the deadline even when the child prints
    // nothing.
    if (::poll(&polled, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      seen.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      break;  // EIO: no slave is open any more
    }
  }
  // The result may lack `wanted` after a timeout or hang-up, so callers search it again rather
  // than trusting it.
  return seen;
}

void write_all(int master, std::string_view text) {
  while (!text.empty()) {
    // A short write is resumed from the unwritten remainder; a failed write is simply retried.
    const ssize_t n = ::write(master, text.data(), text.size());
    if (n > 0) text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::expected<ExitStatus, std::string> wait_blocking(os::Child& child) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // try_wait yields an error, an empty optional while the child still runs, or its status once
    // reaped.
    auto status = child.try_wait();
    if (!status) return std::unexpected(status.error().message());
    if (*status) return **status;
    std::this_thread::sleep_for(10ms);
  }
  return std::unexpected(std::string("the child did not end"));
}

// A failed lookup leaves an empty path, so a mismatch shows an empty string rather than throwing.
std::string link_of(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

TEST(Pty, MasterIsCloseOnExecNonBlockingAndSized) {
  auto pty = os::open_pty({.rows = 24, .cols = 80});
  ASSERT_TRUE(pty.has_value()) << std::strerror(pty.error());
  EXPECT_NE(::fcntl(pty->master.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(pty->master.get(), F_GETFL) & O_NONBLOCK, 0);
  struct ::stat slave {};
  ASSERT_EQ(::stat(pty->slave_path.c_str(), &slave), 0) << pty->slave_path;
  EXPECT_TRUE(S_ISCHR(slave.st_mode));
  winsize window{};
  ASSERT_EQ(::ioctl(pty->master.get(), TIOCGWINSZ, &window), 0);
  EXPECT_EQ(window.ws_row, 24);
  EXPECT_EQ(window.ws_col, 80);
  // Nothing runs on it yet: no foreground group to report.
  EXPECT_EQ(os::foreground_group(pty->master.get()), std::nullopt);
}

TEST(ControllingTerminal, ChildLeadsASessionOnTheSlave) {
  auto pty = os::open_pty({.rows = 24, .cols = 80});
  ASSERT_TRUE(pty.has_value());
  // Streams chosen for the command give way to the terminal.
  auto child = Command("sh")
                   .args({"-c", "tty; echo ready; read line"})
                   .std_out(os::Stdio::Piped)
                   .controlling_terminal(pty->slave_path)
                   .kill_on_drop()
                   .spawn();
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const std::string seen = read_until(pty->master.get(), "ready");
  // `tty` prints the slave's path, and the terminal's output processing turns its newline into
  // "\r\n".
  EXPECT_NE(seen.find(pty->slave_path + "\r\n"), std::string::npos) << seen;

  const pid_t pid = child->pid();
  // Session and group ids equal to the pid mean the child leads both its session and its process
  // group.
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(child->process_group(), std::optional(pid));
  // The terminal is the session's: its foreground group is the child's.
  EXPECT_EQ(os::foreground_group(pty->master.get()), std::optional(pid));
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(link_of(pid, fd), pty->slave_path) << "descriptor " << fd;
  // The terminal replaced the piped stdout, so no pipe end is handed back.
  EXPECT_FALSE(child->std_out().valid());
  // The master is not among the child's descriptors.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    EXPECT_NE(fs::read_symlink(entry.path(), ec).string(), "/dev/ptmx") << entry.path();

  // The newline ends `read line`, letting the shell exit with status 0.
  write_all(pty->master.get(), "\n");
  auto status = wait_blocking(*child);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, ExitStatus::exited(0));
}

TEST(ControllingTerminal, ClosingTheMasterHangsUpTheSession) {
  auto pty = os::open_pty({.rows = 24, .cols = 80});
  ASSERT_TRUE(pty.has_value());
  auto child = Command("sh")
                   .args({"-c", "echo ready; while :; do sleep 1; done"})
                   .controlling_terminal(pty->slave_path)
                   .kill_on_drop()
                   .spawn();
  ASSERT_TRUE(child.has_value()) << child.error().message();
  read_until(pty->master.get(), "ready");
  // Dropping the test's only master descriptor makes the slave side see a hang-up.
  pty->master.reset();
  // Only a controlling terminal's hang-up sends SIGHUP to the session's leader.
  auto status = wait_blocking(*child);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, ExitStatus::signaled(SIGHUP));
}

TEST(ControllingTerminal, ResizeReachesTheChild) {
  auto pty = os::open_pty({.rows = 24, .cols = 80});
  ASSERT_TRUE(pty.has_value());
  auto child = Command("sh")
                   .args({"-c", "stty size; read line; stty size"})
                   .controlling_terminal(pty->slave_path)
                   .kill_on_drop()
                   .spawn();
  ASSERT_TRUE(child.has_value());
  // `stty size` prints "rows cols", here the 24x80 the terminal was opened with.
  EXPECT_NE(read_until(pty->master.get(), "24 80\r\n").find("24 80\r\n"), std::string::npos);
  // The size changes before the newline is sent, so the second `stty size` runs only after the
  // resize.
  ASSERT_TRUE(os::resize_pty(pty->master.get(), {.rows = 30, .cols = 100}).has_value());
  write_all(pty->master.get(), "\n");
  EXPECT_NE(read_until(pty->master.get(), "30 100\r\n").find("30 100\r\n"), std::string::npos);
  auto status = wait_blocking(*child);
  ASSERT_TRUE(status.has_value());
}

TEST(Child, HasEndedLeavesTheChildToBeReaped) {
  auto running = Command("sleep").arg("30").kill_on_drop().spawn();
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->has_ended(), false);

  auto child = Command("sh").args({"-c", "exit 4"}).spawn();
  ASSERT_TRUE(child.has_value());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (child->has_ended() != true && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(child->has_ended(), true);
  // Still a zombie: its pid (and so its session and group ids) cannot be reused yet.
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(child->pid())));
  auto status = child->try_wait();
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ(**status, ExitStatus::exited(4));
  // After try_wait has reaped the child, has_ended still reports true.
  EXPECT_EQ(child->has_ended(), true);
}

}  // namespace

}  // namespace os_pty_test

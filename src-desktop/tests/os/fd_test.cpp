#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "os/fd.hpp"
#include "os/temp_dir.hpp"

namespace os_fd_test {

namespace {

// What a child found wrong, as its exit status (0: nothing).
enum Failure : int {
  kFine = 0,
  kHelperFailed = 10,
  kStillClosed,
  kNotDevNull,
  kWrongAccess,
  kOpenStreamTouched,
  kFileTookAStream,
};

bool is_dev_null(int fd) {
  struct stat seen {};
  struct stat null {};
  return ::fstat(fd, &seen) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(seen.st_mode) &&
         seen.st_rdev == null.st_rdev;
}

// In a forked child: closes `closed`, puts a pipe on the standard descriptors that stay open, calls
// the helper, and checks every descriptor 0-2 and the number that the next opened file gets.
int check_in_child(const std::vector<int>& closed, const std::string& file) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return 99;
  struct stat pipe_stat {};
  ::fstat(pipe_ends[0], &pipe_stat);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(fd == 0 ? pipe_ends[0] : pipe_ends[1], fd);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  for (int fd : closed) ::close(fd);

  if (!os::open_closed_standard_descriptors()) return kHelperFailed;
  for (int fd = 0; fd <= 2; ++fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return kStillClosed;
    const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
    if (!was_closed) {
      struct stat now {};
      if (::fstat(fd, &now) != 0 || now.st_ino != pipe_stat.st_ino) return kOpenStreamTouched;
      continue;
    }
    if (!is_dev_null(fd)) return kNotDevNull;
    if ((flags & O_ACCMODE) != (fd == 0 ? O_RDONLY : O_WRONLY)) return kWrongAccess;
    if (::fcntl(fd, F_GETFD) & FD_CLOEXEC) return kWrongAccess;
  }
  const int opened = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (opened <= STDERR_FILENO) return kFileTookAStream;
  return kFine;
}

TEST(StandardDescriptors, ClosedOnesPointAtDevNullAndTheNextFileGetsAnotherNumber) {
  os_test::TempDir dir;
  const std::vector<std::vector<int>> cases{{}, {0}, {1}, {2}, {0, 1}, {1, 2}, {0, 2}, {0, 1, 2}};
  for (const auto& closed : cases) {
    std::string name = "closed";
    for (int fd : closed) name += "-" + std::to_string(fd);
    SCOPED_TRACE(name);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(check_in_child(closed, (dir.path() / name).string()));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kFine);
  }
}

}  // namespace

namespace {

// A buffer larger than a pipe holds reaches the reader whole, written in parts as it drains.
TEST(WriteAll, WritesTheWholeBufferInParts) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  os::Fd read_end(ends[0]);
  os::Fd write_end(ends[1]);
  std::string sent(1024 * 1024, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);

  std::string received;
  std::thread reader([&] {
    char block[4096];
    for (;;) {
      const ssize_t n = ::read(read_end.get(), block, sizeof block);
      if (n <= 0) return;
      received.append(block, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(os::write_all(write_end.get(), sent));
  write_end.reset();
  reader.join();
  EXPECT_EQ(received, sent);
}

TEST(WriteAll, AFailedWriteSaysWhy) {
  EXPECT_FALSE(os::write_all(-1, "x"));
  EXPECT_EQ(errno, EBADF);

  // A pipe nobody reads: EPIPE (with SIGPIPE ignored, as the process utility does).
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  os::Fd write_end(ends[1]);
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(os::write_all(write_end.get(), "lost"));
  EXPECT_EQ(errno, EPIPE);
  ::signal(SIGPIPE, previous);

  EXPECT_TRUE(os::write_all(-1, "")) << "nothing to write is no write";
}

// A pidfd follows one process: running, signalled, ended; and once it is reaped, nothing reaches
// it any more.
TEST(Pidfd, FollowsOneProcessFromStartToEnd) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  os::Fd pidfd = os::open_pidfd(pid);
  ASSERT_TRUE(pidfd);
  EXPECT_TRUE(::fcntl(pidfd.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(os::pidfd_ended(pidfd.get()));

  EXPECT_TRUE(os::signal_pidfd(pidfd.get(), SIGKILL));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!os::pidfd_ended(pidfd.get()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(os::pidfd_ended(pidfd.get()));

  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(os::signal_pidfd(pidfd.get(), SIGTERM));
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(os::open_pidfd(pid)) << "a reaped pid names no process (unless reused at once)";
}

}  // namespace

}  // namespace os_fd_test

#include "storage/lock.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "test_support.hpp"

extern char** environ;

namespace storage::lock {
namespace storage_lock_test {
namespace {

using test::eventually;
using test::TempDir;

// A child process whose standard input is a pipe we hold: it lives until we close the pipe.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    stdin_ = fds[1];
    if (rc != 0) throw std::runtime_error("spawn " + argv[0]);
  }
  ~Child() { finish(); }

  // Closes its input and waits for it to end.
  void finish() {
    if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(std::exchange(pid_, -1), &status, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ProfileLockTest, SecondAcquireIsRefusedUntilTheFirstIsReleased) {
  TempDir dir;
  { std::ofstream(dir / "state.lock") << "kept"; }
  {
    auto first = ProfileLock::acquire(dir.path());
    ASSERT_TRUE(first) << first.error().message();
    // A separate open of the same file, as a second process would make.
    auto second = ProfileLock::acquire(dir.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), StorageError::locked());
    EXPECT_EQ(second.error().message(), "another Vantrel process uses this data folder");
    // Moving the lock keeps it held.
    ProfileLock moved = std::move(*first);
    EXPECT_FALSE(ProfileLock::acquire(dir.path()));
  }
  auto next = ProfileLock::acquire(dir.path());
  EXPECT_TRUE(next);
  EXPECT_EQ(read_file(dir / "state.lock"), "kept");  // never truncated or written
}

TEST(ProfileLockTest, CreatesTheFileInAnExistingFolderOnly) {
  TempDir dir;
  {
    auto lock = ProfileLock::acquire(dir.path());
    ASSERT_TRUE(lock);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "state.lock"));
  auto missing = ProfileLock::acquire(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "the storage could not be read or written: No such file or directory");
}

TEST(ProfileLockTest, LockHeldByAnotherProcessIsRefused) {
  TempDir dir;
  const std::string file = (dir / "state.lock").string();
  { std::ofstream(file) << ""; }
  {
    Child holder({"flock", "--exclusive", file, "cat"});
    // The child takes the lock at some point after it starts.
    ASSERT_TRUE(eventually([&] {
      auto lock = ProfileLock::acquire(dir.path());
      return !lock && lock.error() == StorageError::locked();
    }));
    holder.finish();
  }
  EXPECT_TRUE(ProfileLock::acquire(dir.path()));
}

TEST(ProfileLockTest, ChildProcessesDoNotInheritTheLock) {
  TempDir dir;
  std::optional<Child> child;
  {
    auto lock = ProfileLock::acquire(dir.path());
    ASSERT_TRUE(lock);
    child.emplace(std::vector<std::string>{"cat"});
  }
  // Were the descriptor inherited, the still-running child would keep the file locked.
  EXPECT_TRUE(ProfileLock::acquire(dir.path()));
}

}  // namespace
}  // namespace storage_lock_test
}  // namespace storage::lock

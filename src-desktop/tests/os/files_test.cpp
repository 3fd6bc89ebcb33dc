/*
 * Exercises the file helpers against real temporary folders. It covers atomic replacement through
 * a ".tmp" sibling and a rename, and reading that treats an absent file as empty but refuses a
 * FIFO. It also covers locked read-modify-write updates, private 0700 folders, and resolving or
 * opening a relative path only when it stays under a root. Each test makes its own TempDir.
 * Changes to process-wide state such as the umask, file size limits or signal dispositions are
 * either scoped by ScopedUmask or made only inside a death-test child. Results come back as
 * std::expected with a FileError, whose kind and errno code the tests compare.
 */
#include "os/files.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/temp_dir.hpp"

namespace os_files_test {

namespace {

namespace fs = std::filesystem;
using os::FileError;
using os_test::read_text;
using os_test::TempDir;
using os_test::write_text;

::mode_t mode_of(const fs::path& path) {
  // lstat rather than stat, so a symlink reports its own mode and not its target's; the 07777 mask
  // drops the file type bits, so an st_mode of 0100644 compares as 0644.
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the process-wide umask for one test and restores the previous mask on destruction. umask
// returns the old mask, so the constructor can store it in the same call. Tests that compare modes
// set 022, so a stricter inherited mask cannot change what they see.
class ScopedUmask {
 public:
  explicit ScopedUmask(::mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  ::mode_t old_;
};

// Appends to the whole string, so "a/settings.json" becomes "a/settings.json.tmp";
// replace_extension would drop ".json" instead.
fs::path tmp_of(const fs::path& path) { return fs::path(path.string() + ".tmp"); }

// Runs in a death-test child: limits files to 4 KiB, then writes 1 MiB over `target`. True when the
// write failed with EFBIG and left the old target and no ".tmp" behind.
bool write_big_under_file_size_limit(const fs::path& target) {
  // Read before the limit is lowered, so the check after the failed write compares against the
  // real prior text.
  const std::string old = read_text(target);
  // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG instead of raising the signal
  // that would end the child.
  std::signal(SIGXFSZ, SIG_IGN);
  // Soft and hard limit are both 4096 bytes, so the 1,048,576-byte write stops partway, after part
  // of the sibling may already hold data.
  const struct rlimit limit{4096, 4096};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  const auto result = os::write_atomic(target, std::string(1 << 20, 'n'), 0644);
  // All four must hold: an Io error carrying EFBIG, the old target unchanged, and no sibling left
  // behind.
  return !result && result.error().kind == FileError::Kind::Io && result.error().code == EFBIG &&
         read_text(target) == old && !fs::exists(tmp_of(target));
}

// --- write_atomic --------------------------------------------------------------------------------

TEST(WriteAtomic, ReplacesTheTargetWithTheModeAsked) {
  ScopedUmask umask(022);
  TempDir dir;
  const auto target = dir / "settings.json";
  // Under umask 022 the asked 0644 survives unmasked; the second write with 0600 then shows that
  // an existing target's mode is replaced, not kept.
  ASSERT_TRUE(os::write_atomic(target, "one", 0644).has_value());
  EXPECT_EQ(read_text(target), "one");
  EXPECT_EQ(mode_of(target), 0644u);

  ASSERT_TRUE(os::write_atomic(target, "two", 0600).has_value());
  EXPECT_EQ(read_text(target), "two");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(tmp_of(target)));

  // An empty body still replaces the file, leaving it empty rather than failing or keeping "two".
  ASSERT_TRUE(os::write_atomic(target, "", 0600).has_value());
  EXPECT_EQ(read_text(target), "");
}

TEST(WriteAtomic, HalfWrittenSiblingFromACrashNeitherShowsNorLingers) {
  // A crash after part of the ".tmp" was written and before the rename.
  ScopedUmask umask(022);
  TempDir dir;
  const auto target = dir / "accounts.json";
  write_text(target, R"({"accounts":[1,2,3]})");
  // A truncated JSON body with mode 0666, sitting at exactly the name write_atomic uses for its
  // own temporary file.
  write_text(tmp_of(target), R"({"accounts":[1,2)");
  ::chmod(tmp_of(target).c_str(), 0666);

  // read_file returns expected<optional<string>>: the outer layer carries errors, the inner one
  // absence, hence has_value() and then value().
  auto read = os::read_file(target);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->value(), R"({"accounts":[1,2,3]})");

  ASSERT_TRUE(os::write_atomic(target, R"({"accounts":[]})", 0600).has_value());
  EXPECT_EQ(read_text(target), R"({"accounts":[]})");
  // The leftover's wider mode must not carry over to the private file.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(tmp_of(target)));
}

TEST(WriteAtomic, NeverWritesThroughALinkPlantedAsTheSibling) {
  TempDir dir;
  const auto victim = dir / "victim";
  write_text(victim, "keep");
  const auto target = dir / "token.json";
  // A symlink stands at the sibling name, pointing at another file that must keep its text.
  fs::create_symlink(victim, tmp_of(target));

  // The write is expected to succeed despite the link, and the target is then checked to be a
  // regular file holding "secret".
  ASSERT_TRUE(os::write_atomic(target, "secret", 0600).has_value());
  EXPECT_EQ(read_text(victim), "keep");
  EXPECT_EQ(read_text(target), "secret");
  EXPECT_FALSE(fs::is_symlink(target));
}

TEST(WriteAtomic, WriterFailingMidwayLeavesTheOldTargetWhole) {
  TempDir dir;
  const auto target = dir / "data.json";
  write_text(target, "old contents");

  // In a child process limited to 4 KiB per file, a 1 MiB write fails part of the way through.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expression runs only in the child, and its _Exit code carries the helper's verdict. The
  // parent repeats the content and sibling checks on its own side, since the file size limit
  // applied only to the child.
  EXPECT_EXIT(std::_Exit(write_big_under_file_size_limit(target) ? 0 : 1), testing::ExitedWithCode(0), "");

  EXPECT_EQ(read_text(target), "old contents");
  EXPECT_FALSE(fs::exists(tmp_of(target)));
}

TEST(WriteAtomic, FailedReplaceReportsAndCleansUp) {
  TempDir dir;
  const auto target = dir / "occupied";
  // A directory with content sits at the target, so the final rename cannot put a file there. The
  // test then checks the message prefix, the removal of the sibling and that the directory is
  // untouched.
  fs::create_directories(target / "inside");

  const auto result = os::write_atomic(target, "x", 0644);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, FileError::Kind::Io);
  EXPECT_THAT(result.error().message(), testing::StartsWith("Could not replace " + target.string() + ": "));
  EXPECT_FALSE(fs::exists(tmp_of(target)));
  EXPECT_TRUE(fs::is_directory(target / "inside"));

  // Parent folders are not created: a path below missing folders fails with ENOENT.
  const auto missing_folder = os::write_atomic(dir / "no" / "such" / "file", "x", 0644);
  ASSERT_FALSE(missing_folder.has_value());
  EXPECT_EQ(missing_folder.error().code, ENOENT);
}

TEST(ReadFile, AbsentFileIsEmptyNotAnError) {
  TempDir dir;
  // Absence is a value, not an error: the outer expected holds and the inner optional is empty.
  auto absent = os::read_file(dir / "nothing");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  EXPECT_FALSE(os::read_file(dir.path()).has_value());  // a folder cannot be read as a file
}

TEST(ReadFile, APipeInPlaceOfAFileIsRefusedAtOnce) {
  TempDir dir;
  // A FIFO at the path: an open for reading would block until some writer appears.
  ASSERT_EQ(::mkfifo((dir / "settings.json").c_str(), 0600), 0);
  // Nobody writes to the pipe: a reader that waited for a writer would never return.
  auto read = os::read_file(dir / "settings.json");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code, EINVAL);
  EXPECT_TRUE(os::read_file("/proc/self/cmdline").has_value());  // kernel files read as regular
}

// --- update_file ---------------------------------------------------------------------------------

TEST(UpdateFile, ConcurrentUpdatesAreNeverLost) {
  // 50 threads times 20 updates make 1000 increments. Any read-modify-write that overlapped
  // another would lose an increment and leave the counter below 1000.
  constexpr int kThreads = 50;
  constexpr int kUpdates = 20;
  TempDir dir;
  fs::create_directories(dir / "sub");
  // Different spellings of one path share one lock.
  const fs::path spellings[] = {dir / "counter", dir / "." / "counter", dir / "sub" / ".." / "counter"};

  // Counts callbacks that saw no file. Only the very first update may do so, because every later
  // one runs after a completed write.
  std::atomic<int> saw_absent = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Threads take the three spellings round-robin by t % 3, so all forms of the path are in use
    // at the same time.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kUpdates; ++i) {
        const auto result = os::update_file(
            spellings[t % 3],
            [&](const std::optional<std::string>& old) {
              if (!old) ++saw_absent;
              return std::to_string(old ? std::stoi(*old) + 1 : 1);
            },
            0600);
        // Inside the lambda an ASSERT only returns from that lambda; the failure is still recorded
        // for the test.
        ASSERT_TRUE(result.has_value()) << result.error().message();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(read_text(dir / "counter"), std::to_string(kThreads * kUpdates));
  EXPECT_EQ(saw_absent.load(), 1);
  EXPECT_EQ(mode_of(dir / "counter"), 0600u);
}

TEST(UpdateFile, LockedFileHoldsOffOtherWriters) {
  TempDir dir;
  const auto target = dir / "recent.json";
  std::atomic<bool> written = false;
  std::thread writer;
  {
    // Holds the lock on the file for this block, so write_atomic on the same path from another
    // thread has to wait.
    const auto locked = os::LockedFile::lock(target);
    writer = std::thread([&] {
      ASSERT_TRUE(os::write_atomic(target, "second", 0644).has_value());
      written = true;
    });
    // After 100 ms the other writer must still be blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(written.load());
    // Writing through the held lock succeeds while the other writer waits.
    ASSERT_TRUE(locked.write("first", 0644).has_value());
  }
  writer.join();
  // The waiting writer proceeds only once the block's end releases the lock, so its "second"
  // replaces "first".
  EXPECT_EQ(read_text(target), "second");
}

// --- Private folders -----------------------------------------------------------------------------

TEST(CreatePrivateDir, CreatesAndRepairsTheMode) {
  ScopedUmask umask(022);
  TempDir dir;
  // Both levels are missing, so the intermediate "data" folder is created as well, and it too gets
  // 0700 despite umask 022.
  const auto nested = dir / "data" / "vantrel";
  ASSERT_TRUE(os::create_private_dir(nested).has_value());
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
  EXPECT_EQ(mode_of(nested), 0700u);

  ::chmod(nested.c_str(), 0755);
  ASSERT_TRUE(os::create_private_dir(nested).has_value());
  EXPECT_EQ(mode_of(nested), 0700u);

  write_text(dir / "file", "x");
  // A regular file standing where the folder should be gives ENOTDIR.
  const auto on_file = os::create_private_dir(dir / "file");
  ASSERT_FALSE(on_file.has_value());
  EXPECT_EQ(on_file.error().code, ENOTDIR);
}

TEST(CreatePrivateDir, RefusesAFolderOfAnotherUser) {
  TempDir dir;
  // For a non-root user, "/" serves as a folder owned by someone else.
  fs::path foreign = "/";
  if (::geteuid() == 0) {
    // Root owns "/", so hand a folder to "nobody" instead.
    foreign = dir / "foreign";
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0755);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  const auto result = os::create_private_dir(foreign);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, FileError::Kind::NotOwned);
  // The refused folder's permission bits are left alone: "/" keeps its own, and the handed-over
  // folder keeps 0755.
  EXPECT_EQ(mode_of(foreign) & 0777, foreign == "/" ? mode_of("/") & 0777 : 0755u);
}

// --- Confined paths ------------------------------------------------------------------------------

class Beneath : public testing::Test {
 protected:
  // Builds a tree under root with several kinds of links, and "outside" is a sibling of root whose
  // file must never be reached. There is a link that stays inside and one that leaves by "..".
  // There is also a two-step chain whose second link leaves, an absolute link, dangling links
  // aimed inside and outside, and a link to itself.
  void SetUp() override {
    fs::create_directories(root / "a" / "b");
    fs::create_directories(outside);
    write_text(root / "a" / "b" / "file.txt", "inside");
    write_text(outside / "secret", "outside");
    fs::create_symlink("a/b", root / "inside_link");
    fs::create_symlink("../outside", root / "out_link");
    fs::create_symlink("chain2", root / "chain1");
    fs::create_symlink("a/../../outside", root / "chain2");
    fs::create_symlink("/etc", root / "abs_link");
    fs::create_symlink("../outside/created", root / "dangling_out");
    fs::create_symlink("a/new.txt", root / "dangling_in");
    fs::create_symlink("loop", root / "loop");
  }

  // Fields initialise in declaration order, so root and outside are built from dir after it
  // exists.
  TempDir dir;
  fs::path root = dir / "root";
  fs::path outside = dir / "outside";
};

TEST_F(Beneath, ResolvesPathsThatStayInside) {
  struct Case {
    const char* relative;
    fs::path expected;
  };
  // Expected paths are lexical under root. ".." and "." are folded, inside links are followed to
  // their target, and a missing last component is accepted as a file about to be created. An empty
  // path gives root itself.
  const Case cases[] = {
      {"a/b/file.txt", root / "a/b/file.txt"},
      {"a/b/../b/./file.txt", root / "a/b/file.txt"},
      {"inside_link/file.txt", root / "a/b/file.txt"},
      {"inside_link", root / "a/b"},
      {"a/new.txt", root / "a/new.txt"},       // not there yet: a file to create
      {"dangling_in", root / "a/new.txt"},     // a link to a file not there yet, inside
      {"inside_link/new", root / "a/b/new"},
      {"a/..", root},
      {"", root},
  };
  for (const auto& c : cases) {
    const auto resolved = os::resolve_beneath(root, c.relative);
    // The streamed message is evaluated only when the assertion fails, so error() is read only
    // when there is one.
    ASSERT_TRUE(resolved.has_value()) << c.relative << ": " << resolved.error().message();
    EXPECT_EQ(*resolved, c.expected) << c.relative;
  }
}

TEST_F(Beneath, RefusesPathsThatLeave) {
  struct Case {
    const char* relative;
    FileError::Kind kind;
  };
  // Every escape is Outside, whether by "..", an absolute path, a direct, chained or absolute
  // link, or a dangling link aimed outside. A trailing slash is InvalidName, and a missing middle
  // folder or a link loop is Io.
  const Case cases[] = {
      {"../outside/secret", FileError::Kind::Outside},
      {"../x", FileError::Kind::Outside},
      {"a/../../outside", FileError::Kind::Outside},
      {"/etc/passwd", FileError::Kind::Outside},
      {"out_link", FileError::Kind::Outside},
      {"out_link/secret", FileError::Kind::Outside},
      {"out_link/not_there", FileError::Kind::Outside},
      {"chain1", FileError::Kind::Outside},
      {"chain1/secret", FileError::Kind::Outside},
      {"abs_link/passwd", FileError::Kind::Outside},
      {"dangling_out", FileError::Kind::Outside},
      {"new/", FileError::Kind::InvalidName},
      {"missing/file", FileError::Kind::Io},
      {"loop", FileError::Kind::Io},
  };
  for (const auto& c : cases) {
    const auto resolved = os::resolve_beneath(root, c.relative);
    // Printed only when the assertion fails, which is exactly when resolved holds a path to
    // dereference.
    ASSERT_FALSE(resolved.has_value()) << c.relative << " gave " << *resolved;
    EXPECT_EQ(resolved.error().kind, c.kind) << c.relative << ": " << resolved.error().message();
  }
  // The Outside message quotes the relative path as it was given.
  EXPECT_EQ(os::resolve_beneath(root, "../x").error().message(), "The path ../x leads outside its folder.");
}

TEST_F(Beneath, AnswerKeepsTheRootAsGiven) {
  const auto root_link = dir / "root_link";
  fs::create_symlink(root, root_link);
  // root_link is a symlink to root; the answer is built on root_link rather than its resolved
  // target, while the inner link is still followed.
  const auto resolved = os::resolve_beneath(root_link, "inside_link/file.txt");
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(*resolved, root_link / "a/b/file.txt");
}

TEST_F(Beneath, OpenBeneathCreatesInsideAndNeverOutside) {
  // O_EXCL demands that the file be new, so success shows this call created it.
  auto created = os::open_beneath(root, "a/created.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  ASSERT_EQ(::write(created->get(), "hi", 2), 2);
  EXPECT_EQ(read_text(root / "a/created.txt"), "hi");

  auto read = os::open_beneath(root, "inside_link/file.txt", O_RDONLY);
  ASSERT_TRUE(read.has_value());
  char buffer[16] = {};
  // "inside" is 6 bytes; the zeroed 16-byte buffer leaves it terminated for STREQ.
  EXPECT_EQ(::read(read->get(), buffer, sizeof buffer), 6);
  EXPECT_STREQ(buffer, "inside");

  // Each escape is opened with O_CREAT. Only a refusal before creation keeps outside/created from
  // existing, which is checked after the loop.
  for (const char* escape : {"dangling_out", "../outside/created", "out_link/created", "chain1/created",
                             "/tmp/vantrel-created"}) {
    auto refused = os::open_beneath(root, escape, O_WRONLY | O_CREAT, 0600);
    ASSERT_FALSE(refused.has_value()) << escape;
    EXPECT_EQ(refused.error().kind, FileError::Kind::Outside) << escape << ": " << refused.error().message();
  }
  EXPECT_FALSE(fs::exists(outside / "created"));
  // A read-only open through a leaving link is refused too, not only creation.
  EXPECT_FALSE(os::open_beneath(root, "out_link/secret", O_RDONLY).has_value());
}

}  // namespace

}  // namespace os_files_test

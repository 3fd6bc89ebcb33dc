/*
 * Tests the working-file operations (read, save, create, create_directory, rename, delete_path)
 * against a real repository whose fixture also builds a folder outside it and links pointing
 * there. Read, save and create report a WorkingFileError kind, while folder creation, rename and
 * delete report message texts, so each test checks the form its operation returns. Refusals are
 * checked by snapshotting the whole base folder before and after, so a refused call must leave no
 * entry created, moved or changed anywhere. Two tests run threads: one checks that concurrent
 * saves in one folder never collide, the other that a name made by another program mid-operation
 * is never replaced.
 */
#include "workspace/working_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "git/repo_fixture.hpp"
#include "os/temp_dir.hpp"
#include "workspace/tree_snapshot.hpp"

namespace workspace::working_file {
namespace workspace_working_file_test {
namespace {

namespace fs = std::filesystem;
using model::WorkingFile;
using model::WorkingFileError;
using workspace_test::names_with_prefix;
using workspace_test::error_or;
using workspace_test::snapshot;

// Short names for the error kinds, used as expected values throughout.
constexpr auto io = WorkingFileError::io;
constexpr auto unsupported = WorkingFileError::unsupported;
constexpr auto too_large = WorkingFileError::too_large;
constexpr auto conflict = WorkingFileError::conflict;

// Uses lstat, so a link is described itself and not its target; EXPECT rather than ASSERT lets a
// failed call still return the zeroed status.
struct ::stat lstat_of(const fs::path& path) {
  struct ::stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

::mode_t creation_mask() {
  // umask can only be read by setting it, so it is set to 0 and put back at once; tests compare
  // created modes against the default bits with this mask removed.
  const ::mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The failure of an outcome; empty for a success.
template <class T>
std::optional<WorkingFileError> failure(const std::expected<T, WorkingFileError>& outcome) {
  // Lets a save outcome be compared in one EXPECT_EQ against an expected error kind.
  if (outcome) return std::nullopt;
  return outcome.error();
}

// Builds the text gtest prints on failure; content over 40 bytes is shown as "..." so a mebibyte
// case does not flood the log, and an error is shown by its integer value.
std::string describe(const std::expected<WorkingFile, WorkingFileError>& outcome) {
  if (!outcome) return fmt::format("error {}", static_cast<int>(outcome.error()));
  return fmt::format("file {} [{}]", outcome->path, outcome->content.size() > 40 ? "..." : outcome->content);
}

// A real repository ("repo") with files, beside a folder outside it that links point into.
class WorkingFiles : public ::testing::Test {
 protected:
  // The repository is initialised before any file is written into it. Of the three links, linkdir
  // leads to the outside folder, inlink is relative and stays inside the worktree, and linkfile
  // points at a file outside.
  WorkingFiles() {
    git_test::init_repo(root_);
    write("a.txt", "alpha\n");
    write("sub/b.txt", "beta\n");
    fs::create_directories(outside_);
    os_test::write_text(outside_ / "secret.txt", "secret\n");
    fs::create_directory_symlink(outside_, root_ / "linkdir");
    fs::create_directory_symlink("sub", root_ / "inlink");
    fs::create_symlink(outside_ / "secret.txt", root_ / "linkfile");
  }

  // Permissions are applied after writing, so the umask does not alter them and bits such as
  // set-uid in 04754 reach the file as given.
  void write(const std::string& relative, const std::string& content, ::mode_t mode = 0644) {
    git_test::write_file(root_ / relative, content);
    fs::permissions(root_ / relative, static_cast<fs::perms>(mode));
  }
  std::string text(const std::string& relative) const { return os_test::read_text(root_ / relative); }
  std::vector<std::string> temporaries(const std::string& folder = ".") const {
    // Lists leftover temporary names in a folder; tests expect none after every operation,
    // successful or refused.
    return names_with_prefix(root_ / folder, temp_prefix);
  }

  os_test::TempDir base_;
  // These depend on base_ being constructed first, which holds because members initialise in
  // declaration order.
  fs::path root_ = base_ / "repo";
  fs::path outside_ = base_ / "outside";
};

// ---- The path guard ---------------------------------------------------------------------------

TEST_F(WorkingFiles, RefusesPathsThatLeaveTheWorktreeOrEnterGitBeforeTouchingAnything) {
  // Written before the snapshot so that a name merely beginning like the git folder can be read at
  // the end.
  write(".git-notes/n.txt", "n\n");
  // Covers empty, absolute, trailing-slash and doubled-slash paths, "." and ".." components, the
  // git folder in any letter case at any depth, and embedded NUL bytes; the explicit length in
  // std::string("a.txt\0.md", 9) keeps all nine bytes, which a plain literal would cut at the NUL.
  const std::vector<std::string> refused{
      "",           "/a.txt",        "a.txt/",           "sub//b.txt",  ".",
      "..",         "../outside/secret.txt", "sub/../a.txt", "./a.txt", "sub/.",
      ".git",       ".git/config",   ".GIT/config",      ".Git/HEAD",   "sub/.gIt/x",
      "/etc/hosts", std::string("a.txt\0.md", 9), std::string("sub\0/b.txt", 10),
  };
  const auto before = snapshot(base_.path());
  for (const std::string& path : refused) {
    SCOPED_TRACE("path " + path);
    EXPECT_EQ(error_or(read(root_, path), conflict), unsupported);
    // The revision is arbitrary because the path must be refused before the file is ever looked
    // at.
    EXPECT_EQ(error_or(save(root_, WorkingFile{path, "alpha\n", "0:0:0:0:0:0:0:0"}, "x"), conflict), unsupported);
    EXPECT_EQ(error_or(create(root_, path, "x"), conflict), unsupported);
    EXPECT_EQ(error_or(working_file::create_directory(root_, path), ""), not_allowed_text);
    EXPECT_EQ(error_or(working_file::rename(root_, path, "moved.txt"), ""), not_allowed_text);
    // Both the source and the target of a rename go through the guard.
    EXPECT_EQ(error_or(working_file::rename(root_, "a.txt", path), ""), not_allowed_text);
    EXPECT_EQ(error_or(delete_path(root_, path), ""), not_allowed_text);
  }
  // Comparing the whole base folder proves nothing was made or moved even outside the worktree.
  EXPECT_EQ(snapshot(base_.path()), before);
  // Names that only begin like the git folder are ordinary.
  write(".gitignore", "*.log\n");
  write(".github/ci.yml", "on: push\n");
  EXPECT_EQ(read(root_, ".gitignore").value().content, "*.log\n");
  EXPECT_EQ(read(root_, ".github/ci.yml").value().content, "on: push\n");
  EXPECT_EQ(read(root_, ".git-notes/n.txt").value().content, "n\n");
}

TEST_F(WorkingFiles, NeverPassesALinkOrAMissingFolderOnTheWay) {
  write("file.txt", "f\n");
  const std::vector<std::string> unreachable{
      "linkdir/secret.txt",  // a folder link leading out of the worktree
      "inlink/b.txt",        // a folder link that stays inside is refused all the same
      "nope/x.txt",          // a missing folder
      "file.txt/x.txt",      // a file where a folder should be
  };
  const auto before = snapshot(base_.path());
  for (const std::string& path : unreachable) {
    SCOPED_TRACE("path " + path);
    // A link on the way, a missing folder and a file used as a folder all give the same answers:
    // io for the file operations and parent_unavailable_text for the others.
    EXPECT_EQ(error_or(read(root_, path), conflict), io);
    EXPECT_EQ(error_or(save(root_, WorkingFile{path, "secret\n", "x"}, "changed\n"), conflict), io);
    EXPECT_EQ(error_or(create(root_, path, "planted\n"), conflict), io);
    EXPECT_EQ(error_or(working_file::create_directory(root_, path), ""), parent_unavailable_text);
    EXPECT_EQ(error_or(working_file::rename(root_, path, "moved.txt"), ""), parent_unavailable_text);
    EXPECT_EQ(error_or(working_file::rename(root_, "a.txt", path), ""), parent_unavailable_text);
    EXPECT_EQ(error_or(delete_path(root_, path), ""), parent_unavailable_text);
  }
  EXPECT_EQ(snapshot(base_.path()), before);
}

TEST_F(WorkingFiles, AWorktreePathThatIsALinkIsRefused) {
  const fs::path alias = base_ / "repo-link";
  fs::create_directory_symlink(root_, alias);
  // Even a link to the worktree itself is refused, as is a worktree that does not exist.
  EXPECT_EQ(error_or(read(alias, "a.txt"), conflict), io);
  EXPECT_EQ(error_or(create(alias, "new.txt", "x"), conflict), io);
  EXPECT_EQ(error_or(working_file::create_directory(alias, "made"), ""), parent_unavailable_text);
  EXPECT_FALSE(fs::exists(root_ / "new.txt"));
  EXPECT_FALSE(fs::exists(root_ / "made"));
  EXPECT_EQ(error_or(read(base_ / "no-such-repo", "a.txt"), conflict), io);
}

TEST_F(WorkingFiles, GuardMessages) {
  // io and too_large map to the same text, so a caller cannot tell them apart from the message.
  EXPECT_EQ(guard_message(unsupported), not_allowed_text);
  EXPECT_EQ(guard_message(io), parent_unavailable_text);
  EXPECT_EQ(guard_message(too_large), parent_unavailable_text);
  EXPECT_EQ(guard_message(conflict), exists_text);
}

// ---- Reading ------------------------------------------------------------------------------------

TEST_F(WorkingFiles, ReadsOnlyEditableTextFiles) {
  // want holds either the expected content or the expected error kind.
  struct Case {
    std::string path;
    std::function<void()> make;
    std::expected<std::string, WorkingFileError> want;
  };
  // Exactly max_bytes is accepted; one byte more gives too_large.
  const std::string mebibyte(max_bytes, 'm');
  const std::vector<Case> cases{
      {"plain.txt", [&] { write("plain.txt", "hello\n"); }, "hello\n"},
      {"empty.txt", [&] { write("empty.txt", ""); }, ""},
      {"utf8.txt", [&] { write("utf8.txt", "caf\xc3\xa9 \xe2\x98\x95\n"); }, "caf\xc3\xa9 \xe2\x98\x95\n"},
      {"exact.txt", [&] { write("exact.txt", mebibyte); }, mebibyte},
      {"over.txt", [&] { write("over.txt", mebibyte + "m"); }, std::unexpected(too_large)},
      {"nul.txt", [&] { write("nul.txt", std::string("a\0b", 3)); }, std::unexpected(unsupported)},
      {"latin1.txt", [&] { write("latin1.txt", "caf\xe9\n"); }, std::unexpected(unsupported)},
      {"cut.txt", [&] { write("cut.txt", "\xe2\x98"); }, std::unexpected(unsupported)},
      {"surrogate.txt", [&] { write("surrogate.txt", "\xed\xa0\x80"); }, std::unexpected(unsupported)},
      {"folder", [&] { fs::create_directory(root_ / "folder"); }, std::unexpected(unsupported)},
      {"twice.txt",
       [&] {
         write("twice.txt", "t\n");
         // A file with a second hard link is refused, like the folder, the FIFO, NUL bytes and
         // invalid UTF-8 (a Latin-1 byte, a cut sequence, an encoded surrogate).
         fs::create_hard_link(root_ / "twice.txt", root_ / "twice-again.txt");
       },
       std::unexpected(unsupported)},
      {"readonly.txt", [&] { write("readonly.txt", "r\n", 0444); }, std::unexpected(unsupported)},
      {"group-writable.txt", [&] { write("group-writable.txt", "g\n", 0460); }, "g\n"},
      {"other-writable.txt", [&] { write("other-writable.txt", "o\n", 0402); }, "o\n"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0); }, std::unexpected(unsupported)},
      {"missing.txt", [] {}, std::unexpected(io)},
      {"linkfile", [] {}, std::unexpected(io)},
      {"sub/b.txt", [] {}, "beta\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case creates its entry just before its own read; an ASSERT inside make only leaves the
    // lambda, not the test.
    c.make();
    const auto started = std::chrono::steady_clock::now();
    auto got = read(root_, c.path);
    // Opening a FIFO with no writer would block, so the time limit catches a read that waits
    // instead of refusing.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    if (!c.want) {
      EXPECT_EQ(error_or(got, conflict), c.want.error()) << describe(got);
      continue;
    }
    ASSERT_TRUE(got) << describe(got);
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->content, *c.want);
    // The revision must equal revision() of the entry's own lstat status, so the test and the code
    // derive it the same way.
    EXPECT_EQ(got->revision, revision(lstat_of(root_ / c.path)));
  }
  // Reading through linkfile and linkdir must not have touched the outside file.
  EXPECT_EQ(os_test::read_text(outside_ / "secret.txt"), "secret\n");
}

TEST_F(WorkingFiles, TheRevisionIsTheFileStatusAndChangesWithEveryWrite) {
  write("r.txt", "same\n");
  const auto status = lstat_of(root_ / "r.txt");
  const std::string token = read(root_, "r.txt").value().revision;
  // The token is device, inode, size, modification and change times in seconds and nanoseconds,
  // and mode, joined by colons; access time is not part, so the repeated read below keeps it.
  EXPECT_EQ(token, fmt::format("{}:{}:{}:{}:{}:{}:{}:{}", static_cast<std::uint64_t>(status.st_dev), status.st_ino,
                               status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_ctim.tv_sec,
                               status.st_ctim.tv_nsec, status.st_mode));
  // Reading again (the access time may move) keeps it.
  EXPECT_EQ(read(root_, "r.txt").value().revision, token);

  struct Change {
    std::string what;
    std::function<void()> apply;
  };
  const std::vector<Change> changes{
      {"the same bytes with a new modification time",
       [&] {
         // UTIME_OMIT leaves the access time alone while the modification time becomes 12345 s and
         // 678 ns; the bytes stay the same yet the revision must change.
         const struct ::timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "r.txt").c_str(), times, 0), 0);
       }},
      {"the permission bits", [&] { fs::permissions(root_ / "r.txt", static_cast<fs::perms>(0600)); }},
      {"a new file of the same content",
       [&] {
         fs::remove(root_ / "r.txt");
         // Writing another file between removal and recreation makes it less likely that the new
         // r.txt is given the freed inode number.
         write("keep-inode-busy.txt", "x");
         write("r.txt", "same\n", 0600);
       }},
  };
  // Each change is compared against the revision after the previous change, so every step must
  // move it.
  std::string previous = token;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.apply();
    const std::string now = read(root_, "r.txt").value().revision;
    EXPECT_NE(now, previous);
    previous = now;
  }
}

// ---- Saving -------------------------------------------------------------------------------------

TEST_F(WorkingFiles, SaveReplacesTheFileInOneStepKeepingItsPermissions) {
  // 04754 carries the set-uid bit; after the save the mode must be 0754, all other bits kept.
  write("sub/s.sh", "#!/bin/sh\necho old\n", 04754);
  const auto before = lstat_of(root_ / "sub/s.sh");
  const WorkingFile original = read(root_, "sub/s.sh").value();
  auto saved = save(root_, original, "#!/bin/sh\necho new\n");
  ASSERT_TRUE(saved) << describe(saved);
  const auto after = lstat_of(root_ / "sub/s.sh");
  EXPECT_EQ(saved->path, "sub/s.sh");
  EXPECT_EQ(saved->content, "#!/bin/sh\necho new\n");
  EXPECT_EQ(saved->revision, revision(after));
  EXPECT_NE(saved->revision, original.revision);
  EXPECT_EQ(text("sub/s.sh"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(after.st_mode & 07777, 0754u) << "set-id bits are not carried over";
  // A new inode with one link shows the old file was replaced by renaming a fresh one over it, and
  // the temporary was not left linked.
  EXPECT_NE(after.st_ino, before.st_ino) << "the rename puts a new file in place";
  EXPECT_EQ(after.st_nlink, 1u);
  EXPECT_TRUE(temporaries("sub").empty());
  // The answer is the next base.
  auto again = save(root_, *saved, "third\n");
  ASSERT_TRUE(again) << describe(again);
  EXPECT_EQ(text("sub/s.sh"), "third\n");
  EXPECT_EQ(read(root_, "sub/s.sh").value(), *again);
}

TEST_F(WorkingFiles, SaveOfTheContentTheFileHoldsWritesNothing) {
  // Same inode and unchanged modification time show an identical save did not write; it returns
  // the base unchanged.
  const auto before = lstat_of(root_ / "a.txt");
  const WorkingFile original = read(root_, "a.txt").value();
  auto saved = save(root_, original, "alpha\n");
  ASSERT_TRUE(saved) << describe(saved);
  EXPECT_EQ(*saved, original);
  const auto after = lstat_of(root_ / "a.txt");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(WorkingFiles, SaveRefusesABaseTheFileNoLongerMatches) {
  struct Case {
    std::string what;
    // Runs after the base is read, changing the file, the base, or both, before the save is tried.
    std::function<void(WorkingFile&)> meanwhile;  // what another program (or the caller) did
    WorkingFileError want;
  };
  const std::vector<Case> cases{
      {"another program wrote other content", [&](WorkingFile&) { os_test::write_text(root_ / "a.txt", "theirs\n"); },
       conflict},
      {"another program wrote the same bytes",
       [&](WorkingFile&) {
         const struct ::timespec times[2] = {{0, UTIME_OMIT}, {1000, 1}};
         ::utimensat(AT_FDCWD, (root_ / "a.txt").c_str(), times, 0);
       },
       conflict},
      {"the base's content is not the file's", [](WorkingFile& base) { base.content = "alpha?\n"; }, conflict},
      {"the base's revision is an old one", [](WorkingFile& base) { base.revision += "0"; }, conflict},
      {"a second link was made", [&](WorkingFile&) { fs::create_hard_link(root_ / "a.txt", root_ / "a2.txt"); },
       unsupported},
      {"the file went", [&](WorkingFile&) { fs::rename(root_ / "a.txt", base_ / "a-away.txt"); }, io},
      {"a link took its place",
       [&](WorkingFile&) {
         fs::remove(root_ / "a.txt");
         fs::create_symlink(outside_ / "secret.txt", root_ / "a.txt");
       },
       io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts over: fs::remove returns false without throwing when the name is absent, so
    // removing a2.txt is harmless in cases that never made it.
    fs::remove(root_ / "a.txt");
    fs::remove(root_ / "a2.txt");
    write("a.txt", "alpha\n");
    WorkingFile base = read(root_, "a.txt").value();
    c.meanwhile(base);
    // The snapshot is taken after the change, so it checks only that the refused save itself
    // altered nothing and left no temporary.
    const auto before = snapshot(base_.path());
    EXPECT_EQ(failure(save(root_, base, "mine\n")), c.want);
    EXPECT_EQ(snapshot(base_.path()), before);
    EXPECT_TRUE(temporaries().empty());
  }
}

TEST_F(WorkingFiles, SaveChecksTheNewContentBeforeTheFile) {
  const std::string mebibyte(max_bytes, 's');
  // absent.txt does not exist, yet the answer is too_large or unsupported rather than io, which
  // shows content is checked before the file.
  EXPECT_EQ(error_or(save(root_, WorkingFile{"absent.txt", "", "x"}, mebibyte + "s"), io), too_large);
  EXPECT_EQ(error_or(save(root_, WorkingFile{"absent.txt", "", "x"}, std::string("a\0b", 3)), io), unsupported);
  EXPECT_FALSE(fs::exists(root_ / "absent.txt"));

  auto full = save(root_, read(root_, "a.txt").value(), mebibyte);
  ASSERT_TRUE(full) << describe(full);
  EXPECT_EQ(fs::file_size(root_ / "a.txt"), max_bytes);
  // Saving an empty string is a real write that truncates the file to zero bytes.
  auto emptied = save(root_, *full, "");
  ASSERT_TRUE(emptied) << describe(emptied);
  EXPECT_EQ(fs::file_size(root_ / "a.txt"), 0u);
  EXPECT_EQ(read(root_, "a.txt").value(), *emptied);
}

TEST_F(WorkingFiles, SavesRunningTogetherInOneFolderNeverShareATemporaryName) {
  constexpr int writers = 12;
  constexpr int rounds = 15;
  for (int i = 0; i < writers; ++i) write(fmt::format("sub/f{}.txt", i), "0\n");
  // Each thread writes only its own slot, so the counts need no locking.
  std::vector<int> failures(writers, 0);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < writers; ++i) {
      threads.emplace_back([&, i] {
        const std::string path = fmt::format("sub/f{}.txt", i);
        auto base = read(root_, path);
        // A failed save becomes the next base, and the loop stops on that empty outcome.
        for (int round = 1; round <= rounds && base; ++round) {
          auto saved = save(root_, *base, fmt::format("{}\n", round));
          if (!saved) ++failures[i];
          base = std::move(saved);
        }
      });
    }
  }
  for (int i = 0; i < writers; ++i) {
    EXPECT_EQ(failures[i], 0) << i;
    EXPECT_EQ(text(fmt::format("sub/f{}.txt", i)), fmt::format("{}\n", rounds));
  }
  EXPECT_TRUE(temporaries("sub").empty());
}

// ---- Creating -----------------------------------------------------------------------------------

TEST_F(WorkingFiles, CreateMakesAPrivateFileWithOneLink) {
  auto made = create(root_, "sub/new.txt", "fresh\n");
  ASSERT_TRUE(made) << describe(made);
  const auto status = lstat_of(root_ / "sub/new.txt");
  // The created file is 0600 less the umask, and its single link shows no temporary name still
  // refers to it.
  EXPECT_EQ(status.st_mode & 07777, 0600u & ~creation_mask());
  EXPECT_EQ(status.st_nlink, 1u);
  EXPECT_EQ(text("sub/new.txt"), "fresh\n");
  EXPECT_EQ(*made, read(root_, "sub/new.txt").value());
  EXPECT_TRUE(temporaries("sub").empty());

  auto empty = create(root_, "empty.txt", "");
  ASSERT_TRUE(empty) << describe(empty);
  EXPECT_EQ(empty->content, "");
  EXPECT_EQ(fs::file_size(root_ / "empty.txt"), 0u);
}

// Existing files, folders and links, even a link to nothing, are all conflicts; content refused
// for size or NUL bytes leaves nothing behind.
TEST_F(WorkingFiles, CreateNeverReplacesAnEntryOfTheName) {
  fs::create_directory(root_ / "folder");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  const std::string mebibyte(max_bytes, 'c');
  struct Case {
    std::string path;
    std::string content;
    WorkingFileError want;
  };
  const std::vector<Case> cases{
      {"a.txt", "replaced\n", conflict},
      {"folder", "replaced\n", conflict},
      {"dangling", "replaced\n", conflict},    // a link to nothing is a name all the same
      {"linkfile", "replaced\n", conflict},    // and a link to a file outside is never written through
      {"big.txt", mebibyte + "c", too_large},  // nothing is made for content refused
      {"nul.txt", std::string("a\0b", 3), unsupported},
  };
  const auto before = snapshot(base_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(error_or(create(root_, c.path, c.content), io), c.want);
    EXPECT_TRUE(temporaries().empty());
  }
  EXPECT_EQ(snapshot(base_.path()), before);
  // The dangling link's target was not created, so create did not write through the link.
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

// ---- Folders and renames -----------------------------------------------------------------------

TEST_F(WorkingFiles, CreateDirectoryMakesOnlyTheLastFolder) {
  // Only the last component is made, with mode 0755 less the umask; a missing parent gives
  // parent_unavailable_text.
  ASSERT_TRUE(working_file::create_directory(root_, "sub/made")) << "a folder below an existing one";
  EXPECT_EQ(lstat_of(root_ / "sub/made").st_mode & 07777, 0755u & ~creation_mask());
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  struct Case {
    std::string path;
    std::string_view want;
  };
  const std::vector<Case> cases{
      {"sub/made", exists_text},
      {"a.txt", exists_text},
      {"dangling", exists_text},
      {"missing/made", parent_unavailable_text},
      {"sub/.git", not_allowed_text},
  };
  const auto before = snapshot(base_.path());
  // The second argument is "made", which differs from every expected text.
  for (const Case& c : cases) EXPECT_EQ(error_or(working_file::create_directory(root_, c.path), "made"), c.want) << c.path;
  EXPECT_EQ(snapshot(base_.path()), before);
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

TEST_F(WorkingFiles, RenameMovesEntriesAndRefusesToReplace) {
  write("d/inner/deep.txt", "deep\n");
  struct Case {
    std::string from;
    std::string to;
    std::expected<void, std::string> want;
  };
  // Cases run in order and build on each other: a.txt becomes renamed.txt then sub/moved.txt, and
  // d becomes e, which later cases use as an existing target.
  const std::vector<Case> cases{
      {"a.txt", "renamed.txt", {}},
      {"renamed.txt", "sub/moved.txt", {}},  // into another folder of the worktree
      {"d", "e", {}},                        // a folder with its contents
      {"linkfile", "sub/link-moved", {}},    // a link itself, not what it points to
      {"sub/b.txt", "sub/moved.txt", std::unexpected(std::string(exists_text))},
      {"sub/b.txt", "inlink", std::unexpected(std::string(exists_text))},
      {"sub/b.txt", "e", std::unexpected(std::string(exists_text))},
      {"gone.txt", "there.txt", std::unexpected(std::string(missing_text))},
      {"e", "e/inner/e", std::unexpected(std::string(rename_failed_text))},  // a folder into itself
      {"sub/b.txt", ".git/hooks/pre-commit", std::unexpected(std::string(not_allowed_text))},
      {"../outside/secret.txt", "stolen.txt", std::unexpected(std::string(not_allowed_text))},
      {"linkdir/secret.txt", "stolen.txt", std::unexpected(std::string(parent_unavailable_text))},
      {"sub/b.txt", "linkdir/b.txt", std::unexpected(std::string(parent_unavailable_text))},
  };
  const auto outside = snapshot(outside_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    const auto before = snapshot(root_);
    auto got = working_file::rename(root_, c.from, c.to);
    EXPECT_EQ(got, c.want);
    if (!c.want) {
      // A refused rename must leave the worktree exactly as before.
      EXPECT_EQ(snapshot(root_), before);
    }
  }
  EXPECT_EQ(text("sub/moved.txt"), "alpha\n");
  EXPECT_EQ(text("e/inner/deep.txt"), "deep\n");
  EXPECT_FALSE(fs::exists(root_ / "d"));
  // The moved link still points at the outside file, so the link itself was moved, not its target.
  EXPECT_EQ(fs::read_symlink(root_ / "sub/link-moved"), outside_ / "secret.txt");
  EXPECT_EQ(text("sub/b.txt"), "beta\n");
  EXPECT_EQ(snapshot(outside_), outside);
}

// Another program makes the target name while renames and creations run. Whenever it made the
// name, the name keeps its content and the operation answers that it exists: the check before the
// final step can be outrun, the final step itself never replaces.
TEST_F(WorkingFiles, ANameMadeAfterTheCheckIsNeverReplaced) {
  // run reports true when the operation itself made t.txt.
  struct Operation {
    std::string name;
    std::function<bool()> run;  // true when it made "t.txt"
  };
  const std::vector<Operation> operations{
      {"rename", [&] { return working_file::rename(root_, "s.txt", "t.txt").has_value(); }},
      {"create", [&] { return working_file::create(root_, "t.txt", "mine").has_value(); }},
  };
  const fs::path target = root_ / "t.txt";
  for (const Operation& operation : operations) {
    SCOPED_TRACE(operation.name);
    std::atomic<int> round{0};
    std::atomic<int> attempted{0};
    std::atomic<bool> made{false};
    std::atomic<bool> stop{false};
    // On each new round the racer tries to make t.txt exclusively and write "theirs"; it stores
    // made before attempted, so once the main thread sees attempted equal to the round, made
    // belongs to that round.
    std::jthread racer([&] {
      int seen = 0;
      while (!stop) {
        const int now = round.load();
        if (now == seen) continue;
        seen = now;
        os::Fd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        made = file && ::write(file.get(), "theirs", 6) == 6;
        attempted = now;
      }
    });
    int replaced = 0;
    int raced = 0;
    for (int i = 1; i <= 300; ++i) {
      // Each round removes the target and rewrites s.txt before releasing the racer, so the two
      // sides start every round from the same state.
      fs::remove(target);
      write("s.txt", "mine");
      round = i;
      const bool done = operation.run();
      while (attempted != i) std::this_thread::yield();
      // If the operation made the name first, the racer's exclusive open fails and the round is
      // skipped; only names the racer made are judged.
      if (!made) continue;
      ++raced;
      // When the racer made the name, the operation must report failure, t.txt must still hold
      // "theirs", and s.txt must still hold "mine".
      if (done || os_test::read_text(target) != "theirs" || os_test::read_text(root_ / "s.txt") != "mine") ++replaced;
    }
    // The racer loop only watches this flag; without it the jthread's join at the end of the
    // iteration would never return.
    stop = true;
    EXPECT_EQ(replaced, 0) << "of " << raced << " names made by the other program";
    EXPECT_TRUE(temporaries().empty());
  }
}

}  // namespace
}  // namespace workspace_working_file_test
}  // namespace workspace::working_file

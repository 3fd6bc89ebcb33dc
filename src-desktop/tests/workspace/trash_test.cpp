/*
 * Tests for delete_path, run against a real repository in a temporary folder, checking the Trash
 * it writes to. That Trash has a "files" folder that receives the moved entry and an "info" folder
 * that receives a ".trashinfo" record with the escaped origin path and the deletion date. The
 * fixture points XDG_DATA_HOME at a data folder of its own, so bin() is the home Trash. Snapshots
 * of the whole temporary tree show that each refused or failed call leaves every file as it was. A
 * second file system, when one is present, shows entries going to a ".Trash-<uid>" at its top.
 */
#include "workspace/trash.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "git/repo_fixture.hpp"
#include "os/temp_dir.hpp"
#include "support/scoped_env.hpp"
#include "workspace/tree_snapshot.hpp"
#include "workspace/working_file.hpp"

namespace workspace::working_file {
namespace workspace_trash_test {
namespace {

namespace fs = std::filesystem;
using workspace_test::error_or;
using workspace_test::snapshot;

// Sorted so comparisons do not depend on directory order; the error_code makes a missing folder
// give an empty list instead of throwing, which the failure tests rely on.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The info file's record with its deletion time checked and taken out.
std::string record_without_date(const fs::path& info) {
  const std::string text = os_test::read_text(info);
  // The record must end with a DeletionDate line of the form 2024-01-31T12:00:00 and a newline;
  // [\s\S]* (not ".") lets the capture span the earlier lines.
  static const std::regex dated(R"(([\s\S]*)DeletionDate=\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\n)");
  std::smatch match;
  // A mismatch returns the raw text with a prefix, so the failing expectation shows the whole
  // record and can never equal an expected one.
  if (!std::regex_match(text, match, dated)) return "undated: " + text;
  return match[1].str();
}

// A repository and a folder outside it, with the home Trash in a data folder of the test's own.
class Trash : public ::testing::Test {
 protected:
  // The two links lead outside the worktree, so tests can check that nothing is deleted or
  // followed through them.
  Trash() {
    git_test::init_repo(root_);
    git_test::write_file(root_ / "a.txt", "alpha\n");
    git_test::write_file(root_ / "docs/guide/intro.md", "intro\n");
    git_test::write_file(outside_ / "secret.txt", "secret\n");
    fs::create_directory_symlink(outside_, root_ / "linkdir");
    fs::create_symlink(outside_ / "secret.txt", root_ / "linkfile");
  }

  fs::path bin() const { return data_ / "Trash"; }

  // Declaration order matters: base_ is made first, so the paths below can be built from it, and
  // data_home_ is set last; data_ itself is never created here.
  os_test::TempDir base_;
  fs::path root_ = base_ / "repo";
  fs::path outside_ = base_ / "outside";
  fs::path data_ = base_ / "data";
  test_support::ScopedEnv data_home_{"XDG_DATA_HOME", data_.string()};
};

TEST_F(Trash, TheHomeTrashFollowsTheDataFolderRules) {
  struct Case {
    std::optional<std::string> data_home;
    fs::path want;
  };
  const fs::path home = base_ / "home";
  test_support::ScopedEnv home_env("HOME", home.string());
  const std::vector<Case> cases{
      {"/srv/data", "/srv/data/Trash"},
      {std::nullopt, home / ".local/share/Trash"},
      {"", home / ".local/share/Trash"},
      {"relative/data", home / ".local/share/Trash"},  // not absolute: ignored
  };
  // Each iteration sets XDG_DATA_HOME inside its own scope, with std::nullopt standing for an
  // unset variable.
  for (const Case& c : cases) {
    test_support::ScopedEnv env("XDG_DATA_HOME", c.data_home);
    EXPECT_EQ(trash::home_trash().value(), c.want) << c.data_home.value_or("(unset)");
  }
}

// The odd names check escaping: a space becomes %20, "%" becomes %25, and the UTF-8 bytes C3 A9
// become %C3%A9.
TEST_F(Trash, DeleteMovesEntriesToTheHomeTrashWithTheirOrigin) {
  git_test::write_file(root_ / "odd name 100%.txt", "odd\n");
  git_test::write_file(root_ / "caf\xc3\xa9.txt", "cafe\n");
  struct Case {
    std::string target;
    std::string escaped;  // the recorded origin below the worktree
  };
  const std::vector<Case> cases{
      {"a.txt", "a.txt"},
      {"docs/guide", "docs/guide"},  // a folder with what it holds
      {"linkfile", "linkfile"},      // the link itself; what it points to stays
      {"odd name 100%.txt", "odd%20name%20100%25.txt"},
      {"caf\xc3\xa9.txt", "caf%C3%A9.txt"},
  };
  const auto outside = snapshot(outside_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const fs::path entry = root_ / c.target;
    const std::string before = workspace_test::describe(entry);
    // error_or turns success into "moved", so a failure prints delete_path's error text.
    ASSERT_EQ(error_or(delete_path(root_, c.target), "moved"), "moved");
    // symlink_status checks the entry itself, so the link case passes only when the link is gone,
    // whatever its target does.
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
    const std::string name = fs::path(c.target).filename().string();
    // Moved, not copied: the same inode, times and content.
    EXPECT_EQ(workspace_test::describe(bin() / "files" / name), before);
    // The recorded Path is the escaped worktree root, then "/", then the escaped target, followed
    // by the date line.
    EXPECT_EQ(record_without_date(bin() / "info" / (name + ".trashinfo")),
              "[Trash Info]\nPath=" + trash::escape_path(root_.string()) + "/" + c.escaped + "\n");
  }
  EXPECT_EQ(os_test::read_text(bin() / "files/guide/intro.md"), "intro\n");
  // Only "docs/guide" was trashed, so its parent must stay.
  EXPECT_TRUE(fs::exists(root_ / "docs"));
  EXPECT_EQ(snapshot(outside_), outside);
  // The Trash folder is made readable and writable by its owner alone, 0700.
  EXPECT_EQ(fs::status(bin()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A name counts as taken when either "files" or "info" holds it, so here .2 is skipped as well and
// the entry lands at "a.txt.3".
TEST_F(Trash, ANameTakenInTheTrashGivesTheEntryAnother) {
  // Another program's claim on "a.txt" (its info file) and a leftover "a.txt.2" without one.
  git_test::write_file(bin() / "info/a.txt.trashinfo", "[Trash Info]\nPath=/elsewhere/a.txt\n");
  git_test::write_file(bin() / "files/a.txt.2", "leftover\n");
  ASSERT_TRUE(delete_path(root_, "a.txt"));
  EXPECT_EQ(os_test::read_text(bin() / "files/a.txt.3"), "alpha\n");
  EXPECT_EQ(names_in(bin() / "info"), (std::vector<std::string>{"a.txt.3.trashinfo", "a.txt.trashinfo"}));
  EXPECT_EQ(os_test::read_text(bin() / "info/a.txt.trashinfo"), "[Trash Info]\nPath=/elsewhere/a.txt\n");
  EXPECT_EQ(os_test::read_text(bin() / "files/a.txt.2"), "leftover\n");

  // The same name trashed again is numbered on.
  git_test::write_file(root_ / "a.txt", "alpha again\n");
  ASSERT_TRUE(delete_path(root_, "a.txt"));
  EXPECT_EQ(os_test::read_text(bin() / "files/a.txt.4"), "alpha again\n");
}

// 244 'n' bytes plus three two-byte "é" make 250. An info name may be 255 bytes, which leaves a
// 245-byte stem beside ".trashinfo". Byte 245 is the first half of an "é", so the stem must drop
// back to 244.
TEST_F(Trash, ALongNameStillFitsItsInfoFile) {
  // 250 bytes whose cut for ".trashinfo" falls inside a two-byte character.
  const std::string name = std::string(244, 'n') + "\xc3\xa9\xc3\xa9\xc3\xa9";
  ASSERT_EQ(name.size(), 250u);
  git_test::write_file(root_ / name, "long\n");
  ASSERT_TRUE(delete_path(root_, name));
  const std::vector<std::string> infos = names_in(bin() / "info");
  ASSERT_EQ(infos.size(), 1u);
  const std::string stem = infos[0].substr(0, infos[0].size() - std::string(".trashinfo").size());
  EXPECT_LE(infos[0].size(), 255u);
  EXPECT_TRUE(name.starts_with(stem)) << stem;
  EXPECT_EQ(stem.size(), 244u) << "the cut never splits a character";
  // The moved entry in "files" takes the same shortened stem as its info file.
  EXPECT_EQ(os_test::read_text(bin() / "files" / stem), "long\n");
}

// Moving "docs" into "docs/data/Trash/files" fails after the info record has been written; both
// Trash folders must end up empty again.
TEST_F(Trash, AMoveThatFailsTakesItsInfoBack) {
  // The Trash inside the very folder being trashed: a folder cannot move into itself.
  const fs::path inner_data = root_ / "docs/data";
  test_support::ScopedEnv data_home("XDG_DATA_HOME", inner_data.string());
  EXPECT_EQ(error_or(delete_path(root_, "docs"), ""), trash_failed_text);
  EXPECT_EQ(os_test::read_text(root_ / "docs/guide/intro.md"), "intro\n");
  EXPECT_TRUE(names_in(inner_data / "Trash/info").empty());
  EXPECT_TRUE(names_in(inner_data / "Trash/files").empty());
}

TEST_F(Trash, ATrashThatCannotBeMadeLeavesTheEntry) {
  const std::vector<std::function<void()>> broken{
      [&] { git_test::write_file(data_, "a file where the data folder should be\n"); },
      [&] { git_test::write_file(bin() / "files", "a file where a folder should be\n"); },
      [&] { fs::create_directories(bin() / "files"), fs::create_directory_symlink(outside_, bin() / "info"); },
  };
  // Each case starts from no data folder at all and then breaks one step of making the Trash. The
  // snapshot covers "outside" too, so a record written through the "info" link would show.
  for (std::size_t i = 0; i < broken.size(); ++i) {
    SCOPED_TRACE(i);
    fs::remove_all(data_);
    broken[i]();
    const auto before = snapshot(base_.path());
    EXPECT_EQ(error_or(delete_path(root_, "a.txt"), ""), trash_failed_text);
    EXPECT_EQ(snapshot(base_.path()), before);
  }
}

// Every case is refused before the Trash is made: afterwards bin() must not exist and nothing
// under base_ may change. A path through "linkdir" is refused because its parent is a link.
TEST_F(Trash, DeleteRefusesWhatItCannotReachSafely) {
  struct Case {
    std::string target;
    std::string_view want;
  };
  const std::vector<Case> cases{
      {"gone.txt", missing_text},
      {"docs/gone/x.txt", parent_unavailable_text},
      {"linkdir/secret.txt", parent_unavailable_text},
      {"../outside/secret.txt", not_allowed_text},
      {".git", not_allowed_text},
      {".git/config", not_allowed_text},
      {"docs/", not_allowed_text},
  };
  const auto before = snapshot(base_.path());
  for (const Case& c : cases) EXPECT_EQ(error_or(delete_path(root_, c.target), ""), c.want) << c.target;
  EXPECT_EQ(snapshot(base_.path()), before);
  EXPECT_FALSE(fs::exists(bin()));
}

TEST_F(Trash, AnEntryOnAnotherFileSystemGoesToTheTrashAtItsTop) {
  struct ::stat shm {};
  struct ::stat here {};
  // Runs only when /dev/shm is a writable folder on a device other than the test's temporary
  // folder.
  if (::stat("/dev/shm", &shm) != 0 || !S_ISDIR(shm.st_mode) || ::access("/dev/shm", W_OK) != 0 ||
      ::stat(base_.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second writable file system at /dev/shm";
  const fs::path top = "/dev/shm";
  const fs::path bin = top / fmt::format(".Trash-{}", ::geteuid());
  // An existing .Trash-<uid> is shared with other programs, so it is removed at the end only if
  // this test made it.
  const bool bin_existed = fs::exists(bin);

  std::string pattern = (top / "vantrel-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  const fs::path worktree = folder / "repo";
  git_test::init_repo(worktree);
  git_test::write_file(worktree / "notes/today.txt", "today\n");
  // The mkdtemp suffix makes the name unique, so it cannot collide with entries already in a
  // shared Trash.
  const std::string name = fmt::format("today-{}.txt", folder.filename().string());
  fs::rename(worktree / "notes/today.txt", worktree / "notes" / name);

  auto outcome = delete_path(worktree, "notes/" + name);
  const fs::path info = bin / "info" / (name + ".trashinfo");
  const std::string moved = os_test::read_text(bin / "files" / name);
  const std::string record = record_without_date(info);
  // Cleanup comes before the assertions, so a failing ASSERT cannot leave files behind in
  // /dev/shm.
  std::error_code ec;
  fs::remove(bin / "files" / name, ec);
  fs::remove(info, ec);
  if (!bin_existed) fs::remove_all(bin, ec);
  fs::remove_all(folder, ec);

  ASSERT_EQ(error_or(outcome, "moved"), "moved");
  EXPECT_EQ(moved, "today\n");
  // Paths in a Trash at the top of a file system are recorded from that top.
  EXPECT_EQ(record, "[Trash Info]\nPath=" + trash::escape_path(fs::relative(worktree, top).string()) + "/notes/" +
                        name + "\n");
  EXPECT_FALSE(fs::exists(data_)) << "the home Trash is not used";
}

// Letters, digits, "-", "_", ".", "~" and "/" are kept; every other byte becomes "%" and two
// uppercase hex digits, so 0xFF gives %FF.
TEST(TrashPaths, EscapeEverythingButUnreservedCharactersAndSlashes) {
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases{
      {"/home/u/a-b_c.d~e", "/home/u/a-b_c.d~e"},
      {"/a b/%/#?&=+", "/a%20b/%25/%23%3F%26%3D%2B"},
      {"/\xc3\xa9\xff", "/%C3%A9%FF"},
      {"/tab\there\nnew", "/tab%09here%0Anew"},
  };
  for (const Case& c : cases) EXPECT_EQ(trash::escape_path(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace workspace_trash_test
}  // namespace workspace::working_file

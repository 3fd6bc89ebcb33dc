/*
 * Tests the worktree location setting: a mode and an optional custom folder stored as JSON,
 * together with the managed root derived from the home folder. load returns what is stored and
 * falls back to the whole default for any damage. get combines that with the managed root into a
 * full location. set checks a given folder, keeps the stored folder when none is given, and writes
 * the file. prepare_parent creates a worktree's parent folder only directly under a root the
 * current setting allows, and reads the setting again on every call.
 */
#include "projects/worktree_location.hpp"

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/temp_dir.hpp"

namespace projects::worktree_location {
namespace projects_worktree_location_test {
namespace {

namespace fs = std::filesystem;
using model::WorktreeLocation;
using model::WorktreeLocationMode;
using os_test::read_text;
using os_test::write_text;

// The failure's text, or a marker that the operation succeeded.
template <class T>
std::string failure(const std::expected<T, std::string>& outcome) {
  // Turns a result into one string, so EXPECT_EQ can compare error texts and print a success
  // readably.
  return outcome ? std::string("(succeeded)") : outcome.error();
}

class WorktreeLocationTest : public ::testing::Test {
 protected:
  fs::path data() const { return tmp / "data" / "vantrel"; }
  fs::path file() const { return data() / "worktree-location.json"; }
  // Never created; the managed root is derived from this path as text only.
  fs::path home() const { return tmp / "home"; }
  std::string managed() const { return (home() / ".vantrel" / "worktrees").string(); }
  // Builds the expected location with the managed root always filled in from the fixture's home.
  WorktreeLocation location(WorktreeLocationMode mode, std::optional<std::string> custom) const {
    return {mode, std::move(custom), managed()};
  }
  os_test::TempDir tmp;
};

TEST_F(WorktreeLocationTest, NoFileIsTheManagedFolder) {
  EXPECT_EQ(load(data()), Stored{});
  EXPECT_EQ(get(data(), home()), location(WorktreeLocationMode::managed, std::nullopt));
  // Pure path arithmetic: the home folder need not exist.
  EXPECT_EQ(managed_root("/home/u"), fs::path("/home/u/.vantrel/worktrees"));
  // The home folder as text: bytes that are not UTF-8 become U+FFFD.
  EXPECT_EQ(describe({}, "/home/\xff").managed_root, "/home/\xef\xbf\xbd/.vantrel/worktrees");
  EXPECT_FALSE(fs::exists(data()));
}

// Missing members take their defaults, unknown members, whitespace and an explicit null are
// accepted, and any other damage yields the whole default rather than the valid part.
TEST_F(WorktreeLocationTest, WhatTheFileReadsAs) {
  struct Case {
    std::string text;
    Stored stored;
  };
  const Stored fallback{};
  const std::vector<Case> cases{
      {R"({"mode": "beside", "customPath": "/w"})", {WorktreeLocationMode::beside, "/w"}},
      {R"({"customPath": "/w"})", {WorktreeLocationMode::managed, "/w"}},
      {R"({"mode": "inside"})", {WorktreeLocationMode::inside, std::nullopt}},
      {R"({"mode": "custom", "customPath": null, "other": [1, 2]})", {WorktreeLocationMode::custom, std::nullopt}},
      {"  {\"mode\": \"custom\", \"customPath\": \"/w\"}\n\n", {WorktreeLocationMode::custom, "/w"}},
      // Anything damaged is the default.
      {R"({"mode": "elsewhere", "customPath": "/w"})", fallback},
      {R"({"mode": "beside", "customPath": 7})", fallback},
      {R"({"mode": "beside", "mode": "inside"})", fallback},
      {R"({"mode": "beside"} x)", fallback},
      {R"(["beside", "/w"])", fallback},
      {R"("beside")", fallback},
      {"", fallback},
      {"not json", fallback},
      {"{\"mode\": \"beside\", \"customPath\": \"/w\xff\"}", fallback},
  };
  fs::create_directories(data());
  for (const Case& c : cases) {
    write_text(file(), c.text);
    EXPECT_EQ(load(data()), c.stored) << c.text;
  }
  // A stored "custom" without its folder is reported as managed.
  write_text(file(), R"({"mode": "custom"})");
  // Unlike load, get does not report custom mode when no folder is stored.
  EXPECT_EQ(get(data(), home()), location(WorktreeLocationMode::managed, std::nullopt));
  // A file that cannot be read at all.
  fs::remove(file());
  // A folder where the file should be cannot be read, and load treats that as the default.
  fs::create_directory(file());
  EXPECT_EQ(load(data()), fallback);
}

TEST_F(WorktreeLocationTest, ChangesKeepTheCustomFolderAcrossModes) {
  const fs::path custom = tmp / "custom";
  struct Step {
    WorktreeLocationMode mode;
    std::optional<std::string> given;
    WorktreeLocation after;
  };
  // Steps share one file. Step 2 gives the folder with two trailing slashes under managed mode,
  // and it is stored without them. Steps 3 and 4 give no folder, so the stored one stays. Step 5
  // replaces it with a path that does not exist, and the check after the loop shows set creates
  // nothing there.
  const std::vector<Step> steps{
      {WorktreeLocationMode::beside, std::nullopt, location(WorktreeLocationMode::beside, std::nullopt)},
      // A folder given with another mode is stored all the same, without its trailing slashes.
      {WorktreeLocationMode::managed, custom.string() + "//", location(WorktreeLocationMode::managed, custom.string())},
      {WorktreeLocationMode::beside, std::nullopt, location(WorktreeLocationMode::beside, custom.string())},
      {WorktreeLocationMode::custom, std::nullopt, location(WorktreeLocationMode::custom, custom.string())},
      {WorktreeLocationMode::inside, "/not/yet/there", location(WorktreeLocationMode::inside, "/not/yet/there")},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto result = set(data(), home(), steps[i].mode, steps[i].given);
    ASSERT_TRUE(result.has_value()) << i << ": " << result.error();
    EXPECT_EQ(*result, steps[i].after) << i;
    EXPECT_EQ(get(data(), home()), steps[i].after) << i;
  }
  EXPECT_EQ(read_text(file()), "{\n  \"mode\": \"inside\",\n  \"customPath\": \"/not/yet/there\"\n}");
  EXPECT_FALSE(fs::exists("/not/yet/there"));
  ASSERT_TRUE(set(data(), home(), WorktreeLocationMode::managed, std::nullopt));
  // Returning to managed mode still writes the custom folder.
  EXPECT_EQ(read_text(file()), "{\n  \"mode\": \"managed\",\n  \"customPath\": \"/not/yet/there\"\n}");
}

TEST_F(WorktreeLocationTest, RefusedFoldersLeaveTheFileAsItWas) {
  write_text(tmp / "a-file", "x");
  fs::create_directories(tmp / "folder");
  fs::create_symlink(tmp / "a-file", tmp / "link-to-file");
  fs::create_symlink(tmp / "folder", tmp / "link-to-folder");
  struct Case {
    std::string given;
    std::string error;  // empty: accepted
  };
  const std::string not_absolute(not_absolute_folder);
  const std::string a_file(path_is_file);
  // Refused as not absolute: empty, the root in any spelling, relative paths, any ".." component,
  // and an embedded NUL, kept by building the string with an explicit length. A "." component, a
  // link to a folder and a path below a regular file are accepted. A link to a file is refused
  // even with a trailing slash.
  const std::vector<Case> cases{
      {"", not_absolute},
      {"/", not_absolute},
      {"///", not_absolute},
      {"/.", not_absolute},
      {"/./", not_absolute},
      {"relative/folder", not_absolute},
      {"./folder", not_absolute},
      {"/a/../b", not_absolute},
      {"/a/..", not_absolute},
      {std::string("/a\0b", 4), not_absolute},
      {(tmp / "a-file").string(), a_file},
      {(tmp / "link-to-file").string() + "/", a_file},
      {(tmp / "link-to-folder").string(), ""},
      {(tmp / "a-file" / "below").string(), ""},  // nothing can exist there: accepted
      {"/a/./b", ""},
      {"/top", ""},
  };
  // The baseline every refused case is compared against.
  ASSERT_TRUE(set(data(), home(), WorktreeLocationMode::beside, "/kept"));
  const std::string before = read_text(file());
  for (const Case& c : cases) {
    const auto result = set(data(), home(), WorktreeLocationMode::custom, c.given);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.given << ": " << result.error();
      // Expects the given folder minus a single trailing slash.
      EXPECT_EQ(result->custom_path, c.given.ends_with('/') ? c.given.substr(0, c.given.size() - 1) : c.given);
      // Restores the baseline, so the comparison below also holds after accepted cases.
      ASSERT_TRUE(set(data(), home(), WorktreeLocationMode::beside, "/kept"));
    } else {
      ASSERT_FALSE(result.has_value()) << c.given;
      EXPECT_EQ(result.error(), c.error) << c.given;
    }
    EXPECT_EQ(read_text(file()), before) << c.given;
  }
}

TEST_F(WorktreeLocationTest, CustomNeedsAFolderGivenOrStored) {
  EXPECT_EQ(failure(set(data(), home(), WorktreeLocationMode::custom, std::nullopt)), choose_folder_first);
  // The refusal happens before anything is written.
  EXPECT_FALSE(fs::exists(file()));
  // A damaged file counts as no folder stored, and is replaced by the next save.
  fs::create_directories(data());
  // Truncated JSON, so load falls back to the default and no folder counts as stored.
  write_text(file(), R"({"mode": "custom", "customPath": "/w",)");
  EXPECT_EQ(failure(set(data(), home(), WorktreeLocationMode::custom, std::nullopt)), choose_folder_first);
  const auto result = set(data(), home(), WorktreeLocationMode::inside, std::nullopt);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, location(WorktreeLocationMode::inside, std::nullopt));
  // The damaged text is replaced outright, with a null customPath.
  EXPECT_EQ(read_text(file()), "{\n  \"mode\": \"inside\",\n  \"customPath\": null\n}");
}

TEST_F(WorktreeLocationTest, AFailedSaveKeepsTheSetting) {
  // A folder in the file's place cannot be read (the default) and cannot be replaced.
  fs::create_directories(file());
  EXPECT_EQ(failure(set(data(), home(), WorktreeLocationMode::beside, std::nullopt)), not_saved);
  EXPECT_TRUE(fs::is_directory(file()));
  // The failed save leaves no temporary sibling behind.
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
  // A data folder that cannot be made.
  write_text(tmp / "plain", "x");
  // The data folder would sit under a regular file, so it cannot be created.
  EXPECT_EQ(failure(set(tmp / "plain" / "data", home(), WorktreeLocationMode::beside, std::nullopt)), not_saved);
}

TEST_F(WorktreeLocationTest, PreparingAParentCreatesOnlyFoldersTheSettingAllows) {
  const fs::path managed_folder = managed();
  const fs::path custom = tmp / "custom";
  // The custom folder is an allowed root whatever the mode.
  ASSERT_TRUE(set(data(), home(), WorktreeLocationMode::beside, custom.string()));
  write_text(tmp / "blocker", "x");
  struct Case {
    fs::path parent;
    bool created;
  };
  // A parent is created only when it is a root itself or exactly one level below one, allowing "."
  // and a trailing slash. Two levels down, any "..", a sibling whose name merely begins with the
  // root's name, and paths outside every root are skipped, yet the call still succeeds.
  const std::vector<Case> cases{
      {managed_folder / "repo", true},
      {managed_folder / "other" / "", true},
      {managed_folder / "." / "dotted", true},
      {custom, true},
      {custom / "repo", true},
      {managed_folder / "a" / "b", false},  // two levels below
      {custom / "x" / "y", false},
      {managed_folder / ".." / "sibling", false},
      {managed_folder / "x" / "..", false},
      {tmp / "elsewhere", false},
      {home() / ".vantrel" / "worktrees-2", false},
      {"relative/managed", false},
  };
  for (const Case& c : cases) {
    const auto prepared = prepare_parent(data(), home(), c.parent);
    ASSERT_TRUE(prepared.has_value()) << c.parent << ": " << prepared.error();
    EXPECT_EQ(fs::is_directory(c.parent), c.created) << c.parent;
  }
  // Created as the user's folders are: the file-creation mask applies to 0777.
  struct ::stat entry {};
  ASSERT_EQ(::stat((managed_folder / "repo").c_str(), &entry), 0);
  // The mask can only be read by setting it, so it is set to 0 and restored at once.
  const ::mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(entry.st_mode & 0777, 0777 & ~mask);
  // An existing folder and an empty parent are left alone, even outside the roots.
  EXPECT_TRUE(prepare_parent(data(), home(), tmp.path()).has_value());
  // Neither call creates anything; both succeed.
  EXPECT_TRUE(prepare_parent(data(), home(), "").has_value());
  // Something that is not a folder where a qualifying parent goes: the creation's error.
  write_text(custom / "taken", "x");
  // The failure from creating the folder is returned as the operating system's error text.
  EXPECT_EQ(failure(prepare_parent(data(), home(), custom / "taken")), "File exists (os error 17)");
  write_text(managed_folder / "taken", "x");
  EXPECT_EQ(failure(prepare_parent(data(), home(), managed_folder / "taken")), "File exists (os error 17)");
}

TEST_F(WorktreeLocationTest, WithoutACustomFolderOnlyTheManagedRootQualifies) {
  const fs::path custom = tmp / "custom";
  // No custom folder is stored yet, so this succeeds without creating anything.
  ASSERT_TRUE(prepare_parent(data(), home(), custom / "repo").has_value());
  EXPECT_FALSE(fs::exists(custom));
  ASSERT_TRUE(prepare_parent(data(), home(), managed_root(home()) / "repo").has_value());
  EXPECT_TRUE(fs::is_directory(managed_root(home()) / "repo"));
  // The setting is read again every time.
  ASSERT_TRUE(set(data(), home(), WorktreeLocationMode::custom, custom.string()));
  // The same call now creates the folder, because the new setting is read again.
  ASSERT_TRUE(prepare_parent(data(), home(), custom / "repo").has_value());
  EXPECT_TRUE(fs::is_directory(custom / "repo"));
}

}  // namespace
}  // namespace projects_worktree_location_test
}  // namespace projects::worktree_location

/*
 * Tests for the branch archive store, a JSON file under a data folder that maps repository path
 * text to an ordered list of archived branch names. load reads it, set and rename change it, and
 * save writes a whole map. Each test gets a fresh TempDir, so the data folder starts out missing.
 * The cases fix the exact text written, the order of keys and names, how a damaged file makes
 * every operation fail and stay untouched, that a failed write keeps the old file, and that
 * changes from several threads are not lost.
 */
#include "projects/archive.hpp"

#include <expected>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/temp_dir.hpp"

namespace projects::archive {
namespace projects_archive_test {
namespace {

namespace fs = std::filesystem;
using os_test::read_text;
using os_test::write_text;
using Names = std::vector<std::string>;

// The failure's text, or a marker that the operation succeeded.
template <class T>
std::string failure(const std::expected<T, std::string>& outcome) {
  // A single EXPECT_EQ on this string both checks the outcome and prints the store's message when
  // it differs.
  return outcome ? std::string("(succeeded)") : outcome.error();
}

class ArchiveTest : public ::testing::Test {
 protected:
  // Two levels below the temporary folder, so the first write has to create missing parent
  // folders.
  fs::path data() const { return tmp / "data" / "vantrel"; }
  fs::path file() const { return data() / "archived-branches.json"; }
  // A load failure becomes an exception, which gtest reports as a failed test, so good-file tests
  // can compare ArchiveMap values directly.
  ArchiveMap loaded() const {
    auto archive = load(data());
    if (!archive) throw std::runtime_error(archive.error());
    return *archive;
  }
  os_test::TempDir tmp;
};

// The expected text uses two-space indentation, one name per line, and has no trailing newline.
TEST_F(ArchiveTest, NoFileHasNoMarksAndTheFirstMarkCreatesIt) {
  EXPECT_EQ(loaded(), ArchiveMap{});
  EXPECT_FALSE(fs::exists(data()));
  ASSERT_TRUE(set(data(), "/work/app", "old", true).has_value());
  EXPECT_EQ(read_text(file()), "{\n  \"/work/app\": [\n    \"old\"\n  ]\n}");
}

// All steps share one file, so each step's after map is the whole state left by every earlier
// step. The streamed index names the step that failed.
TEST_F(ArchiveTest, SettingAndClearingMarks) {
  struct Step {
    std::string repository, branch;
    bool archived;
    ArchiveMap after;
  };
  const std::vector<Step> steps{
      {"/r", "a", true, {{"/r", {"a"}}}},
      {"/r", "b", true, {{"/r", {"a", "b"}}}},
      // Archived again: moved to the end.
      {"/r", "a", true, {{"/r", {"b", "a"}}}},
      {"/r", "missing", false, {{"/r", {"b", "a"}}}},
      // Keys in byte order; the same folder under another text is another key.
      {"/r/", "a", true, {{"/r", {"b", "a"}}, {"/r/", {"a"}}}},
      {"/Q", "x", true, {{"/Q", {"x"}}, {"/r", {"b", "a"}}, {"/r/", {"a"}}}},
      {"/r", "b", false, {{"/Q", {"x"}}, {"/r", {"a"}}, {"/r/", {"a"}}}},
      // The last mark of a repository takes its key with it.
      {"/r", "a", false, {{"/Q", {"x"}}, {"/r/", {"a"}}}},
      {"/Q", "x", false, {{"/r/", {"a"}}}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    ASSERT_TRUE(set(data(), s.repository, s.branch, s.archived).has_value()) << i;
    EXPECT_EQ(loaded(), s.after) << i;
  }
  // Once the last mark is cleared the map is empty, and the file holds "{}" rather than being
  // removed.
  ASSERT_TRUE(set(data(), "/r/", "a", false));
  EXPECT_EQ(read_text(file()), "{}");
  // Clearing what is not there still writes the file.
  write_text(file(), R"({"/r": ["a"]})");
  // The compact hand-written text comes back in the indented form, which shows that a rewrite
  // happened even though "b" was never marked.
  ASSERT_TRUE(set(data(), "/r", "b", false));
  EXPECT_EQ(read_text(file()), "{\n  \"/r\": [\n    \"a\"\n  ]\n}");
}

// Each case saves its before map over the last case's file. rename only touches "/r", so "/other"
// keeps "old" in the last case.
TEST_F(ArchiveTest, RenamingCarriesTheMarkOver) {
  struct Case {
    ArchiveMap before;
    std::string old_name, new_name;
    ArchiveMap after;
  };
  // A renamed archived branch goes to the end of its list, as re-archiving does in set.
  const std::vector<Case> cases{
      {{{"/r", {"a", "old", "b"}}}, "old", "new", {{"/r", {"a", "b", "new"}}}},
      {{{"/r", {"old"}}}, "old", "new", {{"/r", {"new"}}}},
      // Not archived: a stale mark under the new name goes.
      {{{"/r", {"new", "a"}}}, "old", "new", {{"/r", {"a"}}}},
      {{{"/r", {"new"}}}, "old", "new", {{"/r", Names{}}}},
      {{{"/r", {"a"}}}, "old", "new", {{"/r", {"a"}}}},
      // Both names marked: one mark, under the new name, at the end.
      {{{"/r", {"new", "old", "a"}}}, "old", "new", {{"/r", {"a", "new"}}}},
      {{{"/other", {"old"}}, {"/r", {"old"}}}, "old", "new", {{"/other", {"old"}}, {"/r", {"new"}}}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(save(data(), c.before));
    ASSERT_TRUE(rename(data(), "/r", c.old_name, c.new_name).has_value());
    EXPECT_EQ(loaded(), c.after);
  }
  // An emptied list stays in the file.
  ASSERT_TRUE(save(data(), {{"/r", {"new"}}}));
  // The only mark, "new", is stale and "old" is not archived, so the list is emptied. Unlike set,
  // rename keeps the key with "[]".
  ASSERT_TRUE(rename(data(), "/r", "old", "new"));
  EXPECT_EQ(read_text(file()), "{\n  \"/r\": []\n}");
  // A repository without marks writes nothing.
  write_text(file(), R"({"/other": ["old"]})");
  // With no "/r" key at all, no rewrite happens, so the compact text survives byte for byte.
  ASSERT_TRUE(rename(data(), "/r", "old", "new").has_value());
  EXPECT_EQ(read_text(file()), R"({"/other": ["old"]})");
}

// write_text opens an ofstream, which does not create folders, so the data folder is made first.
TEST_F(ArchiveTest, WhatTheFileReads) {
  fs::create_directories(data());
  // A key given twice keeps its later list; other white space is fine.
  write_text(file(), "\n{ \"/r\": [\"a\"], \"/s\": [], \"/r\": [\"b\", \"c\"] }\n");
  // "/s" with an empty list still loads as a key.
  EXPECT_EQ(loaded(), (ArchiveMap{{"/r", {"b", "c"}}, {"/s", {}}}));
}

TEST_F(ArchiveTest, ADamagedFileFailsEveryOperationAndIsNeverOverwritten) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The JSON reader's message, with where it stopped.
  const std::string not_a_map = "invalid type: sequence, expected a map at line 1 column 1";
  // Every syntax and type error gives the JSON reader's text with line and column. Bytes that are
  // not UTF-8 get the store's own sentence instead.
  const std::vector<Case> cases{
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", not_a_map},
      {R"(["/r", ["a"]])", not_a_map},
      {R"({"/r": "a"})", "invalid type: string \"a\", expected a sequence at line 1 column 10"},
      {R"({"/r": ["a", 1]})", "invalid type: integer `1`, expected a string at line 1 column 14"},
      {R"({"/r": [null]})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"/r": ["a"]} {})", "trailing characters at line 1 column 15"},
      {R"({"/r": ["a"],})", "trailing comma at line 1 column 14"},
      {"{\"/r\": [\"a\xff\"]}", "The file does not hold valid UTF-8 text."},
  };
  fs::create_directories(data());
  // Each operation must refuse, including clearing and renaming. The last check proves that none
  // of them replaced the damaged text.
  for (const Case& c : cases) {
    write_text(file(), c.text);
    EXPECT_EQ(failure(load(data())), c.error) << c.text;
    EXPECT_EQ(failure(set(data(), "/r", "a", true)), c.error) << c.text;
    EXPECT_EQ(failure(set(data(), "/r", "a", false)), c.error) << c.text;
    EXPECT_EQ(failure(rename(data(), "/r", "a", "b")), c.error) << c.text;
    EXPECT_EQ(read_text(file()), c.text);
  }
  fs::remove(file());
  // A folder at the file's path makes the read fail with the OS error text.
  fs::create_directory(file());
  EXPECT_EQ(failure(load(data())), "Is a directory (os error 21)");
  EXPECT_EQ(failure(set(data(), "/r", "a", true)), "Is a directory (os error 21)");
  // The failed set neither removed the folder nor wrote into it.
  EXPECT_TRUE(fs::is_empty(file()));
}

TEST_F(ArchiveTest, AFailedSaveKeepsTheOldFile) {
  ASSERT_TRUE(set(data(), "/r", "a", true));
  const std::string before = read_text(file());
  // A non-empty folder at the file's ".tmp" sibling path makes the save fail there. The file
  // inside keeps the folder from being replaced as an empty one.
  fs::create_directory(file().string() + ".tmp");
  write_text(file().string() + ".tmp/keep", "x");
  EXPECT_EQ(failure(set(data(), "/r", "b", true)), "Is a directory (os error 21)");
  EXPECT_EQ(read_text(file()), before);
}

// Four threads add 8 new branches each (32), and thread 0 renames the single first mark eight
// times, from renamed-0 to renamed-8. That gives 33 names. A lost write would lower the count, and
// a rename that missed an earlier rename would leave no renamed-8.
TEST_F(ArchiveTest, ConcurrentChangesAreAllKept) {
  ASSERT_TRUE(set(data(), "/r", "renamed-0", true));
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        const std::string branch = "b" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(set(data(), "/r", branch, true).has_value());
        if (t == 0) {
          EXPECT_TRUE(rename(data(), "/r", "renamed-" + std::to_string(i), "renamed-" + std::to_string(i + 1)));
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  const Names names = loaded().at("/r");
  // 32 added branches plus the one mark carried through the renames.
  EXPECT_EQ(names.size(), 33u);
  EXPECT_EQ(std::ranges::count(names, "renamed-8"), 1);
}

}  // namespace
}  // namespace projects_archive_test
}  // namespace projects::archive

/*
 * Tests for the recent-repositories store, a JSON array file under the data folder. list reads it,
 * and record, record_in_background, pin, forget, restore and save change it. An entry holds a
 * path, a name, whole-second openedAt and pinned. Each test gets a fresh TempDir and a
 * ManualClock. on_disk parses the file directly, so background recordings can be compared with
 * what list reports before flush writes them. The cases fix the file's text, the cap on unpinned
 * entries, how an opened worktree becomes an entry, failure on unreadable files, kept files after
 * failed writes, concurrency and the write lock's poisoned state.
 */
#include "projects/recents.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "os/temp_dir.hpp"

namespace projects::recents {
namespace projects_recents_test {
namespace {

namespace fs = std::filesystem;
using model::RecentRepository;
using os_test::read_text;
using os_test::write_text;
using Entries = std::vector<RecentRepository>;

// The failure's text, or a marker that the operation succeeded.
template <class T>
std::string failure(const std::expected<T, std::string>& outcome) {
  // A single EXPECT_EQ both checks the outcome and prints the store's message when it differs.
  return outcome ? std::string("(succeeded)") : outcome.error();
}

// 2024-01-01T00:00:00Z, where a ManualClock starts, in seconds since 1970.
constexpr std::int64_t start_seconds = 1'704'067'200;

// main_path defaults to path, so a linked worktree is made by passing a different main_path. The
// fixed name shows when an entry's name falls back to the info instead of coming from the folder.
model::RepositoryInfo opened(const std::string& path, const std::string& main_path = "") {
  model::RepositoryInfo info;
  info.path = path;
  info.main_path = main_path.empty() ? path : main_path;
  info.common_path = info.main_path + "/.git";
  info.name = "display-name";
  return info;
}

// Keeps only the paths, for checks of order and count.
std::vector<std::string> paths(const Entries& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.path);
  return out;
}

class RecentsTest : public ::testing::Test {
 protected:
  // Two levels below the temporary folder, so the first write must create it and a listing can be
  // checked to leave it missing.
  fs::path data() const { return tmp / "data" / "vantrel"; }
  fs::path file() const { return data() / "recent-repositories.json"; }
  // A failure becomes an exception, so tests can compare Entries values directly.
  Entries listed() const {
    auto entries = list(data());
    if (!entries) throw std::runtime_error(entries.error());
    return *entries;
  }
  // The list as the file holds it.
  Entries on_disk() const {
    // Parses with the model's reader, bypassing list, which includes background recordings that
    // have not been written yet.
    auto entries = model::read_recent_repositories(read_text(file()));
    if (!entries) throw std::runtime_error(entries.error().message);
    return *entries;
  }
  os_test::TempDir tmp;
  // Starts at start_seconds and moves only through advance. Calls that omit it use record's
  // default clock, and those tests zero or ignore the time.
  base::ManualClock clock;
};

TEST_F(RecentsTest, NoFileIsAnEmptyListAndTheFirstRecordingCreatesIt) {
  EXPECT_EQ(listed(), Entries{});
  EXPECT_FALSE(fs::exists(data()));
  // 1.5 seconds past the start is stored as start_seconds + 1, because the time is cut to whole
  // seconds.
  clock.advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(record(data(), opened("/work/app"), clock).has_value());
  const Entries entries = listed();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "/work/app");
  // The name is the path's last component, not the info's name.
  EXPECT_EQ(entries[0].name, "app");
  EXPECT_EQ(entries[0].opened_at, start_seconds + 1) << "whole seconds of the clock's wall time";
  EXPECT_FALSE(entries[0].pinned);
  // Keys come in this fixed order with four-space indentation inside objects, and there is no
  // trailing newline.
  EXPECT_EQ(read_text(file()), "[\n  {\n    \"path\": \"/work/app\",\n    \"name\": \"app\",\n    \"openedAt\": " +
                                   std::to_string(start_seconds + 1) + ",\n    \"pinned\": false\n  }\n]");
}

// save writes the entries exactly as given and in their order. "Ä" is written as raw UTF-8, quotes
// are escaped and negative times are kept.
TEST_F(RecentsTest, TheFileIsWrittenIndentedInListOrder) {
  ASSERT_TRUE(save(data(), {}).has_value());
  EXPECT_EQ(read_text(file()), "[]");
  // The aggregate fields are path, name, opened_at and pinned, in that order.
  ASSERT_TRUE(save(data(), {{"/b", "b", 2, true}, {"/a", "Ä \"a\"", -1, false}}).has_value());
  EXPECT_EQ(read_text(file()),
            "[\n  {\n    \"path\": \"/b\",\n    \"name\": \"b\",\n    \"openedAt\": 2,\n    \"pinned\": true\n  },\n"
            "  {\n    \"path\": \"/a\",\n    \"name\": \"Ä \\\"a\\\"\",\n    \"openedAt\": -1,\n    \"pinned\": false\n  }\n]");
  EXPECT_EQ(listed(), (Entries{{"/b", "b", 2, true}, {"/a", "Ä \"a\"", -1, false}}));
}

TEST_F(RecentsTest, RecordingKeepsTheTwentyNewestUnpinnedAndEveryPinned) {
  // The clock is never advanced, so every entry gets the same time. Order comes from recording
  // order, newest first, and the cap keeps /r/24 down to /r/5.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(record(data(), opened("/r/" + std::to_string(i)), clock));
  std::vector<std::string> expected;
  for (int i = 24; i >= 5; --i) expected.push_back("/r/" + std::to_string(i));
  EXPECT_EQ(paths(listed()), expected);

  // A pinned entry keeps its place among the others while newer ones go in front of it.
  ASSERT_TRUE(pin(data(), "/r/10", true));
  for (int i = 25; i < 50; ++i) ASSERT_TRUE(record(data(), opened("/r/" + std::to_string(i)), clock));
  Entries entries = listed();
  // 20 unpinned (/r/49 to /r/30) plus the pinned one, which ends up last because everything newer
  // went in front of it.
  ASSERT_EQ(entries.size(), 21u);
  EXPECT_EQ(entries.back().path, "/r/10");
  EXPECT_TRUE(entries.back().pinned);
  EXPECT_EQ(entries.front().path, "/r/49");
  EXPECT_EQ(entries[19].path, "/r/30");

  // Reopening it moves it to the front, pinned still, with a fresh time, once.
  clock.advance(std::chrono::seconds(90));
  ASSERT_TRUE(record(data(), opened("/r/10"), clock));
  entries = listed();
  ASSERT_EQ(entries.size(), 21u);
  EXPECT_EQ(entries.front().path, "/r/10");
  EXPECT_TRUE(entries.front().pinned);
  EXPECT_EQ(entries.front().opened_at, start_seconds + 90);
  EXPECT_EQ(std::ranges::count(paths(entries), "/r/10"), 1);
  // Moving the pinned entry forward evicts nothing, so /r/30 stays last and the count stays 21.
  EXPECT_EQ(entries.back().path, "/r/30");
}

// The entry takes main_path, not path. Its name is the last component, skipping a trailing "/" or
// ".", while the path is stored as given. Invalid UTF-8 is replaced by the bytes shown. With no
// last component, as for "/" and "/work/..", the name falls back to the info's name.
TEST_F(RecentsTest, AnEntryIsTheMainWorkingTreeNamedAfterItsFolder) {
  struct Case {
    model::RepositoryInfo info;
    RecentRepository entry;  // without time
  };
  const std::vector<Case> cases{
      // A linked worktree is recorded as its main working tree.
      {opened("/work/app-wt/feature", "/work/app"), {"/work/app", "app"}},
      {opened("/work/lib/"), {"/work/lib/", "lib"}},
      {opened("/work/dot/."), {"/work/dot/.", "dot"}},
      // The file holds text: bytes that are not UTF-8 are replaced, in the path as in the name.
      {opened("/work/bad\xff"), {"/work/bad\xef\xbf\xbd", "bad\xef\xbf\xbd"}},
      // No last component: the name git's folder gave.
      {opened("/"), {"/", "display-name"}},
      {opened("/work/.."), {"/work/..", "display-name"}},
  };
  // Each record puts its entry at the front and earlier entries stay, so front is always the case
  // just recorded. opened_at is zeroed because the default clock is not controlled here.
  for (const Case& c : cases) {
    ASSERT_TRUE(record(data(), c.info).has_value()) << c.info.path;
    RecentRepository front = listed().front();
    front.opened_at = 0;
    EXPECT_EQ(front, c.entry) << c.info.path;
  }
  // Paths are compared byte for byte: "/work/lib" is another entry than "/work/lib/".
  ASSERT_TRUE(record(data(), opened("/work/lib")));
  EXPECT_EQ(std::ranges::count(paths(listed()), "/work/lib/"), 1);
  EXPECT_EQ(listed().size(), cases.size() + 1);
}

// pin and forget on a path that is not listed still write the file, as "[]" when there is no file.
TEST_F(RecentsTest, PinningAndForgettingWriteWithoutTheCap) {
  // Nothing listed: the file appears as an empty list.
  ASSERT_TRUE(pin(data(), "/nowhere", true).has_value());
  EXPECT_EQ(read_text(file()), "[]");
  fs::remove(file());
  ASSERT_TRUE(forget(data(), "/nowhere").has_value());
  EXPECT_EQ(read_text(file()), "[]");

  // The cap leaves /r/20 to /r/1. After /r/20 is pinned, recording /r/21 keeps 20 unpinned entries
  // beside it.
  for (int i = 0; i < 21; ++i) ASSERT_TRUE(record(data(), opened("/r/" + std::to_string(i))));
  ASSERT_TRUE(pin(data(), "/r/20", true));
  ASSERT_TRUE(record(data(), opened("/r/21")));
  ASSERT_EQ(listed().size(), 21u);  // 20 unpinned and the pinned one
  const Entries before = listed();
  ASSERT_TRUE(pin(data(), "/unknown", true));
  ASSERT_TRUE(forget(data(), "/unknown"));
  EXPECT_EQ(listed(), before);
  // Unpinned, it is the 21st unpinned entry until the next recording.
  ASSERT_TRUE(pin(data(), "/r/20", false));
  EXPECT_EQ(listed().size(), 21u);
  ASSERT_TRUE(forget(data(), "/r/21"));
  ASSERT_TRUE(record(data(), opened("/r/22")));
  EXPECT_EQ(listed().size(), 20u);
  // Forgetting removes every entry of the path.
  ASSERT_TRUE(save(data(), {{"/x", "x", 3}, {"/y", "y", 2}, {"/x", "x2", 1}}));
  ASSERT_TRUE(forget(data(), "/x"));
  EXPECT_EQ(paths(listed()), std::vector<std::string>{"/y"});
  // Pinning sets the first entry of the path only.
  ASSERT_TRUE(save(data(), {{"/x", "x", 3}, {"/x", "x2", 1}}));
  ASSERT_TRUE(pin(data(), "/x", true));
  EXPECT_EQ(listed(), (Entries{{"/x", "x", 3, true}, {"/x", "x2", 1, false}}));
}

// restore places an entry before the first listed entry with a smaller time. A tie at 20 goes
// after the existing "/b", 99 goes to the front, and -5 goes last. Name and pinned are taken as
// passed.
TEST_F(RecentsTest, RestoringPutsAnEntryBackByItsTime) {
  ASSERT_TRUE(save(data(), {{"/c", "c", 30}, {"/b", "b", 20, true}, {"/a", "a", 10}}));
  ASSERT_TRUE(restore(data(), {"/tie", "tie", 20, false}).has_value());
  ASSERT_TRUE(restore(data(), {"/new", "taken on trust", 99, true}).has_value());
  ASSERT_TRUE(restore(data(), {"/old", "old", -5, false}).has_value());
  EXPECT_EQ(listed(), (Entries{{"/new", "taken on trust", 99, true},
                               {"/c", "c", 30},
                               {"/b", "b", 20, true},
                               {"/tie", "tie", 20},
                               {"/a", "a", 10},
                               {"/old", "old", -5}}));

  // An entry already listed writes nothing at all.
  write_text(file(), R"([{"path": "/a", "name": "a", "openedAt": 1}])");
  // The path is already listed, so the file keeps its compact hand-written bytes, and the passed
  // name, time and pin are ignored.
  ASSERT_TRUE(restore(data(), {"/a", "other", 500, true}).has_value());
  EXPECT_EQ(read_text(file()), R"([{"path": "/a", "name": "a", "openedAt": 1}])");

  // The cap applies: a restored entry older than twenty others is dropped again.
  Entries many;
  // Times 100 down to 81. A restored unpinned entry at time 1 lands 21st and is cut, while a
  // pinned one survives at the end.
  for (int i = 0; i < 20; ++i) many.push_back({"/m/" + std::to_string(i), "m", 100 - i});
  ASSERT_TRUE(save(data(), many));
  ASSERT_TRUE(restore(data(), {"/older", "o", 1, false}));
  EXPECT_EQ(listed(), many);
  ASSERT_TRUE(restore(data(), {"/pinned-older", "o", 1, true}));
  EXPECT_EQ(listed().back().path, "/pinned-older");
}

TEST_F(RecentsTest, RestoringRefusesPathsThatAreNotAbsolute) {
  ASSERT_TRUE(save(data(), {{"/a", "a", 1}}));
  const std::string before = read_text(file());
  // An empty path, relative paths, an embedded NUL or a leading space each give invalid_entry, and
  // the file stays byte for byte the same.
  for (const std::string& path : {std::string(), std::string("relative/x"), std::string("./x"),
                                 std::string("/with\0nul", 9), std::string(" /x")}) {
    EXPECT_EQ(failure(restore(data(), {path, "x", 5, false})), invalid_entry) << path;
    EXPECT_EQ(read_text(file()), before) << path;
  }
}

TEST_F(RecentsTest, AFileThatCannotBeReadFailsEveryOperationAndStays) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Unlike the archive store, every parse failure here is one fixed message. The reader's own text
  // is not passed on, and only invalid UTF-8 has a message of its own.
  const std::string bad(unreadable);
  // Refused: a missing openedAt, empty or blank text, a trailing value, a duplicate key, a string
  // or fractional time, a null pinned, arrays instead of objects, a lone object and a trailing
  // comma.
  const std::vector<Case> cases{
      {R"([{"path": "/a", "name": "a"}])", bad},  // no openedAt
      {"", bad},
      {"   ", bad},
      {R"([{"path": "/a", "name": "a", "openedAt": 1}] [])", bad},
      {R"([{"path": "/a", "path": "/b", "name": "a", "openedAt": 1}])", bad},
      {R"([{"path": "/a", "name": "a", "openedAt": "1"}])", bad},
      {R"([{"path": "/a", "name": "a", "openedAt": 1.5}])", bad},
      {R"([{"path": "/a", "name": "a", "openedAt": 1, "pinned": null}])", bad},
      {R"([["/a", "a", 1, false]])", bad},
      {R"({"path": "/a", "name": "a", "openedAt": 1})", bad},
      {R"([{"path": "/a", "name": "a", "openedAt": 1},])", bad},
      {"[{\"path\": \"/a\xff\", \"name\": \"a\", \"openedAt\": 1}]", "The file does not hold valid UTF-8 text."},
  };
  fs::create_directories(data());
  for (const Case& c : cases) {
    write_text(file(), c.text);
    EXPECT_EQ(failure(list(data())), c.error) << c.text;
    EXPECT_EQ(failure(record(data(), opened("/new"))), c.error) << c.text;
    // The background recording also fails at once, because the file is read before the call
    // returns.
    EXPECT_EQ(failure(record_in_background(data(), opened("/new"))), c.error) << c.text;
    EXPECT_EQ(failure(pin(data(), "/a", true)), c.error) << c.text;
    EXPECT_EQ(failure(forget(data(), "/a")), c.error) << c.text;
    EXPECT_EQ(failure(restore(data(), {"/r", "r", 1, false})), c.error) << c.text;
    EXPECT_EQ(read_text(file()), c.text);
  }
  // A folder in the file's place cannot be read as text.
  fs::remove(file());
  // A folder in the file's place gives the OS error text from every reading operation.
  fs::create_directory(file());
  EXPECT_EQ(failure(list(data())), "Is a directory (os error 21)");
  EXPECT_EQ(failure(record(data(), opened("/new"))), "Is a directory (os error 21)");
  EXPECT_EQ(failure(record_in_background(data(), opened("/new"))), "Is a directory (os error 21)");
  // Lets any queued background write finish first, so the check sees its effect. The folder must
  // still be there.
  flush();
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(RecentsTest, AnEntryWithAnUnknownKeyStillReads) {
  fs::create_directories(data());
  // An unknown key is skipped whatever its value, keys may come in any order, and a missing pinned
  // reads as false.
  write_text(file(), R"([{"name": "a", "extra": {"x": [1]}, "openedAt": 7, "path": "/a"}])");
  EXPECT_EQ(listed(), (Entries{{"/a", "a", 7, false}}));
}

TEST_F(RecentsTest, AFailedSaveKeepsTheOldFile) {
  ASSERT_TRUE(record(data(), opened("/a")));
  const std::string before = read_text(file());
  // A non-empty folder at the ".tmp" sibling path makes the save fail there, and the file inside
  // keeps it from being replaced as an empty folder.
  fs::create_directory(file().string() + ".tmp");
  write_text(file().string() + ".tmp/keep", "x");
  EXPECT_EQ(failure(record(data(), opened("/b"))), "Is a directory (os error 21)");
  EXPECT_EQ(read_text(file()), before);
  // A data folder that cannot be made.
  write_text(tmp / "plain", "x");
  // A data folder below a plain file cannot be created, which gives the OS error text for that.
  EXPECT_EQ(failure(record(tmp / "plain" / "data", opened("/b"))), "Not a directory (os error 20)");
}

// Each thread records five paths of its own and pins each one. A lost write would drop an entry or
// leave one unpinned. All 20 end up pinned, so the cap removes none.
TEST_F(RecentsTest, ConcurrentChangesAreAllKept) {
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        EXPECT_TRUE(record(data(), opened(path)).has_value());
        EXPECT_TRUE(pin(data(), path, true).has_value());
      }
    });
  }
  for (auto& w : workers) w.join();
  const Entries entries = listed();
  EXPECT_EQ(entries.size(), 20u);
  EXPECT_TRUE(std::ranges::all_of(entries, &RecentRepository::pinned));
}

TEST_F(RecentsTest, RecordingsInTheBackgroundAreListedAtOnceAndReachTheFileInOrder) {
  ASSERT_TRUE(record(data(), opened("/a"), clock).has_value());
  // Two openings in quick succession: each is listed at once, and both end in the file.
  ASSERT_TRUE(record_in_background(data(), opened("/b"), clock).has_value());
  // A background recording shows up in list at once, before its write.
  EXPECT_EQ(paths(listed()), (std::vector<std::string>{"/b", "/a"}));
  ASSERT_TRUE(record_in_background(data(), opened("/c"), clock).has_value());
  EXPECT_EQ(paths(listed()), (std::vector<std::string>{"/c", "/b", "/a"}));
  // A change that waits for its write finds them and is written after them.
  ASSERT_TRUE(pin(data(), "/b", true).has_value());
  EXPECT_EQ(on_disk(), (Entries{{"/c", "c", start_seconds, false}, {"/b", "b", start_seconds, true},
                                {"/a", "a", start_seconds, false}}));
  ASSERT_TRUE(record_in_background(data(), opened("/a"), clock).has_value());
  flush();
  // The re-recorded /a moves to the front. After flush, the file and the list agree.
  EXPECT_EQ(paths(on_disk()), (std::vector<std::string>{"/a", "/c", "/b"}));
  EXPECT_EQ(on_disk(), listed());
}

TEST_F(RecentsTest, ConcurrentRecordingsInTheBackgroundAreAllWritten) {
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(record_in_background(data(), opened("/t" + std::to_string(t) + "/" + std::to_string(i))).has_value());
      }
    });
  }
  for (auto& w : workers) w.join();
  flush();
  auto written = paths(on_disk());
  // Interleaving between threads makes the order unpredictable, so only the set of paths is
  // compared. Exactly 20 fit under the cap.
  std::ranges::sort(written);
  std::vector<std::string> expected;
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 5; ++i) expected.push_back("/t" + std::to_string(t) + "/" + std::to_string(i));
  EXPECT_EQ(written, expected);
}

TEST_F(RecentsTest, AFailedWriteInTheBackgroundLeavesTheListAsTheFileHoldsIt) {
  ASSERT_TRUE(record(data(), opened("/a")).has_value());
  const std::string before = read_text(file());
  fs::create_directory(file().string() + ".tmp");
  write_text(file().string() + ".tmp/keep", "x");
  // The opening is not refused: only its write fails, later.
  EXPECT_TRUE(record_in_background(data(), opened("/b")).has_value());
  // The blocked ".tmp" path makes the queued write fail after record_in_background has already
  // succeeded.
  flush();
  EXPECT_EQ(read_text(file()), before);
  // After the failed write, list shows the file's content again, without /b.
  EXPECT_EQ(paths(listed()), std::vector<std::string>{"/a"});
}

// The child process takes the lock, throws while holding it, and checks that the lock is poisoned.
// Every writing operation then returns the unavailable text, while list still works and no file
// appears. restore with an empty path also gets unavailable, not invalid_entry, so the lock state
// is checked before the entry. std::_Exit ends the child without running destructors, including
// the TempDir removal, and passes the result as the exit code.
TEST_F(RecentsTest, AHolderThatFailedBreaksTheLock) {
  // The lock is process-wide, so it is broken in a child process of its own.
  EXPECT_EXIT(
      {
        try {
          // The guard is dropped by the exception, and that leaves the lock poisoned.
          auto hold = WRITE_LOCK.lock();
          throw std::runtime_error("failed while holding the lock");
        } catch (const std::runtime_error&) {
        }
        const std::string text(unavailable);
        const bool ok = WRITE_LOCK.poisoned() && failure(record(data(), opened("/a"))) == text &&
                        failure(pin(data(), "/a", true)) == text && failure(forget(data(), "/a")) == text &&
                        failure(restore(data(), {"", "", 0, false})) == text && list(data()).has_value() &&
                        !fs::exists(file());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The child's poisoning happened in its own process, so the parent's lock is untouched and
  // recording works.
  EXPECT_FALSE(WRITE_LOCK.poisoned());
  EXPECT_TRUE(record(data(), opened("/a")).has_value());
}

}  // namespace
}  // namespace projects_recents_test
}  // namespace projects::recents

/*
 * Tests the store of request targets: for each repository key, a default base and per-branch
 * bases, kept together in one JSON file under the data folder. get only reads and never creates
 * the file or its folder. set applies one change and returns the repository's new targets, so most
 * checks compare that result, a fresh get and sometimes the file's exact text. The failure tests
 * cover an unreadable file (fixed message, file untouched), a failed write (old file kept) and
 * threads sharing one lock, which the last test poisons inside a child process.
 */
#include "projects/request_targets.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/temp_dir.hpp"

namespace projects::request_targets {
namespace projects_request_targets_test {
namespace {

namespace fs = std::filesystem;
using model::RequestTargets;
using os_test::read_text;
using os_test::write_text;

// Expected from both get and set whenever the saved file exists but cannot be parsed, or is not a
// file at all.
const std::string unreadable = "The saved request targets could not be read.";

class RequestTargetsTest : public ::testing::Test {
 protected:
  // Only a path under the temporary folder; nothing creates it in advance, so the first test can
  // check that reading leaves it absent.
  fs::path data() const { return tmp / "data" / "vantrel"; }
  fs::path file() const { return data() / "request-targets.json"; }
  const fs::path repo{"/work/app/.git"};
  os_test::TempDir tmp;
};

TEST_F(RequestTargetsTest, NothingSavedGivesEmptyTargetsAndTheFirstSetCreatesTheFile) {
  const auto none = get(data(), repo);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(*none, RequestTargets{});
  EXPECT_FALSE(fs::exists(data()));

  // The arguments after the key are branch, base and the branch to inherit; with no branch, the
  // base becomes the repository default.
  const auto saved = set(data(), repo, std::nullopt, "main", std::nullopt);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(*saved, (RequestTargets{"main", {}}));
  // Written with two-space indentation, no trailing newline, and defaultBase ahead of branchBases.
  EXPECT_EQ(read_text(file()), "{\n  \"/work/app/.git\": {\n    \"defaultBase\": \"main\",\n    \"branchBases\": {}\n  }\n}");
  EXPECT_EQ(get(data(), repo).value(), (RequestTargets{"main", {}}));
}

TEST_F(RequestTargetsTest, EachKindOfChange) {
  struct Step {
    std::optional<std::string> branch, base, inherit;
    RequestTargets after;
  };
  // Steps run in order on one file, each starting from the state the previous step left. At step 6
  // the default becomes "main" and "fix" is named to inherit, so its "release" entry goes and
  // branchBases is empty. At step 8, no branch and no base clears the default but keeps x.
  const std::vector<Step> steps{
      {std::nullopt, "develop", std::nullopt, {"develop", {}}},
      // A branch base equal to the default is still its own entry.
      {"feature", "develop", std::nullopt, {"develop", {{"feature", "develop"}}}},
      {"fix", "release", std::nullopt, {"develop", {{"feature", "develop"}, {"fix", "release"}}}},
      // A branch without a base inherits the default again; removing what is not there is no error.
      {"feature", std::nullopt, std::nullopt, {"develop", {{"fix", "release"}}}},
      {"absent", std::nullopt, std::nullopt, {"develop", {{"fix", "release"}}}},
      // A new default with a branch made to follow it, in one save.
      {std::nullopt, "main", "fix", {"main", {}}},
      {"x", "main", std::nullopt, {"main", {{"x", "main"}}}},
      {std::nullopt, std::nullopt, std::nullopt, {std::nullopt, {{"x", "main"}}}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const auto result = set(data(), repo, s.branch, s.base, s.inherit);
    ASSERT_TRUE(result.has_value()) << i << ": " << result.error();
    EXPECT_EQ(*result, s.after) << i;
    EXPECT_EQ(get(data(), repo).value(), s.after) << i;
  }
}

TEST_F(RequestTargetsTest, ARepositoryLeftWithNothingLeavesTheFile) {
  ASSERT_TRUE(set(data(), "/b/.git", std::nullopt, "main", std::nullopt));
  ASSERT_TRUE(set(data(), "/a/.git", "topic", "main", std::nullopt));
  // Keys are written in sorted order, so "/a/.git" comes first although "/b/.git" was saved first;
  // a repository with only branch bases writes a null defaultBase.
  EXPECT_EQ(read_text(file()),
            "{\n  \"/a/.git\": {\n    \"defaultBase\": null,\n    \"branchBases\": {\n      \"topic\": \"main\"\n    }\n"
            "  },\n  \"/b/.git\": {\n    \"defaultBase\": \"main\",\n    \"branchBases\": {}\n  }\n}");
  // Clearing the default of a repository that has no branch bases drops its entry and returns
  // empty targets.
  const auto cleared = set(data(), "/b/.git", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(*cleared, RequestTargets{});
  ASSERT_TRUE(set(data(), "/a/.git", "topic", std::nullopt, std::nullopt));
  // With both repositories emptied the file stays on disk and holds an empty object.
  EXPECT_EQ(read_text(file()), "{}");
}

TEST_F(RequestTargetsTest, AnUnreadableFileFailsAndIsNeverOverwritten) {
  // Each text is damaged in a different way: a missing member, a repeated key, a wrong value type,
  // trailing text, a top-level array, or a key that is not valid UTF-8.
  const std::vector<std::string> texts{
      R"({"/work/app/.git": {"defaultBase": "main"}})",  // no branchBases
      R"({"/work/app/.git": {"defaultBase": "main", "defaultBase": "x", "branchBases": {}}})",
      R"({"/work/app/.git": {"defaultBase": 7, "branchBases": {}}})",
      R"({"/work/app/.git": {"branchBases": {}}} trailing)",
      "[]",
      "{\"\xff\": {\"branchBases\": {}}}",
  };
  fs::create_directories(data());
  for (const auto& text : texts) {
    write_text(file(), text);
    EXPECT_EQ(get(data(), repo).error(), unreadable) << text;
    EXPECT_EQ(set(data(), repo, "b", "main", std::nullopt).error(), unreadable) << text;
    // Even though set was asked to change something, the damaged file is left byte for byte.
    EXPECT_EQ(read_text(file()), text);
  }
  fs::remove(file());
  // A folder in the file's place is reported with the same message as bad content.
  fs::create_directory(file());
  EXPECT_EQ(get(data(), repo).error(), unreadable);
}

// The inherit argument is rejected when a branch is also given, and that check runs before the
// file is read: the file here is not JSON, yet the error names the argument.
TEST_F(RequestTargetsTest, InheritingNeedsTheDefaultAndThatIsCheckedFirst) {
  fs::create_directories(data());
  write_text(file(), "not json");
  EXPECT_EQ(set(data(), repo, "topic", "main", "other").error(),
            "A branch can inherit only when saving the repository default.");
}

TEST_F(RequestTargetsTest, AFailedSaveKeepsTheOldFile) {
  ASSERT_TRUE(set(data(), repo, std::nullopt, "main", std::nullopt));
  const std::string before = read_text(file());
  // A folder where the temporary file must go makes the write fail.
  fs::create_directory(file().string() + ".tmp");
  // The file inside keeps that folder from being empty.
  write_text(file().string() + ".tmp/keep", "x");
  EXPECT_EQ(set(data(), repo, "topic", "main", std::nullopt).error(), "The request target could not be saved.");
  EXPECT_EQ(read_text(file()), before);
}

TEST_F(RequestTargetsTest, RepositoryKeysAreTextWithInvalidBytesReplaced) {
  // repository_key turns the path into text, so different invalid bytes can all map to the same
  // key.
  EXPECT_EQ(repository_key("/r\xff/.git"), "/r\xef\xbf\xbd/.git");
  ASSERT_TRUE(set(data(), "/r\xff/.git", std::nullopt, "main", std::nullopt));
  // The bytes that become the same text share the entry.
  EXPECT_EQ(get(data(), "/r\xfe/.git").value(), (RequestTargets{"main", {}}));
}

// Six threads each add ten distinct branches; if any change overwrote another, fewer than 60
// entries would remain.
TEST_F(RequestTargetsTest, ConcurrentChangesAreAllKept) {
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string branch = "b" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(set(data(), repo, branch, "main", std::nullopt).has_value());
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(get(data(), repo).value().branch_bases.size(), 60u);
}

TEST_F(RequestTargetsTest, AHolderThatFailedBreaksTheLock) {
  // The lock is process-wide, so it is broken in a child process of its own.
  EXPECT_EXIT(
      {
        try {
          // The guard is alive when the exception leaves the block, which is what leaves the lock
          // poisoned.
          auto hold = LOCK.lock();
          throw std::runtime_error("failed while holding the lock");
        } catch (const std::runtime_error&) {
        }
        const bool ok = LOCK.poisoned() && get(data(), repo).error() == "The request targets are unavailable." &&
                        set(data(), repo, "b", "main", std::nullopt).error() == "The request targets are unavailable." &&
                        set(data(), repo, "b", "main", "c").error() ==
                            "A branch can inherit only when saving the repository default.";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // EXPECT_EXIT runs its body in a child process, so this process's lock is not poisoned and reads
  // still work.
  EXPECT_FALSE(LOCK.poisoned());
  EXPECT_TRUE(get(data(), repo).has_value());
}

}  // namespace
}  // namespace projects_request_targets_test
}  // namespace projects::request_targets

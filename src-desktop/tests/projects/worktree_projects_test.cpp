#include "projects/worktree_projects.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/temp_dir.hpp"

namespace projects::worktree_projects {
namespace projects_worktree_projects_test {
namespace {

namespace fs = std::filesystem;
using os_test::read_text;
using os_test::write_text;

class WorktreeHistory : public ::testing::Test {
 protected:
  // A fresh data folder per test: the copy in memory belongs to it alone.
  fs::path data() const { return tmp / "data"; }
  fs::path file() const { return data() / "worktree-projects.json"; }
  // The files beside the history that an unusable one was moved to.
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> found;
    if (!fs::exists(data())) return found;
    for (const auto& entry : fs::directory_iterator(data()))
      if (entry.path().filename().string().starts_with("worktree-projects.json.bad-")) found.push_back(entry.path());
    return found;
  }

  const fs::path repo{"/work/app/.git"};
  os_test::TempDir tmp;
};

TEST_F(WorktreeHistory, NothingRememberedUntilTheFirstListingWhichCreatesTheFile) {
  EXPECT_TRUE(worktrees(data(), repo).empty());
  EXPECT_EQ(branch(data(), repo, "/work/app"), std::nullopt);
  EXPECT_FALSE(fs::exists(data()));

  ASSERT_TRUE(remember(data(), repo, {{"/work/app", "main"}, {"/work/app-fix", std::nullopt}}).has_value());
  EXPECT_EQ(read_text(file()),
            "{\n"
            "  \"/work/app/.git\": {\n"
            "    \"/work/app\": \"main\",\n"
            "    \"/work/app-fix\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(worktrees(data(), repo), (std::vector<std::string>{"/work/app", "/work/app-fix"}));
  EXPECT_EQ(branch(data(), repo, "/work/app"), "main");
  // Detached and unknown look alike.
  EXPECT_EQ(branch(data(), repo, "/work/app-fix"), std::nullopt);
  EXPECT_EQ(branch(data(), repo, "/work/other"), std::nullopt);
  EXPECT_EQ(branch(data(), "/work/other/.git", "/work/app"), std::nullopt);
  EXPECT_EQ(load(data()), (History{{"/work/app/.git", {{"/work/app", "main"}, {"/work/app-fix", std::nullopt}}}}));
}

TEST_F(WorktreeHistory, OnlyAChangedListingWritesAndNothingIsEverForgotten) {
  ASSERT_TRUE(remember(data(), repo, {{"/work/app", "main"}, {"/work/app-fix", "fix"}}).has_value());
  // The file is gone: a listing that changes nothing does not bring it back.
  fs::remove(file());
  ASSERT_TRUE(remember(data(), repo, {{"/work/app", "main"}, {"/work/app-fix", "fix"}}).has_value());
  ASSERT_TRUE(remember(data(), repo, {{"/work/app", "main"}}).has_value());
  // A repository with nothing listed is kept in memory only.
  ASSERT_TRUE(remember(data(), "/work/empty/.git", {}).has_value());
  EXPECT_FALSE(fs::exists(file()));

  struct Step {
    std::vector<Listed> listed;
    History after;
  };
  // The next save writes the whole copy, the empty repository with it.
  const Step steps[] = {
      // The worktree switched branch.
      {{{"/work/app", "main"}, {"/work/app-fix", "fix-2"}},
       {{"/work/app/.git", {{"/work/app", "main"}, {"/work/app-fix", "fix-2"}}}, {"/work/empty/.git", {}}}},
      // It became detached; the other one is no longer listed and keeps its branch.
      {{{"/work/app-fix", std::nullopt}},
       {{"/work/app/.git", {{"/work/app", "main"}, {"/work/app-fix", std::nullopt}}}, {"/work/empty/.git", {}}}},
      // Back on a branch, and a new one beside it.
      {{{"/work/app-fix", "fix"}, {"/work/app-new", "new"}},
       {{"/work/app/.git", {{"/work/app", "main"}, {"/work/app-fix", "fix"}, {"/work/app-new", "new"}}},
        {"/work/empty/.git", {}}}},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(remember(data(), repo, step.listed).has_value());
    EXPECT_EQ(load(data()), step.after);
    fs::remove(file());
  }
  EXPECT_EQ(worktrees(data(), repo), (std::vector<std::string>{"/work/app", "/work/app-fix", "/work/app-new"}));
  EXPECT_EQ(branch(data(), repo, "/work/app-fix"), "fix");
}

TEST_F(WorktreeHistory, KeysAreExactTextInByteOrder) {
  const fs::path trailing = "/work/app/.git/";
  const fs::path upper = "/work/App/.git";
  ASSERT_TRUE(remember(data(), repo, {{"/work/app", "main"}}).has_value());
  ASSERT_TRUE(remember(data(), trailing, {{"/work/app/", "other"}, {"/work/app-b", "b"}, {"/work/app-B", "B"}}).has_value());
  ASSERT_TRUE(remember(data(), upper, {{"/work/App", "upper"}}).has_value());
  // Invalid UTF-8 in the common folder's path becomes U+FFFD in its key.
  ASSERT_TRUE(remember(data(), fs::path("/work/\xff/.git"), {{"/work/x", "x"}}).has_value());

  EXPECT_EQ(worktrees(data(), repo), (std::vector<std::string>{"/work/app"}));
  EXPECT_EQ(worktrees(data(), trailing), (std::vector<std::string>{"/work/app-B", "/work/app-b", "/work/app/"}));
  EXPECT_EQ(branch(data(), upper, "/work/App"), "upper");
  EXPECT_EQ(branch(data(), upper, "/work/app"), std::nullopt);
  EXPECT_EQ(branch(data(), repo, "/work/app/"), std::nullopt);
  EXPECT_EQ(worktrees(data(), "/work/\xef\xbf\xbd/.git"), (std::vector<std::string>{"/work/x"}));

  std::vector<std::string> keys;
  for (const auto& [key, _] : load(data())) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/work/App/.git", "/work/app/.git", "/work/app/.git/",
                                            "/work/\xef\xbf\xbd/.git"}));
}

TEST_F(WorktreeHistory, SavedHistoriesReadBackTheSame) {
  const History histories[] = {
      {},
      {{"/r/.git", {}}},
      {{"/r/.git", {{"/r", "main"}, {"/r-\"quoted\"\\", std::nullopt}}}, {"/s/.git", {{"/s\tx", "caf\xc3\xa9"}}}},
  };
  for (const History& history : histories) {
    ASSERT_TRUE(save(data(), history).has_value());
    EXPECT_EQ(load(data()), history);
  }
  ASSERT_TRUE(save(data(), {}).has_value());
  EXPECT_EQ(read_text(file()), "{}");
  ASSERT_TRUE(save(data(), {{"/r/.git", {}}}).has_value());
  EXPECT_EQ(read_text(file()), "{\n  \"/r/.git\": {}\n}");
  // A key given twice keeps its later value.
  write_text(file(), R"({"/r/.git":{"/r":"a","/r":"b"},"/s/.git":{},"/s/.git":{"/s":null}})");
  EXPECT_EQ(load(data()), (History{{"/r/.git", {{"/r", "b"}}}, {"/s/.git", {{"/s", std::nullopt}}}}));
}

TEST_F(WorktreeHistory, AnUnusableFileReadsAsEmptyAndIsMovedAsideBeforeTheFirstSave) {
  struct Case {
    std::string name;
    std::string content;  // empty with `folder`: a folder stands where the file should be
    bool folder = false;
  };
  const Case cases[] = {
      {"array", "[]"},
      {"number value", R"({"/work/app/.git":{"/work/app":1}})"},
      {"repository not an object", R"({"/work/app/.git":"main"})"},
      {"not json", "worktrees"},
      {"empty", ""},
      {"trailing text", R"({"/work/app/.git":{"/work/app":"main"}} x)"},
      {"invalid utf-8", "{\"/work/app/.git\":{\"/work/app\":\"\xff\"}}"},
      {"unreadable", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data_dir = tmp / ("data-" + std::to_string(&c - cases));
    const fs::path path = data_dir / "worktree-projects.json";
    fs::create_directories(data_dir);
    if (c.folder) {
      fs::create_directories(path / "inside");
    } else {
      write_text(path, c.content);
    }
    EXPECT_EQ(load(data_dir), History{});
    EXPECT_TRUE(worktrees(data_dir, repo).empty());
    // Nothing changes: the file stays where it is.
    ASSERT_TRUE(remember(data_dir, repo, {}).has_value());
    EXPECT_EQ(fs::is_directory(path), c.folder);

    ASSERT_TRUE(remember(data_dir, repo, {{"/work/app", "main"}}).has_value());
    EXPECT_EQ(load(data_dir), (History{{"/work/app/.git", {{"/work/app", "main"}}}}));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(data_dir))
      if (entry.path().filename().string().starts_with("worktree-projects.json.bad-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    const std::string suffix = aside[0].filename().string().substr(std::string("worktree-projects.json.bad-").size());
    EXPECT_FALSE(suffix.empty());
    EXPECT_EQ(suffix.find_first_not_of("0123456789"), std::string::npos) << suffix;
    if (c.folder) {
      EXPECT_TRUE(fs::is_directory(aside[0] / "inside"));
    } else {
      EXPECT_EQ(read_text(aside[0]), c.content);
    }
    // Once replaced, later saves do not move anything aside again.
    ASSERT_TRUE(remember(data_dir, repo, {{"/work/app-2", "two"}}).has_value());
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(data_dir))
      count += entry.path().filename().string().starts_with("worktree-projects.json.bad-") ? 1 : 0;
    EXPECT_EQ(count, 1u);
  }
}

TEST_F(WorktreeHistory, AMissingFileIsNotMovedAside) {
  ASSERT_TRUE(remember(data(), repo, {{"/work/app", "main"}}).has_value());
  EXPECT_TRUE(set_aside().empty());
}

TEST_F(WorktreeHistory, WhenTheUnusableFileCannotBeMovedRecordingFailsAndTheFileStays) {
  fs::create_directories(data());
  write_text(file(), "[1]");
  // Every name the move could take in the next seconds is taken: the move replaces nothing.
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::vector<fs::path> taken;
  for (long long ms = now - 100; ms < now + 5000; ++ms) {
    taken.push_back(data() / ("worktree-projects.json.bad-" + std::to_string(ms)));
    write_text(taken.back(), "");
  }
  const auto refused = remember(data(), repo, {{"/work/app", "main"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(read_text(file()), "[1]");
  for (const fs::path& path : taken) ASSERT_EQ(read_text(path), "") << path;

  for (const fs::path& path : taken) fs::remove(path);
  // The copy was dropped: the file is read again, found unusable again, and now moved aside.
  ASSERT_TRUE(remember(data(), repo, {{"/work/app", "main"}}).has_value());
  ASSERT_EQ(set_aside().size(), 1u);
  EXPECT_EQ(read_text(set_aside()[0]), "[1]");
  EXPECT_EQ(load(data()), (History{{"/work/app/.git", {{"/work/app", "main"}}}}));
}

TEST_F(WorktreeHistory, AFailedSaveLosesTheChangeAndTheFileIsReadAgain) {
  ASSERT_TRUE(remember(data(), repo, {{"/work/app", "main"}}).has_value());
  // The temporary sibling cannot be made while a folder with something in it stands there.
  fs::create_directories(data() / "worktree-projects.json.tmp" / "inside");
  EXPECT_FALSE(remember(data(), repo, {{"/work/app-fix", "fix"}}).has_value());
  EXPECT_EQ(read_text(file()), "{\n  \"/work/app/.git\": {\n    \"/work/app\": \"main\"\n  }\n}");
  fs::remove_all(data() / "worktree-projects.json.tmp");

  // Another process's change is seen now, since the copy was dropped; the lost change is not there.
  write_text(file(), R"({"/work/app/.git":{"/work/app":"main","/work/app-other":"other"}})");
  EXPECT_EQ(worktrees(data(), repo), (std::vector<std::string>{"/work/app", "/work/app-other"}));
  // From now on the copy is used and the file is not read again.
  write_text(file(), "{}");
  EXPECT_EQ(branch(data(), repo, "/work/app-other"), "other");
}

TEST_F(WorktreeHistory, ConcurrentRecordingsAreAllKept) {
  constexpr int threads = 8;
  constexpr int each = 10;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([this, t] {
      for (int i = 0; i < each; ++i) {
        const std::string path = "/work/wt-" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(remember(data(), repo, {{path, "b" + std::to_string(i)}}).has_value());
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const History saved = load(data());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved.at("/work/app/.git").size(), static_cast<std::size_t>(threads * each));
  EXPECT_EQ(worktrees(data(), repo).size(), static_cast<std::size_t>(threads * each));
}

}  // namespace
}  // namespace projects_worktree_projects_test
}  // namespace projects::worktree_projects

// The repository watcher on real inotify: real repositories with a linked worktree, real files
// changed on disk, real git commands, and the events read from a real application's bridge.

#include "workspace/watch/watcher.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "workspace/watch/watch_fixture.hpp"

namespace workspace_test {
namespace workspace_watch_watcher_test {
namespace {

using workspace::watch::RepositoryWatcher;

std::size_t count(const std::vector<std::string>& events, const std::string& payload) {
  return static_cast<std::size_t>(std::count(events.begin(), events.end(), payload));
}

// The events of a change that makes or moves folders: the new folders' watches and the scan of what
// is already in them can fall on either side of a quiet time on a loaded machine, so such a change
// may be announced more than once; every announcement is the repository's.
::testing::AssertionResult announced_only(const std::vector<std::string>& events, const std::string& payload) {
  if (!events.empty() && count(events, payload) == events.size()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "events:";
  for (const auto& event : events) failure << " " << event;
  return failure;
}

TEST_F(Watching, AChangedFileIsAnnouncedOnceWithItsRepositoryAfterTheQuietTime) {
  watch(main);
  const auto written = std::chrono::steady_clock::now();
  write_file(main / "README.md", "changed\n");
  auto first = changes(0ms);
  while (first.empty() && std::chrono::steady_clock::now() - written < 10s) first = changes(10ms);
  const auto announced = std::chrono::steady_clock::now();
  ASSERT_EQ(first, std::vector<std::string>{payload(main)});
  EXPECT_GE(announced - written, test_timings.quiet);
  EXPECT_EQ(settle(), std::vector<std::string>{}) << "a second event for one write";
}

// What each watcher of the two working trees announces for one action.
enum class Expect { none, one, some };

struct Case {
  const char* name;
  std::function<void(const fs::path& main, const fs::path& wt)> act;
  Expect main;
  Expect wt;
};

TEST_F(Watching, EachWorkingTreeAnnouncesItsOwnChangesAndGitsButNotItsNoise) {
  write_file(main / "before.log", "ignored, later renamed\n");
  write_file(main / "b.log", "ignored\n");
  const fs::path common = main / ".git";
  const std::vector<Case> cases = {
      {"a tracked file", [](auto& m, auto&) { write_file(m / "README.md", "new\n"); }, Expect::one, Expect::none},
      {"an untracked file", [](auto& m, auto&) { write_file(m / "notes.txt", "n\n"); }, Expect::one, Expect::none},
      {"an ignored file", [](auto& m, auto&) { write_file(m / "debug.log", "x\n"); }, Expect::none, Expect::none},
      {"a file in an ignored folder", [](auto& m, auto&) { write_file(m / "build" / "more.o", "x"); }, Expect::none,
       Expect::none},
      {"a new folder the rules ignore", [](auto& m, auto&) { write_file(m / "deps.log" / "pkg" / "a.js", "x"); },
       Expect::none, Expect::none},
      {"the linked worktree's file", [](auto&, auto& w) { write_file(w / "README.md", "wt\n"); }, Expect::none,
       Expect::one},
      {"the index lock alone",
       [&](auto&, auto&) {
         write_file(common / "index.lock", "");
         fs::remove(common / "index.lock");
       },
       Expect::none, Expect::none},
      {"new objects", [](auto& m, auto&) { git(m, {"hash-object", "-w", "--stdin"}, "fresh object\n"); },
       Expect::none, Expect::none},
      {"the main HEAD", [&](auto&, auto&) { write_file(common / "HEAD", "ref: refs/heads/main\n"); }, Expect::one,
       Expect::one},
      {"the worktree's HEAD",
       [&](auto&, auto&) { write_file(common / "worktrees" / "wt" / "HEAD", "ref: refs/heads/topic\n"); },
       Expect::one, Expect::one},
      {"a branch made in the main repository", [](auto& m, auto&) { git(m, {"branch", "feature"}); }, Expect::some,
       Expect::some},
      {"a commit in the worktree",
       [](auto&, auto& w) {
         write_file(w / "wt.txt", "w\n");
         git_test::commit_all(w, "in the worktree");
       },
       Expect::some, Expect::some},
      {"an ignored file renamed to a name that is not", [](auto& m, auto&) { fs::rename(m / "before.log", m / "kept.txt"); },
       Expect::one, Expect::none},
      {"an ignored file renamed to another ignored name", [](auto& m, auto&) { fs::rename(m / "b.log", m / "c.log"); },
       Expect::none, Expect::none},
      {"a file moved out of the repository", [&](auto& m, auto&) { fs::rename(m / "kept.txt", tmp / "out.txt"); },
       Expect::one, Expect::none},
      {"a mode change", [](auto& m, auto&) { fs::permissions(m / "README.md", fs::perms::owner_exec, fs::perm_options::add); },
       Expect::one, Expect::none},
  };
  watch(main);
  watch(wt);
  settle();
  for (const auto& c : cases) {
    c.act(main, wt);
    const auto events = settle();
    for (const auto& [top, expect] : {std::pair{main, c.main}, std::pair{wt, c.wt}}) {
      const std::size_t seen = count(events, payload(top));
      switch (expect) {
        case Expect::none:
          EXPECT_EQ(seen, 0u) << c.name << ": " << top;
          break;
        case Expect::one:
          EXPECT_EQ(seen, 1u) << c.name << ": " << top;
          break;
        case Expect::some:
          EXPECT_GE(seen, 1u) << c.name << ": " << top;
          break;
      }
    }
  }
}

TEST_F(Watching, ManyFilesChangedAtOnceAreAnnouncedPerReleasedBatchNotPerFile) {
  for (int folder = 0; folder < 10; ++folder) {
    for (int file = 0; file < 30; ++file) write_file(main / ("d" + std::to_string(folder)) / std::to_string(file), "a");
  }
  git_test::commit_all(main, "many");
  watch(main);
  const auto burst = std::chrono::steady_clock::now();
  for (int folder = 0; folder < 10; ++folder) {
    for (int file = 0; file < 30; ++file) write_file(main / ("d" + std::to_string(folder)) / std::to_string(file), "b");
  }
  const auto lasted = std::chrono::steady_clock::now() - burst;
  const auto events = settle();
  // Each path is released once it has been quiet, at a tick: a burst of d crosses at most
  // d / tick + 1 tick boundaries, so it leaves in at most d / tick + 2 batches, each one event.
  const auto most = static_cast<std::size_t>(lasted / test_timings.tick) + 2;
  EXPECT_GE(events.size(), 1u);
  EXPECT_LE(events.size(), most) << "the burst lasted " << std::chrono::duration<double, std::milli>(lasted).count()
                                 << " ms";
  EXPECT_EQ(count(events, payload(main)), events.size());
}

TEST_F(Watching, NewFoldersAreWatchedWithEverythingMadeInThem) {
  watch(main);
  // Made faster than a watch can follow: the nested folders and the file exist before the reader
  // sees the first folder.
  write_file(main / "a" / "b" / "c" / "first.txt", "1");
  EXPECT_TRUE(announced_only(settle(), payload(main)));
  write_file(main / "a" / "b" / "c" / "second.txt", "2");
  EXPECT_EQ(settle(), std::vector<std::string>{payload(main)}) << "the new deep folder has no watch";

  // A tree moved in from outside: its folders are watched too.
  write_file(tmp / "outside" / "x" / "y" / "f.txt", "f");
  fs::rename(tmp / "outside", main / "inside");
  EXPECT_TRUE(announced_only(settle(), payload(main)));
  write_file(main / "inside" / "x" / "y" / "g.txt", "g");
  EXPECT_EQ(settle(), std::vector<std::string>{payload(main)}) << "the moved-in folder has no watch";
}

TEST_F(Watching, WatchesFollowFoldersMovedAcrossTheIgnoreRules) {
  // "stale/" is ignored; "fresh/" is not. Paths are told apart by the rules, so an event reported
  // under a folder's former name would be judged by the wrong rule.
  write_file(main / ".gitignore", "build/\n*.log\nstale/\n");
  write_file(main / "fresh" / "sub" / "f.txt", "f");
  write_file(main / "old" / "sub" / "f.txt", "f");
  fs::create_directories(main / "stale2");
  git_test::commit_all(main, "rules");
  fs::rename(main / "old", main / "stale");  // ignored from the start: no watch
  watch(main);

  fs::rename(main / "fresh", main / "stale2" / "moved");
  EXPECT_TRUE(announced_only(settle(), payload(main)));
  write_file(main / "stale2" / "moved" / "sub" / "g.txt", "g");
  EXPECT_EQ(settle(), std::vector<std::string>{payload(main)}) << "the moved folder's watch lost its path";

  // Out of an ignored folder: it had no watch, and now needs one.
  fs::rename(main / "stale", main / "unstale");
  EXPECT_TRUE(announced_only(settle(), payload(main)));
  write_file(main / "unstale" / "sub" / "g.txt", "g");
  EXPECT_EQ(settle(), std::vector<std::string>{payload(main)}) << "a folder moved out of the ignored one is unwatched";

  // Into an ignored name: what happens there is ignored.
  fs::rename(main / "unstale", main / "stale");
  settle();
  write_file(main / "stale" / "sub" / "h.txt", "h");
  EXPECT_EQ(settle(), std::vector<std::string>{}) << "the moved folder's watch kept its former path";
}

TEST_F(Watching, AFolderMovedOutOfTheRepositoryIsNoLongerWatched) {
  write_file(main / "gone" / "deep" / "f.txt", "f");
  git_test::commit_all(main, "gone");
  watch(main);
  fs::rename(main / "gone", tmp / "away");
  EXPECT_EQ(settle(), std::vector<std::string>{payload(main)});
  write_file(tmp / "away" / "deep" / "g.txt", "g");
  write_file(tmp / "away" / "h.txt", "h");
  EXPECT_EQ(settle(), std::vector<std::string>{}) << "a folder outside the repository still reports into it";
}

TEST_F(Watching, ChangedIgnoreRulesMoveTheWatches) {
  watch(main);
  write_file(main / "build" / "before.o", "x");
  EXPECT_EQ(settle(), std::vector<std::string>{});
  write_file(main / ".gitignore", "*.log\n");
  EXPECT_EQ(settle(), std::vector<std::string>{payload(main)});
  write_file(main / "build" / "after.o", "x");
  EXPECT_EQ(settle(), std::vector<std::string>{payload(main)}) << "the folder no longer ignored is still unwatched";
  write_file(main / ".git" / "info" / "exclude", "build/\n");
  settle();
  write_file(main / "build" / "again.o", "x");
  EXPECT_EQ(settle(), std::vector<std::string>{});
}

TEST_F(Watching, AFolderHoldingOnlyIgnoredFilesIsStillWatched) {
  // Git lists "logs/" among the ignored folders, yet its rules ignore only the files in it.
  write_file(main / "logs" / "a.log", "a");
  write_file(main / "logs" / "deeper" / "b.log", "b");
  watch(main);
  write_file(main / "logs" / "deeper" / "c.log", "c");
  EXPECT_EQ(settle(), std::vector<std::string>{});
  write_file(main / "logs" / "deeper" / "readme.txt", "r");
  EXPECT_EQ(settle(), std::vector<std::string>{payload(main)});
}

TEST_F(Watching, ARepositoryPathThatIsNotUtf8IsAnnouncedWithReplacementCharacters) {
  const fs::path odd = tmp / "caf\xe9";
  git_test::repo_with_commit(odd);
  watch(odd);
  write_file(odd / "README.md", "x");
  EXPECT_EQ(settle(), std::vector<std::string>{R"({"path":")" + (tmp / "caf").string() + "\xEF\xBF\xBD\"}"});
}

TEST_F(Watching, StartFailsWithTheFoldersErrorAndLeavesNothingRunning) {
  auto started = workspace::watch::RepositoryWatcher::start(*app, tmp / "missing", tmp / "missing" / ".git",
                                                            tmp / "missing" / ".git", test_timings);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, workspace::watch::WatchError::Kind::io);
  EXPECT_EQ(started.error().message(),
            "Could not watch " + (tmp / "missing").string() + ": No such file or directory (os error 2)");
}

TEST_F(Watching, AtTheWatchLimitTheGitFolderAndTheShallowestFoldersAreWatchedAndTheRepositoryOpens) {
  for (const char* folder : {"a", "b", "c"}) write_file(main / folder / "deep" / "f.txt", "f");
  git_test::commit_all(main, "folders");
  WatchLog log;
  // Room for the repository folder, its git folder whole and the three folders below the
  // repository folder ("build/" is ignored: it takes no watch), none deeper. Watched breadth-first
  // over the whole tree, "a/deep" would come before "refs/heads" in the git folder.
  auto timings = test_timings;
  timings.max_watches = 1 + git_folder_count(main / ".git") + 3;
  auto started = start(main, timings);
  ASSERT_TRUE(started) << started.error().message();
  watchers.push_back(std::move(*started));
  EXPECT_EQ(log.warnings("fs.inotify.max_user_watches"), 1u);

  const std::vector<Case> cases = {
      {"a file in the repository folder", [](auto& m, auto&) { write_file(m / "README.md", "new\n"); }, Expect::one,
       Expect::none},
      {"a file in a folder below it", [](auto& m, auto&) { write_file(m / "b" / "g.txt", "g"); }, Expect::one,
       Expect::none},
      {"a file one folder deeper", [](auto& m, auto&) { write_file(m / "a" / "deep" / "f.txt", "changed"); },
       Expect::none, Expect::none},
      {"a branch made", [](auto& m, auto&) { git(m, {"branch", "feature"}); }, Expect::some, Expect::none},
      // Its watch fails at the limit: what happens in it counts as a change of the repository.
      {"a new folder", [](auto& m, auto&) { write_file(m / "c" / "new" / "h.txt", "h"); }, Expect::one, Expect::none},
  };
  settle();
  for (const auto& c : cases) {
    c.act(main, wt);
    const std::size_t seen = count(settle(), payload(main));
    switch (c.main) {
      case Expect::none:
        EXPECT_EQ(seen, 0u) << c.name;
        break;
      case Expect::one:
        EXPECT_EQ(seen, 1u) << c.name;
        break;
      case Expect::some:
        EXPECT_GE(seen, 1u) << c.name;
        break;
    }
  }
  watchers.clear();
  EXPECT_EQ(log.warnings("fs.inotify.max_user_watches"), 1u) << "the limit is told once";
}

TEST_F(Watching, ManyFoldersAreWatchedInAFewSeconds) {
  // 20,000 folders, 200 wide and 100 deep below each.
  for (int i = 0; i < 200; ++i) {
    for (int j = 0; j < 100; ++j) fs::create_directories(main / "t" / std::to_string(i) / std::to_string(j));
  }
  const auto starting = std::chrono::steady_clock::now();
  watch(main);
  const auto took = std::chrono::steady_clock::now() - starting;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  RecordProperty("start_ms", std::to_string(ms));
  // A bound on the order of the work, generous for a loaded 2-core machine running the sanitized
  // build beside other tests: about 1.5 s alone, 8 s measured under a load of 50.
  EXPECT_LT(took, 30s) << ms << " ms";
  write_file(main / "t" / "199" / "99" / "f.txt", "f");
  EXPECT_EQ(settle(), std::vector<std::string>{payload(main)}) << "the last folder walked is watched";
}

TEST_F(Watching, ReadingTheIgnoreRulesNeverStartsTheFileSystemMonitor) {
  const fs::path canary = tmp / "canary";
  const fs::path monitor = tmp / "monitor.sh";
  write_file(monitor, "#!/bin/sh\ntouch '" + canary.string() + "'\nexit 1\n");
  fs::permissions(monitor, fs::perms::owner_all);
  git(main, {"config", "core.fsmonitor", monitor.string()});
  // The start lists the ignored folders; an ignored file is asked about; new rules list them again.
  watch(main);
  write_file(main / "debug.log", "x");
  EXPECT_EQ(settle(), std::vector<std::string>{});
  write_file(main / ".gitignore", "build/\n*.log\n*.tmp\n");
  EXPECT_EQ(settle(), std::vector<std::string>{payload(main)});
  write_file(main / "build" / "more.o", "x");
  write_file(main / "scratch.tmp", "x");
  EXPECT_EQ(settle(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(canary)) << "git started the file-system monitor";
}

TEST_F(Watching, DroppingAWatcherWhileEventsFlowIsQuickAndEndsTheEvents) {
  watch(main);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; writing; ++i) write_file(main / "flow" / std::to_string(i % 50), std::to_string(i));
  });
  std::this_thread::sleep_for(500ms);
  const auto dropping = std::chrono::steady_clock::now();
  watchers.clear();
  const auto dropped = std::chrono::steady_clock::now() - dropping;
  std::this_thread::sleep_for(200ms);
  writing = false;
  writer.join();
  EXPECT_LT(dropped, 1s);
  changes(50ms);  // what was announced before the drop
  EXPECT_EQ(settle(), std::vector<std::string>{});
}

TEST_F(Watching, DroppingAWatcherNeverWaitsForTheRuntime) {
  // The runtime has stopped (as at exit): the ignore check of a due batch can never run there.
  watch(main);
  runtime->shutdown();
  write_file(main / "notes.txt", "n");
  std::this_thread::sleep_for(test_timings.quiet + 4 * test_timings.tick + 200ms);
  const auto dropping = std::chrono::steady_clock::now();
  watchers.clear();
  EXPECT_LT(std::chrono::steady_clock::now() - dropping, 1s);
}

TEST_F(Watching, AWatcherDoesNotKeepItsApplicationAlive) {
  watch(main);
  app.reset();
  // The application is gone once its bridge output ends: reading then answers at once.
  const auto reading = std::chrono::steady_clock::now();
  EXPECT_FALSE(bridge.next(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - reading, 4s) << "the watcher keeps the application";
  // Its changes have nowhere to go, and that is no failure.
  write_file(main / "README.md", "x");
  std::this_thread::sleep_for(test_timings.quiet + 200ms);
}

}  // namespace
}  // namespace workspace_watch_watcher_test
}  // namespace workspace_test

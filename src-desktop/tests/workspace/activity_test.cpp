// The lsof runner against fake programs, and whole snapshots over real repositories with linked
// worktrees, a fake lsof whose answers the test sets, and the real lsof with real listening
// processes.

#include "workspace/activity.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/epoch.hpp"
#include "git/repo_fixture.hpp"
#include "model/json/codec.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "support/processes.hpp"
#include "workspace/activity_support.hpp"

namespace workspace::activity {
namespace workspace_activity_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using activity_test::FakeLsof;
using activity_test::Fields;
using activity_test::ListeningProcess;
using activity_test::listening_output;
using activity_test::record_text;
using activity_test::working_output;
using activity_test::write_bytes;
using activity_test::write_script;
using model::ActivityStatus;

// Statuses are compared through their JSON spelling, so each expectation reads as a quoted string
// such as "\"available\"".
std::string status_text(ActivityStatus status) { return json::write(status); }

// ---- lsof ------------------------------------------------------------------------------------

struct RunCase {
  // Streamed after each failed expectation so the failing case can be told apart inside the loop.
  const char* name;
  std::string body;                   // of the fake's script
  std::optional<std::string> output;  // none: the run fails
};

// Each test writes its fake program at dir_/"lsof" and calls lsof() through run(), blocking on a
// runtime of its own.
class LsofRuns : public ::testing::Test {
 protected:
  // With no arguments given, the fake sees an empty argument list; the 4s default is long enough
  // that only the time-out test reaches its limit.
  std::optional<std::string> run(const fs::path& program, std::vector<std::string> args = {},
                                 std::chrono::milliseconds limit = 4s) {
    // Only the program path and the time-out are set; every other option keeps its default.
    Options options{.lsof = program.string(), .timings = {.lsof_timeout = limit}};
    return runtime_.block_on(lsof(std::move(args), options));
  }

  os_test::TempDir dir_;
  runtime::Runtime runtime_{{.async_threads = 2, .blocking_threads = 2}};
};

// A run counts only when it exits 0, or exits 1 with nothing written, prints nothing on standard
// error, is not killed and stays within max_lsof_output; for example "exit 1 with output" gives
// nullopt because exit 1 is accepted only as "nothing matched" with empty output.
TEST_F(LsofRuns, OnlyACleanRunGivesItsOutput) {
  // The "exactly 2 MiB" case expects 2097152 bytes back as std::string(max_lsof_output, 'p'), so
  // it passes only while that limit equals 2097152; one byte more must fail.
  const std::vector<RunCase> cases{
      {"output and exit 0", R"(printf 'p1\0cnode\0')", "p1\0cnode\0"s},
      {"nothing matched: exit 1 without output", "exit 1", ""},
      {"no output and exit 0", "exit 0", ""},
      {"exit 1 with output", "printf 'p1\\0'; exit 1", std::nullopt},
      {"exit 2", "exit 2", std::nullopt},
      {"a warning on standard error", R"(echo "lsof: WARNING: can't stat() fuse file system" >&2; printf 'p1\0')",
       std::nullopt},
      {"only a warning", "echo warning >&2", std::nullopt},
      {"killed by a signal", "printf 'p1\\0'; kill -9 $$", std::nullopt},
      {"exactly 2 MiB", "head -c 2097152 /dev/zero | tr '\\0' p", std::string(max_lsof_output, 'p')},
      {"2 MiB and one byte", "head -c 2097153 /dev/zero | tr '\\0' p", std::nullopt},
      {"20 MiB", "head -c 20971520 /dev/zero", std::nullopt},
      {"8 KiB on standard error", "head -c 8193 /dev/zero >&2", std::nullopt},
  };
  for (const auto& c : cases) {
    // write_script truncates the same file and sets its permissions again, so each case replaces
    // the previous script.
    const fs::path program = write_script(dir_ / "lsof", c.body);
    EXPECT_EQ(run(program), c.output) << c.name;
  }
}

// Each argument must arrive as its own argv entry with no shell splitting: "two words" stays whole
// and the empty string shows up as the empty field between "||".
TEST_F(LsofRuns, TheArgumentsReachLsofAsGiven) {
  const fs::path program = write_script(dir_ / "lsof", R"(printf '%s|' "$@")");
  EXPECT_EQ(run(program, {"-a", "-p", "1,2", "two words", "", "-F0pn"}), "-a|-p|1,2|two words||-F0pn|");
}

// Three ways to fail: an absolute path that does not exist, a bare name found nowhere on PATH, and
// a file without execute permission (write_bytes sets no mode bits).
TEST_F(LsofRuns, AMissingProgramIsAFailure) {
  EXPECT_EQ(run(dir_ / "no-such-lsof"), std::nullopt);
  EXPECT_EQ(run("vantrel-no-such-lsof-on-path"), std::nullopt);
  write_bytes(dir_ / "not-executable", "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(run(dir_ / "not-executable"), std::nullopt);
}

// The script backgrounds a long sleep, records its pid and its own, prints partial output and
// waits; with a 300ms limit the partial output must be discarded and both processes must be gone,
// so killing only the direct child would not pass.
TEST_F(LsofRuns, ARunOutOfTimeIsKilledWithWhatItStarted) {
  // The helper in the background stands for the children lsof forks.
  const fs::path program = write_script(dir_ / "lsof", fmt::format(R"(sleep 60 & echo $! > '{}'
echo $$ > '{}'
printf 'p1\0'
wait)",
                                                                    (dir_ / "helper.pid").string(),
                                                                    (dir_ / "lsof.pid").string()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(program, {}, 300ms), std::nullopt);
  // Well under the helper's 60s sleep, so the run cannot have waited for the helper to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  const pid_t helper = test_support::read_pid((dir_ / "helper.pid").string());
  const pid_t shell = test_support::read_pid((dir_ / "lsof.pid").string());
  // Both pids must be positive before process_gone is asked about them.
  ASSERT_GT(helper, 0);
  ASSERT_GT(shell, 0);
  EXPECT_TRUE(test_support::process_gone(shell));
  EXPECT_TRUE(test_support::process_gone(helper));
}

// The run's own time-out is 30s, but runtime::timeout gives up after 500ms; the script execs
// sleep, so the recorded pid is the sleeping process that must then be killed.
TEST_F(LsofRuns, AnAbandonedRunIsKilled) {
  const fs::path program =
      write_script(dir_ / "lsof", fmt::format("echo $$ > '{}'\nexec sleep 60", (dir_ / "lsof.pid").string()));
  Options options{.lsof = program.string(), .timings = {.lsof_timeout = 30s}};
  const auto start = std::chrono::steady_clock::now();
  const auto finished = runtime_.block_on(runtime::timeout(lsof({}, options), 500ms));
  // finished is empty when the outer time-out fired and holds nullopt when the run itself failed;
  // either passes, but never a value.
  EXPECT_FALSE(finished && *finished) << "an abandoned run answers nothing";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const pid_t pid = test_support::read_pid((dir_ / "lsof.pid").string());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test_support::process_gone(pid));
}

// ---- snapshots --------------------------------------------------------------------------------

// A repository "repo" with a linked worktree "repo/nested" inside its own folder and another,
// "feature", beside it; a fake lsof; and the data folder.
class Snapshots : public ::testing::Test {
 protected:
  // The .gitignore entry keeps the nested worktree's folder out of the main worktree's untracked
  // files; both worktrees get new branches named after them.
  Snapshots() {
    git_test::init_repo(repo_);
    git_test::write_file(repo_ / "README", "hello\n");
    git_test::write_file(repo_ / ".gitignore", "nested/\n");
    git_test::commit_all(repo_, "first");
    git_test::git(repo_, {"worktree", "add", "-q", "-b", "nested", nested_.string()});
    git_test::git(repo_, {"worktree", "add", "-q", "-b", "feature", feature_.string()});
    fs::create_directories(repo_ / "src" / "deep");
    fs::create_directories(nested_ / "app");
    fs::create_directories(outside_);
    fs::create_directories(records_);
  }

  // Each scan takes a snapshot of the given repositories, reading agent records from data_ and
  // blocking until it ends.
  model::WorkspaceActivity scan(std::vector<fs::path> repositories, Options options) {
    return runtime_.block_on(snapshot(runtime_, data_, std::move(repositories), std::move(options)));
  }
  model::WorkspaceActivity scan(std::vector<fs::path> repositories) {
    return scan(std::move(repositories), fake_options());
  }
  // The manual clock makes observed_at and every record's age exact; the 10s time-out keeps the
  // delayed fake runs well inside the limit.
  Options fake_options() const {
    return Options{.lsof = lsof_.program().string(), .timings = {.lsof_timeout = 10s}, .clock = clock_};
  }
  // The snapshot's observed_at is expected to equal this value.
  std::uint64_t clock_ms() const { return base::epoch_ms(clock_.system_now()); }

  // Records default to the clock's current time, so they are fresh unless a test passes an older
  // observed_at.
  void write_record(const std::string& name, std::string_view session, const fs::path& where,
                    std::optional<std::uint64_t> observed_at = std::nullopt) const {
    write_bytes(records_ / name,
                record_text(session, "claude", where.string(), "working", observed_at.value_or(clock_ms())));
  }

  os_test::TempDir dir_;
  fs::path repo_ = dir_ / "repo";
  fs::path nested_ = repo_ / "nested";
  fs::path feature_ = dir_ / "feature";
  fs::path outside_ = dir_ / "outside";
  fs::path data_ = dir_ / "data";
  // Records written here are what a snapshot reports as agents.
  fs::path records_ = data_ / "agent-activity";
  // Its "calls" log and answer files live in dir_/"fake", which the status test clears between
  // cases.
  FakeLsof lsof_{dir_ / "fake"};
  base::ManualClock clock_;
  runtime::Runtime runtime_{{.async_threads = 3, .blocking_threads = 2}};
};

// Each process is placed in the deepest worktree holding its working folder: 101 in repo/src/deep
// goes to repo, 102 in nested/app goes to nested although nested lies inside repo, 104 outside
// every worktree is dropped, and 105, listening only on a LAN address, is never looked up.
TEST_F(Snapshots, ListenersArePlacedInTheWorktreesTheirProcessesRunIn) {
  lsof_.listening({.out = listening_output(101, "node", {"*:3000", "[::]:3000", "*:3001"}) +
                          listening_output(102, "vite", {"127.0.0.1:5173"}) +
                          listening_output(103, "rails", {"[::1]:3002"}) +
                          listening_output(104, "elsewhere", {"*:8080"}) +
                          listening_output(105, "lan-only", {"192.168.1.5:9000"})});
  lsof_.working({.out = working_output(101, (repo_ / "src" / "deep").string()) +
                        working_output(102, (nested_ / "app").string()) + working_output(103, feature_.string()) +
                        working_output(104, outside_.string())});

  const auto activity = scan({repo_});
  EXPECT_EQ(status_text(activity.status), "\"available\"") << "a server outside every worktree is no gap";
  EXPECT_EQ(activity.observed_at, clock_ms());
  // 101's "*:3000" and "[::]:3000" collapse to one listener on port 3000, and its 3001 stays
  // separate.
  const std::vector<model::Listener> expected{
      {.worktree_path = repo_.string(), .pid = 101, .name = "node", .port = 3000},
      {.worktree_path = repo_.string(), .pid = 101, .name = "node", .port = 3001},
      {.worktree_path = nested_.string(), .pid = 102, .name = "vite", .port = 5173},
      {.worktree_path = feature_.string(), .pid = 103, .name = "rails", .port = 3002},
  };
  EXPECT_EQ(activity.listeners, expected);

  const auto calls = lsof_.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The first run is limited to TCP listening sockets of the effective user.
  EXPECT_EQ(calls[0], fmt::format("-nP -a -u {} -iTCP -sTCP:LISTEN -F0pcn", ::geteuid()));
  // The second run asks only for processes with a local listening address, so 105 is absent from
  // the pid list.
  EXPECT_EQ(calls[1], "-a -p 101,102,103,104 -d cwd -F0pn");
}

// lsof_runs is 1 when the first run fails or finds nothing local, because no folder lookup
// follows.
struct StatusCase {
  const char* name;
  FakeLsof::Answer listening;
  FakeLsof::Answer working;
  bool unreadable_record = false;
  const char* status;
  std::size_t listeners = 0;
  std::size_t lsof_runs = 2;
};

TEST_F(Snapshots, WhatCannotBeLearnedLowersTheStatus) {
  const std::string one = listening_output(201, "one", {"*:4001"});
  const std::string two = one + listening_output(202, "two", {"*:4002"});
  const std::string both_folders = working_output(201, repo_.string()) + working_output(202, feature_.string());
  // A failing or warning run of either kind gives "unavailable"; missing, relative or deleted
  // working folders and unreadable records only lower to "partial"; for example one folder of two
  // gives 1 listener and "partial".
  const std::vector<StatusCase> cases{
      {"everything read", {.out = two}, {.out = both_folders}, false, "available", 2},
      {"nothing listens", {.code = 1}, {}, false, "available", 0, 1},
      {"nothing listens and a record cannot be read", {.code = 1}, {}, true, "partial", 0, 1},
      {"nothing local listens", {.out = listening_output(201, "lan", {"10.1.2.3:80"})}, {}, false, "available", 0, 1},
      {"a record cannot be read", {.out = two}, {.out = both_folders}, true, "partial", 2},
      {"the first run fails", {.code = 2}, {}, false, "unavailable", 0, 1},
      {"the first run warns", {.out = two, .err = "lsof: WARNING\n"}, {}, false, "unavailable", 0, 1},
      {"the first run fails and a record cannot be read", {.code = 2}, {}, true, "unavailable", 0, 1},
      {"the second run fails", {.out = two}, {.out = both_folders, .code = 3}, false, "unavailable", 0},
      {"the second run warns", {.out = two}, {.out = both_folders, .err = "x"}, false, "unavailable", 0},
      {"the second run finds nothing", {.out = two}, {.code = 1}, false, "partial", 0},
      {"a process without a working folder", {.out = two}, {.out = working_output(201, repo_.string())}, false,
       "partial", 1},
      {"a working folder that does not resolve",
       {.out = two},
       {.out = working_output(201, repo_.string()) + working_output(202, (dir_ / "deleted").string())},
       false,
       "partial",
       1},
      {"a working folder that is not absolute",
       {.out = two},
       {.out = working_output(201, repo_.string()) + working_output(202, "relative/folder")},
       false,
       "partial",
       1},
  };
  for (const auto& c : cases) {
    // The records folder is rebuilt so a bad record from an earlier case cannot leak into the
    // next.
    fs::remove_all(records_);
    fs::create_directories(records_);
    write_record("good.json", "good", repo_);
    if (c.unreadable_record) write_bytes(records_ / "bad.json", "{");
    // Removing the log makes calls() count only this case's runs.
    fs::remove(dir_ / "fake" / "calls");
    lsof_.listening(c.listening);
    lsof_.working(c.working);

    const auto activity = scan({repo_});
    EXPECT_EQ(status_text(activity.status), fmt::format("\"{}\"", c.status)) << c.name;
    EXPECT_EQ(activity.listeners.size(), c.listeners) << c.name;
    // The good record must survive every lsof outcome, including "unavailable".
    ASSERT_EQ(activity.agents.size(), 1u) << c.name << ": the records are reported whatever lsof does";
    EXPECT_EQ(activity.agents[0].session_id, "good") << c.name;
    EXPECT_EQ(lsof_.calls().size(), c.lsof_runs) << c.name;
  }
}

// 129 listening processes exceed the limit; only the 128 lowest pids are looked up and kept, and
// the status becomes "partial".
TEST_F(Snapshots, AtMost128ProcessesHaveTheirFoldersLookedUp) {
  std::string sockets;
  std::string folders;
  std::vector<std::string> kept;
  // Listed highest first: the lowest ids are kept whatever the order lsof gives.
  for (std::uint32_t pid = 1129; pid >= 1001; --pid) {
    sockets += listening_output(pid, "srv", {fmt::format("*:{}", pid)});
    folders += working_output(pid, repo_.string());
  }
  for (std::uint32_t pid = 1001; pid <= 1128; ++pid) kept.push_back(std::to_string(pid));
  lsof_.listening({.out = sockets});
  lsof_.working({.out = folders});

  const auto activity = scan({repo_});
  EXPECT_EQ(status_text(activity.status), "\"partial\"");
  ASSERT_EQ(activity.listeners.size(), 128u);
  EXPECT_EQ(activity.listeners.front().pid, 1001u);
  EXPECT_EQ(activity.listeners.back().pid, 1128u);
  const auto calls = lsof_.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The kept pids are passed in ascending order, 1001 to 1128, although lsof listed them highest
  // first.
  EXPECT_EQ(calls[1], fmt::format("-a -p {} -d cwd -F0pn", fmt::join(kept, ",")));

  // 128 exactly is complete.
  sockets.clear();
  // The working-folder answer still holds 129 entries, including 1129's folder, which no run asked
  // for.
  for (std::uint32_t pid = 1001; pid <= 1128; ++pid) sockets += listening_output(pid, "srv", {"*:1"});
  lsof_.listening({.out = sockets});
  const auto exact = scan({repo_});
  // With 128 processes, none are dropped, so the snapshot stays "available".
  EXPECT_EQ(status_text(exact.status), "\"available\"");
  EXPECT_EQ(exact.listeners.size(), 128u);
}

// "plain" is not a git repository, so it stands as its own worktree and makes the snapshot
// "partial"; its listener and record in plain/web belong to plain, while 302 in feature still
// belongs to repo's worktree.
TEST_F(Snapshots, ARepositoryWhoseWorktreesCannotBeListedStandsForItself) {
  const fs::path plain = dir_ / "plain";
  fs::create_directories(plain / "web");
  lsof_.listening({.out = listening_output(301, "srv", {"*:7000"}) + listening_output(302, "srv", {"*:7001"})});
  lsof_.working({.out = working_output(301, (plain / "web").string()) + working_output(302, feature_.string())});
  write_record("plain.json", "in-plain", plain / "web");

  const auto activity = scan({plain, repo_});
  EXPECT_EQ(status_text(activity.status), "\"partial\"");
  const std::vector<model::Listener> expected{
      {.worktree_path = plain.string(), .pid = 301, .name = "srv", .port = 7000},
      {.worktree_path = feature_.string(), .pid = 302, .name = "srv", .port = 7001},
  };
  EXPECT_EQ(activity.listeners, expected);
  ASSERT_EQ(activity.agents.size(), 1u);
  EXPECT_EQ(activity.agents[0].worktree_path, plain.string());

  // Unavailable is not softened to partial.
  lsof_.listening({.code = 2});
  EXPECT_EQ(status_text(scan({plain, repo_}).status), "\"unavailable\"");

  // A folder that does not exist at all is dropped; the scan is still partial.
  lsof_.listening({.code = 1});
  // Exit 1 means nothing listens, so only the missing folder lowers the status here.
  const auto gone = scan({dir_ / "gone"});
  EXPECT_EQ(status_text(gone.status), "\"partial\"");
  EXPECT_TRUE(gone.agents.empty());
}

TEST_F(Snapshots, APrunableWorktreeOwnsNothing) {
  // Its folder is still there, but git no longer knows it as a worktree.
  fs::remove(feature_ / ".git");
  ASSERT_NE(git_test::git(repo_, {"worktree", "list", "--porcelain"}).find("prunable"), std::string::npos);
  lsof_.listening({.out = listening_output(401, "srv", {"*:7000"})});
  lsof_.working({.out = working_output(401, feature_.string())});
  write_record("feature.json", "in-feature", feature_);
  write_record("repo.json", "in-repo", repo_);

  // Neither the listener nor the record in feature is reported, and the snapshot stays
  // "available".
  const auto activity = scan({repo_});
  EXPECT_EQ(status_text(activity.status), "\"available\"");
  EXPECT_TRUE(activity.listeners.empty());
  ASSERT_EQ(activity.agents.size(), 1u);
  EXPECT_EQ(activity.agents[0].session_id, "in-repo");
}

// Exit 1 from the first run means no listeners, so only agents are checked; records are sorted
// newest first.
TEST_F(Snapshots, AgentsOfEveryWorktreeNewestFirstAndOnlyOfTheScannedRepositories) {
  lsof_.listening({.code = 1});
  const auto now = clock_ms();
  write_bytes(records_ / "a.json", record_text("older", "claude", (nested_ / "app").string(), "idle", now - 1000));
  write_bytes(records_ / "b.json", record_text("newer", "claude", feature_.string(), "error", now));
  // One millisecond past max_record_age_ms, so this record is dropped; d.json is dropped for being
  // outside every worktree.
  write_bytes(records_ / "c.json", record_text("too-old", "claude", repo_.string(), "ended", now - max_record_age_ms - 1));
  write_bytes(records_ / "d.json", record_text("outside", "claude", outside_.string(), "idle", now));

  auto activity = scan({repo_});
  EXPECT_EQ(status_text(activity.status), "\"available\"");
  const std::vector<model::AgentActivity> expected{
      {.session_id = "newer",
       .provider = "claude",
       .worktree_path = feature_.string(),
       .phase = model::AgentPhase::error,
       .observed_at = now},
      {.session_id = "older",
       .provider = "claude",
       .worktree_path = nested_.string(),
       .phase = model::AgentPhase::idle,
       .observed_at = now - 1000},
  };
  EXPECT_EQ(activity.agents, expected);
  EXPECT_EQ(activity.observed_at, now);

  // The age is judged by the snapshot's clock.
  clock_.advance(std::chrono::milliseconds(max_record_age_ms));
  activity = scan({repo_});
  ASSERT_EQ(activity.agents.size(), 1u);
  EXPECT_EQ(activity.agents[0].session_id, "newer");
  EXPECT_EQ(activity.observed_at, now + max_record_age_ms);

  // No repositories: nothing can own a record.
  activity = scan({});
  EXPECT_TRUE(activity.agents.empty());
  EXPECT_TRUE(activity.listeners.empty());
  EXPECT_EQ(status_text(activity.status), "\"available\"");
}

TEST_F(Snapshots, RepositoriesGivenTwiceOrByALinkAreScannedOnce) {
  fs::create_directory_symlink(repo_, dir_ / "repo-link");
  lsof_.listening({.code = 1});
  write_record("a.json", "s1", repo_ / "src");
  // The link, the trailing-slash path and the linked worktree feature all lead to the same
  // repository, so its record is reported once, under repo_'s own path rather than the link.
  const auto activity = scan({repo_, dir_ / "repo-link", repo_ / "", feature_});
  EXPECT_EQ(status_text(activity.status), "\"available\"");
  ASSERT_EQ(activity.agents.size(), 1u);
  EXPECT_EQ(activity.agents[0].worktree_path, repo_.string());
}

TEST_F(Snapshots, WholeSnapshotsTakeTurns) {
  // The 0.3s delay on each listening run widens the window in which two snapshots could
  // interleave.
  lsof_.listening({.out = listening_output(501, "srv", {"*:7000"}), .delay_seconds = 0.3});
  lsof_.working({.out = working_output(501, repo_.string())});
  auto first = std::async(std::launch::async, [&] { return scan({repo_}); });
  auto second = std::async(std::launch::async, [&] { return scan({repo_}); });
  EXPECT_EQ(first.get().listeners.size(), 1u);
  EXPECT_EQ(second.get().listeners.size(), 1u);

  // Each snapshot's two runs follow each other: a second listening-socket run never comes between.
  const auto calls = lsof_.calls();
  ASSERT_EQ(calls.size(), 4u);
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(calls[i].find("-iTCP") != std::string::npos, i % 2 == 0) << i << ": " << calls[i];

  // A snapshot waits while the lock is held elsewhere.
  auto guard = runtime_.block_on(scan_lock().lock());
  auto waiting = std::async(std::launch::async, [&] { return scan({repo_}); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  // Assigning an empty guard releases the lock, letting the waiting snapshot go ahead.
  guard = {};
  EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
}

TEST_F(Snapshots, RealListenersFoundByTheRealLsof) {
  if (!activity_test::lsof_installed()) GTEST_SKIP() << "lsof is not installed";
  fs::create_directories(nested_ / "app" / "server");
  // Each listener gets a port the system picks; inside should map to nested, beside to nothing,
  // and in_feature, on IPv6 loopback, to feature.
  const ListeningProcess inside(nested_ / "app" / "server");
  const ListeningProcess beside(outside_);
  const ListeningProcess in_feature(feature_, "::1");
  // The default options use the real clock, so the record must carry real time to be fresh.
  write_record("a.json", "s1", nested_ / "app", base::epoch_ms(base::SystemClock::instance().system_now()));

  Options options;  // lsof from PATH, the real clock
  // The real lsof may warn on standard error about a process that ends while it reads it (many do
  // while the whole suite runs), which makes a snapshot "unavailable" by design: such a snapshot is
  // taken again.
  auto activity = scan({repo_}, options);
  // Up to four more tries, 200ms apart.
  for (int again = 0; again < 4 && status_text(activity.status) == "\"unavailable\""; ++again) {
    std::this_thread::sleep_for(200ms);
    activity = scan({repo_}, options);
  }
  EXPECT_NE(status_text(activity.status), "\"unavailable\"");
  // "python3" is the command name expected from lsof for these processes.
  std::vector<model::Listener> mine{
      {.worktree_path = nested_.string(), .pid = inside.pid(), .name = "python3", .port = inside.port()},
      {.worktree_path = feature_.string(), .pid = in_feature.pid(), .name = "python3", .port = in_feature.port()},
  };
  std::vector<model::Listener> found;
  for (const auto& listener : activity.listeners) {
    EXPECT_NE(listener.pid, beside.pid()) << "a server outside every worktree is not reported";
    // Other listeners of the same user may appear, so only this test's processes are compared.
    if (listener.pid == inside.pid() || listener.pid == in_feature.pid()) found.push_back(listener);
  }
  // found keeps the snapshot's order, so the expectation is put in pid order to match it.
  std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  EXPECT_EQ(found, mine);
  ASSERT_EQ(activity.agents.size(), 1u);
  EXPECT_EQ(activity.agents[0].worktree_path, nested_.string());
}

}  // namespace
}  // namespace workspace_activity_test
}  // namespace workspace::activity

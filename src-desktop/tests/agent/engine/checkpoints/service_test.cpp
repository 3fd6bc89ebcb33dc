// Turn checkpoints against real repositories: the before and after captures recorded into a thread,
// the turn's changes and one file's diff, and the failures each operation reports.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>

#include "agent/engine/checkpoints/checkpoints.hpp"
#include "agent/engine/checkpoints/service.hpp"
#include "agent/engine/decide/decide_test_support.hpp"
#include "agent/engine/contract/observation.hpp"
#include "agent/model/uploads.hpp"
#include "git/repo_fixture.hpp"

namespace agent_engine_checkpoints_service_test {

namespace {

namespace checkpoints = agent::engine::checkpoints;
namespace fs = std::filesystem;
using namespace decide_test;
using git_test::commit_all;
using git_test::git;
using git_test::write_file;

// The engine's side, in memory: reads copy the projection, observations are folded into it.
class MemoryThreads : public checkpoints::ThreadAccess {
 public:
  // The single projection served to the service; empty means no thread is stored.
  std::optional<contract::ThreadProjection> thread;
  // When set, every projection read fails with this error.
  std::optional<storage::StorageError> failing_reads;
  // When set, every observe fails with this error before make is called, so nothing gets recorded.
  std::optional<storage::StorageError> failing_records;

  boost::asio::awaitable<std::expected<std::optional<contract::ThreadProjection>, storage::StorageError>> projection(
      std::string thread_id) override {
    if (failing_reads) co_return std::unexpected(*failing_reads);
    // An unknown thread id reads as absent, not as an error.
    if (!thread || thread->thread.id != thread_id) co_return std::nullopt;
    co_return thread;
  }

  boost::asio::awaitable<std::expected<void, storage::StorageError>> observe(std::string thread_id,
                                                                             Observe make) override {
    if (failing_records) co_return std::unexpected(*failing_records);
    // Observing an unknown thread succeeds without calling make, which mirrors a thread that is
    // not stored.
    if (!thread || thread->thread.id != thread_id) co_return std::expected<void, storage::StorageError>{};
    for (const contract::Observation& o : make(*thread))
      projection::apply(thread, contract::observed(thread_id, o, DateTimeUtc::now()));
    co_return std::expected<void, storage::StorageError>{};
  }
};

// Each test starts from a git repository with two commits and a thread whose worktree is that
// repository. One message has been dispatched, so the thread has a run.
class CheckpointService : public git_test::GitTest {
 protected:
  void SetUp() override {
    git_test::repo_with_commit(repo);
    write_file(repo / "notes.txt", "one\ntwo\nthree\nfour\nfive\n");
    commit_all(repo, "notes");

    Thread t;
    command::ThreadCreate c = create();
    c.worktree_path = repo.string();
    t.accept(c);
    // Dispatching the first message starts the run whose id the tests capture against.
    t.accept(message("m1"));
    run_id = t.p().runs[0].id;
    threads->thread = t.projection;
  }

  const contract::ThreadProjection& thread() const { return *threads->thread; }
  const contract::Run& the_run() const { return *projection::run(thread(), run_id); }

  // Each call builds a fresh service over the same store folder, threads and clock. Anything a
  // test sees from an earlier service comes only from the threads or the folder.
  checkpoints::Checkpoints service(checkpoints::Timings timings = {}) {
    return checkpoints::Checkpoints(tmp / "checkpoints", threads, timings, clock);
  }

  fs::path repo = tmp / "repo";
  std::shared_ptr<MemoryThreads> threads = std::make_shared<MemoryThreads>();
  std::string run_id;
  // The capture date comes from this clock, so advancing it is the only way captured_at moves.
  base::ManualClock clock;
};

TEST_F(CheckpointService, RecordsBothCheckpointsAndTheTurnsChanges) {
  auto checkpoints = service();
  run(checkpoints.capture_before("t1", run_id));
  ASSERT_EQ(thread().checkpoints.size(), 1u);
  const contract::Checkpoint first = thread().checkpoints[0];
  EXPECT_EQ(first.ordinal_within_scope, 0u);
  EXPECT_TRUE(first.files.empty());
  EXPECT_EQ(first.captured_at.format(), "2024-01-01T00:00:00.000Z") << "dated by the service's clock";
  // The store is a per-thread folder under the checkpoints folder, created by the first capture.
  EXPECT_TRUE(fs::exists(tmp / "checkpoints" / "t1" / "objects"));

  // A second before capture of the same run records nothing.
  run(checkpoints.capture_before("t1", run_id));
  EXPECT_EQ(thread().checkpoints.size(), 1u) << "a run has one before checkpoint";
  // turn_changes needs the after checkpoint as well, so with only the before one it reports the
  // checkpoint as missing.
  auto missing = run(checkpoints.turn_changes("t1", run_id));
  EXPECT_EQ(missing.error(), "agent_checkpoint_missing");

  // The turn: one file edited, one moved, one added.
  write_file(repo / "README.md", "hello\nworld\n");
  // The rename is left unstaged, and the capture still reports it as a rename rather than a delete
  // and an add.
  fs::rename(repo / "notes.txt", repo / "moved.txt");
  write_file(repo / "new.txt", "fresh\n");

  // Advancing 1500 ms shows up as the 1.500 s in the second captured_at.
  clock.advance(std::chrono::milliseconds(1500));
  auto captured = run(checkpoints.capture_after("t1", run_id));
  ASSERT_TRUE(captured) << captured.error();
  ASSERT_EQ(thread().checkpoints.size(), 2u);
  const contract::Checkpoint second = thread().checkpoints[1];
  EXPECT_EQ(second.captured_at.format(), "2024-01-01T00:00:01.500Z");
  EXPECT_EQ(second.parent_checkpoint_id, first.id);
  // After the capture the run points at its newest checkpoint.
  EXPECT_EQ(the_run().checkpoint_id, second.id);
  // Summaries are sorted by path, and each holds the path, its change kind and two line counts.
  // The renamed file keeps only its new path here; turn_changes below still reports notes.txt as
  // its original.
  EXPECT_EQ(second.files, (std::vector<contract::CheckpointFileSummary>{
                              {"README.md", "modified", 1, 0},
                              {"moved.txt", "renamed", 0, 0},
                              {"new.txt", "added", 1, 0},
                          }));

  // Capturing after again, as a repeated effect would, succeeds without adding a checkpoint.
  auto again = run(checkpoints.capture_after("t1", run_id));
  EXPECT_TRUE(again);
  EXPECT_EQ(thread().checkpoints.size(), 2u) << "a repeated effect records nothing";

  auto changes = run(checkpoints.turn_changes("t1", run_id));
  ASSERT_TRUE(changes) << changes.error();
  // The turn spans the before checkpoint's tree to the after checkpoint's tree.
  EXPECT_EQ(changes->from, first.ref);
  EXPECT_EQ(changes->to, second.ref);
  ASSERT_EQ(changes->files.size(), 3u);
  EXPECT_EQ(changes->files[1].original_path, "notes.txt");

  // A file diff takes two tree ids and a path and returns a text patch; the added line shows up as
  // "+world".
  auto diff = run(checkpoints.file_diff("t1", first.ref, second.ref, "README.md", std::nullopt));
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_NE(diff->patch.find("+world"), std::string::npos) << diff->patch;
  EXPECT_FALSE(diff->binary);

  // An id that is not a tree is reported with the git reading error rather than as a missing
  // checkpoint.
  auto bad_tree = run(checkpoints.file_diff("t1", "xyz", second.ref, "README.md", std::nullopt));
  EXPECT_EQ(bad_tree.error(), "Could not read the git output: not a tree id: \"xyz\"");
}

TEST_F(CheckpointService, OnlyTheThreadsOwnCheckpointsAreDiffed) {
  auto checkpoints = service();
  // The repository's own HEAD tree, which no checkpoint records.
  const std::string head_tree = git_test::trim(git(repo, {"rev-parse", "HEAD^{tree}"}));
  // No checkpoint yet, so no store either: git is not asked (it would take the ids for two files).
  auto none = run(checkpoints.file_diff("t1", head_tree, head_tree, "README.md", std::nullopt));
  EXPECT_EQ(none.error(), "agent_checkpoint_missing");
  // The refused lookup did not create the store folder.
  EXPECT_FALSE(fs::exists(tmp / "checkpoints"));

  run(checkpoints.capture_before("t1", run_id));
  ASSERT_EQ(thread().checkpoints.size(), 1u);
  const std::string first = thread().checkpoints[0].ref;
  // A tree of the repository that no checkpoint of the thread names.
  write_file(repo / "README.md", "changed\n");
  git(repo, {"add", "README.md"});
  // write-tree gives the tree of the staged index, which differs from the checkpoint now that
  // README.md changed.
  const std::string staged_tree = git_test::trim(git(repo, {"write-tree"}));
  ASSERT_NE(staged_tree, first);
  // A tree the thread never recorded is refused on either side of the diff.
  EXPECT_EQ(run(checkpoints.file_diff("t1", first, staged_tree, "README.md", std::nullopt)).error(),
            "agent_checkpoint_missing");
  EXPECT_EQ(run(checkpoints.file_diff("t1", staged_tree, first, "README.md", std::nullopt)).error(),
            "agent_checkpoint_missing");

  // The thread's own checkpoint, also abbreviated or in capitals.
  auto same = run(checkpoints.file_diff("t1", first, first, "README.md", std::nullopt));
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->patch, "");
  // The first 12 characters in upper case still resolve to the checkpoint, so matching accepts a
  // prefix in any case.
  std::string upper = first.substr(0, 12);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto abbreviated = run(checkpoints.file_diff("t1", upper, first, "README.md", std::nullopt));
  ASSERT_TRUE(abbreviated) << abbreviated.error();
  EXPECT_EQ(abbreviated->patch, "");
}

TEST_F(CheckpointService, NothingToCaptureSucceedsQuietly) {
  auto checkpoints = service();
  // capture_after with no before checkpoint, with no scope for the run, or with an unknown thread
  // succeeds and records nothing.
  EXPECT_TRUE(run(checkpoints.capture_after("t1", run_id))) << "no before checkpoint";
  EXPECT_TRUE(run(checkpoints.capture_after("t1", "run:other"))) << "no scope";
  EXPECT_TRUE(run(checkpoints.capture_after("t9", run_id))) << "the thread is not stored";
  EXPECT_TRUE(thread().checkpoints.empty());
  EXPECT_FALSE(fs::exists(tmp / "checkpoints")) << "nothing was captured";

  // Saved and put back, so the fixture's thread is there again after the unknown-thread checks.
  const auto before_threads = threads->thread;
  threads->thread.reset();
  // Unlike capture_after, turn_changes and file_diff report an unknown thread as an error.
  EXPECT_EQ(run(checkpoints.turn_changes("t1", run_id)).error(), "Unknown thread.");
  EXPECT_EQ(run(checkpoints.file_diff("t1", "abcd", "abcd", "a", std::nullopt)).error(), "Unknown thread.");
  threads->thread = before_threads;
}

TEST_F(CheckpointService, ReportsStorageAndTimeFailures) {
  run(service().capture_before("t1", run_id));
  ASSERT_EQ(thread().checkpoints.size(), 1u);

  // A zero capture limit makes every after capture take too long.
  auto hasty = service({.capture_limit = std::chrono::nanoseconds(0)});
  auto late = run(hasty.capture_after("t1", run_id));
  EXPECT_EQ(late.error(), "The capture of the turn's changes took too long.");
  // A capture that took too long records nothing, so the run's checkpoint_id stays empty.
  EXPECT_FALSE(the_run().checkpoint_id) << "the run keeps its previous checkpoint";

  // A failing read is reported with the storage error's own message, by both the capture and the
  // changes query.
  threads->failing_reads = storage::StorageError::stopped();
  EXPECT_EQ(run(service().capture_after("t1", run_id)).error(), "the storage thread has stopped");
  EXPECT_EQ(run(service().turn_changes("t1", run_id)).error(), "the storage thread has stopped");
  threads->failing_reads.reset();

  threads->failing_records = storage::StorageError::database("disk I/O error");
  // A failing record is reported, and the thread keeps its single before checkpoint.
  EXPECT_EQ(run(service().capture_after("t1", run_id)).error(), "the database failed: disk I/O error");
  EXPECT_EQ(thread().checkpoints.size(), 1u);
}

TEST_F(CheckpointService, AFailedCaptureIsReportedAndTheBeforeCaptureStaysSilent) {
  // The worktree vanished: git cannot run there.
  run(service().capture_before("t1", run_id));
  // With the worktree gone, git cannot run there and the after capture fails.
  fs::remove_all(repo);
  auto failed = run(service().capture_after("t1", run_id));
  EXPECT_EQ(failed.error(), "The changes of the turn could not be captured.");

  Thread other;
  command::ThreadCreate c = create("t2");
  // A second thread whose worktree never existed.
  c.worktree_path = (tmp / "gone").string();
  other.accept(c);
  command::MessageDispatch first = message("m1");
  first.thread_id = "t2";
  other.accept(first);
  threads->thread = other.projection;
  // The before capture reports nothing, so the test can only see that no checkpoint was recorded.
  run(service().capture_before("t2", other.p().runs[0].id));
  EXPECT_TRUE(thread().checkpoints.empty());
}

}  // namespace

}  // namespace agent_engine_checkpoints_service_test

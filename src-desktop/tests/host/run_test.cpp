/*
 * Exercises run_bounded, which runs an os::Command under Bounds and yields either Captured
 * (output, an optional exit status and a timed_out flag) or a RunFailure. The BoundedRun fixture
 * writes a shell script for each run and awaits it on its runtime. The tests cover exit codes,
 * UTF-8 repair, the deadline, the output cap, an absent program, runs that skip the exit or the
 * capture, a caller that abandons the run, and the blocking form.
 */
#include "host/run.hpp"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_shell.hpp"
#include "support/processes.hpp"

namespace host_run_test {

namespace {

using namespace std::chrono_literals;
using host::Bounds;
using host::RunFailure;
using os_test::TempDir;
using test_support::process_gone;
using test_support::read_pid;
using test_support::write_script;

class BoundedRun : public testing::Test {
 protected:
  // Each call overwrites the same program file, so one test may call it again with a new body.
  std::expected<host::Captured, RunFailure> run(const std::string& body, Bounds bounds) {
    auto program = write_script(dir / "program", body);
    return rt.block_on(host::run_bounded(os::Command(program.string()), std::move(bounds)));
  }

  TempDir dir;
  runtime::Runtime rt;
};

TEST_F(BoundedRun, KeepsOutputAndExitStatusOfAFailingProgram) {
  auto captured = run("printf 'one\\ntwo\\n'; exit 3", {.time_limit = 10s});
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->output, "one\ntwo\n");
  ASSERT_TRUE(captured->status);
  // A non-zero exit is not a RunFailure: the result holds the output and the status exited(3).
  EXPECT_EQ(*captured->status, os::ExitStatus::exited(3));
  EXPECT_FALSE(captured->timed_out);
}

TEST_F(BoundedRun, ReplacesInvalidUtf8) {
  auto captured = run("printf 'a\\377b'", {.time_limit = 10s});
  ASSERT_TRUE(captured);
  // The byte between a and b that isn't valid UTF-8 is replaced by a three-byte sequence, not
  // dropped.
  EXPECT_EQ(captured->output, "a\xEF\xBF\xBD" "b");
}

// Past the deadline the output written so far is kept, and the whole group dies: the program and
// what it started in the background.
TEST_F(BoundedRun, DeadlineKillsTheGroupAndKeepsEarlyOutput) {
  const auto pid_file = (dir / "grandchild").string();
  pid_t started = 0;
  const auto begin = std::chrono::steady_clock::now();
  // The script writes its background sleep's pid to pid_file, so the test can check that
  // grandchild as well as the pid handed to on_start.
  auto captured = run("echo early; sleep 30 & echo $! > '" + pid_file + "'; sleep 30",
                      {.time_limit = 500ms, .on_start = [&](pid_t pid) { started = pid; }});
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(captured);
  EXPECT_TRUE(captured->timed_out);
  // A run killed at the deadline has no exit status; timed_out marks it instead.
  EXPECT_FALSE(captured->status);
  EXPECT_EQ(captured->output, "early\n");
  EXPECT_LT(took, 5s);
  ASSERT_GT(started, 0);
  EXPECT_TRUE(process_gone(started));
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST_F(BoundedRun, OutputCapIsInclusive) {
  struct Case {
    std::size_t bytes;
    bool accepted;
  };
  // With max_output at 10'000, exactly 10'000 bytes pass, and one byte more fails the whole run
  // with no partial output.
  for (const Case c : {Case{10'000, true}, Case{10'001, false}}) {
    auto captured = run(test_support::flood(c.bytes), {.time_limit = 10s, .max_output = 10'000});
    if (c.accepted) {
      ASSERT_TRUE(captured) << c.bytes;
      EXPECT_EQ(captured->output, std::string(c.bytes, 'x'));
    } else {
      ASSERT_FALSE(captured) << c.bytes;
      EXPECT_EQ(captured.error(), RunFailure::output_too_large);
    }
  }
}

// A flood that would go on for ever is cut at the cap, not at the deadline.
TEST_F(BoundedRun, EndlessOutputFailsAtTheCap) {
  const auto begin = std::chrono::steady_clock::now();
  auto captured = run("yes", {.time_limit = 20s, .max_output = 1024 * 1024});
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error(), RunFailure::output_too_large);
  // The 10 s check is well under the 20 s limit, so getting output_too_large shows the cap stopped
  // the run.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

TEST_F(BoundedRun, MissingProgramDoesNotStart) {
  bool called = false;
  auto captured = rt.block_on(host::run_bounded(os::Command((dir / "absent").string()),
                                                {.on_start = [&](pid_t) { called = true; }}));
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error(), RunFailure::not_started);
  // on_start is called only after a successful start.
  EXPECT_FALSE(called);
}

// Without waiting for the exit, the end of the output ends the run at once.
TEST_F(BoundedRun, EndOfOutputEndsARunThatDoesNotWaitForTheExit) {
  const auto begin = std::chrono::steady_clock::now();
  // exec >&- closes the script's output while it keeps sleeping. With wait_for_exit false, that
  // end of output finishes the run, so no status is known and the run is not marked timed out.
  auto captured = run("echo done; exec >&-; sleep 30", {.time_limit = 20s, .wait_for_exit = false});
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->output, "done\n");
  EXPECT_FALSE(captured->timed_out);
  EXPECT_FALSE(captured->status);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

TEST_F(BoundedRun, WithoutCaptureOnlyTheExitCounts) {
  auto captured = run("echo ignored; exit 0", {.time_limit = 10s, .capture_output = false});
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->output, "");
  ASSERT_TRUE(captured->status);
  EXPECT_TRUE(captured->status->success());

  // The deadline still applies without capture: a 300 ms limit on sleep 30 reports timed_out.
  captured = run("sleep 30", {.time_limit = 300ms, .capture_output = false});
  ASSERT_TRUE(captured);
  EXPECT_TRUE(captured->timed_out);
}

// A caller that gives up (here: its own shorter time-out) leaves no process behind.
TEST_F(BoundedRun, AbandonedRunKillsTheGroup) {
  const auto pid_file = (dir / "grandchild").string();
  auto program = write_script(dir / "program", "sleep 30 & echo $! > '" + pid_file + "'; sleep 30");
  std::atomic<pid_t> started = 0;
  // runtime::timeout gives up after 500 ms, far before the run's own 60 s limit, and both the
  // started process and its background child must be gone afterwards.
  auto finished = rt.block_on(runtime::timeout(
      host::run_bounded(os::Command(program.string()), {.time_limit = 60s, .on_start = [&](pid_t pid) { started = pid; }}),
      500ms));
  EXPECT_FALSE(finished);
  ASSERT_GT(started.load(), 0);
  EXPECT_TRUE(process_gone(started.load()));
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST_F(BoundedRun, BlockingFormAnswersTheSame) {
  auto program = write_script(dir / "program", "echo hello; exit 1");
  // run_bounded_blocking needs no runtime and returns the same result shape as the awaited form.
  auto captured = host::run_bounded_blocking(os::Command(program.string()), {.time_limit = 10s});
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->output, "hello\n");
  ASSERT_TRUE(captured->status);
  EXPECT_EQ(*captured->status, os::ExitStatus::exited(1));
}

}  // namespace

}  // namespace host_run_test

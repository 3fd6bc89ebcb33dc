/*
 * Tests the login-shell helpers. shell_output runs a command through the user's login shell and
 * returns only the text printed after a start marker. It returns nothing on a non-zero exit, a
 * time-out or a missing marker. login_path and resolve_executable are checked through the fake
 * shell that FakeLogin installs, and shell_quote is checked on its own.
 */
#include "agent/instances/shell.hpp"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "support/fake_login.hpp"
#include "support/processes.hpp"

namespace agent_instances_shell_test {

namespace {

using namespace std::chrono_literals;
using agent::instances::shell_output;
using test_support::FakeLogin;
using test_support::write_script;

// Spawn callback that discards the shell's pid; only the time-limit test records it.
const agent::instances::SpawnCallback ignore = [](pid_t) {};

class LoginShellQuestions : public testing::Test {
 protected:
  std::optional<std::string> ask(std::string command, agent::instances::EnvironmentEntries env = {},
                                 std::chrono::milliseconds limit = 10s) {
    // Each question blocks on the fixture runtime with a 10 s limit unless a test passes a shorter
    // one.
    return rt.block_on(shell_output(limit, std::move(command), std::move(env), ignore));
  }

  FakeLogin login;
  runtime::Runtime rt;
};

TEST_F(LoginShellQuestions, OnlyTheTextAfterTheMarkerLineCounts) {
  EXPECT_EQ(ask("echo answer"), "answer\n");
  // The first marker is the script's own; one the command prints is part of the answer.
  EXPECT_EQ(ask("echo __VANTREL_PROBE_START__; echo after"), "__VANTREL_PROBE_START__\nafter\n");
}

TEST_F(LoginShellQuestions, FailuresGiveNothing) {
  // Text printed before a non-zero exit or a time-out is dropped rather than returned in part.
  EXPECT_EQ(ask("echo partial; exit 2"), std::nullopt);
  EXPECT_EQ(ask("echo ok; sleep 30", {}, 300ms), std::nullopt);
}

TEST_F(LoginShellQuestions, ShellThatPrintsNoMarkerGivesNothing) {
  // Replacing the fake shell with one that ignores its script means no marker is ever printed.
  write_script(login.shell(), "echo 'I ignore scripts'");
  EXPECT_EQ(ask("echo answer"), std::nullopt);
}

TEST_F(LoginShellQuestions, MissingShellGivesNothing) {
  test_support::ScopedEnv missing("SHELL", (login.dir() / "absent").string());
  EXPECT_EQ(ask("echo answer"), std::nullopt);
}

TEST_F(LoginShellQuestions, EnvironmentEntriesAreAddedInOrder) {
  // Entries are applied in order, so the repeated A ends as 2 while B keeps x.
  EXPECT_EQ(ask("echo \"$A-$B\"", {{"A", "1"}, {"B", "x"}, {"A", "2"}}), "2-x\n");
}

// The time limit ends the shell's whole group; the spawn callback has its id (= its group).
TEST_F(LoginShellQuestions, TimeLimitKillsTheGroup) {
  const auto pid_file = (login.dir() / "grandchild").string();
  std::atomic<pid_t> shell = 0;
  const auto begin = std::chrono::steady_clock::now();
  // The backgrounded sleep keeps the shell waiting, and its pid is saved so the test can check it
  // died along with the group.
  auto answer = rt.block_on(shell_output(400ms, "sleep 30 & echo $! > '" + pid_file + "'; wait", {},
                                         [&](pid_t pid) { shell = pid; }));
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  ASSERT_GT(shell.load(), 0);
  EXPECT_TRUE(test_support::process_gone(shell.load()));
  const pid_t grandchild = test_support::read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(test_support::process_gone(grandchild));
}

TEST_F(LoginShellQuestions, LoginPathIsTheLastNonBlankLine) {
  // With the default fake shell the login PATH is the fake bin folder ahead of the test's own
  // PATH.
  EXPECT_EQ(rt.block_on(agent::instances::login_path(ignore)), login.bin().string() + ":" + std::getenv("PATH"));
  // Start-up files that print after the command, and blank lines at the end.
  test_support::write_fake_shell(login.shell(), {.before = "export PATH=/first:/second", .after = "echo; printf ' \\r\\n\\n'"});
  // Start-up output after the command, and trailing blank or whitespace-only lines, are skipped
  // when the last line is picked.
  EXPECT_EQ(rt.block_on(agent::instances::login_path(ignore)), "/first:/second");
}

TEST_F(LoginShellQuestions, ResolvesProgramsOnTheLoginPath) {
  const auto tool = write_script(login.bin() / "tool", "exit 0");
  const auto quoted = write_script(login.bin() / "it's", "exit 0");
  auto resolve = [&](std::string name) {
    return rt.block_on(agent::instances::resolve_executable(std::move(name), ignore));
  };
  EXPECT_EQ(resolve("tool"), tool.string());
  EXPECT_EQ(resolve("it's"), quoted.string());
  EXPECT_EQ(resolve("no-such-tool-here"), std::nullopt);
  EXPECT_EQ(resolve("cd"), std::nullopt);  // a builtin is reported by name
  EXPECT_EQ(resolve(""), std::nullopt);
  // A name with "/" is taken as it is, unchecked.
  EXPECT_EQ(resolve("relative/missing"), "relative/missing");
}

TEST(ShellQuote, QuotesEverySingleQuote) {
  EXPECT_EQ(agent::instances::shell_quote(""), "''");
  EXPECT_EQ(agent::instances::shell_quote("a b"), "'a b'");
  // Each inner quote becomes '\'' (close the quote, an escaped quote, reopen), so "it's 'x'" turns
  // into four quoted pieces.
  EXPECT_EQ(agent::instances::shell_quote("it's 'x'"), "'it'\\''s '\\''x'\\'''");
}

}  // namespace

}  // namespace agent_instances_shell_test

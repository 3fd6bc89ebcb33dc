/*
 * Checks how the login shell is chosen and started. login_shells orders candidates from a SHELL
 * value and the account's shell, while account_shell and login_shell read the passwd entry and the
 * environment. run_login_shell is driven through a fake shell that records its argv, working
 * folder and environment, then runs the script with /bin/sh. The RunLoginShell fixture points
 * SHELL at that fake for each test.
 */
#include "host/login_shell.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_shell.hpp"
#include "support/scoped_env.hpp"

namespace host_login_shell_test {

namespace {

using namespace std::chrono_literals;
using os_test::TempDir;
using test_support::ScopedEnv;
using testing::ElementsAre;
using testing::Contains;
using testing::Not;

TEST(LoginShells, UserShellFirstThenTheAccountsWithoutRepeats) {
  struct Case {
    std::optional<std::string> shell;
    std::optional<std::string> account;
    std::vector<std::string> expected;
  };
  // Per these cases, SHELL is trimmed and comes first unless it is blank or not valid UTF-8. The
  // account shell follows, or /bin/sh when the account gives none or a blank. A candidate equal to
  // an earlier one is dropped, so SHELL /bin/sh with no account yields only /bin/sh.
  const Case cases[] = {
      {std::nullopt, "/bin/bash", {"/bin/bash"}},
      {"", "/bin/bash", {"/bin/bash"}},
      {" \t", "/bin/bash", {"/bin/bash"}},
      {" /usr/bin/fish\n", "/bin/bash", {"/usr/bin/fish", "/bin/bash"}},
      {"/bin/bash", "/bin/bash", {"/bin/bash"}},
      {"/opt/\xff/sh", "/bin/bash", {"/bin/bash"}},
      {"/usr/bin/zsh", std::nullopt, {"/usr/bin/zsh", "/bin/sh"}},
      {"/usr/bin/zsh", " ", {"/usr/bin/zsh", "/bin/sh"}},
      {std::nullopt, std::nullopt, {"/bin/sh"}},
      {"/bin/sh", std::nullopt, {"/bin/sh"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host::login_shells(c.shell, c.account), c.expected)
        << "SHELL " << c.shell.value_or("<unset>") << ", account " << c.account.value_or("<none>");
}

TEST(LoginShells, AccountShellIsThePasswdEntrys) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(host::account_shell(), std::optional<std::string>(entry->pw_shell));
}

TEST(LoginShells, ProcessShellFollowsTheVariable) {
  {
    ScopedEnv shell("SHELL", "/opt/fake/shell");
    EXPECT_EQ(host::login_shell(), "/opt/fake/shell");
  }
  {
    ScopedEnv shell("SHELL", std::nullopt);
    // With SHELL unset, login_shell falls back to the head of the candidate list built from the
    // account shell alone.
    EXPECT_EQ(host::login_shell(), host::login_shells(std::nullopt, host::account_shell()).front());
  }
}

// The fake shell writes the arguments it got, its working folder and its environment to files.
class RunLoginShell : public testing::Test {
 protected:
  static std::filesystem::path write_shell(const TempDir& dir) {
    // After recording, shift drops the first argument (the -lc or -ilc flag), so /bin/sh -c gets
    // the script followed by its own arguments, which become $0, $1 and so on.
    return test_support::write_script(
        dir / "shell", "printf '%s\\n' \"$@\" > '" + (dir / "argv").string() + "'\npwd > '" + (dir / "cwd").string() +
                           "'\nenv > '" + (dir / "env").string() + "'\nshift\nexec /bin/sh -c \"$@\"");
  }

  std::vector<std::string> lines(const std::string& name) {
    std::vector<std::string> out;
    std::istringstream in(os_test::read_text(dir / name));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Declaration order matters: dir must exist before write_shell writes into it, and shell_path
  // must be set before ScopedEnv points SHELL at it.
  TempDir dir;
  std::filesystem::path shell_path = write_shell(dir);
  ScopedEnv shell{"SHELL", shell_path.string()};
  runtime::Runtime rt;
};

TEST_F(RunLoginShell, RunsTheScriptInTheChosenShellWithItsArguments) {
  ScopedEnv git_dir("GIT_DIR", "/somewhere/.git");
  ScopedEnv kept("VANTREL_TEST_KEPT", "yes");
  // ADDED is given twice and the run shows the later value, two. GIT_DIR matches the removed
  // prefix GIT_ and must not reach the shell, while other inherited variables such as
  // VANTREL_TEST_KEPT stay.
  host::ShellScript script{.script = "echo \"$0:$1\"; echo $ADDED",
                           .arguments = {"name", "first"},
                           .interactive = false,
                           .environment = {{"ADDED", "one"}, {"ADDED", "two"}},
                           .removed_prefixes = {"GIT_"},
                           .working_folder = dir.path()};
  auto captured = rt.block_on(host::run_login_shell(std::move(script), {.time_limit = 10s}));
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->output, "name:first\ntwo\n");
  ASSERT_TRUE(captured->status);
  EXPECT_TRUE(captured->status->success());
  // A non-interactive run passes -lc, and the recorded argv is the flag, then the script, then the
  // arguments in order.
  EXPECT_THAT(lines("argv"), ElementsAre("-lc", "echo \"$0:$1\"; echo $ADDED", "name", "first"));
  EXPECT_THAT(lines("cwd"), ElementsAre(dir.path().string()));
  EXPECT_THAT(lines("env"), Contains("VANTREL_TEST_KEPT=yes"));
  EXPECT_THAT(lines("env"), Not(Contains("GIT_DIR=/somewhere/.git")));
}

TEST_F(RunLoginShell, InteractiveByDefault) {
  auto captured = rt.block_on(host::run_login_shell({.script = "echo hi"}, {.time_limit = 10s}));
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->output, "hi\n");
  // With interactive left at its default, the flag becomes -ilc.
  EXPECT_THAT(lines("argv"), ElementsAre("-ilc", "echo hi"));
}

TEST_F(RunLoginShell, MissingShellDoesNotStart) {
  ScopedEnv missing("SHELL", (dir / "no-such-shell").string());
  auto captured = rt.block_on(host::run_login_shell({.script = "echo hi"}, {.time_limit = 10s}));
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error(), host::RunFailure::not_started);
}

}  // namespace

}  // namespace host_login_shell_test

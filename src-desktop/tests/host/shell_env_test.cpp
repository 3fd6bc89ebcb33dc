/*
 * Tests the import of variables from the user's login shell. probe_script prints each probed
 * variable between start and end markers, read_values parses that output, and current_values picks
 * the process's own values. plan merges the two sets into updates by per-variable rules. output
 * runs one shell under a time limit and a 1 MiB cap, ask tries candidate shells in turn, and
 * install does the whole import, checked in a re-run of this test binary so its environment
 * changes stay in a child process.
 */
#include "host/shell_env.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/process.hpp"
#include "os/temp_dir.hpp"
#include "support/fake_shell.hpp"
#include "support/processes.hpp"

namespace host_shell_env_test {

namespace {

using namespace std::chrono_literals;
using host::shell_env::Updates;
using host::shell_env::Values;
using os_test::TempDir;
using test_support::FakeShell;
using test_support::write_fake_shell;
using test_support::write_script;
using testing::ElementsAre;
using testing::Pair;

// These build the same marker lines the probe prints, so tests can write output that read_values
// accepts. reported gives a full block with the value alone on its own line.
std::string start(const std::string& name) { return "__VANTREL_ENV_" + name + "_START__"; }
std::string end(const std::string& name) { return "__VANTREL_ENV_" + name + "_END__"; }
std::string reported(const std::string& name, const std::string& value) {
  return start(name) + "\n" + value + "\n" + end(name) + "\n";
}

// --- Reading the probe's output ------------------------------------------------------------------

// The script, run by a real shell, reports what that shell's environment holds.
TEST(ShellEnvScript, ReportsTheShellsVariables) {
  const std::string script = host::shell_env::probe_script();
  // The script must begin with the PATH block: the start marker, then printenv (with || true so an
  // unset variable doesn't break the chain), then the end marker.
  EXPECT_EQ(script.rfind("printf '%s\\n' '" + start("PATH") + "'; /usr/bin/printenv PATH || true; printf '%s\\n' '" +
                             end("PATH") + "'; ",
                         0),
            0u);
  // env_clear limits the shell's environment to exactly the variables below. The probe reports
  // DISPLAY trimmed to :7 and leaves out LC_CTYPE because its value is blank.
  auto output = os::run_blocking(os::Command("/bin/sh")
                                     .arg("-c")
                                     .arg(script)
                                     .env_clear()
                                     .env("PATH", "/usr/bin:/bin")
                                     .env("DISPLAY", " :7 ")
                                     .env("LC_CTYPE", "   ")
                                     .env("XDG_SESSION_TYPE", "wayland"));
  ASSERT_TRUE(output);
  EXPECT_THAT(host::shell_env::read_values(output->out),
              ElementsAre(Pair("DISPLAY", ":7"), Pair("PATH", "/usr/bin:/bin"), Pair("XDG_SESSION_TYPE", "wayland")));
}

TEST(ShellEnvScript, ReadsOnlyBetweenAStartLineAndItsEndMarker) {
  struct Case {
    std::string name;
    std::string output;
    Values expected;
  };
  // A value runs from the line after a start marker to the first end marker of the same name,
  // which may end that value's line. Text outside blocks is ignored, later blocks for the same
  // name are ignored, and values blank after trimming are dropped.
  const Case cases[] = {
      {"banners before and between",
       "Welcome!\nLast login: today\n" + reported("PATH", "/a:/b") + "fortune of the day\n" + reported("DISPLAY", ":0"),
       {{"DISPLAY", ":0"}, {"PATH", "/a:/b"}}},
      {"first start marker wins", reported("LANG", "de_DE.UTF-8") + reported("LANG", "fr_FR.UTF-8"), {{"LANG", "de_DE.UTF-8"}}},
      {"value trimmed, inner lines kept", start("PATH") + "\n  /a\n/b \t\n" + end("PATH"), {{"PATH", "/a\n/b"}}},
      {"blank value not recorded", reported("DISPLAY", "  ") + reported("LANG", ""), {}},
      {"no end marker", start("PATH") + "\n/a\n", {}},
      {"start marker without its line break", start("PATH") + " /a\n" + end("PATH"), {}},
      {"end marker on the same line", start("PATH") + "\n/a" + end("PATH"), {{"PATH", "/a"}}},
      {"end marker of another name", start("PATH") + "\n/a\n" + end("LANG"), {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(host::shell_env::read_values(c.output), c.expected) << c.name;
}

TEST(ShellEnvScript, CurrentValuesAreTheValidUtf8OnesAsked) {
  const host::shell_env::Snapshot snapshot{
      {"PATH", "/usr/bin"}, {"DISPLAY", "\xff:0"}, {"HOME", "/root"}, {"LANG", ""}, {"PATH", "/second"}};
  const std::array<std::string_view, 3> names{"PATH", "DISPLAY", "LANG"};
  // Only the names asked for are kept, and the first of a repeated name wins. A value that isn't
  // valid UTF-8 is skipped, and unlike read_values an empty value stays.
  EXPECT_EQ(host::shell_env::current_values(snapshot, names), (Values{{"LANG", ""}, {"PATH", "/usr/bin"}}));
}

// --- Planning ------------------------------------------------------------------------------------

TEST(ShellEnvPlan, Rules) {
  struct Case {
    std::string name;
    Values current;
    Values shell;
    Updates expected;
  };
  // PATH puts the shell's entries first, then the current ones, trimming and dropping blanks and
  // repeats. DISPLAY, WAYLAND_DISPLAY and XDG_RUNTIME_DIR are filled only where the current value
  // is blank or unset. SSH_AUTH_SOCK, DBUS_SESSION_BUS_ADDRESS and XDG_SESSION_TYPE take the
  // shell's value. Locale variables come from the shell only when no current one is set, and LANG
  // gets the default when neither side sets any. Updates follow plan's own group order, not the
  // input's.
  const Case cases[] = {
      {"shell path first, blanks and repeats dropped",
       {{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}},
       {{"PATH", " /opt/homebrew/bin : :/usr/bin"}},
       {{"PATH", "/opt/homebrew/bin:/usr/bin:/bin"}}},
      {"nothing reported: the current path cleaned and written back, locale defaulted",
       {{"PATH", "/bin::/usr/bin:/bin"}},
       {},
       {{"PATH", "/bin:/usr/bin"}, {"LANG", "en_US.UTF-8"}}},
      {"nothing at all", {}, {}, {{"LANG", "en_US.UTF-8"}}},
      {"fill-in: blank current replaced, set current kept",
       {{"DISPLAY", " "}, {"WAYLAND_DISPLAY", "wayland-1"}, {"LANG", "C"}},
       {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/run/user/1"}},
       {{"DISPLAY", ":0"}, {"XDG_RUNTIME_DIR", "/run/user/1"}}},
      {"session variables: the shell's value wins",
       {{"SSH_AUTH_SOCK", "/tmp/old"}, {"LANG", "C"}},
       {{"SSH_AUTH_SOCK", "/tmp/new"}, {"XDG_SESSION_TYPE", "x11"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/b"}},
       {{"SSH_AUTH_SOCK", "/tmp/new"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/b"}, {"XDG_SESSION_TYPE", "x11"}}},
      {"groups in their order",
       {{"LANG", "C"}},
       {{"WAYLAND_DISPLAY", "w"}, {"XDG_CURRENT_DESKTOP", "GNOME"}, {"HOMEBREW_PREFIX", "/h"}, {"PATH", "/p"}},
       {{"PATH", "/p"}, {"XDG_CURRENT_DESKTOP", "GNOME"}, {"HOMEBREW_PREFIX", "/h"}, {"WAYLAND_DISPLAY", "w"}}},
      {"one locale variable set: no locale change", {{"LC_ALL", "C"}}, {{"LANG", "de_DE.UTF-8"}}, {}},
      {"blank LANG and the shell's LC_CTYPE only",
       {{"LANG", "  "}},
       {{"LC_CTYPE", "C.UTF-8"}},
       {{"LC_CTYPE", "C.UTF-8"}}},
      {"the shell's locale in its order",
       {},
       {{"LC_CTYPE", "b"}, {"LANG", "a"}, {"LC_ALL", "c"}},
       {{"LANG", "a"}, {"LC_ALL", "c"}, {"LC_CTYPE", "b"}}},
  };
  // Worked example from the first case: the shell's path trims to /opt/homebrew/bin and /usr/bin,
  // and its blank entry is dropped. The current /usr/bin repeats and is dropped, while /bin is
  // appended, giving /opt/homebrew/bin:/usr/bin:/bin.
  for (const auto& c : cases) EXPECT_EQ(host::shell_env::plan(c.current, c.shell, "en_US.UTF-8"), c.expected) << c.name;
}

TEST(ShellEnvPlan, DefaultLocaleIsOneThatIsInstalled) {
  const std::string locale = host::shell_env::default_locale();
  locale_t installed = ::newlocale(LC_ALL_MASK, "en_US.UTF-8", locale_t{});
  // default_locale must return en_US.UTF-8 when that locale loads here and C.UTF-8 otherwise, and
  // whichever it returns must load.
  EXPECT_EQ(locale, installed != locale_t{} ? "en_US.UTF-8" : "C.UTF-8");
  if (installed != locale_t{}) ::freelocale(installed);
  locale_t chosen = ::newlocale(LC_ALL_MASK, locale.c_str(), locale_t{});
  EXPECT_NE(chosen, locale_t{});
  if (chosen != locale_t{}) ::freelocale(chosen);
}

// --- The bounded runner --------------------------------------------------------------------------

class ShellEnvOutput : public testing::Test {
 protected:
  std::optional<std::string> output(const std::string& body, std::chrono::milliseconds limit = 10s) {
    auto program = write_script(dir / "program", body);
    // The fixture passes -ilc and ignored as the two arguments, which a script body can echo back.
    return host::shell_env::output(program.string(), "-ilc", "ignored", limit);
  }

  TempDir dir;
};

TEST_F(ShellEnvOutput, PassesBothArgumentsAndKeepsOutputWhateverTheStatus) {
  EXPECT_EQ(output("printf '%s|%s\\n' \"$1\" \"$2\"; exit 7"), "-ilc|ignored\n");
}

TEST_F(ShellEnvOutput, OverrunKeepsWhatCameBeforeTheLimitAndKillsTheGroup) {
  const auto pid_file = (dir / "grandchild").string();
  const auto begin = std::chrono::steady_clock::now();
  // The heredoc prints a full PATH block at once; the script then backgrounds a sleep, saves its
  // pid and waits. After 400 ms the printed block is returned, and the background sleep must be
  // gone too.
  auto printed = output("cat <<'EOF'\n" + reported("PATH", "/early") + "EOF\nsleep 30 & echo $! > '" + pid_file +
                            "'; sleep 30",
                        400ms);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(printed, reported("PATH", "/early"));
  const pid_t grandchild = test_support::read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(test_support::process_gone(grandchild));
}

TEST_F(ShellEnvOutput, FloodPastOneMebibyteGivesNothing) {
  // The 1 MiB cap is inclusive: exactly 1024 * 1024 bytes come back whole, while one byte more
  // gives nullopt rather than a cut.
  auto exact = output(test_support::flood(1024 * 1024));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 1024u * 1024u);
  EXPECT_FALSE(output(test_support::flood(1024 * 1024 + 1)));
}

TEST_F(ShellEnvOutput, ProgramThatCannotStartGivesNothing) {
  EXPECT_FALSE(host::shell_env::output((dir / "absent").string(), "-ilc", "x", 1s));
  auto not_executable = dir / "plain";
  os_test::write_text(not_executable, "#!/bin/sh\necho hi\n");
  EXPECT_FALSE(host::shell_env::output(not_executable.string(), "-ilc", "x", 1s));
}


// --- Asking the candidate shells -----------------------------------------------------------------

// sh code that empties every probed variable, so that a fake shell reports only what it sets.
std::string unset_probed() {
  // Built from probed_names, so it covers every name the probe asks for. Without it, a fake shell
  // would also report values inherited from the test process.
  std::string code = "unset";
  for (const auto name : host::shell_env::probed_names) code += " " + std::string(name);
  return code;
}

class ShellEnvAsk : public testing::Test {
 protected:
  std::string shell(const std::string& name, const std::string& before, const std::string& after = "") {
    // Each fake shell leaves a .ran file when started, prints a banner that read_values must skip,
    // and empties the probed variables before running before. after is passed on to
    // write_fake_shell, and the tests use it to exit with a status or hang after printing.
    return write_fake_shell(dir / name, {.before = "echo \"$(date) $0\" > '" + (dir / (name + ".ran")).string() +
                                                   "'\necho 'Welcome to the machine'\n" + unset_probed() + "\n" + before,
                                         .after = after})
        .string();
  }
  bool ran(const std::string& name) { return std::filesystem::exists(dir / (name + ".ran")); }

  TempDir dir;
};

TEST_F(ShellEnvAsk, ShellWithoutPathIsFollowedByTheNextWhoseValuesWin) {
  const std::vector<std::string> shells{shell("user", "export DISPLAY=:1 LANG=first"),
                                        shell("fallback", "export PATH=/second/bin DISPLAY=:2")};
  // The first shell reports no PATH, so ask also runs the next. Where both report a name, the
  // later shell wins (DISPLAY :2), and names only the first reported (LANG) are kept.
  EXPECT_EQ(host::shell_env::ask(shells, 10s),
            (Values{{"DISPLAY", ":2"}, {"LANG", "first"}, {"PATH", "/second/bin"}}));
  EXPECT_TRUE(ran("user"));
  EXPECT_TRUE(ran("fallback"));
}

TEST_F(ShellEnvAsk, ShellWithPathEndsTheSearch) {
  const std::vector<std::string> shells{shell("user", "export PATH=/first/bin"),
                                        shell("fallback", "export PATH=/second/bin")};
  // A reported PATH stops ask at that shell, so the fallback never starts.
  EXPECT_EQ(host::shell_env::ask(shells, 10s), (Values{{"PATH", "/first/bin"}}));
  EXPECT_FALSE(ran("fallback"));
}

TEST_F(ShellEnvAsk, FailingShellsYieldNothingOfTheirOwn) {
  // The missing program and the flood past the cap each add nothing and don't end the search. The
  // shell exiting with status 1 still gives its LANG, and the last shell's PATH ends the search.
  const std::vector<std::string> shells{
      (dir / "missing").string(),
      shell("flooding", test_support::flood(1024 * 1024 + 1) + "; export PATH=/flood/bin"),
      shell("failing", "export LANG=from-failing", "exit 1"),
      shell("last", "export PATH=/last/bin"),
  };
  // A failing shell's output still counts; a flood counts for nothing.
  EXPECT_EQ(host::shell_env::ask(shells, 10s), (Values{{"LANG", "from-failing"}, {"PATH", "/last/bin"}}));
}

TEST_F(ShellEnvAsk, ShellThatHangsAfterPrintingIsCutOffAndItsValuesUsed) {
  const std::vector<std::string> shells{shell("hanging", "export PATH=/hang/bin", "/bin/sleep 30"),
                                        shell("fallback", "export PATH=/second/bin")};
  const auto begin = std::chrono::steady_clock::now();
  // The hanging shell prints its block before sleeping. Cut off at the 500 ms limit, its PATH
  // still counts and stops the search.
  EXPECT_EQ(host::shell_env::ask(shells, 500ms), (Values{{"PATH", "/hang/bin"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_FALSE(ran("fallback"));
}

// --- The whole import, in a child process of its own ---------------------------------------------

// Run only as the child of ShellEnvInstall: imports, then writes the environment (NUL-separated
// NAME=VALUE entries) to the report file.
TEST(ShellEnvInstallChild, ImportAndReport) {
  const char* report = std::getenv("VANTREL_TEST_SHELL_ENV_REPORT");
  // Without a report path in the environment this test only skips, so an ordinary test run does
  // nothing here.
  if (report == nullptr) GTEST_SKIP() << "runs as the child of ShellEnvInstall";
  const char* limit = std::getenv("VANTREL_TEST_SHELL_ENV_LIMIT_MS");
  auto threads = [] {
    // Counts the entries of /proc/self/task, one per thread of this process.
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };
  const auto threads_before = threads();
  // The limit comes from the parent as a count of milliseconds, with 5000 when unset.
  host::shell_env::install({.shell_limit = std::chrono::milliseconds(limit != nullptr ? std::atoi(limit) : 5000)});
  // It runs before any thread of the application exists, and starts none.
  EXPECT_EQ(threads(), threads_before);
  std::string entries;
  // Every entry, the last one included, is followed by a NUL, which the parent's parser needs to
  // find each end.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    entries += *entry;
    entries.push_back('\0');
  }
  os_test::write_text(report, entries);
}

class ShellEnvInstall : public testing::Test {
 protected:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // The child's environment after the import.
  std::map<std::string, std::string> install(const Env& env, std::chrono::milliseconds limit = 5s) {
    const auto report = dir / "report";
    // The child is this same test binary, filtered so that only ShellEnvInstallChild runs.
    // env_clear gives it exactly the variables in env plus the two that drive the child.
    os::Command child(std::filesystem::read_symlink("/proc/self/exe").string());
    child.arg("--gtest_filter=ShellEnvInstallChild.*").env_clear();
    for (const auto& [name, value] : env) child.env(name, value);
    child.env("VANTREL_TEST_SHELL_ENV_REPORT", report.string());
    child.env("VANTREL_TEST_SHELL_ENV_LIMIT_MS", std::to_string(limit.count()));
    auto ran = os::run_blocking(std::move(child), {.timeout = 60s});
    EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->out : ran.error().message());
    std::map<std::string, std::string> variables;
    const std::string text = os_test::read_text(report);
    // Each entry splits at its first =, so a value may itself hold =. emplace keeps the first of a
    // repeated name.
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t nul = text.find('\0', pos);
      const std::string entry = text.substr(pos, nul - pos);
      variables.emplace(entry.substr(0, entry.find('=')), entry.substr(entry.find('=') + 1));
      pos = nul + 1;
    }
    return variables;
  }

  std::string shell(const std::string& before, const std::string& after = "") {
    return write_fake_shell(dir / "shell",
                            {.before = "echo 'Message of the day'\n" + unset_probed() + "\n" + before, .after = after})
        .string();
  }

  TempDir dir;
};

TEST_F(ShellEnvInstall, SetsTheShellsVariablesByTheirRules) {
  const std::string fake = shell(
      "export PATH=/opt/tool/bin:/usr/bin SSH_AUTH_SOCK=/tmp/new.sock DISPLAY=:0 WAYLAND_DISPLAY=wayland-9 "
      "XDG_RUNTIME_DIR=/run/user/7");
  // By the plan rules, PATH merges with the shell's entries first and SSH_AUTH_SOCK takes the
  // shell's value. The blank DISPLAY is filled, the set WAYLAND_DISPLAY is kept, and
  // XDG_RUNTIME_DIR is added. LANG gets the default since no locale is set, and UNRELATED and
  // SHELL are left alone.
  auto env = install({{"SHELL", fake},
                      {"PATH", "/usr/bin:/bin"},
                      {"SSH_AUTH_SOCK", "/tmp/old.sock"},
                      {"DISPLAY", " "},
                      {"WAYLAND_DISPLAY", "wayland-1"},
                      {"UNRELATED", "kept"}});
  EXPECT_EQ(env["PATH"], "/opt/tool/bin:/usr/bin:/bin");
  EXPECT_EQ(env["SSH_AUTH_SOCK"], "/tmp/new.sock");
  EXPECT_EQ(env["DISPLAY"], ":0");
  EXPECT_EQ(env["WAYLAND_DISPLAY"], "wayland-1");
  EXPECT_EQ(env["XDG_RUNTIME_DIR"], "/run/user/7");
  EXPECT_EQ(env["LANG"], host::shell_env::default_locale());
  EXPECT_FALSE(env.contains("LC_ALL"));
  EXPECT_EQ(env["UNRELATED"], "kept");
  EXPECT_EQ(env["SHELL"], fake);
}

TEST_F(ShellEnvInstall, VariableThatIsNotUtf8IsNeverReplaced) {
  const std::string fake = shell("export PATH=/new/bin SSH_AUTH_SOCK=/tmp/new.sock DISPLAY=:0 LANG=C.UTF-8");
  // Current values that aren't valid UTF-8 stay, even for SSH_AUTH_SOCK and LANG, whose rules
  // would otherwise let the shell's value in. PATH is unset in the child and takes the shell's
  // value.
  auto env = install({{"SHELL", fake}, {"SSH_AUTH_SOCK", "/tmp/\xff.sock"}, {"DISPLAY", "\xfe"}, {"LANG", "\xff"}});
  EXPECT_EQ(env["SSH_AUTH_SOCK"], "/tmp/\xff.sock");
  EXPECT_EQ(env["DISPLAY"], "\xfe");
  EXPECT_EQ(env["LANG"], "\xff");
  EXPECT_EQ(env["PATH"], "/new/bin");
}

TEST_F(ShellEnvInstall, ShellThatHangsIsCutOffAtTheLimit) {
  const std::string fake = shell("export PATH=/slow/bin LC_ALL=C.UTF-8", "/bin/sleep 30");
  const auto begin = std::chrono::steady_clock::now();
  // With an 800 ms limit the shell is cut off while sleeping, yet its values apply: PATH is merged
  // and LC_ALL is set, so LANG gets no default.
  auto env = install({{"SHELL", fake}, {"PATH", "/bin"}}, 800ms);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  EXPECT_EQ(env["PATH"], "/slow/bin:/bin");
  EXPECT_EQ(env["LC_ALL"], "C.UTF-8");
  EXPECT_FALSE(env.contains("LANG"));
}

}  // namespace

}  // namespace host_shell_env_test

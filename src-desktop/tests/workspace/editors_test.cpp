/*
 * Tests how external editors are found and started. search_folders turns a PATH string into its
 * absolute folders. installed and locate look in those folders, in order, for executable regular
 * files under each editor's program names. launch starts a program on its own and judges it by how
 * it ends within a settle time. open_folder joins these steps, starting the found program through
 * a Launcher. Fake shell programs from write_fake stand in for the editors: each records its
 * arguments and process id under the fixture's records folder, which the tests read back, while
 * Recorder stands in for the launcher so calls can be checked without starting anything.
 */
#include "workspace/editors.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "os/temp_dir.hpp"
#include "support/processes.hpp"
#include "workspace/fake_editors.hpp"

namespace workspace::editors {
namespace workspace_editors_test {
namespace {

namespace fs = std::filesystem;
using model::ExternalEditor;
using namespace std::chrono_literals;
using workspace_test::Ending;
using workspace_test::recorded_args;
using workspace_test::write_fake;
using workspace_test::write_program_text;

// Short names for the enum values so the case tables stay readable.
constexpr auto vs_code = ExternalEditor::vs_code;
constexpr auto vs_code_insiders = ExternalEditor::vs_code_insiders;
constexpr auto cursor = ExternalEditor::cursor;
constexpr auto windsurf = ExternalEditor::windsurf;
constexpr auto zed = ExternalEditor::zed;
constexpr auto file_manager = ExternalEditor::file_manager;

// The process group of a running process, read from /proc; 0 when it cannot be read.
pid_t process_group_of(pid_t pid) {
  // The stat line reads "pid (name) state ppid pgrp ...", so the group is the third field after
  // the closing parenthesis.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The name in parentheses may itself hold spaces or ')', so the last ')' is searched; +2 skips
  // ") ", and "123 (sh) S 1 123" gives state S, parent 1, group 123.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string state;
  long parent = 0;
  long group = 0;
  rest >> state >> parent >> group;
  return static_cast<pid_t>(group);
}

// Two PATH folders and a folder for the fakes' records.
class Editors : public ::testing::Test {
 protected:
  // first() and second() are the two PATH folders, searched in that order by both().
  fs::path first() const { return dir_ / "bin1"; }
  fs::path second() const { return dir_ / "bin2"; }
  fs::path record(const std::string& name) const { return dir_ / "records" / name; }
  std::vector<fs::path> both() const { return {first(), second()}; }

  // The records folder must exist before any fake runs, since a fake writes its record and pid
  // files straight into it.
  void SetUp() override {
    fs::create_directories(first());
    fs::create_directories(second());
    fs::create_directories(dir_ / "records");
  }
  // Ends a fake that keeps running, by the id it recorded (it runs 30 s, so the id is still its own).
  void end_running(const std::string& name) {
    // The pid > 0 check matters, since kill(0, ...) would signal this test's own process group and
    // kill(-1, ...) every process it may signal.
    if (const pid_t pid = test_support::read_pid(record(name).string() + ".pid"); pid > 0) ::kill(pid, SIGKILL);
  }

  // A fake program that exits 0 at `path`.
  void program(const fs::path& path, ::mode_t mode = 0755) { write_fake(path, record(path.filename()), Ending::exit_0, mode); }

  // Root of every folder and fake the test makes.
  os_test::TempDir dir_;
};

// Unset and empty PATH both give no folders, repeated colons are skipped, and entries keep their
// trailing slash and spaces as written.
TEST_F(Editors, SearchFoldersTakeOnlyAbsoluteEntriesOfPath) {
  struct Case {
    std::optional<std::string_view> path;
    std::vector<fs::path> folders;
  };
  const std::vector<Case> cases{
      {std::nullopt, {}},
      {"", {}},
      {"/usr/bin", {"/usr/bin"}},
      {"/a::/b/", {"/a", "/b/"}},
      // An empty entry and "." mean the working folder, relative entries a folder below it.
      {":/a:.:bin:./x:/c:", {"/a", "/c"}},
      {"/with space:/-dash", {"/with space", "/-dash"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(search_folders(c.path), c.folders) << (c.path ? std::string(*c.path) : "(unset)");
}

// The file manager is listed whether or not its program is present, and always after the editors,
// which follow the table's order rather than install order; zed found under two names is listed
// once.
TEST_F(Editors, InstalledListsTheTableOrderWithTheFileManagerLast) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::vector<ExternalEditor> listed;
  };
  const std::vector<Case> cases{
      {"nothing installed", [] {}, {file_manager}},
      {"all five, installed in reverse order",
       [&] {
         program(second() / "zeditor");
         program(second() / "windsurf");
         program(first() / "cursor");
         program(first() / "code-insiders");
         program(second() / "code");
       },
       {vs_code, vs_code_insiders, cursor, windsurf, zed, file_manager}},
      {"zed under both names", [&] {
         program(first() / "zed");
         program(second() / "zeditor");
         program(second() / "zed");
       },
       {zed, file_manager}},
      {"a program that is not executable", [&] { program(first() / "code", 0644); }, {file_manager}},
      {"a folder named like the editor", [&] { fs::create_directory(first() / "cursor"); }, {file_manager}},
      {"a link to an executable", [&] {
         program(dir_ / "elsewhere" / "windsurf-1.2");
         fs::create_symlink(dir_ / "elsewhere" / "windsurf-1.2", first() / "windsurf");
       },
       {windsurf, file_manager}},
      {"a dangling link", [&] { fs::create_symlink(dir_ / "gone", first() / "code"); }, {file_manager}},
      {"a link to a folder", [&] {
         fs::create_directories(dir_ / "a-folder");
         fs::create_symlink(dir_ / "a-folder", first() / "zed");
       },
       {file_manager}},
      {"a FIFO named like the editor", [&] { ASSERT_EQ(::mkfifo((first() / "code").c_str(), 0755), 0); },
       {file_manager}},
      {"only the file manager's program", [&] { program(first() / "xdg-open"); }, {file_manager}},
  };
  // Both folders are emptied and made again for each case so that fakes from an earlier case
  // cannot show up in a later one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(first());
    fs::remove_all(second());
    fs::create_directories(first());
    fs::create_directories(second());
    c.setup();
    EXPECT_EQ(installed(both()), c.listed);
  }
}

// A fake at dir_/rel/code would be found through "rel" or an empty or "." entry once the working
// folder is dir_, so finding nothing shows that such entries are dropped.
TEST_F(Editors, ProgramsInFoldersOutsidePathOrRelativeEntriesAreNotFound) {
  program(dir_ / "rel" / "code");
  const fs::path was = fs::current_path();
  fs::current_path(dir_.path());
  // "rel" and "." would find it from this working folder; they are not searched.
  const auto listed = installed(search_folders(std::string_view("rel:.::" + first().string())));
  // The working folder is shared by the whole test process, so it is put back right after the one
  // call that needs it.
  fs::current_path(was);
  EXPECT_EQ(listed, std::vector<ExternalEditor>{file_manager});
}

// The folder loop is the outer one: a later name in an earlier folder beats an earlier name in a
// later folder, and program_names(zed) gives "zed" before "zeditor".
TEST_F(Editors, LocateTriesFoldersFirstThenNamesInTableOrder) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::optional<fs::path> found;
  };
  const std::vector<Case> cases{
      {"the later name in an earlier folder wins", [&] {
         program(first() / "zeditor");
         program(second() / "zed");
       },
       first() / "zeditor"},
      {"within a folder the table's first name wins", [&] {
         program(second() / "zeditor");
         program(second() / "zed");
       },
       second() / "zed"},
      {"a non-executable file is passed over", [&] {
         program(first() / "zed", 0644);
         program(second() / "zed");
       },
       second() / "zed"},
      {"a folder is passed over", [&] {
         fs::create_directory(first() / "zed");
         program(second() / "zeditor");
       },
       second() / "zeditor"},
      {"neither", [] {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(first());
    fs::remove_all(second());
    fs::create_directories(first());
    fs::create_directories(second());
    c.setup();
    EXPECT_EQ(locate(program_names(zed), both()), c.found);
  }
}

// Each Ending is checked under a 5 s settle time: exit 0 counts as started, while a non-zero exit
// or a signal does not, even after a 200 ms delay.
TEST_F(Editors, LaunchJudgesTheProgramByHowItEndsWithinTheSettleTime) {
  struct Case {
    Ending ending;
    bool started;
  };
  const std::vector<Case> cases{
      {Ending::exit_0, true},
      {Ending::exit_3, false},
      {Ending::after_a_while_exit_0, true},
      {Ending::after_a_while_exit_3, false},
      {Ending::signaled, false},
  };
  for (const auto& c : cases) {
    // The enum is printed as its number so a failure names its case.
    SCOPED_TRACE(static_cast<int>(c.ending));
    write_fake(first() / "code", record("code"), c.ending);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(launch({(first() / "code").string(), "/some/folder"}, {.settle = 5s}), c.started);
    // A program that ends is judged when it ends, not after the whole settle time.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    // The fake sees only the folder, as argv[0] is the program itself.
    EXPECT_EQ(recorded_args(record("code")), std::vector<std::string>{"/some/folder"});
  }
}

// A script without execute bits (0644), a folder, a missing path and an empty argv all give false
// rather than true.
TEST_F(Editors, LaunchCannotStartWhatIsNotAProgram) {
  write_program_text(first() / "plain", "#!/bin/sh\nexit 0\n", 0644);
  fs::create_directory(first() / "folder");
  for (const fs::path& program : {first() / "plain", first() / "folder", first() / "missing"})
    EXPECT_FALSE(launch({program.string(), "/x"}, {.settle = 1s})) << program;
  EXPECT_FALSE(launch({}, {.settle = 1s}));
}

// A fake that outlives the 300 ms settle time makes launch return true only once that time has
// passed.
TEST_F(Editors, AProgramStillRunningAfterTheSettleTimeHasStartedAndRunsOnInItsOwnGroupWithoutOurStreams) {
  write_fake(first() / "zeditor", record("zeditor"), Ending::keeps_running);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(launch({(first() / "zeditor").string(), "/work"}, {.settle = 300ms}));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);

  // The fake ends with exec /bin/sleep, so the pid it recorded is still the sleeping process.
  const pid_t pid = test_support::read_pid((record("zeditor").string() + ".pid"));
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(test_support::process_gone(pid, 200ms)) << "the editor was ended";
  // A group id equal to its own pid means the program was made leader of a new group, apart from
  // the test's.
  EXPECT_EQ(process_group_of(pid), pid);
  // Standard input, output and error of the started program all point at /dev/null.
  for (int stream : {0, 1, 2})
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(stream)), "/dev/null")
        << stream;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Dropped after the settle time, it is still reaped by the process when it ends.
  EXPECT_TRUE(test_support::process_gone(pid));
}

// A launcher that records what it was asked to start and answers as told.
struct Recorder {
  std::vector<std::vector<std::string>> calls;
  bool answer = true;
  // The lambda captures this, so the Recorder must outlive every call made through the launcher it
  // returns.
  Launcher launcher() {
    return [this](const std::vector<std::string>& argv) {
      calls.push_back(argv);
      return answer;
    };
  }
};

// zed resolves to first()/zeditor because folders are searched before names, even though second()
// also holds a zed.
TEST_F(Editors, OpenFolderStartsTheFoundProgramWithTheAbsoluteFolderAsItsOnlyArgument) {
  program(second() / "code");
  program(first() / "zeditor");
  program(second() / "zed");
  program(second() / "xdg-open");
  const fs::path cwd = fs::current_path();
  struct Case {
    ExternalEditor editor;
    fs::path folder;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases{
      {vs_code, "/repo/a", {(second() / "code").string(), "/repo/a"}},
      {zed, "/repo/a", {(first() / "zeditor").string(), "/repo/a"}},
      {file_manager, "/repo/a", {(second() / "xdg-open").string(), "/repo/a"}},
      // A folder name that looks like an option reaches the program as a path.
      {vs_code, "-n", {(second() / "code").string(), (cwd / "-n").string()}},
      {file_manager, "--help", {(second() / "xdg-open").string(), (cwd / "--help").string()}},
      {zed, "/r/$(touch pwned); rm -rf x 'q\" *", {(first() / "zeditor").string(), "/r/$(touch pwned); rm -rf x 'q\" *"}},
      {vs_code, "/r/line\nbreak\t\xff", {(second() / "code").string(), "/r/line\nbreak\t\xff"}},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    const auto opened = open_folder(c.editor, c.folder, both(), recorder.launcher());
    EXPECT_TRUE(opened) << c.folder << ": " << (opened ? "" : opened.error());
    EXPECT_EQ(recorder.calls, std::vector<std::vector<std::string>>{c.argv}) << c.folder;
  }
}

// windsurf is present but not executable and cursor is a folder, so only code-insiders counts as
// installed.
TEST_F(Editors, OpenFolderRefusalsAndFailures) {
  program(first() / "code-insiders");
  program(first() / "windsurf", 0644);
  fs::create_directory(first() / "cursor");
  struct Case {
    std::string name;
    ExternalEditor editor;
    bool launcher_answer;
    std::optional<std::string> failure;  // empty: opened
    bool launched;
  };
  const std::vector<Case> cases{
      {"installed", vs_code_insiders, true, std::nullopt, true},
      {"installed, but the start fails", vs_code_insiders, false, "The editor could not start.", true},
      {"not on PATH", vs_code, true, "This editor is not installed.", false},
      {"not executable", windsurf, true, "This editor is not installed.", false},
      {"a folder of its name", cursor, true, "This editor is not installed.", false},
      {"no xdg-open", file_manager, true, "The file manager could not open.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder{.calls = {}, .answer = c.launcher_answer};
    const auto opened = open_folder(c.editor, "/repo", both(), recorder.launcher());
    // The result becomes an optional error text, nullopt when opened, so it can be compared in one
    // step.
    EXPECT_EQ(opened ? std::nullopt : std::optional(opened.error()), c.failure);
    // The launcher is called only when a program was found; a failed start still counts as one
    // call.
    EXPECT_EQ(recorder.calls.size(), c.launched ? 1u : 0u);
  }

  // The file manager's start failing.
  program(second() / "xdg-open");
  Recorder refusing{.calls = {}, .answer = false};
  const auto opened = open_folder(file_manager, "/repo", both(), refusing.launcher());
  EXPECT_EQ(opened ? std::string() : opened.error(), "The file manager could not open.");

  // Uninstalled after it was listed.
  EXPECT_EQ(installed(both()).front(), vs_code_insiders);
  fs::remove(first() / "code-insiders");
  Recorder recorder;
  const auto gone = open_folder(vs_code_insiders, "/repo", both(), recorder.launcher());
  EXPECT_EQ(gone ? std::string() : gone.error(), "This editor is not installed.");
  EXPECT_TRUE(recorder.calls.empty());
}

// These cases use the real launcher with a 300 ms settle time: an editor or file manager still
// running after it counts as opened, as does one that exits 0.
TEST_F(Editors, OpenFolderWithRealProgramsAndTheDefaultLauncherRule) {
  struct Case {
    ExternalEditor editor;
    std::string program;
    Ending ending;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases{
      {cursor, "cursor", Ending::exit_0, std::nullopt},
      {cursor, "cursor", Ending::exit_3, "The editor could not start."},
      {cursor, "cursor", Ending::signaled, "The editor could not start."},
      {zed, "zed", Ending::keeps_running, std::nullopt},
      {file_manager, "xdg-open", Ending::exit_0, std::nullopt},
      {file_manager, "xdg-open", Ending::exit_3, "The file manager could not open."},
      {file_manager, "xdg-open", Ending::keeps_running, std::nullopt},
  };
  // A folder name starting with '-' and holding a space checks that it reaches the program as one
  // plain argument.
  const fs::path folder = dir_ / "-project dir";
  fs::create_directory(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + std::to_string(static_cast<int>(c.ending)));
    // The record from an earlier case is removed so a stale record cannot satisfy the argument
    // check.
    fs::remove(record(c.program));
    write_fake(first() / c.program, record(c.program), c.ending);
    const auto opened = open_folder(c.editor, folder, both(), launcher({.settle = 300ms}));
    EXPECT_EQ(opened ? std::nullopt : std::optional(opened.error()), c.failure);
    EXPECT_EQ(recorded_args(record(c.program)), std::vector<std::string>{folder.string()});
    // Fakes that keep running would otherwise outlive the test by up to 30 s.
    if (c.ending == Ending::keeps_running) end_running(c.program);
    fs::remove(record(c.program) += ".pid");
  }
}

}  // namespace
}  // namespace workspace_editors_test
}  // namespace workspace::editors

// Opening an open folder in an external editor, through the router, with fake editors on PATH and
// the real launcher (or one that only records).

#include "commands/repository/external_editor.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "commands/workspace/editor_fixture.hpp"
#include "support/processes.hpp"

namespace commands {
namespace commands_repository_external_editor_test {
namespace {

namespace fs = std::filesystem;
using boost::json::object;
using commands_test::EditorCommands;
using namespace std::chrono_literals;
using workspace_test::Ending;
using workspace_test::recorded_args;

// Each case places one fake program in the second PATH folder that records its arguments. The
// fake's ending decides the answer: an exit with 0, now or after a while, or a program that keeps
// running counts as started. A non-zero exit or a signal gives the failure text, and the file
// manager has its own failure text.
TEST_F(EditorCommands, OpenInExternalEditorRunsTheProgramWithTheOpenFolder) {
  struct Case {
    std::string editor;
    std::string program;
    Ending ending;
    std::string answer;
  };
  // Some editor identifiers map to a program of another name, so the lookup goes by program name
  // and not by identifier.
  const std::vector<Case> cases{
      {"vs-code", "code", Ending::exit_0, "ok null"},
      {"vs-code-insiders", "code-insiders", Ending::exit_3, "error The editor could not start."},
      {"cursor", "cursor", Ending::after_a_while_exit_0, "ok null"},
      {"windsurf", "windsurf", Ending::signaled, "error The editor could not start."},
      {"zed", "zeditor", Ending::keeps_running, "ok null"},
      {"file-manager", "xdg-open", Ending::exit_0, "ok null"},
      {"file-manager", "xdg-open", Ending::exit_3, "error The file manager could not open."},
  };
  for (const auto& c : cases) {
    // The ending is part of the trace because the file-manager identifier appears twice.
    SCOPED_TRACE(c.editor + " " + std::to_string(static_cast<int>(c.ending)));
    // Clearing the fakes and the old record keeps a record left by an earlier case from satisfying
    // this case's check.
    clear_programs();
    fs::remove(record(c.program));
    // The fake goes in the second folder only, so it is found through the PATH search and not from
    // the first folder.
    fake(second() / c.program, c.ending);
    EXPECT_EQ(call("open_in_external_editor", {{"path", repo_.string()}, {"editor", c.editor}}), c.answer);
    // Failing cases record their arguments too, which shows the program did run with the folder as
    // its only argument and that the failure comes from how it ended.
    EXPECT_EQ(recorded_args(record(c.program)), std::vector<std::string>{repo_.string()});
    // A fake that keeps running writes its pid beside the record.
    if (c.ending == Ending::keeps_running) {
      const pid_t pid = test_support::read_pid(record(c.program).string() + ".pid");
      ASSERT_GT(pid, 0);
      // The process is still alive after the answer arrived, so the command did not wait for it.
      // It is then killed so it does not outlive the test.
      EXPECT_FALSE(test_support::process_gone(pid, 100ms));
      ::kill(pid, SIGKILL);
    }
    // Removes the pid file, which exists only in the keeps-running case, so the next case starts
    // clean.
    fs::remove(record(c.program) += ".pid");
  }
}

// A fake without execute permission and a folder bearing a program's name both count as not
// installed, as does a program that is simply absent. No case here may start anything.
TEST_F(EditorCommands, OpenInExternalEditorRefusals) {
  fake(first() / "cursor", Ending::exit_0, 0644);
  fs::create_directory(first() / "windsurf");
  // The `{}` placeholder is filled with the name of the argument key that parsing rejects.
  const std::string args_error = "error invalid args `{}` for command `open_in_external_editor`: ";
  struct Case {
    object args;
    std::string answer;  // a prefix of the answer
  };
  // Paths that were never opened, with an embedded NUL, or empty all answer "not open". Unknown or
  // differently cased editor names, and missing keys, fail argument parsing for the key concerned.
  const std::vector<Case> cases{
      {{{"path", repo_.string()}, {"editor", "vs-code"}}, "error This editor is not installed."},
      {{{"path", repo_.string()}, {"editor", "cursor"}}, "error This editor is not installed."},
      {{{"path", repo_.string()}, {"editor", "windsurf"}}, "error This editor is not installed."},
      {{{"path", repo_.string()}, {"editor", "file-manager"}}, "error The file manager could not open."},
      {{{"path", (bins / "elsewhere").string()}, {"editor", "vs-code"}}, "error This repository is not open."},
      {{{"path", repo_.string() + std::string(1, '\0')}, {"editor", "vs-code"}}, "error This repository is not open."},
      {{{"path", ""}, {"editor", "vs-code"}}, "error This repository is not open."},
      {{{"path", repo_.string()}, {"editor", "sublime"}}, fmt::format(fmt::runtime(args_error), "editor")},
      {{{"path", repo_.string()}, {"editor", "Zed"}}, fmt::format(fmt::runtime(args_error), "editor")},
      {{{"path", repo_.string()}}, fmt::format(fmt::runtime(args_error), "editor")},
      {{{"editor", "zed"}}, fmt::format(fmt::runtime(args_error), "path")},
  };
  for (const auto& c : cases) {
    // Only the start of each answer is compared, because argument errors continue with parser
    // text.
    const std::string answer = call("open_in_external_editor", c.args);
    // On failure, the message shows the arguments sent and the full answer.
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << boost::json::serialize(c.args) << " -> " << answer;
  }
  // The records folder stays empty, so no refused call ran a program.
  EXPECT_TRUE(fs::is_empty(records()));
}

// The launcher is replaced with one that only records its argv and reports success. The argv is
// the full path where the program was found, followed by the folder.
TEST_F(EditorCommands, OpenInExternalEditorHandsTheLauncherTheProgramFoundAndTheFolder) {
  fake(second() / "xdg-open", Ending::exit_0);
  fake(first() / "zed", Ending::exit_0);
  // Held by shared pointers, so the vector and mutex live as long as the launcher copy stored in
  // core_.
  auto calls = std::make_shared<std::vector<std::vector<std::string>>>();
  auto mutex = std::make_shared<std::mutex>();
  // Pushes happen under the mutex, since the command may call the launcher from a thread other
  // than the test's.
  core_->launcher = [calls, mutex](const std::vector<std::string>& argv) {
    std::lock_guard hold(*mutex);
    calls->push_back(argv);
    return true;
  };
  // Expected to resolve to the second folder, where the only fake of that name was placed.
  EXPECT_EQ(call("open_in_external_editor", {{"path", repo_.string()}, {"editor", "file-manager"}}), "ok null");
  // Expected to resolve to the first folder, where the only fake of that name was placed.
  EXPECT_EQ(call("open_in_external_editor", {{"path", repo_.string()}, {"editor", "zed"}}), "ok null");
  // A path that is not open is refused before the launcher is called, so it adds nothing to the
  // calls.
  EXPECT_EQ(call("open_in_external_editor", {{"path", "/not/open"}, {"editor", "zed"}}), "error This repository is not open.");
  const std::vector<std::vector<std::string>> expected{
      {(second() / "xdg-open").string(), repo_.string()},
      {(first() / "zed").string(), repo_.string()},
  };
  // Two calls, in call order, each holding the resolved program path and the folder.
  EXPECT_EQ(*calls, expected);
  // Nothing was started for real.
  EXPECT_TRUE(fs::is_empty(records()));
}

}  // namespace
}  // namespace commands_repository_external_editor_test
}  // namespace commands

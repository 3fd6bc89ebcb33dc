/*
 * Drives the workspace commands through the router the way the window calls them: it lists
 * editors, opens the open folder in one, and gets and sets run profiles. WorkspaceCommands
 * registers every command over a managed Core. Core's repositories map decides which paths count
 * as open. Each call serializes its arguments, dispatches them and folds the answer into "ok ..."
 * or "error ..." text, so the expectations compare strings. EditorCommands adds the program
 * folders and the real launcher. RunProfileCommands builds a git repository with a linked worktree
 * and opens both.
 */
#include "commands/workspace_commands.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "commands/app_fixture.hpp"
#include "commands/core.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "git/repo_fixture.hpp"
#include "os/temp_dir.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "workspace/editors.hpp"
#include "workspace/fake_editors.hpp"

namespace commands::workspace {
namespace {

namespace fs = std::filesystem;
using boost::json::object;
using commands_test::Call;
using namespace std::chrono_literals;
using os_test::read_text;
using os_test::write_text;
using workspace_test::Ending;
using workspace_test::recorded_args;
using workspace_test::write_fake;

// The router with every command registered over a managed Core.
class WorkspaceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    register_all(*router_);
    fixture_.app().manage(core_);
  }

  // Marks a path as open by adding a default entry to the locked map under exactly this spelling.
  // The commands match a given path against these keys.
  void open(const fs::path& path) { (**core_->repositories->lock())[path] = OpenRepository{}; }
  const fs::path& folder() const { return fixture_.folder(); }

  // The answer as text: "ok " and the result's JSON, or "error " and the failure's text.
  std::string call(const std::string& command, const object& args) {
    Call c(command, boost::json::serialize(args));
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation)) << command;
    auto got = c.get().answer;
    if (!got) return "error " + (got.error().is_string() ? std::string(got.error().as_string())
                                                         : boost::json::serialize(got.error()));
    return "ok " + boost::json::serialize(*got);
  }

  commands_test::AppFixture fixture_;
  // Core keeps its data, such as the run-profiles file, under the fixture's folder, so nothing
  // outlives the test.
  std::shared_ptr<Core> core_ = std::make_shared<Core>(folder() / "data", std::vector<std::string>{});
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
};

// PATH set to two folders of fake programs (and a relative entry, never searched) for the life of a
// test. A base of its own, so that it is set before the fixture's threads start and restored after
// they stop.
struct FakePath {
  os_test::TempDir bins;
  test_support::ScopedEnv env{"PATH", (bins / "bin1").string() + ":relative:" + (bins / "bin2").string()};
};

// Fake editors on PATH, an open folder, and the real launcher with a short settle time.
class EditorCommands : protected FakePath, public WorkspaceCommands {
 protected:
  void SetUp() override {
    WorkspaceCommands::SetUp();
    fs::create_directories(first());
    fs::create_directories(second());
    fs::create_directories(records());
    // repo_ lies under the temporary folder, and it is created and opened after the program
    // folders exist.
    fs::create_directories(repo_);
    open(repo_);
    // The cases below show how the launcher judges a start. An exit with a nonzero status or by a
    // signal answers an error. Exiting 0, even after a while, or still running counts as started.
    core_->launcher = ::workspace::editors::launcher({.settle = 300ms});
  }

  fs::path first() const { return bins / "bin1"; }
  fs::path second() const { return bins / "bin2"; }
  fs::path records() const { return bins / "records"; }
  fs::path record(const std::string& name) const { return records() / name; }
  // Records are named by the program's file name in one shared folder. So the same program name
  // writes to the same record whichever PATH folder holds it.
  void fake(const fs::path& program, Ending ending, ::mode_t mode = 0755) {
    write_fake(program, record(program.filename()), ending, mode);
  }
  // Only the program folders are emptied; records stay, which is why the open test removes a
  // program's record itself.
  void clear_programs() {
    for (const fs::path& bin : {first(), second()}) {
      fs::remove_all(bin);
      fs::create_directories(bin);
    }
  }

  // An open folder whose name reads like options.
  fs::path repo_ = bins / "-rf --version";
};

// The same cases run over this file's own fixture. Every run starts from empty program folders, so
// only the programs of that case can be listed.
TEST_F(EditorCommands, ListExternalEditorsLooksUpPathAfreshOnEveryCall) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"nothing installed", [] {}, R"(["file-manager"])"},
      {"two editors and the file manager's program", [&] {
         fake(second() / "zeditor", Ending::exit_0);
         fake(first() / "code", Ending::exit_0);
         fake(first() / "xdg-open", Ending::exit_0);
       },
       R"(["vs-code","zed","file-manager"])"},
      {"all of them", [&] {
         for (const char* name : {"windsurf", "cursor", "code-insiders", "code", "zed"}) fake(second() / name, Ending::exit_0);
       },
       R"(["vs-code","vs-code-insiders","cursor","windsurf","zed","file-manager"])"},
      {"not executable, a folder, a dangling link", [&] {
         fake(first() / "code", Ending::exit_0, 0644);
         fs::create_directory(second() / "cursor");
         fs::create_symlink(bins / "gone", first() / "zed");
       },
       R"(["file-manager"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_programs();
    c.setup();
    EXPECT_EQ(call("list_external_editors", {}), "ok " + c.answer);
  }
}

TEST_F(EditorCommands, OpenInExternalEditorRunsTheProgramWithTheOpenFolder) {
  struct Case {
    std::string editor;
    std::string program;
    Ending ending;
    std::string answer;
  };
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
    // The ending is printed as its number, since std::to_string takes no enum.
    SCOPED_TRACE(c.editor + " " + std::to_string(static_cast<int>(c.ending)));
    clear_programs();
    // The stale record is removed, so recorded_args reads only what this call's program wrote.
    fs::remove(record(c.program));
    fake(second() / c.program, c.ending);
    EXPECT_EQ(call("open_in_external_editor", {{"path", repo_.string()}, {"editor", c.editor}}), c.answer);
    // The program received exactly one argument, the folder. A name that starts with "-rf"
    // therefore reached it whole and was not split or read as options.
    EXPECT_EQ(recorded_args(record(c.program)), std::vector<std::string>{repo_.string()});
    if (c.ending == Ending::keeps_running) {
      // The program left running wrote its pid. It must still be alive 100 ms after the answer,
      // and it is then killed so no process outlives the case.
      const pid_t pid = test_support::read_pid(record(c.program).string() + ".pid");
      ASSERT_GT(pid, 0);
      EXPECT_FALSE(test_support::process_gone(pid, 100ms));
      ::kill(pid, SIGKILL);
    }
    // Appends ".pid" to a temporary copy of the record path; removing a missing pid file is
    // harmless.
    fs::remove(record(c.program) += ".pid");
  }
}

// A program without execute permission and a folder under an editor's name both count as not
// installed. With no file manager program at all, the file manager cannot open.
TEST_F(EditorCommands, OpenInExternalEditorRefusals) {
  fake(first() / "cursor", Ending::exit_0, 0644);
  fs::create_directory(first() / "windsurf");
  // Each refusal names the bad argument through the {} placeholder, filled in per case.
  const std::string args_error = "error invalid args `{}` for command `open_in_external_editor`: ";
  struct Case {
    object args;
    std::string answer;  // a prefix of the answer
  };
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
    const std::string answer = call("open_in_external_editor", c.args);
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << boost::json::serialize(c.args) << " -> " << answer;
  }
  // No refused call ran any program, so no record was written.
  EXPECT_TRUE(fs::is_empty(records()));
}

TEST_F(EditorCommands, OpenInExternalEditorHandsTheLauncherTheProgramFoundAndTheFolder) {
  fake(second() / "xdg-open", Ending::exit_0);
  fake(first() / "zed", Ending::exit_0);
  auto calls = std::make_shared<std::vector<std::vector<std::string>>>();
  auto mutex = std::make_shared<std::mutex>();
  // The launcher's copy on Core and the test share the call list, and the mutex guards it.
  // Answering true makes every launch count as started.
  core_->launcher = [calls, mutex](const std::vector<std::string>& argv) {
    std::lock_guard hold(*mutex);
    calls->push_back(argv);
    return true;
  };
  EXPECT_EQ(call("open_in_external_editor", {{"path", repo_.string()}, {"editor", "file-manager"}}), "ok null");
  EXPECT_EQ(call("open_in_external_editor", {{"path", repo_.string()}, {"editor", "zed"}}), "ok null");
  EXPECT_EQ(call("open_in_external_editor", {{"path", "/not/open"}, {"editor", "zed"}}), "error This repository is not open.");
  // Each argv is the full path of the program found on PATH, then the folder. The call on an
  // unopened path was refused before the launcher, so only two calls appear.
  const std::vector<std::vector<std::string>> expected{
      {(second() / "xdg-open").string(), repo_.string()},
      {(first() / "zed").string(), repo_.string()},
  };
  EXPECT_EQ(*calls, expected);
  // Nothing was started for real.
  EXPECT_TRUE(fs::is_empty(records()));
}

// A repository with a linked worktree, both open.
class RunProfileCommands : public WorkspaceCommands {
 protected:
  void SetUp() override {
    WorkspaceCommands::SetUp();
    // The linked worktree is made on a new branch "side" beside the main repository. Both are
    // opened so the profile commands accept either path.
    git_test::repo_with_commit(repo_);
    git_test::git(repo_, {"worktree", "add", "-q", "-b", "side", linked_.string()});
    open(repo_);
    open(linked_);
  }

  fs::path file() const { return core_->data_dir / "run-profiles.json"; }

  os_test::TempDir repos_;
  fs::path repo_ = repos_ / "repo";
  fs::path linked_ = repos_ / "repo-side";
};

// Getting a missing profile answers {} and creates no file; only a set writes one.
TEST_F(RunProfileCommands, WorktreesOfOneRepositoryShareTheProfileKeyedByTheCommonGitFolder) {
  EXPECT_EQ(call("get_run_profile", {{"path", linked_.string()}}), "ok {}");
  EXPECT_FALSE(fs::exists(file()));

  // Set through the linked worktree, the command is trimmed of surrounding blanks. It is stored
  // under the common .git folder, which is why the main repository reads the same profile.
  EXPECT_EQ(call("set_run_profile", {{"path", linked_.string()}, {"run", "  npx expo run:ios \n"}}),
            R"(ok {"run":"npx expo run:ios"})");
  EXPECT_EQ(call("get_run_profile", {{"path", repo_.string()}}), R"(ok {"run":"npx expo run:ios"})");
  EXPECT_EQ(read_text(file()), "{\n  \"" + (repo_ / ".git").string() + "\": {\n    \"run\": \"npx expo run:ios\"\n  }\n}");

  struct Case {
    object args;
    std::string answer;
  };
  // Blanks only, null or no "run" at all each remove the profile, and the key leaves the file.
  const std::vector<Case> removals{
      {{{"path", repo_.string()}, {"run", "   "}}, "ok {}"},
      {{{"path", repo_.string()}, {"run", nullptr}}, "ok {}"},
      {{{"path", repo_.string()}}, "ok {}"},
  };
  for (const auto& c : removals) {
    // A profile is set again before each removal, so every case removes an existing entry.
    ASSERT_EQ(call("set_run_profile", {{"path", repo_.string()}, {"run", "make run"}}), R"(ok {"run":"make run"})");
    EXPECT_EQ(call("set_run_profile", c.args), c.answer) << boost::json::serialize(c.args);
    EXPECT_EQ(call("get_run_profile", {{"path", linked_.string()}}), "ok {}");
    EXPECT_EQ(read_text(file()), "{}");
  }
}

// A plain folder is opened as well, to reach git's refusal for a path that is open but not a
// repository.
TEST_F(RunProfileCommands, Refusals) {
  ASSERT_EQ(call("set_run_profile", {{"path", repo_.string()}, {"run", "kept"}}), R"(ok {"run":"kept"})");
  const std::string before = read_text(file());
  const fs::path plain = repos_ / "plain";
  fs::create_directory(plain);
  open(plain);
  const std::string not_open = "error This repository is not open.";
  const std::string set_args = "error invalid args `{}` for command `set_run_profile`: ";
  struct Case {
    std::string command;
    object args;
    std::string answer;  // a prefix of the answer
  };
  const std::vector<Case> cases{
      {"set_run_profile", {{"path", repo_.string()}, {"run", std::string(4001, 'x')}}, "error The run command is too long."},
      {"set_run_profile", {{"path", repo_.string()}, {"run", std::string("a\0b", 3)}}, "error The run command is too long."},
      {"set_run_profile", {{"path", repo_.string()}, {"run", 5}}, fmt::format(fmt::runtime(set_args), "run")},
      {"set_run_profile", {{"run", "x"}}, fmt::format(fmt::runtime(set_args), "path")},
      {"set_run_profile", {{"path", (repos_ / "other").string()}, {"run", "x"}}, not_open},
      {"get_run_profile", {{"path", (repo_ / "..").string()}}, not_open},
      {"get_run_profile", {{"path", repo_.string() + "\n"}}, not_open},
      // Open, but no repository: git's own refusal.
      {"get_run_profile", {{"path", plain.string()}}, "error fatal: not a git repository"},
      {"set_run_profile", {{"path", plain.string()}, {"run", "x"}}, "error fatal: not a git repository"},
  };
  for (const auto& c : cases) {
    const std::string answer = call(c.command, c.args);
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << boost::json::serialize(c.args) << " -> " << answer;
  }
  // No refused call touched the saved file.
  EXPECT_EQ(read_text(file()), before);
}

// A folder where the profiles file should be makes both reading and writing fail with the
// unreadable message, and the folder and its contents are left in place.
TEST_F(RunProfileCommands, AProfilesFileThatIsAFolderBlocksBothCommands) {
  fs::create_directories(file() / "x");
  const std::string unreadable = "error The saved run profiles could not be read.";
  EXPECT_EQ(call("get_run_profile", {{"path", repo_.string()}}), unreadable);
  EXPECT_EQ(call("set_run_profile", {{"path", linked_.string()}, {"run", "x"}}), unreadable);
  EXPECT_TRUE(fs::is_directory(file() / "x"));
}

}  // namespace
}  // namespace commands::workspace

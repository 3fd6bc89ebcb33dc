// Listing the editors a folder can be opened in, through the router, with fake editors on PATH.

#include "commands/workspace/external_editors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands/workspace/editor_fixture.hpp"

namespace commands {
namespace commands_workspace_external_editors_test {
namespace {

namespace fs = std::filesystem;
using commands_test::EditorCommands;
using workspace_test::Ending;

// The cases share one fixture, so each starts by emptying both program folders. A listing that
// remembered an earlier PATH search would then still show the previous case's editors and fail
// here.
TEST_F(EditorCommands, ListExternalEditorsLooksUpPathAfreshOnEveryCall) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"nothing installed", [] {}, R"(["file-manager"])"},
      {"two editors and the file manager's program", [&] {
         // One program goes in the second PATH folder and the rest in the first, so both folders
         // must be searched. In the third case, programs written in one order come back in a fixed
         // order of the listing's own, with the file manager last.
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
         // Mode 0644 leaves the file without execute permission, so like the folder and the
         // dangling link it does not count, and only the file manager is listed.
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

}  // namespace
}  // namespace commands_workspace_external_editors_test
}  // namespace commands

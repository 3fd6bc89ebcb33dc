/*
 * Tests detect_ios_project through the router, over a Core that the application manages. Each test
 * builds a worktree under the fixture's folder, registers it as an open repository, and compares
 * the answer rendered as one line of text: "ok " and the JSON, or "error " and the message. The
 * cases cover which files make which kind of project, that special files such as fifos do not
 * stall detection, and the refusals for a folder that is not open, a missing or mistyped path and
 * a folder that has gone.
 */
#include "commands/ios_commands.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "commands/app_fixture.hpp"
#include "commands/core.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "os/temp_dir.hpp"

namespace commands::workspace {
namespace {

namespace fs = std::filesystem;
using boost::json::object;
using commands_test::Call;
using os_test::write_text;

// The router with every command registered over a managed Core.
class IosCommands : public ::testing::Test {
 protected:
  // Commands are registered before the Core is managed, and both happen before any test body
  // dispatches.
  void SetUp() override {
    register_all(*router_);
    fixture_.app().manage(core_);
  }

  // Marks a path open by inserting an empty OpenRepository under the path exactly as given, so
  // "w/." is a different key from "w".
  void open(const fs::path& path) { (**core_->repositories->lock())[path] = OpenRepository{}; }
  const fs::path& folder() const { return fixture_.folder(); }

  // The answer as text: "ok " and the result's JSON, or "error " and the failure's text.
  std::string call(const std::string& command, const std::string& body) {
    Call c(command, body);
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation)) << command;
    auto got = c.get().answer;
    // A string error is shown bare, and any other error as its serialized JSON.
    if (!got) return "error " + (got.error().is_string() ? std::string(got.error().as_string())
                                                         : boost::json::serialize(got.error()));
    return "ok " + boost::json::serialize(*got);
  }

  std::string detect(const fs::path& path) {
    return call("detect_ios_project", boost::json::serialize(object{{"path", path.string()}}));
  }

  commands_test::AppFixture fixture_;
  // Built from folder(), which reads fixture_, so it must be declared after fixture_.
  std::shared_ptr<Core> core_ = std::make_shared<Core>(folder() / "data", std::vector<std::string>{});
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
};

TEST_F(IosCommands, DetectAnswersTheWorktreesProject) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    std::string answer;
  };
  // A package.json naming expo together with app.json's bundle identifier gives "expo", with the
  // scheme taken from the package name. An Xcode project under ios takes its scheme from the
  // folder name and has no bundleId when the identifier is a build variable. A folder name with
  // quotes, "$(" and a newline comes back unchanged, only JSON-escaped.
  const std::vector<Case> cases = {
      {"no project", {{"README.md", "hi"}}, "ok null"},
      {"expo",
       {{"package.json", R"({"name":"shop","dependencies":{"expo":"51"}})"},
        {"app.json", R"({"expo":{"ios":{"bundleIdentifier":"com.example.shop"}}})"}},
       R"(ok {"kind":"expo","path":"app.json","scheme":"shop","bundleId":"com.example.shop"})"},
      {"xcode project in ios without an identifier",
       {{"ios/Shop.xcodeproj/project.pbxproj", "PRODUCT_BUNDLE_IDENTIFIER = \"$(BASE).shop\";\n"}},
       R"(ok {"kind":"project","path":"ios/Shop.xcodeproj","scheme":"Shop"})"},
      {"hostile folder name",
       {{"x\"$(rm -rf ~)\n.xcworkspace/contents.xcworkspacedata", ""}},
       R"(ok {"kind":"workspace","path":"x\"$(rm -rf ~)\n.xcworkspace","scheme":"x\"$(rm -rf ~)\n"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own worktree, w0, w1 and so on, so files from one case never show up in
    // the next.
    const fs::path worktree = folder() / ("w" + std::to_string(n++));
    fs::create_directories(worktree);
    for (const auto& [path, content] : c.files) {
      fs::create_directories((worktree / path).parent_path());
      write_text(worktree / path, content);
    }
    open(worktree);
    EXPECT_EQ(detect(worktree), c.answer);
  }
}

TEST_F(IosCommands, DetectDoesNotHangOnAFifo) {
  const fs::path worktree = folder() / "w";
  fs::create_directories(worktree);
  // package.json and project.pbxproj are fifos with no writer, so opening either for reading would
  // block. Detection must finish within 5 seconds and still find the project by its folder name;
  // with package.json unread, it is not expo.
  ASSERT_EQ(::mkfifo((worktree / "package.json").c_str(), 0600), 0);
  write_text(worktree / "app.json", "{}");
  fs::create_directories(worktree / "App.xcodeproj");
  ASSERT_EQ(::mkfifo((worktree / "App.xcodeproj/project.pbxproj").c_str(), 0600), 0);
  open(worktree);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(detect(worktree), R"(ok {"kind":"project","path":"App.xcodeproj","scheme":"App"})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(IosCommands, DetectRefusals) {
  const fs::path worktree = folder() / "w";
  fs::create_directories(worktree / "App.xcodeproj");

  // A folder that is not open is refused before anything in it is read. The same folder spelled
  // with a trailing "." is refused too, because the path is matched as given.
  EXPECT_EQ(detect(worktree), "error This repository is not open.") << "a folder that is not open is not looked at";
  EXPECT_EQ(detect(worktree / "."), "error This repository is not open.");

  const std::string missing = call("detect_ios_project", "{}");
  EXPECT_TRUE(missing.starts_with("error ")) << missing;
  // A missing path is refused, and the message names the "path" argument.
  EXPECT_NE(missing.find("path"), std::string::npos) << missing;
  const std::string wrong = call("detect_ios_project", R"({"path":7})");
  EXPECT_TRUE(wrong.starts_with("error ")) << wrong;

  // An open repository whose folder has gone has no project.
  const fs::path gone = folder() / "gone";
  // A path registered as open whose folder was never created answers null, not an error.
  open(gone);
  EXPECT_EQ(detect(gone), "ok null");
}

}  // namespace
}  // namespace commands::workspace

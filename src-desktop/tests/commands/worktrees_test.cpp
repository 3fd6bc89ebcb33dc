/*
 * Tests the repository_folder_exists command, both as a direct call and through the router. The
 * fixture builds a temporary folder that holds a repo directory and a plain file, registers every
 * command on a fresh Router, and keeps a Core whose open-repository map is filled by open().
 * Direct calls pass the Core to worktrees::repository_folder_exists. Routed calls wrap a JSON body
 * in a Call, dispatch it against the fixture's app, and require an answer at once. The app must
 * manage the Core before routed calls can reach it, and the second test checks that case first.
 */
#include "commands/worktrees.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/app_fixture.hpp"
#include "commands/helpers.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"

namespace commands {
namespace {

namespace fs = std::filesystem;
using commands_test::Call;

// Turns an error value into text that can be compared. A non-string error gives a fixed marker, so
// the comparison fails visibly instead of as_string throwing.
std::string text(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : "(not a string)"; }

class RepositoryFolderExists : public ::testing::Test {
 protected:
  // Builds the folder layout before the commands are registered. The regular file named "file" is
  // later used as a parent directory to produce a not-a-directory error.
  RepositoryFolderExists() {
    fs::create_directories(repo_);
    std::ofstream(folder() / "file") << "x";
    register_all(*router_);
  }
  const fs::path& folder() const { return fixture_.folder(); }
  // Marks a path as open by writing a default OpenRepository under the lock of the core's
  // repository map, keyed by the exact path given.
  void open(const fs::path& path) { (**core_->repositories->lock())[path] = OpenRepository{}; }

  // Dispatches a body and takes its answer with no wait at all, so a command that answered only
  // later would fail here.
  shell::Answer call(const std::string& body) {
    Call c("repository_folder_exists", body);
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation));
    EXPECT_TRUE(c.answered_within(std::chrono::milliseconds(0)));  // a synchronous command
    return c.get().answer;
  }

  // Declared first because members initialise in declaration order, and repo_ and core_ below both
  // call folder() on this fixture.
  commands_test::AppFixture fixture_;
  fs::path repo_ = folder() / "repo";
  // The core keeps its data under the fixture folder and gets an empty argument list.
  std::shared_ptr<Core> core_ = std::make_shared<Core>(folder() / "data", std::vector<std::string>{});
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
};

TEST_F(RepositoryFolderExists, AnswersForOpenRepositoriesOnly) {
  open(repo_);
  open(folder() / "gone");
  open(folder() / "file" / "sub");
  struct Case {
    fs::path path;
    std::optional<bool> exists;
    std::string error;
  };
  const Case cases[] = {
      {repo_, true, ""},
      {repo_.string() + "/", true, ""},
      {folder() / "gone", false, ""},
      {folder() / "elsewhere", std::nullopt, "This repository is not open."},
      // A component that is a file: an error other than absence.
      {folder() / "file" / "sub", std::nullopt, "Not a directory (os error 20)"},
  };
  // A case with exists set expects a value; any other case compares the exact error text.
  for (const Case& c : cases) {
    auto got = worktrees::repository_folder_exists(*core_, c.path);
    if (c.exists) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error();
      EXPECT_EQ(*got, *c.exists) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error(), c.error) << c.path;
    }
  }
  // Deleted after it was opened.
  fs::remove_all(repo_);
  // Once an open repository's folder is deleted, the answer is false rather than an error.
  EXPECT_EQ(worktrees::repository_folder_exists(*core_, repo_), false);
  // Reserved for a removal.
  WorktreeRemovals removal(*core_);
  // Reserving the path for removal turns the check into an error while the path is still open.
  ASSERT_TRUE(removal.reserve(repo_).has_value());
  EXPECT_EQ(worktrees::repository_folder_exists(*core_, repo_).error(),
            "This worktree is being removed. Wait for deletion to finish.");
}

TEST_F(RepositoryFolderExists, ThroughTheRouter) {
  // Before Core is managed (never the case in the running application).
  auto unmanaged = call(R"({"path":"/x"})");
  ASSERT_FALSE(unmanaged.has_value());
  // Before manage is called, the router cannot supply the core argument and reports the missing
  // state.
  EXPECT_TRUE(text(unmanaged.error()).starts_with("state not managed for field `core` on command `repository_folder_exists`"));

  // Managing core_ here lets every later call reach the same Core that open() fills.
  ASSERT_TRUE(fixture_.app().manage(core_));
  open(repo_);
  struct Case {
    std::string body;
    std::optional<bool> answer;
    std::string error;
  };
  // The shared start of every argument error; the tail says what was wrong.
  const std::string prefix = "invalid args `path` for command `repository_folder_exists`: ";
  // A path ending in "//" still matches the open repository, and both an empty object and a
  // top-level array are reported as missing the path key.
  const Case cases[] = {
      {R"({"path":")" + repo_.string() + R"("})", true, ""},
      {R"({"path":")" + repo_.string() + R"(//"})", true, ""},
      {R"({"path":")" + (folder() / "nope").string() + R"("})", std::nullopt, "This repository is not open."},
      {"{}", std::nullopt, prefix + "command repository_folder_exists missing required key path"},
      {"[]", std::nullopt, prefix + "command repository_folder_exists missing required key path"},
  };
  for (const Case& c : cases) {
    auto answer = call(c.body);
    if (c.answer) {
      ASSERT_TRUE(answer.has_value()) << c.body << ": " << text(answer.error());
      EXPECT_EQ(answer->as_bool(), *c.answer) << c.body;
    } else {
      ASSERT_FALSE(answer.has_value()) << c.body;
      EXPECT_EQ(text(answer.error()), c.error) << c.body;
    }
  }
  // A path of the wrong JSON type fails conversion, and only the start of that message is fixed.
  for (const char* body : {R"({"path":5})", R"({"path":null})"}) {
    auto answer = call(body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(text(answer.error()).starts_with(prefix + "invalid type")) << text(answer.error());
  }
  // After deletion, the routed answer is a plain false, as in the direct call.
  fs::remove_all(repo_);
  auto gone = call(R"({"path":")" + repo_.string() + R"("})");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->as_bool());
}

}  // namespace
}  // namespace commands

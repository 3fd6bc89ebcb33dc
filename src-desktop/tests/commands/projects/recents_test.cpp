#include "commands/projects/recents.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "commands/app_fixture.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "os/temp_dir.hpp"
#include "support/scoped_env.hpp"

namespace commands {
namespace commands_projects_recents_test {
namespace {

namespace fs = std::filesystem;
using commands_test::Call;
using os_test::read_text;
using os_test::write_text;

std::string text(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v); }

// The router with every command registered, a managed Core over the fixture's folders, and HOME in
// a folder of its own.
class ProjectSettings : public ::testing::Test {
 protected:
  ProjectSettings() {
    register_all(*router_);
    fixture_.app().manage(core_);
  }

  const fs::path& folder() const { return fixture_.folder(); }
  const fs::path& home() const { return home_.path(); }
  fs::path data() const { return core_->data_dir; }

  // A synchronous command's answer, given at once.
  shell::Answer call(const std::string& command, const std::string& body = "{}") {
    Call c(command, body);
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation)) << command;
    EXPECT_TRUE(c.answered_within(std::chrono::milliseconds(0))) << command;
    return c.get().answer;
  }
  // The answer as text: the JSON of a result, or "error: " and the failure's message.
  std::string outcome(const std::string& command, const std::string& body = "{}") {
    auto answer = call(command, body);
    if (!answer) return "error: " + text(answer.error());
    return boost::json::serialize(*answer);
  }
  static std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

  // HOME is set before the fixture's threads start and restored after they stop.
  os_test::TempDir home_;
  test_support::ScopedEnv home_env_{"HOME", home_.path().string()};
  commands_test::AppFixture fixture_;
  std::shared_ptr<Core> core_ = std::make_shared<Core>(folder() / "data", std::vector<std::string>{});
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
};

TEST_F(ProjectSettings, WorktreeLocationThroughTheRouter) {
  const std::string managed = quoted(home() / ".vantrel" / "worktrees");
  const fs::path custom = folder() / "custom";
  write_text(folder() / "a-file", "x");
  struct Case {
    std::string command;
    std::string body;
    std::string answer;
  };
  const std::string invalid_mode = "error: invalid args `mode` for command `set_worktree_location`: ";
  const std::vector<Case> cases{
      {"get_worktree_location", "{}", R"({"mode":"managed","customPath":null,"managedRoot":)" + managed + "}"},
      {"set_worktree_location", R"({"mode":"custom"})", "error: Choose a folder first."},
      {"set_worktree_location", R"({"mode":"custom","customPath":null})", "error: Choose a folder first."},
      {"set_worktree_location", R"({"mode":"custom","customPath":"rel"})",
       "error: Choose an absolute folder that is not the root of the disk."},
      {"set_worktree_location", R"({"mode":"custom","customPath":)" + quoted(folder() / "a-file") + "}",
       "error: This path is a file. Choose a folder."},
      {"set_worktree_location", R"({"mode":"beside","customPath":)" + quoted(custom.string() + "/") + "}",
       R"({"mode":"beside","customPath":)" + quoted(custom) + R"(,"managedRoot":)" + managed + "}"},
      {"set_worktree_location", R"({"mode":"custom"})",
       R"({"mode":"custom","customPath":)" + quoted(custom) + R"(,"managedRoot":)" + managed + "}"},
      {"get_worktree_location", "{}",
       R"({"mode":"custom","customPath":)" + quoted(custom) + R"(,"managedRoot":)" + managed + "}"},
      // Arguments of the wrong shape never reach the setting.
      {"set_worktree_location", "{}",
       "error: invalid args `mode` for command `set_worktree_location`: command set_worktree_location missing "
       "required key mode"},
      {"set_worktree_location", R"({"mode":"custom","customPath":5})",
       "error: invalid args `customPath` for command `set_worktree_location`: invalid type: integer `5`, expected a "
       "string"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.command, c.body), c.answer) << c.command << " " << c.body;
  // An unknown mode is the router's refusal too, and leaves the file.
  const std::string before = read_text(data() / "worktree-location.json");
  const std::string refused = outcome("set_worktree_location", R"({"mode":"elsewhere"})");
  EXPECT_TRUE(refused.starts_with(invalid_mode)) << refused;
  EXPECT_EQ(read_text(data() / "worktree-location.json"), before);
}

TEST_F(ProjectSettings, RecentRepositoriesThroughTheRouter) {
  const fs::path app = folder() / "app";
  fs::create_directories(app);
  struct Case {
    std::string command;
    std::string body;
    std::string answer;
  };
  const std::string path = quoted(app);
  const std::vector<Case> cases{
      {"list_recent_repositories", "{}", "[]"},
      {"restore_recent_repository", R"({"recent":{"path":)" + path + R"(,"name":"app","openedAt":5}})", "null"},
      {"restore_recent_repository", R"({"recent":{"path":"/b","name":"b","openedAt":9,"pinned":true}})", "null"},
      {"list_recent_repositories", "{}",
       R"([{"path":"/b","name":"b","openedAt":9,"pinned":true},{"path":)" + path +
           R"(,"name":"app","openedAt":5,"pinned":false}])"},
      {"pin_recent_repository", R"({"path":)" + path + R"(,"pinned":true})", "null"},
      {"forget_recent_repository", R"({"path":"/b"})", "null"},
      {"list_recent_repositories", "{}", R"([{"path":)" + path + R"(,"name":"app","openedAt":5,"pinned":true}])"},
      {"restore_recent_repository", R"({"recent":{"path":"b","name":"b","openedAt":9}})",
       "error: Invalid recent project."},
      // Arguments of the wrong shape are the router's refusal.
      {"restore_recent_repository", R"({"recent":{"path":"/c","name":"c"}})",
       "error: invalid args `recent` for command `restore_recent_repository`: missing field `openedAt`"},
      {"pin_recent_repository", R"({"path":"/b"})",
       "error: invalid args `pinned` for command `pin_recent_repository`: command pin_recent_repository missing "
       "required key pinned"},
      {"forget_recent_repository", R"({"path":7})",
       "error: invalid args `path` for command `forget_recent_repository`: invalid type: integer `7`, expected a "
       "string"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.command, c.body), c.answer) << c.command << " " << c.body;

  // A list that cannot be read fails every command and stays as it is.
  write_text(data() / "recent-repositories.json", R"([{"path":"/a"}])");
  for (const auto& [command, body] : std::vector<std::pair<std::string, std::string>>{
           {"list_recent_repositories", "{}"},
           {"pin_recent_repository", R"({"path":"/a","pinned":true})"},
           {"forget_recent_repository", R"({"path":"/a"})"},
           {"restore_recent_repository", R"({"recent":{"path":"/c","name":"c","openedAt":1}})"},
           {"reveal_recent_repository", R"({"path":"/a"})"},
       }) {
    EXPECT_EQ(outcome(command, body), "error: Could not read recent projects.") << command;
  }
  EXPECT_EQ(read_text(data() / "recent-repositories.json"), R"([{"path":"/a"}])");
}

TEST_F(ProjectSettings, RevealOpensOnlyListedFoldersThatExist) {
  std::vector<std::string> opened;
  std::optional<std::string> opener_failure;
  core_->opener = [&](const std::string& address) -> std::expected<void, std::string> {
    opened.push_back(address);
    if (opener_failure) return std::unexpected(*opener_failure);
    return {};
  };
  const fs::path app = folder() / "app";
  const fs::path gone = folder() / "gone";
  const fs::path file = folder() / "a-file";
  fs::create_directories(app);
  fs::create_directories(folder() / "unlisted");
  write_text(file, "x");
  fs::create_symlink(app, folder() / "link");
  for (const fs::path& path : {app, gone, file, folder() / "link"}) {
    ASSERT_EQ(outcome("restore_recent_repository",
                      R"({"recent":{"path":)" + quoted(path) + R"(,"name":"x","openedAt":1}})"),
              "null");
  }
  struct Case {
    fs::path path;
    std::string answer;
  };
  const std::string unavailable = "error: This project folder is unavailable.";
  const std::vector<Case> cases{
      {app, "null"},
      {folder() / "link", "null"},  // a link to a folder is a folder
      {gone, unavailable},
      {file, unavailable},
      {folder() / "unlisted", unavailable},
      {app.string() + "/", unavailable},  // compared byte for byte
  };
  for (const Case& c : cases) EXPECT_EQ(outcome("reveal_recent_repository", R"({"path":)" + quoted(c.path) + "}"), c.answer) << c.path;
  EXPECT_EQ(opened, (std::vector<std::string>{app.string(), (folder() / "link").string()}));

  opener_failure = "xdg-open could not be started";
  EXPECT_EQ(outcome("reveal_recent_repository", R"({"path":)" + quoted(app) + "}"),
            "error: xdg-open could not be started");
}

TEST_F(ProjectSettings, ArchivedBranchesOfOpenRepositories) {
  const fs::path repo = folder() / "repo";
  fs::create_directories(repo);
  (**core_->repositories->lock())[repo] = OpenRepository{};
  const std::string path = quoted(repo);
  // Other spellings of the same open repository share its one list.
  const std::string other_text = quoted(repo.string() + "/");
  const std::string doubled = quoted("/" + repo.string());
  struct Case {
    std::string command;
    std::string body;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"list_archived_branches", R"({"path":)" + path + "}", "[]"},
      {"set_branch_archived", R"({"path":)" + path + R"(,"name":"old","archived":true})", "null"},
      {"set_branch_archived", R"({"path":)" + path + R"(,"name":"older","archived":true})", "null"},
      {"set_branch_archived", R"({"path":)" + path + R"(,"name":"old","archived":true})", "null"},
      {"list_archived_branches", R"({"path":)" + path + "}", R"(["older","old"])"},
      {"list_archived_branches", R"({"path":)" + other_text + "}", R"(["older","old"])"},
      {"set_branch_archived", R"({"path":)" + other_text + R"(,"name":"x","archived":true})", "null"},
      {"set_branch_archived", R"({"path":)" + doubled + R"(,"name":"older","archived":false})", "null"},
      {"list_archived_branches", R"({"path":)" + path + "}", R"(["old","x"])"},
      {"list_archived_branches", R"({"path":)" + doubled + "}", R"(["old","x"])"},
      // Refused before the store is touched.
      {"set_branch_archived", R"({"path":"/not/open","name":"a","archived":true})", "error: This repository is not open."},
      {"list_archived_branches", R"({"path":"/not/open"})", "error: This repository is not open."},
      {"set_branch_archived", R"({"path":)" + path + R"(,"name":"-f","archived":true})",
       "error: \"-f\" is not a valid name."},
      {"set_branch_archived", R"({"path":)" + path + R"(,"name":"a b","archived":true})",
       "error: \"a b\" is not a valid name."},
      {"set_branch_archived", R"({"path":)" + path + R"(,"name":"","archived":false})",
       "error: \"\" is not a valid name."},
      {"set_branch_archived", R"({"path":)" + doubled + R"(,"name":"@{-1}","archived":true})",
       "error: \"@{-1}\" is not a valid name."},
      {"set_branch_archived", R"({"path":)" + path + R"(,"name":"HEAD@{1}","archived":true})",
       "error: \"HEAD@{1}\" is not a valid name."},
      {"set_branch_archived", R"({"path":)" + path + R"(,"name":"a..b","archived":true})",
       "error: \"a..b\" is not a valid name."},
      {"set_branch_archived", R"({"path":)" + path + R"(,"name":"feature:main","archived":true})",
       "error: \"feature:main\" is not a valid name."},
      {"set_branch_archived", R"({"path":)" + path + R"(,"name":"a"})",
       "error: invalid args `archived` for command `set_branch_archived`: command set_branch_archived missing "
       "required key archived"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.command, c.body), c.answer) << c.command << " " << c.body;
  const std::string stored = read_text(data() / "archived-branches.json");
  EXPECT_EQ(stored, "{\n  \"" + repo.string() + "\": [\n    \"old\",\n    \"x\"\n  ]\n}");

  // A damaged store fails both commands and stays as it is.
  write_text(data() / "archived-branches.json", R"({"x": 1})");
  const std::string damaged = "error: invalid type: integer `1`, expected a sequence at line 1 column 7";
  EXPECT_EQ(outcome("list_archived_branches", R"({"path":)" + path + "}"), damaged);
  EXPECT_EQ(outcome("set_branch_archived", R"({"path":)" + path + R"(,"name":"a","archived":true})"), damaged);
  EXPECT_EQ(outcome("set_branch_archived", R"({"path":)" + path + R"(,"name":"a","archived":false})"), damaged);
  EXPECT_EQ(read_text(data() / "archived-branches.json"), R"({"x": 1})");
}

TEST_F(ProjectSettings, IconsOfRecentProjectsOnly) {
  const fs::path listed = folder() / "listed";
  const fs::path unlisted = folder() / "unlisted";
  const std::string png("\x89PNG\r\n\x1a\n-png", 12);
  fs::create_directories(listed);
  fs::create_directories(unlisted);
  write_text(listed / "favicon.ico", png);
  write_text(unlisted / "favicon.ico", png);
  ASSERT_EQ(outcome("restore_recent_repository", R"({"recent":{"path":)" + quoted(listed) + R"(,"name":"l","openedAt":1}})"),
            "null");
  const auto icon = [&](const std::string& body) {
    Call c("get_project_icon", body);
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation));
    auto answer = c.get().answer;
    if (!answer) return "error: " + text(answer.error());
    return boost::json::serialize(*answer);
  };
  struct Case {
    std::string body;
    std::string answer;
  };
  const std::vector<Case> cases{
      {R"({"path":)" + quoted(listed) + "}", "\"data:image/png;base64,iVBORw0KGgotcG5n\""},
      {R"({"path":)" + quoted(unlisted) + "}", "null"},
      // Compared byte for byte with the listed path.
      {R"({"path":)" + quoted(listed.string() + "/") + "}", "null"},
      {"{}", "error: invalid args `path` for command `get_project_icon`: command get_project_icon missing required key "
             "path"},
  };
  for (const Case& c : cases) EXPECT_EQ(icon(c.body), c.answer) << c.body;
  // A listed project without an icon, and one whose folder is gone.
  fs::remove(listed / "favicon.ico");
  EXPECT_EQ(icon(R"({"path":)" + quoted(listed) + "}"), "null");
  fs::remove_all(listed);
  EXPECT_EQ(icon(R"({"path":)" + quoted(listed) + "}"), "null");
  // A recent list that cannot be read is the answer.
  fs::remove(data() / "recent-repositories.json");
  fs::create_directory(data() / "recent-repositories.json");
  EXPECT_EQ(icon(R"({"path":)" + quoted(unlisted) + "}"), "error: Is a directory (os error 21)");
}

}  // namespace
}  // namespace commands_projects_recents_test
}  // namespace commands

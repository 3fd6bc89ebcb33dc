#include "commands/helpers.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "commands/app_fixture.hpp"
#include "commands/paths.hpp"
#include "git/error.hpp"
#include "os/files.hpp"

namespace commands {
namespace commands_helpers_test {
namespace {

namespace fs = std::filesystem;

TEST(PathComparison, ComponentByComponentWithoutTheFileSystem) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  const Case cases[] = {
      {"/work/app", "/work/app", true},
      {"/work/app", "/work/app/", true},
      {"/work/app", "/work//app", true},
      {"/work/app", "//work///app//", true},
      {"/work/app", "/work/./app", true},
      {"/work/app", "/./work/app/.", true},
      {"work/app", "work/./app", true},
      {"./work", "./work/", true},
      {"./work", "work", false},  // "." counts as the first component
      {"/work/app", "/work/x/../app", false},
      {"/work/app", "/work/App", false},
      {"/work/app", "work/app", false},
      {"/work/app", "/work/app2", false},
      {"/work/app", "/work", false},
      {"/", "//", true},
      {"/", "", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_paths(c.a, c.b) == 0, c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_paths(c.a, c.b), -compare_paths(c.b, c.a)) << c.a << " vs " << c.b;
  }
  // A consistent order for maps: a prefix sorts first.
  EXPECT_LT(compare_paths("/work", "/work/app"), 0);
  EXPECT_LT(compare_paths("/a/b", "/a/c"), 0);
  EXPECT_GT(compare_paths("/a/c/", "/a/b/z"), 0);
}

TEST(RepoName, LastComponentOrWholePath) {
  struct Case {
    std::string path;
    std::string name;
  };
  const Case cases[] = {
      {"/work/app", "app"},
      {"/work/app/", "app"},
      {"/work/app//", "app"},
      {"/work/app/.", "app"},
      {"app", "app"},
      {"/", "/"},
      {"//", "//"},
      {"/work/..", "/work/.."},
      {"..", ".."},
      {".", "."},
      {"", ""},
      {"/work/caf\xc3\xa9", "caf\xc3\xa9"},
      {"/work/bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(repo_name(c.path), c.name) << c.path;
}

TEST(Errors, DisplayTexts) {
  EXPECT_EQ(err(Poisoned{}), "poisoned lock: another task failed inside");
  EXPECT_EQ(err(git::GitError::failed("Could not check out.")), "Could not check out.");
  EXPECT_EQ(err(git::GitError::folder_missing()), "This folder no longer exists.");
  EXPECT_EQ(err(std::error_code(ENOENT, std::system_category())), "No such file or directory (os error 2)");
  EXPECT_EQ(err(std::error_code(EACCES, std::generic_category())), "Permission denied (os error 13)");
  EXPECT_EQ(err(std::system_error(std::error_code(ENOTDIR, std::system_category()), "opening")),
            "Not a directory (os error 20)");
  EXPECT_EQ(err(std::make_error_code(std::future_errc::broken_promise)),
            std::make_error_code(std::future_errc::broken_promise).message());
  // Any error with a display text.
  os::FileError file{.kind = os::FileError::Kind::NoHome};
  EXPECT_EQ(err(file), file.message());
}

class OpenRepositories : public ::testing::Test {
 protected:
  void open(const fs::path& path) { (**core.repositories->lock())[path] = OpenRepository{}; }
  void poison(auto& guarded) {
    try {
      auto lock = guarded.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }

  Core core{"/data", {}};
};

TEST_F(OpenRepositories, CheckOpenAnswersTheStoredKey) {
  open("/work/app");
  struct Case {
    std::string_view path;
    std::optional<std::string_view> stored;  // or "This repository is not open."
  };
  const Case cases[] = {
      {"/work/app", "/work/app"},      {"/work/app/", "/work/app"},   {"/work//app", "/work/app"},
      {"/work/./app", "/work/app"},    {"/work/x/../app", std::nullopt}, {"/work/App", std::nullopt},
      {"/work", std::nullopt},         {"/work/app/sub", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = check_open(core, c.path);
    if (c.stored) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error();
      EXPECT_EQ(got->native(), *c.stored);
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error(), "This repository is not open.") << c.path;
    }
  }
}

TEST_F(OpenRepositories, CheckOpenDoesNotFollowSymbolicLinks) {
  // A real folder opened by its own path, and the same folder reached through a link.
  commands_test::TempDir dir;
  const fs::path& base = dir.path();
  fs::create_directories(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  open(base / "real");
  EXPECT_TRUE(check_open(core, base / "real").has_value());
  auto linked = check_open(core, base / "link");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), "This repository is not open.");
}

TEST_F(OpenRepositories, ReservationsRefuseWorkOnTheWorktree) {
  open("/work/app");
  {
    WorktreeRemovals removal(core);
    ASSERT_TRUE(removal.reserve("/work/app/").has_value());
    // The removal text wins over the open repository, and over "not open" for a path never opened.
    EXPECT_EQ(check_open(core, "/work/app").error(), "This worktree is being removed. Wait for deletion to finish.");
    ASSERT_TRUE(removal.reserve("/work/wt").has_value());
    EXPECT_EQ(check_open(core, "/work//wt").error(), "This worktree is being removed. Wait for deletion to finish.");
    EXPECT_EQ(ensure_not_removing(core, "/work/wt/").error(),
              "This worktree is being removed. Wait for deletion to finish.");
    EXPECT_TRUE(ensure_not_removing(core, "/work/other").has_value());
    // The same guard again: fine; a second guard: refused, and its own state unchanged.
    EXPECT_TRUE(removal.reserve("/work/app").has_value());
    {
      WorktreeRemovals second(core);
      auto refused = second.reserve("/work/./app");
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), "This worktree is already being removed.");
      ASSERT_TRUE(second.reserve("/work/third").has_value());
    }
    // The second guard released only its own path.
    EXPECT_TRUE(ensure_not_removing(core, "/work/third").has_value());
    EXPECT_FALSE(ensure_not_removing(core, "/work/app").has_value());
    EXPECT_EQ((*core.removing->lock())->size(), 2u);
  }
  EXPECT_TRUE((*core.removing->lock())->empty());
  ASSERT_TRUE(check_open(core, "/work/app").has_value());
  EXPECT_EQ(check_open(core, "/work/wt").error(), "This repository is not open.");
}

TEST_F(OpenRepositories, BrokenLocksAreReportedAndReleaseStillHappens) {
  open("/work/app");
  auto removal = std::make_unique<WorktreeRemovals>(core);
  ASSERT_TRUE(removal->reserve("/work/app").has_value());

  poison(*core.removing);
  const std::string broken = "poisoned lock: another task failed inside";
  EXPECT_EQ(ensure_not_removing(core, "/work/x").error(), broken);
  EXPECT_EQ(check_open(core, "/work/app").error(), broken);
  WorktreeRemovals other(core);
  EXPECT_EQ(other.reserve("/work/y").error(), broken);
  // Releasing takes the broken lock over.
  removal.reset();
  EXPECT_TRUE(core.removing->lock_anyway()->empty());

  Core second{"/data", {}};
  (**second.repositories->lock())["/work/app"] = OpenRepository{};
  poison(*second.repositories);
  EXPECT_EQ(check_open(second, "/work/app").error(), broken);
  WorktreeRemovals guard(second);
  EXPECT_EQ(guard.reserve("/work/app").error(), broken);
  EXPECT_TRUE(second.removing->lock_anyway()->empty());
}

}  // namespace
}  // namespace commands_helpers_test
}  // namespace commands

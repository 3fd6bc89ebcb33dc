#include "commands/projects/launch_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/app_fixture.hpp"

namespace commands {
namespace commands_projects_launch_paths_test {
namespace {

namespace fs = std::filesystem;

TEST(LaunchPaths, KeepsExistingFoldersInOrder) {
  commands_test::TempDir dir;
  const fs::path a = dir.path() / "a";
  const fs::path b = dir.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directories(dir.path() / "-dash");
  std::ofstream(dir.path() / "file.txt") << "x";
  fs::create_directory_symlink(a, dir.path() / "link");
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");

  const std::vector<std::string> arguments{
      b.string(),  // the program's own path is never a launch path, even when it is a folder
      b.string(),
      "-psn_0_1234",
      "--verbose",
      (dir.path() / "-dash").string(),  // begins with "/" so it is a path, and a folder
      "-" + a.string(),
      (dir.path() / "file.txt").string(),
      (dir.path() / "missing").string(),
      (dir.path() / "dangling").string(),
      (dir.path() / "link").string(),
      a.string() + "/",
      "",
      a.string(),
  };
  const std::vector<std::string> expected{
      b.string(), (dir.path() / "-dash").string(), (dir.path() / "link").string(), a.string() + "/", a.string(),
  };
  EXPECT_EQ(launch_paths(arguments), expected);
  EXPECT_TRUE(launch_paths({}).empty());
  EXPECT_TRUE(launch_paths(std::vector<std::string>{a.string()}).empty());
}

}  // namespace
}  // namespace commands_projects_launch_paths_test
}  // namespace commands

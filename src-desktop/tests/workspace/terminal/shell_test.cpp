/*
 * Checks choose_shell's order. SHELL is taken when it is an absolute path to an existing regular
 * file, reached directly or through a symbolic link, and the path is returned as given, not
 * resolved. Failing that, the passwd entry is taken under the same rule, and /bin/sh when neither
 * qualifies.
 */
#include "workspace/terminal/shell.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "os/temp_dir.hpp"

namespace workspace::terminal {
namespace workspace_terminal_shell_test {
namespace {

TEST(ChooseShell, TakesTheFirstUsableOfSHELLAndThePasswdEntry) {
  os_test::TempDir dir;
  const std::string script = (dir / "myshell").string();
  os_test::write_text(script, "#!/bin/sh\n");
  ::chmod(script.c_str(), 0755);
  const std::string link = (dir / "linked").string();
  ASSERT_EQ(::symlink(script.c_str(), link.c_str()), 0);
  const std::string dangling = (dir / "dangling").string();
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), dangling.c_str()), 0);

  using Text = std::optional<std::string>;
  struct Case {
    const char* name;
    Text env;
    Text passwd;
    std::string chosen;
  };
  const Case cases[] = {
      {"SHELL names a regular file", script, "/bin/bash", script},
      {"SHELL through a symbolic link", link, "/bin/bash", link},
      {"SHELL unset", std::nullopt, script, script},
      {"SHELL empty", "", script, script},
      {"SHELL relative", "sh", script, script},
      {"SHELL a folder", dir.path().string(), script, script},
      {"SHELL not there", (dir / "missing").string(), script, script},
      {"SHELL a dangling link", dangling, script, script},
      {"SHELL not UTF-8", "/bin/\xff" "sh", script, script},
      {"neither usable", "sh", "/nonexistent/shell", "/bin/sh"},
      {"no passwd entry", std::nullopt, std::nullopt, "/bin/sh"},
      {"passwd entry relative", std::nullopt, "bash", "/bin/sh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Folders, missing targets, dangling links, relative names, an empty value and a value that is
    // not UTF-8 all fall through, so each of those cases must pick the passwd script.
    EXPECT_EQ(choose_shell(c.env, c.passwd).string(), c.chosen);
  }
}

}  // namespace
}  // namespace workspace_terminal_shell_test
}  // namespace workspace::terminal

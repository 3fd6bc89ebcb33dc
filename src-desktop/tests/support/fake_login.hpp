#pragma once

// A fake login shell installed as SHELL for the life of the object: run interactive ("-ilc") it
// prints a banner (with a stray marker-like word in it); either way it puts its own "bin" folder first on PATH the way start-up files
// do, and then runs the script. Construct it before the runtime whose tasks run the shell, so that
// no thread reads the environment while it changes.

#include <filesystem>
#include <optional>
#include <string>

#include "os/temp_dir.hpp"
#include "support/fake_shell.hpp"
#include "support/scoped_env.hpp"

namespace test_support {

class FakeLogin {
 public:
  explicit FakeLogin(FakeShell shell = {}) {
    std::filesystem::create_directory(bin());
    // Interactive start-up files are where greetings live.
    shell.before = "case \"$flags\" in *i*) echo 'Welcome! __VANTREL_PROBE_START__ is not at the start of a line';; "
                   "esac\nexport PATH='" + bin().string() + "':\"$PATH\"\n" + shell.before;
    path_ = write_fake_shell(dir_ / "login-shell", shell);
    variable_.emplace("SHELL", path_.string());
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path bin() const { return dir_ / "bin"; }
  const std::filesystem::path& shell() const { return path_; }

 private:
  os_test::TempDir dir_;
  std::filesystem::path path_;
  std::optional<ScopedEnv> variable_;
};

}  // namespace test_support

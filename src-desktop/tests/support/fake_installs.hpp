#pragma once

// Installed agent programs laid out the way Homebrew, Bun and the programs' own installers lay
// them out, in a test's temporary folder, with fake package managers that really change what the
// installed program reports.
//
// The program is a sh script that answers "--version" with the text of its version file and logs
// every call; "brew upgrade", "bun install" and "update" copy the next version file over it. Each
// tool logs its arguments and the variables that matter to the update (one line per call) to
// "calls.log" in the tree's folder.

#include <filesystem>
#include <fstream>
#include <string>

#include "support/fake_shell.hpp"

namespace test_support {

class FakeInstall {
 public:
  explicit FakeInstall(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_);
    set_version("2.0.0");
    set_next_version("2.1.0");
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path log() const { return root_ / "calls.log"; }
  void set_version(const std::string& version) { write(root_ / "version", version); }
  void set_next_version(const std::string& version) { write(root_ / "next-version", version); }

  // sh code that logs the call: "<name> <args>|<VAR>=<value>|..." for the variables an update sets.
  std::string log_call(const std::string& name) const {
    return "printf '%s|HOMEBREW_NO_AUTO_UPDATE=%s|BUN_INSTALL=%s|BUN_INSTALL_GLOBAL_DIR=%s|BUN_INSTALL_BIN=%s|"
           "CODEX_HOME=%s|CLAUDE_CONFIG_DIR=%s\\n' \"" +
           name + " $*\" \"$HOMEBREW_NO_AUTO_UPDATE\" \"$BUN_INSTALL\" \"$BUN_INSTALL_GLOBAL_DIR\" \"$BUN_INSTALL_BIN\" "
                  "\"$CODEX_HOME\" \"$CLAUDE_CONFIG_DIR\" >> '" +
           log().string() + "'\n";
  }
  // sh code that installs the next version.
  std::string upgrade() const {
    return "cp '" + (root_ / "next-version").string() + "' '" + (root_ / "version").string() + "'\n";
  }

  // The agent program at `path`: "--version" prints the version file, sign-in questions answer
  // "Logged in", "update" upgrades (or runs `update_code` when given).
  std::filesystem::path write_program(const std::filesystem::path& path, const std::string& update_code = "") const {
    std::filesystem::create_directories(path.parent_path());
    return write_script(path, log_call("program") + "case \"$*\" in\n"
                                                    "  --version) printf '%s (fake)\\n' \"$(cat '" +
                                      (root_ / "version").string() +
                                      "')\";;\n"
                                      "  'auth status'|'login status') echo 'Logged in as dev@example.com';;\n"
                                      "  update) " +
                                      (update_code.empty() ? upgrade() : update_code) + ";;\n  *) exit 64;;\nesac\n");
  }

  // A symbolic link at `link` to `target`, replacing one already there.
  static void link(const std::filesystem::path& link, const std::filesystem::path& target) {
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::remove(link);
    std::filesystem::create_symlink(target, link);
  }

 private:
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  std::filesystem::path root_;
};

// A Homebrew prefix whose brew answers "--prefix" (with `prefix_answer`, the prefix itself by
// default), "info --json=v2 --formula|--cask <name>" (with `info`) and "upgrade [--cask] <name>".
inline std::filesystem::path write_fake_brew(const FakeInstall& install, const std::filesystem::path& prefix,
                                             const std::string& info, const std::string& prefix_answer = "") {
  return write_script(prefix / "bin/brew",
                      install.log_call("brew") + "case \"$1\" in\n"
                                                 "  --prefix) echo '" +
                          (prefix_answer.empty() ? prefix.string() : prefix_answer) +
                          "';;\n"
                          "  info) cat <<'FAKE_BREW_EOF'\n" +
                          info + "\nFAKE_BREW_EOF\n;;\n  upgrade) " + install.upgrade() + ";;\n  *) exit 1;;\nesac\n");
}

}  // namespace test_support

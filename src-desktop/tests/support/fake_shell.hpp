#pragma once

// Fake login shells and fake programs for tests that run the user's login shell: small sh scripts
// written into a test's temporary folder.
//
// A fake shell takes what a login shell takes (a flag word such as "-ilc" or "-lc", the script, then
// the script's positional parameters), runs `before` (which finds the flag word in $flags), then the
// script with /bin/sh, then `after`. So `before` can print banners or set variables the way
// start-up files do, and `after` can fail, hang or flood once the script has run.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace test_support {

// Writes an executable file (and the folders above it).
inline std::filesystem::path write_program(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
  return path;
}

// A sh script: "#!/bin/sh" and `body`.
inline std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
  return write_program(path, "#!/bin/sh\n" + body + "\n");
}

struct FakeShell {
  std::string before;  // sh code run first (banners, exports)
  std::string after;   // sh code run after the script ("exit 3", "sleep 30")
  // Runs the script with `exec` so that it is the shell's last word (its exit status is the
  // shell's); `after` is then never run.
  bool exec_script = false;
};

inline std::filesystem::path write_fake_shell(const std::filesystem::path& path, const FakeShell& shell) {
  std::string body = "flags=\"$1\"\nshift\nscript=\"$1\"\nshift\n" + shell.before + "\n";
  if (shell.exec_script)
    body += "exec /bin/sh -c \"$script\" \"$@\"\n";
  else
    body += "/bin/sh -c \"$script\" \"$@\"\n" + shell.after + "\n";
  return write_script(path, body);
}

// sh code that writes `bytes` bytes of "x" to standard output.
inline std::string flood(std::size_t bytes) {
  return "/usr/bin/head -c " + std::to_string(bytes) + " /dev/zero | /usr/bin/tr '\\000' x";
}

}  // namespace test_support

#pragma once

// A fake GitHub command-line tool: a sh script that answers "auth token", "auth status --json ..."
// and "auth login --web" with what the test chose, and logs every call (its arguments and the
// variables that keep `gh` quiet) to a file. The sign-in writes its pid to a file, prints its
// prompt to standard error, then runs the test's code: "exit 0", "exit 1", "sleep 0.3; exit 0",
// "exec sleep 30" (a sign-in the user never finishes).

#include <filesystem>
#include <optional>
#include <string>

#include "os/temp_dir.hpp"
#include "support/fake_shell.hpp"

namespace test_support {

struct FakeGh {
  std::string token;  // printed as is by "auth token"
  int token_exit = 0;
  std::string token_before;  // sh code run before the token is printed ("sleep 5")
  // Printed by "auth status --json ...", exit 0; none: an older `gh` that refuses the flag.
  std::optional<std::string> status_json;
  std::string prompt;  // written to standard error by "auth login --web"
  std::string after_prompt = "exit 0";
};

// Where a fake `gh` lives and what it leaves behind.
struct FakeGhFiles {
  std::filesystem::path program;
  std::filesystem::path log;  // "<args>|GH_PROMPT_DISABLED|GH_NO_UPDATE_NOTIFIER|NO_COLOR" per call
  std::filesystem::path pid;  // the sign-in's process id
};

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  os_test::write_text(path, bytes);
}

inline FakeGhFiles write_fake_gh(const std::filesystem::path& folder, const FakeGh& gh) {
  std::filesystem::create_directories(folder);
  FakeGhFiles files{folder / "gh", folder / "gh.log", folder / "gh.pid"};
  write_bytes(folder / "token.txt", gh.token);
  write_bytes(folder / "prompt.txt", gh.prompt);
  if (gh.status_json) write_bytes(folder / "status.json", *gh.status_json);
  const std::string dir = folder.string();
  std::string body;
  body += "printf '%s|%s|%s|%s\\n' \"$*\" \"$GH_PROMPT_DISABLED\" \"$GH_NO_UPDATE_NOTIFIER\" \"$NO_COLOR\" >> '" +
          files.log.string() + "'\n";
  body += "case \"$1 $2\" in\n";
  body += "  'auth token')\n" + gh.token_before + "\n    cat '" + dir + "/token.txt'\n    exit " +
          std::to_string(gh.token_exit) + ";;\n";
  if (gh.status_json)
    body += "  'auth status')\n    cat '" + dir + "/status.json'\n    exit 0;;\n";
  else
    body += "  'auth status')\n    echo 'unknown flag: --json' >&2\n    exit 1;;\n";
  body += "  'auth login')\n    echo $$ > '" + files.pid.string() + "'\n    cat '" + dir + "/prompt.txt' >&2\n    " +
          gh.after_prompt + "\n;;\n";
  body += "esac\nexit 64\n";
  write_script(files.program, body);
  return files;
}

}  // namespace test_support

#pragma once

// Fake agent programs for probes and updates: a sh script that answers "--version", the sign-in
// questions ("auth status", "login status", "status --format json"), the plan question ("about
// --format json"), "update" and, when given, "app-server", with texts and exit codes chosen by the
// test, and logs every call (its arguments and the configuration variables it saw) to a file.

#include <filesystem>
#include <string>

#include "support/fake_shell.hpp"

namespace test_support {

struct FakeCli {
  struct Answer {
    std::string text;  // written to standard output as is
    int exit = 0;
    std::string before;  // sh code run first ("sleep 5")
  };
  Answer version{"1.0.0\n"};
  Answer auth{"", 1};     // "auth status", "login status", "status --format json"
  Answer plan{"", 1};     // "about --format json"
  Answer update{"", 0};   // "update"
  std::string app_server;  // sh code for "app-server" (say, exec'ing the fake agent core)
  std::filesystem::path log;  // one line per call: "<args>|CLAUDE_CONFIG_DIR=...|CODEX_HOME=..."
};

namespace detail {
inline std::string heredoc(const FakeCli::Answer& answer) {
  return answer.before + "\ncat <<'FAKE_CLI_EOF'\n" + answer.text + "FAKE_CLI_EOF\nexit " + std::to_string(answer.exit) +
         "\n";
}
// Without a final line feed the heredoc would add one; printf keeps the text exact.
inline std::string answer_code(const FakeCli::Answer& answer) {
  if (answer.text.empty() || answer.text.back() == '\n') return heredoc(answer);
  std::string escaped;
  for (const char c : answer.text) escaped += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return answer.before + "\nprintf '%s' '" + escaped + "'\nexit " + std::to_string(answer.exit) + "\n";
}
}  // namespace detail

inline std::filesystem::path write_fake_cli(const std::filesystem::path& path, const FakeCli& cli) {
  std::string body;
  if (!cli.log.empty())
    body += "printf '%s|CLAUDE_CONFIG_DIR=%s|CODEX_HOME=%s\\n' \"$*\" \"$CLAUDE_CONFIG_DIR\" \"$CODEX_HOME\" >> '" +
            cli.log.string() + "'\n";
  body += "case \"$*\" in\n";
  body += "  --version)\n" + detail::answer_code(cli.version) + ";;\n";
  body += "  'auth status'|'login status'|'status --format json')\n" + detail::answer_code(cli.auth) + ";;\n";
  body += "  'about --format json')\n" + detail::answer_code(cli.plan) + ";;\n";
  body += "  update)\n" + detail::answer_code(cli.update) + ";;\n";
  if (!cli.app_server.empty()) body += "  app-server)\n" + cli.app_server + "\n;;\n";
  body += "esac\nexit 64\n";
  return write_script(path, body);
}

}  // namespace test_support

#pragma once

// The one-shot fakes of tests/support/fake_oneshot, wrapped per test in a small script that sets
// their environment, so that tests never change this process's own environment.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "os/temp_dir.hpp"

namespace oneshot_test {

namespace fs = std::filesystem;

// src-desktop/tests/support, found from the test binary (build/<preset>/tests/<binary>).
inline fs::path support_dir() {
  const fs::path exe = fs::canonical("/proc/self/exe");
  return exe.parent_path().parent_path().parent_path().parent_path() / "tests" / "support";
}

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// An executable script at dir/name that runs the fake `fake` ("claude" or "codex") with `vars`.
inline fs::path fake_program(const fs::path& dir, const std::string& name, const std::string& fake,
                             const std::map<std::string, std::string>& vars) {
  const fs::path path = dir / name;
  std::string script = "#!/bin/sh\n";
  for (const auto& [key, value] : vars) script += "export " + key + "=" + shell_quote(value) + "\n";
  script += "exec " + shell_quote((support_dir() / "fake_oneshot" / fake).string()) + " \"$@\"\n";
  os_test::write_text(path, script);
  ::chmod(path.c_str(), 0755);
  return path;
}

// The arguments a fake was given (its .args log).
inline std::vector<std::string> logged_args(const fs::path& log) {
  const std::string all = os_test::read_text(log.string() + ".args");
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] != '\0') continue;
    args.push_back(all.substr(start, i - start));
    start = i + 1;
  }
  return args;
}

inline std::string logged(const fs::path& log, const std::string& suffix) {
  return os_test::read_text(log.string() + suffix);
}

// The value of `name` in a fake's .env log, or "<unset>".
inline std::string logged_env(const fs::path& log, const std::string& name) {
  std::ifstream in(log.string() + ".env");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
  return "<unset>";
}

inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

}  // namespace oneshot_test

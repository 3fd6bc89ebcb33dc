#pragma once

// Checks on processes that tests started and expect to be gone.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Whether process `pid` has ended (it no longer exists, or only its zombie is left for a parent
// that is not ours to reap), waiting up to `patience` for it.
inline bool process_gone(pid_t pid, std::chrono::milliseconds patience = std::chrono::seconds(3)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X'))
      return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The process id written as text into `path` (by a fake program), or 0.
inline pid_t read_pid(const std::string& path, std::chrono::milliseconds patience = std::chrono::seconds(3)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    std::ifstream in(path);
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The processes whose command line holds the argument `arg` exactly (a browser's
// "--user-data-dir=<profile>", say).
inline std::vector<pid_t> processes_with_argument(const std::string& arg) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string word;
    while (std::getline(in, word, '\0'))
      if (word == arg) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
  }
  return found;
}

}  // namespace test_support

#pragma once

// A fake browser program for the agent browser's tests (tests/support/fake_browser): a small
// script named like a browser that runs fake_browser.py in one of its modes (see there), so that
// the program's name and the profile argument appear on the fake's command line as on a real
// browser's. Also the check the browser tests end with: no process left with a profile.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/browser/browser.hpp"
#include "support/fake_agent.hpp"

namespace fake_browser {

inline std::filesystem::path script() { return fake_agent::dir().parent_path() / "fake_browser" / "fake_browser.py"; }

// Writes `folder`/`name`, an executable that runs the fake in `mode`, and answers its path.
inline std::filesystem::path program(const std::filesystem::path& folder, std::string_view mode,
                                     std::string_view name = "fake-chrome") {
  std::filesystem::create_directories(folder);
  const auto path = folder / std::string(name);
  std::ofstream(path) << "#!/bin/sh\nexec /usr/bin/python3 '" << script().string() << "' " << mode
                      << " \"$0\" \"$@\"\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// A tool runtime and a browser tools package in `folder` that a start finds but never runs.
inline agent::browser::Resources fake_tools(const std::filesystem::path& folder) {
  const auto tools = folder / "tools";
  std::filesystem::create_directories(tools);
  std::ofstream(tools / "package.json") << R"({"version":"1.9.0","bin":"main.js"})";
  std::ofstream(tools / "main.js") << "";
  std::ofstream(folder / "node") << "";
  return agent::browser::Resources{.tool_runtime = folder / "node", .tool_runtime_version = "20.20.2",
                                   .tools_dir = tools};
}

// Turns the agent browser off in a data folder, for tests whose sessions must not start one (its
// default is on, and this machine has Chromium).
inline void turn_off_agent_browser(const std::filesystem::path& data_dir) {
  std::filesystem::create_directories(data_dir / "agent");
  std::ofstream(data_dir / "agent" / "browser.json") << R"({"enabled":false})";
}

// The processes whose command line holds "--user-data-dir=<profile>".
inline std::vector<pid_t> processes_with_profile(const std::filesystem::path& profile) {
  const std::string wanted = "--user-data-dir=" + profile.string();
  std::vector<pid_t> found;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "cmdline", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string_view rest = text.view();
    for (std::size_t end; !rest.empty(); rest.remove_prefix(end + 1)) {
      end = rest.find('\0');
      if (rest.substr(0, end) == wanted) {
        // A zombie has an empty command line, so whatever is found here still runs.
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      if (end == std::string_view::npos) break;
    }
  }
  return found;
}

// Waits up to `limit` for the processes of a profile to be gone; those left are killed (so a failing
// test leaves nothing behind) and returned.
inline std::vector<pid_t> left_with_profile(const std::filesystem::path& profile,
                                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = processes_with_profile(profile);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = processes_with_profile(profile);
  }
  for (pid_t pid : left) {
    if (const pid_t group = ::getpgid(pid); group > 1 && group != ::getpgrp()) ::kill(-group, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  return left;
}

}  // namespace fake_browser

#pragma once

// A fixture with the agent services opened on a temporary data folder, a runtime, a manual clock
// and a program look-up that tests script.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "agent/links/thread_links.hpp"
#include "agent/services/agent_services.hpp"
#include "os/temp_dir.hpp"
#include "support/agent_error.hpp"
#include "support/fake_agent.hpp"
#include "support/fake_browser.hpp"
#include "base/clock.hpp"
#include "runtime/runtime.hpp"

namespace services_test {

namespace fs = std::filesystem;

inline std::string sh_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// An executable at `path` that runs the fake agent `fake` ("fake_claude", "fake_codex") on
// `scenario`: the agent services start it as the instance's program.
inline fs::path agent_program(const fs::path& path, const std::string& fake, const fake_agent::Scenario& scenario) {
  std::string script = "#!/bin/sh\n";
  for (const auto& [name, value] : scenario.env()) script += "export " + name + "=" + sh_quote(value) + "\n";
  script += "exec " + sh_quote(fake_agent::program(fake).string()) + " \"$@\"\n";
  os_test::write_text(path, script);
  ::chmod(path.c_str(), 0755);
  return path;
}

using fake_agent::steps;

// A thread-links store that the links slot can hold; the launch never calls it.
class NoLinks final : public agent::links::ThreadLinks {
 public:
  boost::asio::awaitable<std::expected<std::vector<agent::model::ThreadPullRequest>, std::string>> listed(
      std::string) override {
    co_return std::unexpected(std::string("unused"));
  }
  boost::asio::awaitable<std::expected<std::vector<agent::model::ThreadPullRequest>, std::string>> add(
      std::string, std::vector<agent::model::ThreadPullRequest>) override {
    co_return std::unexpected(std::string("unused"));
  }
  boost::asio::awaitable<std::expected<void, std::string>> remove(std::string, std::string, std::uint64_t) override {
    co_return std::unexpected(std::string("unused"));
  }
};

class ServicesTest : public testing::Test {
 protected:
  ServicesTest() { fake_browser::turn_off_agent_browser(data.path()); }

  // The program paths the fake login shell knows; a name it does not know is not found.
  void know_program(const std::string& name, const std::string& path) {
    std::lock_guard lock(mutex);
    known[name] = path;
  }

  agent::services::AgentServicesOptions options() {

    agent::services::AgentServicesOptions made{.clock = clock};
    made.resolve_executable = [this](std::string program,
                                     agent::services::SpawnCallback on_spawn) -> boost::asio::awaitable<std::optional<std::string>> {
      ++lookups;
      if (on_spawn) on_spawn(0);
      std::optional<std::string> found;
      {
        std::lock_guard lock(mutex);
        if (auto it = known.find(program); it != known.end()) found = it->second;
      }
      co_return found;
    };
    return made;
  }

  agent::services::AgentServices open() { return agent::services::AgentServices::open(data.path(), "1.2.3", runtime, options()); }

  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  os_test::TempDir data;
  base::ManualClock clock;
  runtime::Runtime runtime;
  std::mutex mutex;
  std::map<std::string, std::string> known;
  std::atomic<int> lookups{0};
};

}  // namespace services_test

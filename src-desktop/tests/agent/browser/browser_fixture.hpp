#pragma once

// A data folder, a runtime and browser managers over them for the agent browser's tests, with
// timings shrunk where a test waits for them, and the check that no process of a profile is left.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/browser/browser.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_browser.hpp"

namespace browser_test {

using namespace std::chrono_literals;

inline agent::browser::Timings quick_timings() {
  agent::browser::Timings timings;
  timings.port_poll = 20ms;
  timings.start_limit = 3s;
  timings.probe_timeout = 1s;
  timings.close_limit = 1s;
  timings.exit_probes = 3;
  timings.exit_probe_interval = 50ms;
  timings.term_grace = 300ms;
  timings.leader_exit_limit = 2s;
  return timings;
}

class BrowserFixture : public ::testing::Test {
 protected:
  agent::browser::BrowserOptions options(agent::browser::Timings timings = quick_timings()) const {
    agent::browser::BrowserOptions made;
    made.timings = timings;
    // The machine's network is closed: no background traffic of a real browser.
    made.extra_args = {"--disable-background-networking", "--disable-component-update", "--disable-sync"};
    return made;
  }
  // Resources whose tool runtime and tools exist but need not run: what a start checks for.
  agent::browser::BrowserOptions options_with_tools() const {
    auto made = options();
    made.resources = fake_browser::fake_tools(bin.path());
    return made;
  }
  agent::browser::Browser open(agent::browser::Timings timings = quick_timings()) {
    return agent::browser::Browser::open(data.path(), runtime, options(timings));
  }
  // Configures `program` as the browser in the data folder's settings.
  void use_program(const std::filesystem::path& program) {
    std::filesystem::create_directories(data / "agent");
    os_test::write_text(data / "agent" / "browser.json",
                        R"({"enabled":true,"executable":")" + program.string() + R"("})");
  }
  std::filesystem::path fake(std::string_view mode) {
    auto program = fake_browser::program(bin.path(), mode);
    use_program(program);
    return program;
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }
  // Every profile a test used must be empty of processes at its end.
  void TearDown() override {
    for (const auto& profile : profiles)
      EXPECT_EQ(fake_browser::left_with_profile(profile), std::vector<pid_t>{}) << profile;
  }

  os_test::TempDir data;
  os_test::TempDir bin;
  runtime::Runtime runtime;
  std::vector<std::filesystem::path> profiles;
};

}  // namespace browser_test

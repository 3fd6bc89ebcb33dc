#pragma once

// An application of the headless shell driven over real pipes by a test, with its folders in a
// temporary folder and a small set of app pages.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/temp_dir.hpp"
#include "shell/app.hpp"
#include "shell/bridge_client.hpp"

namespace shell_test {

class ShellTest : public testing::Test {
 protected:
  void SetUp() override {
    builder.runtime_options({.async_threads = 2, .blocking_threads = 2})
        .display(std::nullopt)
        .relaunch_on_restart(false);
  }

  void TearDown() override {
    if (main) {
      holding = false;
      app->exit(0);
      bridge.close_input();
      main->join();
    }
  }

  // App pages: "/index.html" and "/splash.html", and what the app's resolver does with a path.
  shell::Context context() {
    shell::Context c;
    c.identifier = "dev.vantrel.shell-test";
    c.folders = os::Folders{dir / "data", dir / "config", dir / "logs"};
    c.assets = [this](std::string_view path) -> std::optional<shell::Asset> {
      {
        std::lock_guard lock(mutex);
        asset_paths.emplace_back(path);
      }
      if (path == "/index.html" || path == "/splash" || path == "/other") {
        return shell::Asset{std::string(path), {'<', 'p', '>'}, "text/html", std::nullopt};
      }
      return std::nullopt;
    };
    c.capabilities = shell::default_capabilities();
    c.deep_link_schemes = {"vantrel"};
    c.updater_public_key = "a-public-key";
    return c;
  }

  // The windows of the application: "main" and "splash", both hidden.
  static std::expected<void, std::string> two_windows(shell::App& app) {
    for (auto builder : {shell::WindowBuilder("main").page("index.html").visible(false),
                         shell::WindowBuilder("splash").page("splash").visible(false).inner_size(520, 320)}) {
      if (auto made = app.create_window(std::move(builder)); !made) return std::unexpected(made.error().message());
    }
    return {};
  }

  void start(shell::RunEventHandler on_run_event = {}) { start_with(context(), std::move(on_run_event)); }

  void start_with(shell::Context c, shell::RunEventHandler on_run_event = {}) {
    builder.bridge(bridge.app_input(), bridge.app_output());
    auto built = builder.build(std::move(c));
    ASSERT_TRUE(built) << built.error().message();
    app = *built;
    main = std::make_unique<MainThread>(*app, std::move(on_run_event));
  }

  // An invocation handler that answers "ping" (see barrier) and takes no other command.
  static bool ping(shell::Invocation& invocation) {
    if (invocation.command != "ping") return false;
    invocation.resolver.resolve(nullptr);
    return true;
  }

  // A sync command "ping" that the tests' invocation handlers answer: once answered, every line
  // sent before it has been handled on the main loop.
  void barrier() {
    const std::int64_t id = next_barrier++;
    bridge.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"ping"})");
    bridge.answer(id);
  }

  // Waits until `done` holds (checked under `mutex`), at most 20 s.
  template <class F>
  bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (done()) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  os_test::TempDir dir;
  shell::Builder builder;
  BridgeClient bridge;
  std::optional<shell::App> app;
  std::unique_ptr<MainThread> main;
  std::atomic<bool> holding{true};
  std::mutex mutex;
  std::vector<std::string> asset_paths;
  std::int64_t next_barrier = 1'000'000;
};

}  // namespace shell_test

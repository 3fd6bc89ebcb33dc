#pragma once

// The application of the headless shell with its main window, as the window tests drive it: run on
// a main thread of its own, its bridge over pipes, its folders in a temporary folder, and an opener
// that records the addresses it is given instead of starting a browser.

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/temp_dir.hpp"
#include "shell/app.hpp"
#include "shell/bridge_client.hpp"
#include "window/address.hpp"

namespace window_test {

// Records the addresses handed to the default browser instead of starting one.
struct RecordingOpener {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> opened = std::make_shared<std::vector<std::string>>();
  bool fail = false;

  window::Opener opener() const;
  std::vector<std::string> take() const;
};

class WindowApp : public testing::Test {
 protected:
  void TearDown() override;

  // Starts the application (its build names no product) with the main window that
  // window::build_window makes with the recorder's opener, on `display`; returns once the main
  // window's first line has come.
  void start(std::optional<shell::Display> display);

  // Waits until the main loop has handled everything queued before, and what that queued in turn
  // (the end of a page load is queued when it starts).
  void settle();

  os_test::TempDir dir;
  RecordingOpener recorder;
  shell_test::BridgeClient bridge;
  std::optional<shell::App> app;
  std::unique_ptr<shell_test::MainThread> main_thread;
};

}  // namespace window_test

#pragma once

// A real application object of the headless shell for driving the router in process: its bridge
// runs over pipes (never this process's standard output), its runtime is the fixture's own, and
// its folders are a fresh temporary folder. The main loop is not run: the test thread delivers
// calls itself, as the main loop would.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "git/blocking.hpp"
#include "os/fd.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "os/temp_dir.hpp"

namespace commands_test {

using TempDir = os_test::TempDir;

class AppFixture {
 public:
  AppFixture()
      : runtime_(std::make_shared<runtime::Runtime>(
            runtime::RuntimeOptions{.async_threads = 3, .blocking_threads = 2})),
        pool_(*runtime_) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    input_writer_ = os::Fd(in[1]);
    output_reader_ = os::Fd(out[0]);
    shell::Context context;
    context.identifier = "dev.vantrel.commands-test";
    context.folders = os::Folders{dir_.path() / "data", dir_.path() / "config", dir_.path() / "logs"};
    auto built = shell::Builder()
                     .bridge(os::Fd(in[0]), os::Fd(out[1]))
                     .runtime(runtime_)
                     .build(std::move(context));
    if (!built) throw std::runtime_error("the test application cannot be built: " + built.error().message());
    app_.emplace(std::move(*built));
  }
  ~AppFixture() {
    // Tasks still running end with the runtime, before the application goes.
    runtime_->shutdown();
  }

  shell::App& app() { return *app_; }
  runtime::Runtime& runtime() { return *runtime_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  // The reading end of the application's bridge output (events, channel messages).
  int output() const { return output_reader_.get(); }

 private:
  TempDir dir_;
  std::shared_ptr<runtime::Runtime> runtime_;
  // The git layer's file-system work runs on this runtime's pool, as start-up arranges it.
  git::blocking::Lease pool_;
  os::Fd input_writer_;
  os::Fd output_reader_;
  std::optional<shell::App> app_;
};

// One call with a resolver that records its answer and the thread that gave it.
struct Call {
  struct Outcome {
    shell::Answer answer;
    std::thread::id thread;
  };

  explicit Call(std::string command, std::string_view body = "{}", std::optional<std::string> url = std::nullopt);

  shell::Invocation invocation;
  std::shared_ptr<std::promise<Outcome>> promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> outcome = promise->get_future();

  bool answered_within(std::chrono::milliseconds limit) {
    return outcome.wait_for(limit) == std::future_status::ready;
  }
  Outcome get() {
    if (!answered_within(std::chrono::seconds(20))) throw std::runtime_error("no answer");
    return outcome.get();
  }
};

}  // namespace commands_test

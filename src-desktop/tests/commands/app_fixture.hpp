#pragma once

// A real application object of the headless shell for driving the router in process: its bridge
// runs over pipes (never this process's standard output), its runtime is the fixture's own, and
// its folders are a fresh temporary folder. The main loop is not run: the test thread delivers
// calls itself, as the main loop would. The bodies are compiled once, in app_fixture.cpp.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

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
  // `assets`: the embedded front end the application serves (none by default).
  explicit AppFixture(shell::AssetResolver assets = {});
  ~AppFixture();

  shell::App& app() { return *app_; }
  runtime::Runtime& runtime() { return *runtime_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  // The reading end of the application's bridge output (events, channel messages).
  int output() const { return output_reader_.get(); }
  // The payloads of the events named `name` that the application sends within `window`, in order;
  // other output lines are read and dropped.
  std::vector<boost::json::value> event_payloads(std::string_view name, std::chrono::milliseconds window);

 private:
  TempDir dir_;
  std::shared_ptr<runtime::Runtime> runtime_;
  // The git layer's file-system work runs on this runtime's pool, as start-up arranges it.
  git::blocking::Lease pool_;
  os::Fd input_writer_;
  os::Fd output_reader_;
  std::string output_buffer_;  // output read but not yet a whole line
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
  // Generous: a command that walks 200 pages of a fake forge under the sanitizers on a loaded
  // machine takes well over 20 s; the limit only has to catch a command that never answers.
  Outcome get() {
    if (!answered_within(std::chrono::seconds(90))) throw std::runtime_error("no answer");
    return outcome.get();
  }
};

}  // namespace commands_test

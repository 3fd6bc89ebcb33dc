#pragma once

// A real application for routing remote calls in process: the headless shell with its bridge over
// pipes, the fixture's own runtime, a temporary folder, and the commands' application state and the
// registry of clones managed as start-up manages them. Calls go through the remote routing on a real connection; the
// bodies are compiled once, in routing_fixture.cpp.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "agent/engine/policy/caller.hpp"
#include "commands/core.hpp"
#include "git/blocking.hpp"
#include "os/fd.hpp"
#include "os/temp_dir.hpp"
#include "remote/mod/connection.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace remote_test {

class Routing {
 public:
  // `launch_paths`: the folders of the command line, which remote calls must leave alone.
  explicit Routing(std::vector<std::string> launch_paths = {});
  ~Routing();
  Routing(const Routing&) = delete;
  Routing& operator=(const Routing&) = delete;

  shell::App& app() { return *app_; }
  runtime::Runtime& runtime() { return *runtime_; }
  commands::Core& core() { return *core_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  // The connection calls go through, released with the chat commands' release.
  const remote::Connection& connection() const { return *connection_; }

  // One call routed to its end, as a remote browser's unless `caller` says otherwise.
  shell::Answer call(const std::string& command, boost::json::value args,
                     agent::engine::policy::Caller caller = agent::engine::policy::Caller::Remote);
  // The same on another connection of this application.
  shell::Answer call_on(const remote::Connection& connection, const std::string& command, boost::json::value args);

 private:
  os_test::TempDir dir_;
  std::shared_ptr<runtime::Runtime> runtime_;
  git::blocking::Lease pool_;
  os::Fd input_writer_;
  os::Fd output_reader_;
  std::optional<shell::App> app_;
  std::shared_ptr<commands::Core> core_;
  std::optional<remote::Connection> connection_;
};

// The answer's value or error as compact JSON text, keys sorted as the wire writes them.
std::string wire(const shell::Answer& answer);

}  // namespace remote_test

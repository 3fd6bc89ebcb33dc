/*
 * Builds a real headless application for routing remote calls, and tears it down in a fixed order.
 * The constructor makes a runtime with three async and two blocking threads, leases the blocking
 * pool, and creates the piped app in a temporary folder. It registers the command state and clone
 * registry, then opens one connection whose releases go to the chat commands' release. Both call
 * methods run a routing coroutine to its end with block_on.
 */
#include "remote/commands/routing_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "git/projects.hpp"
#include "model/json/codec.hpp"
#include "remote/commands/route.hpp"
#include "support/piped_app.hpp"

namespace remote_test {

Routing::Routing(std::vector<std::string> launch_paths)
    : runtime_(std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.async_threads = 3, .blocking_threads = 2})),
      pool_(*runtime_) {
  auto piped = test_support::piped_app(runtime_, dir_.path(), "dev.vantrel.remote-test");
  input_writer_ = std::move(piped.input_writer);
  output_reader_ = std::move(piped.output_reader);
  // The bridge's output is never read here: nothing a test does may fill the pipe.
  ::fcntl(output_reader_.get(), F_SETPIPE_SZ, 1 << 20);
  app_.emplace(std::move(piped.app));
  core_ = std::make_shared<commands::Core>(dir_.path() / "data", std::move(launch_paths));
  app_->manage(core_);
  app_->manage(std::make_shared<git::projects::CloneJobs>());
  connection_.emplace(*app_, remote::commands::release_subscription);
}

Routing::~Routing() {
  // Closing first hands back the connection's tracked subscriptions while the application they
  // belong to still exists.
  connection_->close();
  // Tasks still running end with the runtime, before the application and its state go.
  runtime_->shutdown();
}

shell::Answer Routing::call(const std::string& command, boost::json::value args, agent::engine::policy::Caller caller) {
  return runtime_->block_on(remote::commands::route(std::move(args), *connection_, command, caller));
}

shell::Answer Routing::call_on(const remote::Connection& connection, const std::string& command,
                               boost::json::value args) {
  // This skips `route` and its caller and dispatches straight on the given connection.
  return runtime_->block_on(remote::commands::dispatch(std::move(args), connection, command));
}

// An answer holding an error writes the error text, so a refusal compares as a quoted JSON string.
std::string wire(const shell::Answer& answer) { return json::write_sorted(answer ? *answer : answer.error()); }

}  // namespace remote_test

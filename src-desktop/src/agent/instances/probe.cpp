/*
 * Probes one agent instance for its status. The status is stamped with the clock time first, then
 * the program's "--version" runs through shell_output; without an answer the probe stops with a
 * message. Sign-in follows: for Codex it first tries the app server's account answer, and
 * otherwise it runs the auth command and parses its text. For ACP it runs the status command and
 * the Cursor plan command together and attaches the plan only to a signed-in status.
 */
#include "agent/instances/probe.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "agent/instances/instances.hpp"
#include "agent/instances/probe_parse.hpp"
#include "agent/instances/shell.hpp"
#include "base/clock.hpp"
#include "base/epoch.hpp"
#include "runtime/on_strand.hpp"

namespace agent::instances {

namespace asio = boost::asio;
using model::AgentAuthState;
using model::AgentAuthStatus;
using model::AgentHarness;

namespace {

// Passed to every shell_output call here; it ignores the process id, so probe processes are not
// recorded anywhere.
const SpawnCallback unregistered = [](pid_t) {};

// A sign-in or plan command, run so that its output is read even when the program reports a
// failure.
asio::awaitable<std::optional<std::string>> ask(std::string command, const model::AgentInstance& instance,
                                                const ProbeTimings& timings) {
  // The trailing ":" becomes the script's last command and succeeds, so the shell's exit status no
  // longer depends on the command's.
  std::string script = std::move(command) + "; :";
  auto entries = environment(instance);
  // The sign-in limit applies to each command on its own, including the plan command when both run
  // together.
  auto output = co_await shell_output(timings.sign_in, std::move(script), std::move(entries), unregistered);
  co_return output;
}

asio::awaitable<AgentAuthStatus> sign_in(const model::AgentInstance& instance, const std::string& program,
                                         const ProbeSettings& settings) {
  // The account answer is used only when codex_account recognises a status in it. A failed
  // exchange or an unknown shape falls through to the auth command.
  if (instance.harness == AgentHarness::codex) {
    auto answer = co_await codex_account(instance, settings.app_version, settings.timings.account);
    if (answer) {
      if (auto status = codex_account(*answer)) co_return *status;
    }
  }
  auto command = auth_command(instance, program);
  // Without an auth command the state is unknown, not a failure.
  if (!command) co_return AgentAuthStatus{AgentAuthState::unknown};
  if (instance.harness != AgentHarness::acp) {
    auto output = co_await ask(std::move(*command), instance, settings.timings);
    co_return parse_auth(output);
  }

  using namespace asio::experimental::awaitable_operators;
  // Both at once (on one strand), and both awaited.
  auto asking = [](auto first, auto second) -> asio::awaitable<std::tuple<std::optional<std::string>, std::optional<std::string>>> {
    // The && operator waits for both commands and gives both outputs as a tuple.
    co_return co_await (std::move(first) && std::move(second));
  };
  auto both = co_await runtime::on_strand(asking(ask(std::move(*command), instance, settings.timings),
                                                 ask(cursor_plan_command(program), instance, settings.timings)));
  const auto& [status_output, plan_output] = both;
  AgentAuthStatus status = parse_auth(status_output);
  // A missing plan output, or a status that is not signed in, leaves the label empty.
  if (status.state == AgentAuthState::authenticated)
    status.label = plan_output ? cursor_plan(*plan_output) : std::nullopt;
  co_return status;
}

}  // namespace

asio::awaitable<model::AgentInstanceStatus> probe(model::AgentInstance instance, ProbeSettings settings,
                                                  const base::Clock& clock) {
  model::AgentInstanceStatus status;
  status.instance_id = instance.id;
  // Taken before any command runs, so it marks when the check started, not when it ended.
  status.checked_at_ms = base::epoch_ms(clock.system_now());

  const std::string program = instances::program(instance);
  // An empty program comes from an ACP instance with neither an executable nor a command.
  if (program.empty()) {
    status.message = "No command is configured for this instance.";
    co_return status;
  }
  // Quoting makes a path with spaces or shell characters run as one word.
  std::string version_command = shell_quote(program) + " --version";
  auto entries = environment(instance);
  auto answer = co_await shell_output(settings.timings.version, std::move(version_command), std::move(entries),
                                      unregistered);
  if (!answer) {
    status.message = fmt::format("{} is not installed, did not start, or did not answer in time.", program);
    co_return status;
  }
  status.installed = true;
  status.version = version_word(*answer);
  // Sign-in is checked only once the version command has answered.
  status.auth = co_await sign_in(instance, program, settings);
  co_return status;
}

}  // namespace agent::instances

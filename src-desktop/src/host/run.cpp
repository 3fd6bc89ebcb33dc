#include "host/run.hpp"

#include <utility>

#include "base/text.hpp"

namespace host {

namespace {

// A bounded run is the process utility's run with every switch for a program that may hang,
// chatter or linger: its own group killed at the end, the output cut at the cap, what came before
// the deadline kept.
os::RunLimits limits_of(const Bounds& bounds, bool& started) {
  os::RunLimits limits;
  limits.max_output_bytes = bounds.max_output;
  limits.timeout = std::chrono::ceil<std::chrono::milliseconds>(bounds.time_limit);
  limits.on_start = [&started, on_start = bounds.on_start](pid_t pid) {
    started = true;
    if (on_start) on_start(pid);
  };
  limits.stop_past_limit = true;
  limits.stop_at_output_end = !bounds.wait_for_exit;
  limits.answer_on_time_out = true;
  limits.end_group = true;
  return limits;
}

void prepare(os::Command& command, const Bounds& bounds) {
  command.own_process_group()
      .kill_on_drop()
      .std_in(os::Stdio::Null)
      .std_out(bounds.capture_output ? os::Stdio::Piped : os::Stdio::Null)
      .std_err(os::Stdio::Null);
}

std::expected<Captured, RunFailure> captured_of(std::expected<os::Output, os::ProcessError> ran, bool started,
                                                const Bounds& bounds) {
  if (!ran) return std::unexpected(started ? RunFailure::failed : RunFailure::not_started);
  if (ran->out_truncated) return std::unexpected(RunFailure::output_too_large);
  Captured captured;
  captured.output = base::lossy_utf8(ran->out);
  captured.timed_out = ran->timed_out;
  if (bounds.wait_for_exit && !ran->timed_out) captured.status = ran->status;
  return captured;
}

}  // namespace

boost::asio::awaitable<std::expected<Captured, RunFailure>> run_bounded(os::Command command, Bounds bounds) {
  prepare(command, bounds);
  bool started = false;
  auto ran = co_await os::run(std::move(command), limits_of(bounds, started));
  co_return captured_of(std::move(ran), started, bounds);
}

std::expected<Captured, RunFailure> run_bounded_blocking(os::Command command, Bounds bounds) {
  prepare(command, bounds);
  bool started = false;
  auto ran = os::run_blocking(std::move(command), limits_of(bounds, started));
  return captured_of(std::move(ran), started, bounds);
}

}  // namespace host

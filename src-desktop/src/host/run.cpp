#include "host/run.hpp"

#include <fcntl.h>

#include <csignal>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/text.hpp"
#include "runtime/runtime.hpp"

namespace host {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Kills the child's group when the run is left before the child was reaped, the abandoned run
// included (the child's own kill-on-drop then ends the leader).
struct GroupEnd {
  explicit GroupEnd(os::Child& watched) : child(watched) {}
  GroupEnd(const GroupEnd&) = delete;
  GroupEnd& operator=(const GroupEnd&) = delete;
  ~GroupEnd() {
    if (!child.status()) (void)child.kill_group(SIGKILL);
  }
  os::Child& child;
};

struct Reading {
  std::string bytes;
  bool too_large = false;
  bool failed = false;
};

awaitable<void> read_all(asio::posix::stream_descriptor& stream, std::size_t limit, Reading& reading) {
  std::vector<char> block(4096);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(block), use_tuple);
    if (n > 0) {
      if (reading.bytes.size() + n > limit) {
        reading.too_large = true;
        co_return;
      }
      reading.bytes.append(block.data(), n);
    }
    if (ec == asio::error::eof) co_return;
    // A cancelled read ends by its exception, which tells the deadline's race who won.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      reading.failed = true;
      co_return;
    }
  }
}

// Waits until the child has ended without reaping it, so that its group id stays ours.
awaitable<void> exited(const os::Child& child, bool& failed) {
  const int watched = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (watched < 0) {
    failed = true;
    co_return;
  }
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, watched);
  auto [ec] = co_await stream.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) failed = true;
}

std::chrono::steady_clock::duration remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  return left > std::chrono::steady_clock::duration::zero() ? left : std::chrono::steady_clock::duration::zero();
}

awaitable<std::expected<Captured, RunFailure>> run_child(os::Command command, Bounds bounds) {
  command.own_process_group()
      .kill_on_drop()
      .std_in(os::Stdio::Null)
      .std_out(bounds.capture_output ? os::Stdio::Piped : os::Stdio::Null)
      .std_err(os::Stdio::Null);
  auto child = command.spawn();
  if (!child) co_return std::unexpected(RunFailure::not_started);
  if (bounds.on_start) bounds.on_start(child->pid());
  GroupEnd group_end(*child);

  const auto deadline = std::chrono::steady_clock::now() + bounds.time_limit;
  const auto executor = co_await asio::this_coro::executor;
  Reading reading;
  bool in_time = true;
  if (bounds.capture_output) {
    asio::posix::stream_descriptor stream(executor, child->std_out().release());
    in_time = co_await runtime::timeout(read_all(stream, bounds.max_output, reading), remaining(deadline));
  }
  bool wait_failed = false;
  const bool await_exit = bounds.wait_for_exit && in_time && !reading.too_large && !reading.failed;
  if (await_exit) in_time = co_await runtime::timeout(exited(*child, wait_failed), remaining(deadline));

  (void)child->kill_group(SIGKILL);
  (void)child->kill(SIGKILL);
  auto status = co_await child->wait();

  if (reading.too_large) co_return std::unexpected(RunFailure::output_too_large);
  if (reading.failed || wait_failed || !status) co_return std::unexpected(RunFailure::failed);
  Captured captured;
  captured.output = base::lossy_utf8(reading.bytes);
  captured.timed_out = !in_time;
  if (await_exit && in_time) captured.status = *status;
  co_return captured;
}

}  // namespace

awaitable<std::expected<Captured, RunFailure>> run_bounded(os::Command command, Bounds bounds) {
  try {
    co_return co_await run_child(std::move(command), std::move(bounds));
  } catch (const boost::system::system_error& e) {
    // The caller's cancellation goes on to the caller; the child is gone by now.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(RunFailure::failed);
  } catch (const std::exception&) {
    co_return std::unexpected(RunFailure::failed);
  }
}

std::expected<Captured, RunFailure> run_bounded_blocking(os::Command command, Bounds bounds) {
  asio::io_context context(1);
  std::optional<std::expected<Captured, RunFailure>> result;
  asio::co_spawn(context, run_bounded(std::move(command), std::move(bounds)),
                 [&](std::exception_ptr failure, std::expected<Captured, RunFailure> answer) {
                   if (failure)
                     result = std::unexpected(RunFailure::failed);
                   else
                     result = std::move(answer);
                 });
  try {
    context.run();
  } catch (const std::exception&) {
    return std::unexpected(RunFailure::failed);
  }
  if (!result) return std::unexpected(RunFailure::failed);
  return std::move(*result);
}

}  // namespace host

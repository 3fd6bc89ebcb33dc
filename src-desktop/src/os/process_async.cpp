// The awaiting half of the child-process utility; kept apart from spawning so that only this unit
// pays for Asio's coroutine machinery.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "os/process.hpp"
#include "runtime/on_strand.hpp"

namespace os {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

ProcessError io_failure(const std::string& program, int code, std::string what) {
  return ProcessError{ProcessError::Kind::Io, program, code, std::move(what)};
}

// Each stream's task reports into its own slot: the tasks may run on different threads at once.
awaitable<void> feed(Fd fd, const std::string& bytes, const std::string& program, std::optional<ProcessError>& failure) {
  if (!fd) co_return;
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
  // A child that stops reading early (head, a failed start) is its own business, not a failure here.
  if (ec && ec != asio::error::broken_pipe && ec != asio::error::operation_aborted)
    failure = io_failure(program, ec.value(), "write the input of");
  // Dropping the stream closes it: the child sees end of file.
}

struct Capture {
  std::string bytes;
  bool truncated = false;
  std::optional<ProcessError> failure;
};

awaitable<void> drain(Fd fd, std::size_t limit, const std::string& program, Capture& capture) {
  if (!fd) co_return;
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), use_tuple);
    if (n > 0) {
      const std::size_t room = limit - std::min(limit, capture.bytes.size());
      const std::size_t kept = std::min(room, n);
      capture.bytes.append(buffer.data(), kept);
      // Past the limit the output is still read, so the child never blocks on a full pipe.
      if (kept < n) capture.truncated = true;
    }
    if (ec == asio::error::eof) co_return;
    if (ec) {
      if (ec != asio::error::operation_aborted) capture.failure = io_failure(program, ec.value(), "read the output of");
      co_return;
    }
  }
}

awaitable<std::expected<Output, ProcessError>> run_child(Command command, RunLimits limits) {
  using namespace asio::experimental::awaitable_operators;

  if (limits.input) command.std_in(Stdio::Piped);
  if (!command.std_out_mode()) command.std_out(Stdio::Piped);
  if (!command.std_err_mode()) command.std_err(Stdio::Piped);
  auto child = command.spawn();
  if (!child) co_return std::unexpected(child.error());

  const std::string& program = command.program();
  const std::string input = limits.input.value_or(std::string());
  std::optional<ProcessError> input_failure;
  Capture out;
  Capture err;
  std::optional<std::expected<ExitStatus, ProcessError>> status;

  auto to_end = [&]() -> awaitable<void> {
    co_await (feed(std::move(child->std_in()), input, program, input_failure) &&
              drain(std::move(child->std_out()), limits.max_output_bytes, program, out) &&
              drain(std::move(child->std_err()), limits.max_output_bytes, program, err));
    status = co_await child->wait();
  };

  if (limits.timeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor, *limits.timeout);
    const auto first = co_await (to_end() || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
      if (child->process_group())
        (void)child->kill_group(SIGKILL);
      else
        (void)child->kill(SIGKILL);
      (void)co_await child->wait();
      ProcessError timed_out{ProcessError::Kind::TimedOut, program};
      timed_out.timeout = *limits.timeout;
      co_return std::unexpected(std::move(timed_out));
    }
  } else {
    co_await to_end();
  }

  if (!status) co_return std::unexpected(io_failure(program, ECANCELED, "wait for"));
  if (!*status) co_return std::unexpected(status->error());
  for (auto* failure : {&input_failure, &out.failure, &err.failure})
    if (*failure) co_return std::unexpected(**failure);
  co_return Output{**status, std::move(out.bytes), std::move(err.bytes), out.truncated, err.truncated};
}

}  // namespace

awaitable<std::expected<ExitStatus, ProcessError>> Child::wait() {
  for (;;) {
    auto polled = try_wait();
    if (!polled) co_return std::unexpected(polled.error());
    if (*polled) co_return **polled;

    // The pidfd becomes readable when the child ends. Asio watches a duplicate, so that closing its
    // stream leaves ours open.
    const int watched = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
    if (watched < 0) co_return std::unexpected(io_failure(program_, errno, "wait for"));
    asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, watched);
    auto [ec] = co_await stream.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
    if (ec) co_return std::unexpected(io_failure(program_, ec.value(), "wait for"));
  }
}

awaitable<std::expected<Output, ProcessError>> run(Command command, RunLimits limits) {
  const std::string program = command.program();
  try {
    // The child's streams, its exit and the time-out race one another: on one strand.
    auto running = co_await runtime::on_strand(run_child(std::move(command), std::move(limits)));
    co_return running;
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(io_failure(program, e.code().value(), "run"));
  } catch (const std::exception&) {
    co_return std::unexpected(io_failure(program, EIO, "run"));
  }
}

std::expected<Output, ProcessError> run_blocking(Command command, RunLimits limits) {
  const std::string program = command.program();
  asio::io_context context(1);
  std::optional<std::expected<Output, ProcessError>> result;
  asio::co_spawn(context, run(std::move(command), std::move(limits)),
                 [&](std::exception_ptr failure, std::expected<Output, ProcessError> answer) {
                   if (failure)
                     result = std::unexpected(io_failure(program, EIO, "run"));
                   else
                     result = std::move(answer);
                 });
  try {
    context.run();
  } catch (const std::exception&) {
    return std::unexpected(io_failure(program, EIO, "run"));
  }
  if (!result) return std::unexpected(io_failure(program, EIO, "run"));
  return std::move(*result);
}

}  // namespace os

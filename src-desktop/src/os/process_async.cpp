// The awaiting half of the child-process utility; kept apart from spawning so that only this unit
// pays for Asio's coroutine machinery.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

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
// A child that stops reading early (head, a failed start) is its own business unless the whole
// input is `required`.
awaitable<void> feed(Fd fd, const std::string& bytes, bool required, const std::string& program,
                     std::optional<ProcessError>& failure) {
  if (!fd) co_return;
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
  if (ec == asio::error::broken_pipe) {
    if (required) failure = io_failure(program, EPIPE, "write the input of");
  } else if (ec && ec != asio::error::operation_aborted) {
    failure = io_failure(program, ec.value(), "write the input of");
  }
  // Dropping the stream closes it: the child sees end of file.
}

struct Capture {
  std::string bytes;
  bool truncated = false;
  std::optional<ProcessError> failure;
};

// Reads to the end of the stream. Past `limit` the output is still read, so the child never blocks
// on a full pipe, unless `stop` asks to give up there.
awaitable<void> drain(Fd fd, std::size_t limit, bool stop, const std::string& program, Capture& capture) {
  if (!fd) co_return;
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), use_tuple);
    if (n > 0) {
      const std::size_t room = limit - std::min(limit, capture.bytes.size());
      const std::size_t kept = std::min(room, n);
      capture.bytes.append(buffer.data(), kept);
      if (kept < n) {
        capture.truncated = true;
        if (stop) co_return;
      }
    }
    if (ec == asio::error::eof) co_return;
    // A cancelled read ends by its exception, so that a run given up (by its caller or its time-out)
    // goes no further than this.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      capture.failure = io_failure(program, ec.value(), "read the output of");
      co_return;
    }
  }
}

// Waits until the child has ended without reaping it, so that its pid, and so its group id, stay
// its own meanwhile.
awaitable<void> until_ended(const Child& child) {
  for (;;) {
    auto ended = child.has_ended();
    if (!ended || *ended) co_return;
    const int watched = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
    if (watched < 0) co_return;
    asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, watched);
    auto [ec] = co_await stream.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
    if (ec) co_return;
  }
}

// Kills the child, and its group when it leads one. Only while it is not reaped.
void end_child(Child& child) {
  if (child.status()) return;
  if (child.process_group()) (void)child.kill_group(SIGKILL);
  (void)child.kill(SIGKILL);
}

// Kills what is left of the child's group when the run is left before the child was reaped: the
// run was abandoned, or it failed on its way.
class GroupEnd {
 public:
  GroupEnd(Child& child, bool armed) : child_(child), armed_(armed) {}
  GroupEnd(const GroupEnd&) = delete;
  GroupEnd& operator=(const GroupEnd&) = delete;
  ~GroupEnd() {
    if (armed_ && !child_.status()) (void)child_.kill_group(SIGKILL);
  }

 private:
  Child& child_;
  bool armed_;
};

awaitable<std::expected<Output, ProcessError>> run_child(Command command, RunLimits limits) {
  using namespace asio::experimental::awaitable_operators;

  if (limits.input) command.std_in(Stdio::Piped);
  if (!command.std_out_mode()) command.std_out(Stdio::Piped);
  if (!command.std_err_mode()) command.std_err(Stdio::Piped);
  auto child = command.spawn();
  if (!child) co_return std::unexpected(child.error());
  if (limits.on_start) limits.on_start(child->pid());
  GroupEnd group_end(*child, limits.end_group && child->process_group());

  const std::string& program = command.program();
  const std::string input = limits.input.value_or(std::string());
  std::optional<ProcessError> input_failure;
  Capture out;
  Capture err;
  std::optional<std::expected<ExitStatus, ProcessError>> status;

  // Each stream ends the run early when the limits ask for it.
  auto write_in = [&]() -> awaitable<void> {
    co_await feed(std::move(child->std_in()), input, limits.input_required, program, input_failure);
    if (input_failure) end_child(*child);
  };
  auto read_out = [&]() -> awaitable<void> {
    co_await drain(std::move(child->std_out()), limits.max_output_bytes, limits.stop_past_limit, program, out);
    if (limits.stop_at_output_end || (limits.stop_past_limit && out.truncated)) end_child(*child);
  };
  auto read_err = [&]() -> awaitable<void> {
    co_await drain(std::move(child->std_err()), limits.max_output_bytes, limits.stop_past_limit, program, err);
    if (limits.stop_past_limit && err.truncated) end_child(*child);
  };
  auto to_end = [&]() -> awaitable<void> {
    co_await (write_in() && read_out() && read_err());
    if (limits.end_group && child->process_group()) {
      co_await until_ended(*child);
      (void)child->kill_group(SIGKILL);
    }
    status = co_await child->wait();
  };

  if (limits.timeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor, *limits.timeout);
    const auto first = co_await (to_end() || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
      end_child(*child);
      auto killed = co_await child->wait();
      if (limits.answer_on_time_out && killed) {
        Output output{*killed, std::move(out.bytes), std::move(err.bytes), out.truncated, err.truncated};
        output.timed_out = true;
        co_return output;
      }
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

bool cancelled(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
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
    // The caller's cancellation goes on to the caller; the child is gone by now.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(io_failure(program, e.code().value(), "run"));
  } catch (const asio::multiple_exceptions& e) {
    // Every side of the time-out's race ended by the cancellation: the caller gave up.
    if (cancelled(e.first_exception())) throw;
    co_return std::unexpected(io_failure(program, EIO, "run"));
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

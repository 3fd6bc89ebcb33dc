#include "workspace/terminal/worker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>

#include "os/fd.hpp"
#include "os/pty.hpp"

namespace workspace::terminal {

namespace {

constexpr std::size_t chunk_size = 8'192;
constexpr int reads_per_drain = 16;

// The process ids of a session are read from /proc/<pid>/stat: after the command name, which sits
// in parentheses and may hold anything, come the state (field 3) and, three fields on, the session.
struct StatFields {
  char state = '?';
  pid_t session = 0;
};

std::optional<StatFields> read_stat(int proc, std::string_view pid) {
  const std::string path = std::string(pid) + "/stat";
  os::Fd file(::openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::array<char, 1024> buffer{};
  const ssize_t n = ::read(file.get(), buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buffer.data(), static_cast<std::size_t>(n));
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // " S ppid pgrp session ..."
  std::array<std::string_view, 4> fields;
  for (auto& field : fields) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  StatFields out;
  out.state = fields[0].empty() ? '?' : fields[0].front();
  const auto [ptr, ec] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), out.session);
  if (ec != std::errc()) return std::nullopt;
  return out;
}

// SIGHUP to every process of `session` but its leader, and SIGCONT to those stopped, as the kernel
// does to a hung-up terminal's jobs. Each process is pinned by a pidfd before its session is read,
// so the signal cannot reach a process that took a freed pid meanwhile.
void hang_up_session(pid_t session) {
  DIR* dir = ::opendir("/proc");  // close-on-exec, like every descriptor of this process
  if (dir == nullptr) return;
  const int proc = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    pid_t pid = 0;
    const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || ptr != name.data() + name.size() || pid <= 1 || pid == session) continue;
    os::Fd pinned = os::open_pidfd(pid);
    if (!pinned) continue;
    const auto fields = read_stat(proc, name);
    if (!fields || fields->session != session) continue;
    (void)os::signal_pidfd(pinned.get(), SIGHUP);
    if (fields->state == 'T' || fields->state == 't') (void)os::signal_pidfd(pinned.get(), SIGCONT);
  }
  ::closedir(dir);
}

}  // namespace

std::uint32_t exit_code(const os::ExitStatus& status) {
  if (auto signal = status.signal()) return 128U + static_cast<std::uint32_t>(*signal);
  return static_cast<std::uint32_t>(status.value);
}

Worker::Worker(os::Fd master, os::Child child, SharedOutput output, std::shared_ptr<std::atomic<bool>> stop,
               ExitCallback on_exit, std::chrono::milliseconds pass)
    : master_(std::move(master)),
      child_(std::move(child)),
      output_(std::move(output)),
      stop_(std::move(stop)),
      on_exit_(std::move(on_exit)),
      pass_(pass) {}

Worker::~Worker() {
  try {
    tear_down();
  } catch (...) {
    // Out of memory while ending the child: nothing is left to do on this thread.
  }
}

void Worker::run(ControlReceiver receiver, std::unique_ptr<Worker> worker) {
  try {
    worker->loop(receiver);
  } catch (...) {
    // A failure of the loop (no memory for input or replies) ends the session as a stop does; an
    // exception must not leave this thread, which would end the whole process.
  }
  // Messages still queued are dropped with the receiver: their senders get no reply.
  { ControlReceiver dropped(std::move(receiver)); }
  worker.reset();
}

void Worker::loop(ControlReceiver& receiver) {
  for (;;) {
    if (stop_requested()) return;
    auto received = receiver.try_receive();
    if (std::holds_alternative<ControlReceiver::Disconnected>(received)) return;
    if (auto* message = std::get_if<Control>(&received)) handle(std::move(*message));
    drain_output();
    write_pending();
    if (check_child() == Pass::end) return;
    wait(&receiver, receiver.pending() ? std::chrono::milliseconds(0) : pass_);
    if (stop_requested()) return;
  }
}

void Worker::handle(Control message) {
  if (auto* input = std::get_if<Input>(&message.request)) {
    if (pending_.size() + input->bytes.size() > pending_input_limit) {
      message.reply.send(std::unexpected(std::string("The terminal input queue is full.")));
      return;
    }
    pending_ += input->bytes;
    message.reply.send({});
    return;
  }
  const auto& resize = std::get<Resize>(message.request);
  if (auto resized = os::resize_pty(master_.get(), resize.size); !resized) {
    message.reply.send(std::unexpected(std::string("Could not resize the terminal.")));
    return;
  }
  message.reply.send({});
}

void Worker::drain_output() {
  std::array<char, chunk_size> buffer;
  for (int i = 0; i < reads_per_drain; ++i) {
    const ssize_t n = ::read(master_.get(), buffer.data(), buffer.size());
    if (n == 0) {
      hung_up_ = true;
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // EIO: the slave side is closed (the child and everything it started are gone).
      if (errno == EIO) {
        hung_up_ = true;
        return;
      }
      if (auto state = output_->lock()) (*state)->mark_io_error();
      return;
    }
    // A chunk read while the output is broken is dropped; the drain goes on.
    try {
      if (auto state = output_->lock()) (*state)->append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    } catch (...) {
      // No memory for the chunk: the lock, left during the failure, now marks the output broken.
    }
  }
}

void Worker::write_pending() {
  if (pending_.empty()) return;
  const std::size_t stretch = std::min<std::size_t>(pending_.size(), INT_MAX);
  const ssize_t n = ::write(master_.get(), pending_.data(), stretch);
  if (n >= 0) {
    pending_.erase(0, static_cast<std::size_t>(n));
    return;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
  if (auto state = output_->lock()) (*state)->mark_io_error();
  pending_.clear();
}

Worker::Pass Worker::check_child() {
  auto status = child_.try_wait();
  if (!status) return Pass::end;
  if (!*status) return Pass::go_on;
  finished_ = true;
  drain_output();
  finish(exit_code(**status), false);
  return Pass::end;
}

void Worker::wait(const ControlReceiver* receiver, std::chrono::milliseconds limit) {
  std::array<pollfd, 3> polled{};
  nfds_t count = 0;
  polled[count++] = pollfd{child_.pidfd(), POLLIN, 0};
  const nfds_t wake = receiver != nullptr ? count : 0;
  if (receiver != nullptr) polled[count++] = pollfd{receiver->wake_fd(), POLLIN, 0};
  const nfds_t master = !hung_up_ ? count : 0;
  if (!hung_up_) {
    const short events = static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT));
    polled[count++] = pollfd{master_.get(), events, 0};
  }
  if (::poll(polled.data(), count, static_cast<int>(limit.count())) <= 0) return;
  if (wake != 0 && polled[wake].revents != 0) receiver->clear_wake();
  if (master != 0 && (polled[master].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) hung_up_ = true;
}

void Worker::finish(std::optional<std::uint32_t> code, bool io_error) {
  if (auto state = output_->lock()) {
    (*state)->mark_exited(code);
    if (io_error) (*state)->mark_io_error();
  }
  if (on_exit_) {
    ExitCallback call = std::move(on_exit_);
    on_exit_ = nullptr;
    try {
      call(code);
    } catch (...) {
      // The callback's failure is its own; the session has ended all the same.
    }
  }
}

void Worker::tear_down() {
  if (finished_) return;
  auto status = child_.try_wait();
  if (!status) {
    finished_ = true;
    finish(std::nullopt, true);
    return;
  }
  if (*status) {
    finished_ = true;
    finish(exit_code(**status), false);
    return;
  }

  const pid_t pid = child_.pid();
  if (auto group = os::foreground_group(master_.get()); group && *group > 1 && ::getsid(*group) == pid)
    ::killpg(*group, SIGKILL);
  if (::getsid(pid) == pid) ::killpg(pid, SIGKILL);
  (void)child_.kill(SIGKILL);

  std::optional<std::uint32_t> code;
  for (;;) {
    drain_output();
    auto ended = child_.has_ended();
    if (!ended) break;
    if (*ended) {
      hang_up_session(pid);
      auto reaped = child_.try_wait();
      if (reaped && *reaped) code = exit_code(**reaped);
      break;
    }
    wait(nullptr, pass_);
  }
  finished_ = true;
  drain_output();
  finish(code, false);
}

bool start_io_thread(ControlReceiver receiver, std::unique_ptr<Worker> worker) {
  // Handed to the thread whole. If the thread cannot start they are destroyed here, in reverse
  // order: the receiver first, then the worker, whose tear-down ends the child.
  struct Parts {
    std::unique_ptr<Worker> worker;
    ControlReceiver receiver;
  };
  auto parts = std::make_unique<Parts>(Parts{std::move(worker), std::move(receiver)});
  try {
    std::thread([parts = std::move(parts)]() mutable {
      ::pthread_setname_np(::pthread_self(), "torva-terminal");
      Worker::run(std::move(parts->receiver), std::move(parts->worker));
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace workspace::terminal

#include "os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace os {

namespace fs = std::filesystem;

// --- Texts ---------------------------------------------------------------------------------------

std::string ProcessError::message() const {
  switch (kind) {
    case Kind::NotFound:
      return fmt::format("The program {} was not found.", program);
    case Kind::SpawnFailed:
      if (!detail.empty())
        return fmt::format("The program {} could not be started in {}: {}.", program, detail, std::strerror(code));
      return fmt::format("The program {} could not be started: {}.", program, std::strerror(code));
    case Kind::InvalidCommand:
      return fmt::format("The command for {} is not valid: {}.", program, detail);
    case Kind::TimedOut: {
      const auto ms = timeout.count();
      if (ms % 1000 == 0) return fmt::format("The program {} did not finish within {} s.", program, ms / 1000);
      return fmt::format("The program {} did not finish within {} ms.", program, ms);
    }
    case Kind::Io:
      return fmt::format("Could not {} {}: {}.", detail.empty() ? "talk to" : detail, program, std::strerror(code));
  }
  return "Unknown process error.";
}

std::string ExitStatus::text() const {
  if (kind == Kind::Exited) return fmt::format("exit code {}", value);
  const char* name = ::sigabbrev_np(value);
  if (name == nullptr) return fmt::format("signal {}", value);
  return fmt::format("signal SIG{} ({})", name, value);
}

namespace {

std::unexpected<ProcessError> process_error(ProcessError::Kind kind, const std::string& program, int code = 0,
                                            std::string detail = {}) {
  return std::unexpected(ProcessError{kind, program, code, std::move(detail)});
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Reaps the child behind `pidfd` if it has ended. Empty while it runs.
using Reaped = std::expected<std::optional<ExitStatus>, int>;

Reaped reap(int pidfd) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (info.si_pid == 0) return Reaped(std::in_place, std::nullopt);
    if (info.si_code == CLD_EXITED) return Reaped(std::in_place, ExitStatus::exited(info.si_status));
    return Reaped(std::in_place, ExitStatus::signaled(info.si_status));
  }
}

// Reaps children whose Child was dropped while they ran. One thread for the whole process, started on
// first use; it sleeps in poll() on their pidfds and never ends (the process exit takes it down).
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper;  // never destroyed: its thread outlives static destruction
    return *reaper;
  }

  void adopt(Fd pidfd) {
    std::lock_guard guard(mutex_);
    incoming_.push_back(std::move(pidfd));
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void loop() {
    std::vector<Fd> watched;
    std::vector<pollfd> polled;
    for (;;) {
      {
        std::lock_guard guard(mutex_);
        for (auto& fd : incoming_) watched.push_back(std::move(fd));
        incoming_.clear();
      }
      polled.assign(1, pollfd{wake_.get(), POLLIN, 0});
      for (const auto& fd : watched) polled.push_back(pollfd{fd.get(), POLLIN, 0});
      if (::poll(polled.data(), polled.size(), -1) < 0) continue;
      if (polled[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto ignored = ::read(wake_.get(), &count, sizeof count);
      }
      std::vector<Fd> still_running;
      for (std::size_t i = 0; i < watched.size(); ++i) {
        if (polled[i + 1].revents == 0) {
          still_running.push_back(std::move(watched[i]));
          continue;
        }
        auto reaped = reap(watched[i].get());
        if (reaped && !*reaped) still_running.push_back(std::move(watched[i]));
      }
      watched = std::move(still_running);
    }
  }

  std::mutex mutex_;
  std::vector<Fd> incoming_;
  bool started_ = false;
  Fd wake_;
};

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

// A descriptor of ours that is at least 3, so that installing the child's standard streams can never
// overwrite another of the pipe ends (possible when this process runs with 0-2 closed).
std::expected<Fd, int> above_std(Fd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(errno);
  return Fd(moved);
}

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd r(fds[0]);
  Fd w(fds[1]);
  auto r3 = above_std(std::move(r));
  if (!r3) return std::unexpected(r3.error());
  auto w3 = above_std(std::move(w));
  if (!w3) return std::unexpected(w3.error());
  return Pipe{std::move(*r3), std::move(*w3)};
}

std::vector<std::string> child_environment(bool clear,
                                           const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> entries;
  if (!clear && environ != nullptr)
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  for (const auto& [name, value] : changes) {
    std::erase_if(entries, [&](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    });
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

std::optional<std::string> invalid_reason(const std::string& program, const std::vector<std::string>& args,
                                          const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
  // A NUL byte would silently cut the text short on its way through exec.
  auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  if (program.empty()) return "the program name is empty";
  if (has_nul(program)) return "the program name contains a NUL byte";
  for (const auto& arg : args)
    if (has_nul(arg)) return "an argument contains a NUL byte";
  for (const auto& [name, value] : env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
      return "an environment variable has an invalid name";
    if (value && has_nul(*value)) return "an environment value contains a NUL byte";
  }
  return std::nullopt;
}

}  // namespace

// --- Spawning ------------------------------------------------------------------------------------

std::expected<Child, ProcessError> Command::spawn() const {
  if (auto reason = invalid_reason(program_, args_, env_changes_))
    return process_error(ProcessError::Kind::InvalidCommand, program_, 0, *reason);

  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0)
    return process_error(ProcessError::Kind::SpawnFailed, program_, rc);
  struct ActionsGuard {
    posix_spawn_file_actions_t* a;
    ~ActionsGuard() { ::posix_spawn_file_actions_destroy(a); }
  } actions_guard{&actions};
  posix_spawnattr_t attributes;
  if (int rc = ::posix_spawnattr_init(&attributes); rc != 0)
    return process_error(ProcessError::Kind::SpawnFailed, program_, rc);
  struct AttributesGuard {
    posix_spawnattr_t* a;
    ~AttributesGuard() { ::posix_spawnattr_destroy(a); }
  } attributes_guard{&attributes};

  Child child;
  child.program_ = program_;
  // A session leader leads its process group too.
  child.own_group_ = own_group_ || terminal_.has_value();
  child.kill_on_drop_ = kill_on_drop_;

  // The child's ends of the pipes; closed here once the child has its copies.
  Fd child_ends[3];
  const Stdio modes[3] = {std_in_.value_or(Stdio::Null), std_out_.value_or(Stdio::Null),
                          std_err_.value_or(Stdio::Null)};
  Fd* our_ends[3] = {&child.in_, &child.out_, &child.err_};
  int rc = 0;
  if (terminal_) {
    // Opened without O_NOCTTY by the leader of a new session that has no controlling terminal,
    // the slave becomes that terminal (as TIOCSCTTY would make it); 1 and 2 are copies of 0.
    rc = ::posix_spawn_file_actions_addopen(&actions, 0, terminal_->c_str(), O_RDWR, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
  }
  for (int target = 0; target < 3 && rc == 0 && !terminal_; ++target) {
    switch (modes[target]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        rc = ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Piped: {
        auto pipe = make_pipe();
        if (!pipe) return process_error(ProcessError::Kind::SpawnFailed, program_, pipe.error());
        if (target == 0) {
          ignore_sigpipe_once();
          child_ends[0] = std::move(pipe->read);
          *our_ends[0] = std::move(pipe->write);
        } else {
          child_ends[target] = std::move(pipe->write);
          *our_ends[target] = std::move(pipe->read);
        }
        // dup2 clears close-on-exec on the copy, so only the standard stream crosses exec.
        rc = ::posix_spawn_file_actions_adddup2(&actions, child_ends[target].get(), target);
        break;
      }
    }
  }
  // Whatever this process holds without close-on-exec (descriptors of libraries included) stays here.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && current_dir_) rc = ::posix_spawn_file_actions_addchdir_np(&actions, current_dir_->c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attributes, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attributes, &all);
  if (terminal_) {
    // setsid() runs before the file actions, so the slave is opened by the new session's leader.
    flags |= POSIX_SPAWN_SETSID;
  } else if (own_group_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attributes, 0);
  }
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attributes, flags);
  if (rc != 0) return process_error(ProcessError::Kind::SpawnFailed, program_, rc);

  std::vector<char*> argv;
  argv.reserve(args_.size() + 2);
  argv.push_back(const_cast<char*>(program_.c_str()));
  for (const auto& arg : args_) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_entries = child_environment(env_clear_, env_changes_);
  std::vector<char*> envp;
  envp.reserve(env_entries.size() + 1);
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  rc = ::posix_spawnp(&pid, program_.c_str(), &actions, &attributes, argv.data(), envp.data());
  for (auto& end : child_ends) end.reset();
  if (rc != 0) {
    if (rc == ENOENT || rc == ENOTDIR) {
      std::error_code ec;
      if (current_dir_ && !fs::is_directory(*current_dir_, ec))
        return process_error(ProcessError::Kind::SpawnFailed, program_, rc, current_dir_->string());
      // A file that exists but cannot run (a script whose interpreter is missing) is not "not found".
      if (program_.find('/') != std::string::npos && ::access(program_.c_str(), F_OK) == 0)
        return process_error(ProcessError::Kind::SpawnFailed, program_, rc);
      return process_error(ProcessError::Kind::NotFound, program_, rc);
    }
    return process_error(ProcessError::Kind::SpawnFailed, program_, rc);
  }

  child.pid_ = pid;
  // The pid cannot be reused before this: the child is ours and nobody else reaps it.
  child.pidfd_.reset(pidfd_open(pid));
  if (!child.pidfd_) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    child.pid_ = 0;
    return process_error(ProcessError::Kind::SpawnFailed, program_, error);
  }
  return child;
}

// --- Child ---------------------------------------------------------------------------------------

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::move(other.pidfd_)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      own_group_(other.own_group_),
      kill_on_drop_(other.kill_on_drop_),
      status_(std::move(other.status_)),
      program_(std::move(other.program_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dropped(std::move(*this));
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::move(other.pidfd_);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    own_group_ = other.own_group_;
    kill_on_drop_ = other.kill_on_drop_;
    status_ = std::move(other.status_);
    program_ = std::move(other.program_);
  }
  return *this;
}

Child::~Child() {
  if (!pidfd_ || status_) return;
  if (kill_on_drop_) pidfd_send_signal(pidfd_.get(), SIGKILL);
  // Close our pipe ends first: a child blocked on them must see end of file or EPIPE to finish.
  in_.reset();
  out_.reset();
  err_.reset();
  auto reaped = reap(pidfd_.get());
  if (reaped && *reaped) return;
  Reaper::instance().adopt(std::move(pidfd_));
}

std::expected<std::optional<ExitStatus>, ProcessError> Child::try_wait() {
  if (status_) return status_;
  if (!pidfd_) return process_error(ProcessError::Kind::Io, program_, EBADF, "wait for");
  auto reaped = reap(pidfd_.get());
  if (!reaped) return process_error(ProcessError::Kind::Io, program_, reaped.error(), "wait for");
  if (*reaped) status_ = *reaped;
  return *reaped;
}

std::expected<bool, ProcessError> Child::has_ended() const {
  if (status_) return true;
  if (!pidfd_) return process_error(ProcessError::Kind::Io, program_, EBADF, "wait for");
  for (;;) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid != 0;
    if (errno != EINTR) return process_error(ProcessError::Kind::Io, program_, errno, "wait for");
  }
}

std::expected<void, ProcessError> Child::kill(int signal) const {
  if (!pidfd_) return process_error(ProcessError::Kind::Io, program_, EBADF, "signal");
  if (pidfd_send_signal(pidfd_.get(), signal) != 0 && errno != ESRCH)
    return process_error(ProcessError::Kind::Io, program_, errno, "signal");
  return {};
}

std::expected<void, ProcessError> Child::kill_group(int signal) const {
  if (!own_group_ || pid_ <= 1)
    return process_error(ProcessError::Kind::InvalidCommand, program_, 0, "it has no process group of its own");
  return kill_process_group(pid_, signal);
}

std::string shell_word(std::string_view text) {
  std::string word = "'";
  for (const char c : text) {
    if (c == '\'')
      word += "'\\''";
    else
      word += c;
  }
  word += '\'';
  return word;
}

std::expected<void, ProcessError> kill_process_group(pid_t group, int signal) {
  const std::string name = fmt::format("process group {}", group);
  if (group <= 1) return process_error(ProcessError::Kind::InvalidCommand, name, 0, "the group id is not valid");
  if (::killpg(group, signal) != 0 && errno != ESRCH) return process_error(ProcessError::Kind::Io, name, errno, "signal");
  return {};
}

}  // namespace os

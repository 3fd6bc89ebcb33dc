#include "os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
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

// Forks the children that ask for a parent-death signal. The kernel sends that signal when the
// thread that forked the child ends, so the forking is done by this one thread, which lives as long
// as the process (the callers' threads may be pool or coroutine threads that end earlier).
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner;  // never destroyed: its thread outlives static destruction
    return *spawner;
  }

  // Runs `job` on the spawner's thread and returns once it has run.
  void run(const std::function<void()>& job) {
    Job entry{&job, false};
    std::unique_lock lock(mutex_);
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    jobs_.push_back(&entry);
    wake_.notify_all();
    done_.wait(lock, [&] { return entry.done; });
  }

 private:
  struct Job {
    const std::function<void()>* work;
    bool done;
  };

  Spawner() = default;

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      (*job->work)();
      lock.lock();
      job->done = true;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> jobs_;
  bool started_ = false;
};

// What a child forked with a parent-death signal does before exec, all of it prepared by the parent:
// the child is a copy of a threaded process, so it only makes system calls (no allocation, no lock).
// The same steps as the posix_spawn path: own group or session, default signals and an empty mask,
// the standard streams, every other descriptor closed, the working folder, exec on PATH.
struct ChildPlan {
  static constexpr int inherit = -1;
  static constexpr int null_device = -2;
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdio[3] = {inherit, inherit, inherit};  // a descriptor to install, or one of the two above
  const char* terminal = nullptr;              // a session of its own with this controlling terminal
  const char* folder = nullptr;
  bool own_group = false;
  int death_signal = 0;
  pid_t parent = 0;
  int report = -1;  // where the child writes its errno when a step fails (close-on-exec)
};

[[noreturn]] void child_failed(int report) {
  const int error = errno;
  [[maybe_unused]] auto ignored = ::write(report, &error, sizeof error);
  ::_exit(127);
}

bool install(int from, int target) {
  if (from == target) return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(from, target) == target;
}

[[noreturn]] void run_child_plan(const ChildPlan& plan) {
  if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) child_failed(plan.report);
  // This process may have ended between the fork and the line above; its death then sends nothing.
  if (::getppid() != plan.parent) ::_exit(127);

  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &fallback, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) child_failed(plan.report);

  if (plan.terminal != nullptr) {
    if (::setsid() < 0) child_failed(plan.report);
    const int slave = ::open(plan.terminal, O_RDWR);
    if (slave < 0) child_failed(plan.report);
    if (!install(slave, 0) || !install(0, 1) || !install(0, 2)) child_failed(plan.report);
    if (slave > 2) ::close(slave);
  } else {
    if (plan.own_group && ::setpgid(0, 0) != 0) child_failed(plan.report);
    for (int target = 0; target < 3; ++target) {
      int from = plan.stdio[target];
      if (from == ChildPlan::inherit) continue;
      if (from == ChildPlan::null_device) {
        from = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        if (from < 0) child_failed(plan.report);
        if (!install(from, target)) child_failed(plan.report);
        if (from != target) ::close(from);
      } else if (!install(from, target)) {
        child_failed(plan.report);
      }
    }
  }
  // Everything above the standard streams goes, except the report pipe (closed by the exec).
  if (plan.report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(plan.report - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(plan.report + 1), ~0u, 0u);
  if (plan.folder != nullptr && ::chdir(plan.folder) != 0) child_failed(plan.report);
  ::execvpe(plan.program, plan.argv, plan.envp);
  child_failed(plan.report);
}

// Forks and execs `plan` from the spawner's thread. 0 with the child's pid, or the errno of the
// step that failed (the failed child is reaped here).
int fork_with_parent_death(ChildPlan plan, pid_t& pid) {
  auto report = make_pipe();
  if (!report) return report.error();
  Fd read_end = std::move(report->read);
  Fd write_end = std::move(report->write);
  plan.report = write_end.get();
  plan.parent = ::getpid();
  int fork_error = 0;
  Spawner::instance().run([&] {
    pid = ::fork();
    if (pid == 0) run_child_plan(plan);
    if (pid < 0) fork_error = errno;
  });
  if (pid < 0) return fork_error;
  write_end.reset();
  int error = 0;
  ssize_t n = 0;
  do {
    n = ::read(read_end.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof error)) return 0;  // exec closed the pipe: it runs
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  pid = 0;
  return error;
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
                                          const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
                                          const std::optional<fs::path>& folder) {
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
  // Cut short, it would name another folder: "repo\0x" would run in "repo". An empty name is no
  // folder at all (the system answers "not found", which reads as a missing program).
  if (folder && has_nul(folder->native())) return "the working folder contains a NUL byte";
  if (folder && folder->empty()) return "the working folder is empty";
  return std::nullopt;
}

}  // namespace

// --- Spawning ------------------------------------------------------------------------------------

std::expected<Child, ProcessError> Command::spawn() const {
  if (auto reason = invalid_reason(program_, args_, env_changes_, current_dir_))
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
  ChildPlan plan;
  int rc = 0;
  if (terminal_) {
    plan.terminal = terminal_->c_str();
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
        plan.stdio[target] = ChildPlan::null_device;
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
        plan.stdio[target] = child_ends[target].get();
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
  if (parent_death_signal_ != 0) {
    plan.program = program_.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.folder = current_dir_ ? current_dir_->c_str() : nullptr;
    plan.own_group = own_group_;
    plan.death_signal = parent_death_signal_;
    rc = fork_with_parent_death(plan, pid);
  } else {
    rc = ::posix_spawnp(&pid, program_.c_str(), &actions, &attributes, argv.data(), envp.data());
  }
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
  child.pidfd_ = open_pidfd(pid);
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
  if (kill_on_drop_) signal_pidfd(pidfd_.get(), SIGKILL);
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
  if (!signal_pidfd(pidfd_.get(), signal) && errno != ESRCH)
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

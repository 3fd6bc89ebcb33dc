#pragma once

// Helpers for the workspace-activity tests: a real process listening on a TCP port from a chosen
// working folder, a fake lsof whose answers a test sets per run, agent records written into a data
// folder, and lsof's field output composed from its parts.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "os/process.hpp"
#include "os/temp_dir.hpp"

namespace activity_test {

namespace fs = std::filesystem;

// A Python process that listens on `host` (port 0: one the system picks) with `folder` as its
// working folder. It ends when dropped (its standard input closes and it is killed).
class ListeningProcess {
 public:
  ListeningProcess(const fs::path& folder, std::string host = "127.0.0.1", std::uint16_t port = 0) {
    static constexpr std::string_view script =
        "import socket, sys\n"
        "host, port = sys.argv[1], int(sys.argv[2])\n"
        "s = socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET)\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind((host, port))\n"
        "s.listen()\n"
        "print(s.getsockname()[1], flush=True)\n"
        "sys.stdin.read()\n";
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    os::Command command(python);
    command.args({"-c", std::string(script), host, std::to_string(port)})
        .current_dir(folder)
        .std_in(os::Stdio::Piped)
        .std_out(os::Stdio::Piped)
        .kill_on_drop();
    auto child = command.spawn();
    if (!child) throw std::runtime_error("python3 cannot start: " + child.error().message());
    child_.emplace(std::move(*child));
    port_ = static_cast<std::uint16_t>(std::stoul(read_line(child_->std_out().get())));
  }

  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_->pid()); }
  std::uint16_t port() const { return port_; }

 private:
  static std::string read_line(int fd) {
    std::string line;
    for (;;) {
      ::pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 10'000) <= 0) throw std::runtime_error("the listener did not report its port");
      char c = 0;
      const ::ssize_t n = ::read(fd, &c, 1);
      if (n <= 0) throw std::runtime_error("the listener ended before it listened");
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  std::optional<os::Child> child_;
  std::uint16_t port_ = 0;
};

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// An executable shell script at `path`.
inline fs::path write_script(const fs::path& path, std::string_view body) {
  write_bytes(path, fmt::format("#!/bin/bash\n{}\n", body));
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path;
}

// A stand-in for lsof that logs each run's arguments (one line a run, in "calls") and answers the
// listening-socket run ("-iTCP" among its arguments) and the working-folder run with what the test
// set: standard output, standard error, exit code and a delay before answering.
class FakeLsof {
 public:
  struct Answer {
    std::string out;
    int code = 0;
    std::string err;
    double delay_seconds = 0;
  };

  explicit FakeLsof(fs::path folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    program_ = write_script(folder_ / "lsof", fmt::format(R"sh(d='{}'
printf '%s\n' "$*" >> "$d/calls"
case " $* " in
  *" -iTCP "*) which=listening ;;
  *) which=working ;;
esac
[ -f "$d/$which.delay" ] && sleep "$(cat "$d/$which.delay")"
[ -f "$d/$which.out" ] && cat "$d/$which.out"
[ -f "$d/$which.err" ] && cat "$d/$which.err" >&2
exit "$(cat "$d/$which.code" 2>/dev/null || echo 0)")sh",
                                                            folder_.string()));
  }

  const fs::path& program() const { return program_; }
  void listening(const Answer& answer) { set("listening", answer); }
  void working(const Answer& answer) { set("working", answer); }

  // The arguments of every run so far, in order.
  std::vector<std::string> calls() const {
    std::ifstream in(folder_ / "calls");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  void set(const std::string& which, const Answer& answer) {
    write_bytes(folder_ / (which + ".out"), answer.out);
    write_bytes(folder_ / (which + ".err"), answer.err);
    write_bytes(folder_ / (which + ".code"), std::to_string(answer.code));
    if (answer.delay_seconds > 0)
      write_bytes(folder_ / (which + ".delay"), fmt::format("{}", answer.delay_seconds));
    else
      fs::remove(folder_ / (which + ".delay"));
  }

  fs::path folder_;
  fs::path program_;
};

// lsof's field output: each field is its letter and value ended by NUL; a process's fields end
// with a line feed, which lsof writes before the next field.
struct Fields {
  std::string bytes;

  Fields& process(std::uint32_t pid) { return field('p', std::to_string(pid)); }
  Fields& field(char kind, std::string_view value) {
    bytes.push_back(kind);
    bytes.append(value);
    bytes.push_back('\0');
    return *this;
  }
  Fields& end() {
    bytes.push_back('\n');
    return *this;
  }
};

// A listening process as the first lsof run shows it: its command name and addresses.
inline std::string listening_output(std::uint32_t pid, std::string_view name, const std::vector<std::string>& addresses) {
  Fields fields;
  fields.process(pid).field('c', name).end();
  for (const auto& address : addresses) fields.field('n', address).end();
  return fields.bytes;
}

// A process's working folder as the second run shows it.
inline std::string working_output(std::uint32_t pid, const std::string& folder) {
  Fields fields;
  fields.process(pid).end().field('f', "cwd").field('n', folder).end();
  return fields.bytes;
}

// An agent record's text.
inline std::string record_text(std::string_view session, std::string_view provider, const std::string& worktree,
                               std::string_view phase, std::uint64_t observed_at) {
  return fmt::format(R"({{"sessionId":"{}","provider":"{}","worktreePath":"{}","phase":"{}","observedAt":{}}})", session,
                     provider, worktree, phase, observed_at);
}

// Whether lsof can be found on PATH.
inline bool lsof_installed() {
  const char* path = ::getenv("PATH");
  std::stringstream folders(path == nullptr ? "" : path);
  for (std::string folder; std::getline(folders, folder, ':');)
    if (!folder.empty() && ::access((fs::path(folder) / "lsof").c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace activity_test

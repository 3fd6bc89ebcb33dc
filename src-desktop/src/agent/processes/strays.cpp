/*
 * Reads /proc to identify processes and to find those whose environment carries an agent owner
 * entry. read_identity combines the effective uid from the status file with the state, group and
 * start time from the stat file. find_marked walks every numeric /proc entry and filters by uid
 * and environment. It then opens a pidfd and re-reads the identity, so the held descriptor names
 * the process that matched. group_runs uses the same stat parsing to tell whether a group still
 * has a live member.
 */
#include "agent/processes/strays.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace agent::processes {

namespace {


// Reads a whole /proc file into `out` (at most `limit` bytes, plus one to tell a larger file).
// False when it cannot be opened or read.
bool read_file(const char* path, std::string& out, std::size_t limit) {
  // A read that ends with out.size() > limit still returns true. Reads come in 4096-byte chunks,
  // so the text may pass the limit by up to 4096 bytes; this is why find_marked reserves that much
  // extra and compares the size itself.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  os::Fd owned(fd);
  out.clear();
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported as a failure.
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(chunk, static_cast<std::size_t>(n));
    if (out.size() > limit) return true;
  }
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number, so "12a", an empty text or a value out of range for T gives
  // nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Calls `visit(pid)` for every numeric entry of /proc.
template <class F>
void each_pid(F visit) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    // Entries that are not numbers, such as "self", fail to parse and are skipped.
    const auto pid = parse_number<pid_t>(entry->d_name);
    if (pid) visit(*pid);
  }
}

std::string proc_path(pid_t pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

}  // namespace

std::string owner_needle(std::string_view owner) {
  // For example, owner "abc" gives "VANTREL_AGENT_PROCESS_OWNER=abc".
  std::string needle(owner_variable);
  needle += '=';
  needle += owner;
  return needle;
}

std::optional<Identity> parse_stat(std::string_view stat) {
  // Searching from the end finds the last ")", so for "12 (a) b) S 1 12 ..." the state read is S.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After ")" come the fields from the third on: state, ppid, pgrp, ..., starttime (the 22nd).
  std::string_view rest = stat.substr(close + 1);
  Identity identity;
  // The pid is field 1 and the command name field 2, so the first token after ")" is counted as
  // field 3.
  int field = 2;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find(' '), rest.size());
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    ++field;
    if (field == 3) {
      if (token.size() != 1) return std::nullopt;
      identity.state = token[0];
    } else if (field == 5) {
      const auto group = parse_number<pid_t>(token);
      if (!group) return std::nullopt;
      identity.group = *group;
    } else if (field == 22) {
      const auto start_time = parse_number<std::uint64_t>(token);
      if (!start_time) return std::nullopt;
      identity.start_time = *start_time;
      // Returns as soon as the start time is read; a text that ends before field 22 gives nothing.
      return identity;
    }
  }
  return std::nullopt;
}

std::optional<uid_t> parse_effective_uid(std::string_view status) {
  std::size_t at = 0;
  while (at < status.size()) {
    const auto end = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    // For example, "Uid:\t1000\t1001\t1000\t1000" yields 1001, the second number.
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    // real, effective, saved, file-system
    for (int i = 0; i < 2; ++i) {
      const auto start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) return std::nullopt;
      line.remove_prefix(start);
      const auto stop = std::min(line.find_first_of(" \t"), line.size());
      if (i == 1) return parse_number<uid_t>(line.substr(0, stop));
      line.remove_prefix(stop);
    }
  }
  return std::nullopt;
}

std::optional<Identity> read_identity(pid_t pid) {
  std::string text;
  if (!read_file(proc_path(pid, "status").c_str(), text, 64 * 1024)) return std::nullopt;
  const auto euid = parse_effective_uid(text);
  if (!euid) return std::nullopt;
  if (!read_file(proc_path(pid, "stat").c_str(), text, 64 * 1024)) return std::nullopt;
  auto identity = parse_stat(text);
  if (!identity) return std::nullopt;
  identity->euid = *euid;
  return identity;
}

bool environ_has_entry(std::string_view block, std::string_view needle) {
  while (!block.empty()) {
    // The last entry needs no trailing NUL. Whole entries are compared, so "X=abc1" does not match
    // the needle "X=abc".
    const auto end = std::min(block.find('\0'), block.size());
    if (block.substr(0, end) == needle) return true;
    block.remove_prefix(std::min(end + 1, block.size()));
  }
  return false;
}

void HeldProcess::signal(int signal) const {
  if (pidfd) (void)os::signal_pidfd(pidfd.get(), signal);
}

bool HeldProcess::ended() const {
  // A process that was never held counts as ended.
  return !pidfd || os::pidfd_ended(pidfd.get());
}

std::vector<HeldProcess> find_marked(std::string_view needle, const std::vector<HeldProcess>& known) {
  std::vector<HeldProcess> found;
  const uid_t euid = ::geteuid();
  const pid_t self = ::getpid();
  std::string environ;
  environ.reserve(max_environ_bytes + 4096);
  // Checks both `known` and what this call has already found, so the second pass adds only
  // processes the first one missed.
  const auto already = [&](pid_t pid) {
    const auto same = [pid](const HeldProcess& p) { return p.pid == pid; };
    return std::any_of(known.begin(), known.end(), same) || std::any_of(found.begin(), found.end(), same);
  };
  for (int pass = 0; pass < 2; ++pass) {
    each_pid([&](pid_t pid) {
      if (pid < 2 || pid == self || already(pid)) return;
      const auto before = read_identity(pid);
      if (!before || before->euid != euid) return;
      if (!read_file(proc_path(pid, "environ").c_str(), environ, max_environ_bytes)) return;
      // A block larger than max_environ_bytes is skipped rather than searched, because read_file
      // stopped early and only part of it would be seen.
      if (environ.size() > max_environ_bytes || !environ_has_entry(environ, needle)) return;
      // Hold it first, then make sure the pidfd names the process that matched.
      os::Fd pidfd = os::open_pidfd(pid);
      if (!pidfd) return;
      const auto after = read_identity(pid);
      if (!after || after->euid != euid || after->start_time != before->start_time) return;
      found.push_back(HeldProcess{pid, std::move(pidfd)});
    });
  }
  return found;
}

bool group_runs(pid_t group) {
  if (group <= 1) return false;
  // No member at all, not even a zombie: nothing to look at.
  if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
  bool runs = false;
  std::string text;
  each_pid([&](pid_t pid) {
    // Once a live member is found, the remaining entries are passed over without being read.
    if (runs) return;
    if (!read_file(proc_path(pid, "stat").c_str(), text, 64 * 1024)) return;
    const auto identity = parse_stat(text);
    if (identity && identity->group == group && identity->state != 'Z' && identity->state != 'X') runs = true;
  });
  return runs;
}

}  // namespace agent::processes

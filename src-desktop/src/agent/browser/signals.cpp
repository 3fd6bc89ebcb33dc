// Finding and signalling an agent browser's processes through /proc: the sockets listening on its
// port (/proc/net/tcp and tcp6), the processes holding them (/proc/<pid>/fd), and their command
// lines (/proc/<pid>/cmdline), each read after a pidfd pinned the process, so that what is checked
// is what gets the signal.

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "agent/browser/browser.hpp"
#include "base/text.hpp"
#include "os/fd.hpp"

namespace agent::browser {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view listen_state = "0A";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The socket inodes of a /proc/net/tcp table's listeners on `port`.
void listening_inodes(const std::string& table, std::uint16_t port, std::set<std::string>& inodes) {
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || state != listen_state) continue;
    char* end = nullptr;
    const unsigned long local_port = std::strtoul(local.c_str() + colon + 1, &end, 16);
    if (local_port == port && inode != "0") inodes.insert(inode);
  }
}

bool holds_socket(const fs::path& fd_dir, const std::set<std::string>& inodes) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(fd_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (link_ec || !target.starts_with("socket:[") || !target.ends_with(']')) continue;
    if (inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

// The command line's arguments hold the program's name and this profile's own argument.
bool is_this_browser(const std::string& cmdline, std::string_view program_name, const std::string& profile_arg) {
  if (cmdline.find(program_name) == std::string::npos) return false;
  std::string_view rest(cmdline);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (rest.substr(0, end) == profile_arg) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// The process group a process belongs to, from /proc/<pid>/stat (after the command name's ')').
pid_t process_group_of(pid_t pid) {
  const std::string stat = read_all(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  long parent = 0, group = 0;
  if (!(fields >> state >> parent >> group)) return 0;
  return static_cast<pid_t>(group);
}

}  // namespace

std::vector<Listener> listening_pids(std::uint16_t port, std::string_view program_name, const fs::path& profile) {
  std::vector<Listener> found;
  if (program_name.empty() || port == 0) return found;
  std::set<std::string> inodes;
  listening_inodes(read_all("/proc/net/tcp"), port, inodes);
  listening_inodes(read_all("/proc/net/tcp6"), port, inodes);
  if (inodes.empty()) return found;

  const std::string profile_arg = "--user-data-dir=" + profile.string();
  std::vector<pid_t> pids;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    pids.push_back(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)));
  }
  std::sort(pids.begin(), pids.end());
  for (pid_t pid : pids) {
    if (pid == ::getpid()) continue;
    // Pinned first: everything read below belongs to this process, not to a later one of the id.
    os::Fd pidfd = os::open_pidfd(pid);
    if (!pidfd) continue;
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    if (!holds_socket(proc / "fd", inodes)) continue;
    if (!is_this_browser(read_all(proc / "cmdline"), program_name, profile_arg)) continue;
    if (os::pidfd_ended(pidfd.get())) continue;
    found.push_back(Listener{pid, std::move(pidfd)});
  }
  return found;
}

void signal_browser(const Running& running, int signal) {
  // The launched group, only while its leader is recorded unreaped: its id is still its own.
  if (running.child && !running.child->status()) (void)running.child->kill_group(signal);
  const std::string name = base::lossy_utf8(running.executable.filename().native());
  if (name.empty()) return;
  for (const auto& listener : listening_pids(running.port, name, running.profile)) {
    // Its group first when it leads one, checked while the pidfd shows it alive: a leader that
    // has not ended has not been reaped, so its group id is still its own.
    if (process_group_of(listener.pid) == listener.pid && !os::pidfd_ended(listener.pidfd.get()))
      (void)os::kill_process_group(listener.pid, signal);
    os::signal_pidfd(listener.pidfd.get(), signal);
  }
}

}  // namespace agent::browser

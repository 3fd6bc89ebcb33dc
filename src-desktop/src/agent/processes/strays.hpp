#pragma once

// Finding the processes that came from one agent connection, wherever they went.
//
// Every agent child is started with the owner marker VANTREL_AGENT_PROCESS_OWNER=<fresh UUID> in
// its environment, and its descendants inherit it unless they clear their environment. A
// descendant that left the child's process group (setsid, a daemonising MCP server) is found here
// by reading /proc: processes of our effective user whose environment block holds the marker as one
// whole entry (a longer entry that merely starts with it does not count).
//
// A process is only ever signalled through a pidfd opened after it matched and checked again
// (same effective user, same start time), so a process id recycled in between is never hit.
// Everything is best effort: a process that cannot be read, or vanished, is skipped; a process that
// cleared its environment or runs as another user is not found.
//
// No Asio here: this runs on whatever thread ends a connection.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/fd.hpp"

namespace agent::processes {

inline constexpr std::string_view owner_variable = "VANTREL_AGENT_PROCESS_OWNER";

// The environment entry exactly as a process's environment block holds it: "NAME=owner".
std::string owner_needle(std::string_view owner);

// Environment blocks larger than this are not read (the process is skipped).
inline constexpr std::size_t max_environ_bytes = 1024 * 1024;

// Who a process id belongs to right now.
struct Identity {
  uid_t euid = 0;
  std::uint64_t start_time = 0;  // clock ticks since boot: tells a recycled pid apart
  pid_t group = 0;               // its process group
  char state = '?';              // 'R', 'S', 'Z', ... (the stat file's third field)
  bool operator==(const Identity&) const = default;
};

// Reads /proc/<pid>/status (effective uid) and /proc/<pid>/stat (state, group, start time).
std::optional<Identity> read_identity(pid_t pid);

// Parses the text of a /proc/<pid>/stat file (fields counted after the last ')', since the
// command name may itself hold ')' and blanks) and the Uid line of a status file.
std::optional<Identity> parse_stat(std::string_view stat);
std::optional<uid_t> parse_effective_uid(std::string_view status);

// Whether `block` (NUL-separated entries, as /proc/<pid>/environ holds them) has `needle` as one
// whole entry.
bool environ_has_entry(std::string_view block, std::string_view needle);

// A process that matched, held by a pidfd.
struct HeldProcess {
  pid_t pid = 0;
  os::Fd pidfd;
  // Sends `signal` through the pidfd; a process that ended meanwhile is not an error.
  void signal(int signal) const;
  // True once the process has ended (it may still be a zombie nobody reaped yet).
  bool ended() const;
};

// Processes of this effective user, other than this one and ids below 2, whose environment holds
// `needle` as a whole entry. Pids already in `known` are left out. Two passes over /proc, so that a
// process forked while the first pass ran is still seen.
std::vector<HeldProcess> find_marked(std::string_view needle, const std::vector<HeldProcess>& known = {});

// Whether any process of group `group` is still running (zombies do not count).
bool group_runs(pid_t group);

}  // namespace agent::processes

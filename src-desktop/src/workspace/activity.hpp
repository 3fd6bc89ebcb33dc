#pragma once

// What is going on in the worktrees of the open repositories right now: which agent sessions
// recently reported a phase from a worktree, and which of the user's processes listen on a local
// TCP port with their working folder inside a worktree (a development server started in a
// terminal, say).
//
// A snapshot never fails as a whole. What it cannot learn lowers its status instead: "partial" when
// something was skipped (a worktree listing that failed, a record file that could not be read, more
// listening processes than one scan maps, a working folder that cannot be found), "unavailable" when
// the listening sockets could not be read at all (then "listeners" is empty, the agents stay).
//
// Agent sessions come from record files that programs outside this application write into the
// folder "agent-activity" of the application data folder; this application only reads them. Every
// bound is fixed so that a crowded or hostile folder costs little: 256 folder entries, 8192 bytes a
// record, and a record file is opened without following a link and without blocking, and counts
// only when it is a regular file (a FIFO named "x.json" hangs nothing).
//
// Listening sockets come from two runs of lsof (found on PATH): one for the user's TCP sockets in
// the listening state, one for the working folders of at most 128 of their processes. Each run has
// 4 seconds, 2 MiB of output and must write nothing to standard error.
//
// Whole snapshots take turns (`scan_lock`): at most one record scan and one pair of lsof runs at a
// time, whoever asks (the desktop window, a remote caller).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "model/workspace.hpp"

namespace base {
class Clock;
}  // namespace base

namespace runtime {
class AsyncMutex;
class Runtime;
}  // namespace runtime

namespace workspace::activity {

// The folder of the application data folder that holds the agent records.
inline constexpr std::string_view records_folder = "agent-activity";
// Folder entries looked at per scan; one more marks the scan incomplete.
inline constexpr std::size_t max_entries = 256;
// The largest record file read, in bytes.
inline constexpr std::size_t max_record_bytes = 8192;
// How old a record may be and still count, in milliseconds (24 hours).
inline constexpr std::uint64_t max_record_age_ms = 86'400'000;
// Processes whose working folders one scan looks up.
inline constexpr std::size_t max_processes = 128;
// The largest lsof output accepted, in bytes.
inline constexpr std::size_t max_lsof_output = 2 * 1024 * 1024;

struct Timings {
  // One lsof run, from start to exit.
  std::chrono::milliseconds lsof_timeout = std::chrono::seconds(4);
};

struct Options {
  // The lsof program; a name without "/" is looked up on PATH.
  std::string lsof = "lsof";
  Timings timings;
  // Where the snapshot's times and the age of records come from; must outlive the snapshot.
  const base::Clock& clock = base::SystemClock::instance();
};

// One listening socket of the first lsof run.
struct Listener {
  std::string name;  // the process's command name, cleaned and cut to 80 characters
  std::uint32_t pid = 0;
  std::uint16_t port = 0;

  bool operator==(const Listener&) const = default;
};

// The agent records of one scan, newest first, and whether something could not be read.
struct Agents {
  std::vector<model::AgentActivity> records;
  bool incomplete = false;
};

// The one lock that whole snapshots take turns on.
runtime::AsyncMutex& scan_lock();

// The listening sockets in lsof's "-F0pcn" output, one per (process id, port), in ascending
// (process id, port) order. Only sockets bound to all interfaces or to loopback count ("*",
// "0.0.0.0", "127.0.0.1", "[::]", "[::1]"), with a port from 1 to 65535; a later socket of the same
// process and port replaces the earlier one (a server on IPv4 and IPv6 is one entry).
std::vector<Listener> listeners(std::string_view output);

// The working folder of each process in lsof's "-d cwd -F0pn" output: an absolute path that is
// valid UTF-8; a later one for the same process replaces the earlier one.
std::map<std::uint32_t, std::filesystem::path> directories(std::string_view output);

// The worktree among `worktrees` that contains `path` (whole components; a folder contains itself)
// with the most components, the later one on a tie; none when no worktree contains it. Both sides
// are taken as given: callers pass canonical paths.
std::optional<std::filesystem::path> owner(const std::filesystem::path& path,
                                           const std::vector<std::filesystem::path>& worktrees);

// Reads the agent records in `data_dir`/agent-activity that a worktree of `worktrees` (canonical)
// owns, each with its worktree path replaced by that worktree's folder, newest first. A record
// counts when its provider is "claude", its session id is 1 to 200 bytes without control
// characters, it was observed no later than `now` and at most 24 hours before, and its worktree
// path is absolute and resolves inside a worktree; other valid records are passed over without
// marking the scan incomplete. A missing folder is no agents, complete. Blocks.
Agents read_agents(const std::filesystem::path& data_dir, const std::vector<std::filesystem::path>& worktrees,
                   std::uint64_t now);

// Runs lsof with `args` and answers its standard output, or nothing when it did not start, ran out
// of time (it is killed), wrote more than 2 MiB or anything on standard error, or exited with
// another status than 0, or 1 with no output (lsof's "nothing matched"). Abandoning the run kills
// lsof.
boost::asio::awaitable<std::optional<std::string>> lsof(std::vector<std::string> args, Options options = {});

// The activity in the worktrees of `repositories` (their worktree lists, each repository's own
// folder when its list cannot be read). Callers check that each is open; the blocking steps run on
// `runtime`'s blocking pool.
boost::asio::awaitable<model::WorkspaceActivity> snapshot(runtime::Runtime& runtime, std::filesystem::path data_dir,
                                                          std::vector<std::filesystem::path> repositories,
                                                          Options options = {});

}  // namespace workspace::activity

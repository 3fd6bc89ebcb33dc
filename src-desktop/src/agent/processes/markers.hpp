#pragma once

// What an agent process leaves behind for the next start when the application dies without ending
// it (a crash, SIGKILL, a power-off of the session), and the sweep that ends it then.
//
// While the application runs, every agent it starts has a parent-death signal (SIGKILL when the
// application's process ends), and one owner-marker file in the markers folder of the data folder:
// "<owner>.json" holding the agent's pid, its start time (from /proc/<pid>/stat, which tells a
// recycled pid apart), its process group, its owner marker (the VANTREL_AGENT_PROCESS_OWNER value
// its descendants inherit) and the pid and start time of the application that started it. The
// file goes once the agent's process tree has been ended.
//
// The parent-death signal reaches the agent alone: what it started in its group, or in a session of
// its own, runs on. The sweep at the next start therefore ends, for every marker whose application
// is no longer running:
// - the agent itself, when its pid still names the process that was started (same start time, same
//   user), and with it its whole process group (a live leader keeps the group id from being reused);
// - every process of this user whose environment carries the marker's owner entry (a descendant
//   that left the group, a daemonised tool server), each checked and then held by a pidfd;
// - the group once more when the leader is gone but a process carrying the marker is still in it
//   (the group id is then still the one the agent led).
// Each gets SIGTERM, then SIGKILL after the grace (processes/termination.hpp); then the marker file
// is removed. A descendant that both cleared its environment and left the group cannot be told
// apart from any other process and is not signalled. A marker of an application that still runs
// (another instance on the same data folder) is left alone.
//
// No Asio here: the sweep runs during start-up, before the runtime's tasks.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::processes {

class Termination;

// One marker file's contents.
struct OwnerMarker {
  std::string owner;             // the owner marker value (a UUID)
  std::int64_t pid = 0;          // the agent process, leader of its own group
  std::uint64_t start_time = 0;  // its start time, clock ticks since boot
  std::int64_t group = 0;        // its process group
  std::int64_t app_pid = 0;      // the application that started it
  std::uint64_t app_start_time = 0;
  bool operator==(const OwnerMarker&) const = default;
};

// Writes the marker of `pid`, a child of this process that leads its own group and carries `owner`,
// into `folder` (created private when missing). The path of the file, or why it could not be written.
std::expected<std::filesystem::path, std::string> record_marker(const std::filesystem::path& folder, pid_t pid,
                                                                std::string_view owner);

// Removes a marker file; a file already gone is not an error.
void remove_marker(const std::filesystem::path& file);

// The text of a marker file, and its reading (empty when it is not one).
std::string marker_text(const OwnerMarker& marker);
std::optional<OwnerMarker> read_marker_text(std::string_view text);

struct Sweep {
  std::size_t markers = 0;     // marker files of applications that no longer run
  std::size_t signalled = 0;   // processes carrying a marker that got the SIGTERM
  // One per marker swept; each removes its marker file once finished.
  std::vector<std::shared_ptr<Termination>> terminations;
};

// Ends what the markers in `folder` name (see above) and removes their files as each termination
// finishes. Never waits for the grace: the SIGKILLs come from the terminator thread.
Sweep sweep_markers(const std::filesystem::path& folder, std::chrono::milliseconds grace = std::chrono::seconds(3));

}  // namespace agent::processes

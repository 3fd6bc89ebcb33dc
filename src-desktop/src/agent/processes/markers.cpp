/*
 * Writes, reads and sweeps the owner-marker files of agent processes. record_marker stores an
 * agent's pid, start time and group together with this application's pid and start time as JSON.
 * sweep_markers later reads each file and skips markers whose application still runs. For the rest
 * it holds the leader through a pidfd only when its start time still matches, picks the group to
 * signal, and hands both, with the owner needle, to a Termination that removes the file once
 * finished.
 */
#include "agent/processes/markers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <tuple>

#include "agent/processes/strays.hpp"
#include "agent/processes/termination.hpp"
#include "model/json/codec.hpp"
#include "os/fd.hpp"
#include "os/files.hpp"
#include "os/log.hpp"

// Names the JSON key of each marker member for json::write and json::read<OwnerMarker> below, for
// example start_time as "startTime".
template <>
struct json::Record<agent::processes::OwnerMarker> {
  using M = agent::processes::OwnerMarker;
  static constexpr std::string_view name = "OwnerMarker";
  static constexpr auto fields = std::tuple{
      json::field("owner", &M::owner),
      json::field("pid", &M::pid),
      json::field("startTime", &M::start_time),
      json::field("group", &M::group),
      json::field("appPid", &M::app_pid),
      json::field("appStartTime", &M::app_start_time),
  };
};

namespace agent::processes {

namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const std::shared_ptr<spdlog::logger> logger = os::logger("agent::processes");
  return logger;
}

// The process `pid` as long as it is still the one that was recorded: same user and start time,
// checked again after the pidfd was opened. Empty when it ended or the id names another process.
os::Fd hold_if_same(pid_t pid, std::uint64_t start_time) {
  // Pid 1 and this process are never held. The identity is read both before and after opening the
  // pidfd, so a pid recycled between the check and the open fails the second check.
  if (pid <= 1 || pid == ::getpid()) return {};
  const auto before = read_identity(pid);
  if (!before || before->euid != ::geteuid() || before->start_time != start_time) return {};
  os::Fd pidfd = os::open_pidfd(pid);
  if (!pidfd) return {};
  const auto after = read_identity(pid);
  if (!after || after->euid != ::geteuid() || after->start_time != start_time) return {};
  return pidfd;
}

bool application_runs(const OwnerMarker& marker) {
  // A zero or negative pid counts as an application that is gone, so the marker is swept. Only the
  // start time is compared, so a reused pid with another start time also counts as gone.
  if (marker.app_pid <= 0) return false;
  const auto identity = read_identity(static_cast<pid_t>(marker.app_pid));
  return identity && identity->start_time == marker.app_start_time;
}

// The group to signal: the marker's, when the leader still is the agent that led it or a process
// carrying the marker still belongs to it; 0 otherwise. Never this process's own group.
pid_t group_to_signal(const OwnerMarker& marker, bool leader_held, const std::string& needle) {
  const auto group = static_cast<pid_t>(marker.group);
  // Ids 0 and 1 and this process's own group are never returned, whatever the marker holds.
  if (group <= 1 || group == ::getpgrp()) return 0;
  if (leader_held) {
    // The held leader may have joined another group since the marker was written. Its recorded
    // group counts only if the leader is still in it.
    const auto identity = read_identity(static_cast<pid_t>(marker.pid));
    if (identity && identity->group == group) return group;
  }
  // Without a usable leader, a process that still carries the owner entry and sits in the recorded
  // group shows that the group id has not been reused.
  for (const auto& process : find_marked(needle)) {
    const auto identity = read_identity(process.pid);
    if (identity && identity->group == group) return group;
  }
  return 0;
}

}  // namespace

std::string marker_text(const OwnerMarker& marker) { return json::write(marker); }

std::optional<OwnerMarker> read_marker_text(std::string_view text) {
  auto marker = json::read<OwnerMarker>(text);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

std::expected<fs::path, std::string> record_marker(const fs::path& folder, pid_t pid, std::string_view owner) {
  const auto agent = read_identity(pid);
  const auto app = read_identity(::getpid());
  if (!agent || !app) return std::unexpected(std::string("the process could not be read"));
  if (auto made = os::create_private_dir(folder); !made) return std::unexpected(made.error().message());
  OwnerMarker marker{.owner = std::string(owner),
                     .pid = pid,
                     .start_time = agent->start_time,
                     .group = agent->group,
                     .app_pid = ::getpid(),
                     .app_start_time = app->start_time};
  // There is one file per owner, so recording the same owner again replaces the earlier file.
  fs::path file = folder / (marker.owner + ".json");
  if (auto written = os::write_atomic(file, marker_text(marker), 0600); !written)
    return std::unexpected(written.error().message());
  return file;
}

void remove_marker(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) log()->warn("an agent process marker could not be removed: {}", ec.message());
}

Sweep sweep_markers(const fs::path& folder, std::chrono::milliseconds grace) {
  Sweep sweep;
  std::error_code ec;
  std::vector<fs::path> files;
  // A missing or unreadable folder ends the listing and gives an empty sweep. Files are sorted so
  // that markers are handled in name order.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") files.push_back(it->path());
  std::sort(files.begin(), files.end());

  for (const auto& file : files) {
    auto text = os::read_file(file);
    if (!text || !*text) continue;
    auto marker = read_marker_text(**text);
    // A file that does not parse, or has no owner to search for, can never be acted on, so it is
    // removed.
    if (!marker || marker->owner.empty()) {
      log()->warn("an unreadable agent process marker was removed");
      remove_marker(file);
      continue;
    }
    if (application_runs(*marker)) continue;
    ++sweep.markers;

    const std::string needle = owner_needle(marker->owner);
    os::Fd leader = hold_if_same(static_cast<pid_t>(marker->pid), marker->start_time);
    // For example, when the leader is gone and no marked process remains in the recorded group,
    // the group is 0.
    const pid_t group = group_to_signal(*marker, static_cast<bool>(leader), needle);
    auto termination = Termination::start(TerminationTarget{
        .group = group,
        .leader_pidfd = leader ? leader.get() : -1,
        .needle = needle,
        .grace = grace,
    });
    sweep.signalled += termination->strays_signalled();
    // The file goes only once the termination finishes, so an application that dies during the
    // sweep leaves the marker for the next start.
    termination->on_finished([file] { remove_marker(file); });
    sweep.terminations.push_back(std::move(termination));
  }
  if (sweep.signalled > 0)
    log()->warn("ended {} agent processes left running by an earlier run ({} markers)", sweep.signalled,
                sweep.markers);
  return sweep;
}

}  // namespace agent::processes

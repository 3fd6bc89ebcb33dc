/*
 * Reports the work going on in the user's git worktrees: recorded agents, and TCP servers
 * listening inside those folders. snapshot holds one process-wide async lock for the whole scan.
 * It lists the worktrees with git, resolves them on the blocking pool and reads agent records. It
 * then runs lsof once for the user's listening sockets, and in place_listeners a second time for
 * their processes' working folders. A step that fails or falls short lowers the status to partial
 * or unavailable instead of failing the call.
 */
#include "workspace/activity.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/epoch.hpp"
#include "base/text.hpp"
#include "git/worktree_list.hpp"
#include "os/log.hpp"
#include "os/process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace workspace::activity {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// The canonical form of each path (all links followed), or none where it does not resolve.
std::vector<std::optional<fs::path>> canonical_all(const std::vector<fs::path>& paths) {
  std::vector<std::optional<fs::path>> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    // A path that does not resolve keeps its slot as nothing, so the output lines up index for
    // index with the input.
    out.push_back(error ? std::nullopt : std::optional(std::move(real)));
  }
  return out;
}

// The folders of every worktree of `repositories` that git does not mark prunable, sorted with
// duplicates removed; a repository whose worktrees cannot be listed stands for itself.
struct Collected {
  std::vector<fs::path> folders;
  bool incomplete = false;
};

awaitable<Collected> collect_worktrees(const std::vector<fs::path>& repositories) {
  Collected out;
  for (const auto& repository : repositories) {
    auto listing = git::worktree::list(repository);
    auto listed = co_await std::move(listing);
    if (!listed) {
      // The repository folder itself stands in, so listeners running there can still be found.
      out.folders.push_back(repository);
      out.incomplete = true;
      continue;
    }
    for (const auto& worktree : *listed)
      if (!worktree.prunable) out.folders.emplace_back(worktree.path);
  }
  std::sort(out.folders.begin(), out.folders.end());
  out.folders.erase(std::unique(out.folders.begin(), out.folders.end()), out.folders.end());
  co_return out;
}

// The canonical forms of `paths` resolved on the blocking pool; every path unresolved when the task
// itself failed.
awaitable<std::vector<std::optional<fs::path>>> resolve(runtime::Runtime& runtime, const std::vector<fs::path>& paths) {
  auto resolving = runtime.spawn_blocking([&paths] { return canonical_all(paths); });
  auto resolved = co_await std::move(resolving);
  // The result has the input's length, so callers that index by position stay in range.
  if (!resolved) co_return std::vector<std::optional<fs::path>>(paths.size());
  co_return std::move(*resolved);
}

std::vector<std::string> listening_args() {
  // -a joins the conditions: TCP sockets in LISTEN state owned by the effective user. -n and -P
  // keep addresses and ports numeric, and -F0pcn asks for NUL-separated pid, command and name
  // fields.
  return {"-nP", "-a", "-u", std::to_string(::geteuid()), "-iTCP", "-sTCP:LISTEN", "-F0pcn"};
}

std::vector<std::string> working_folder_args(const std::vector<std::uint32_t>& pids) {
  // For example, pids 412 and 980 become "-p 412,980"; -d cwd limits the answer to each process's
  // working directory.
  return {"-a", "-p", fmt::format("{}", fmt::join(pids, ",")), "-d", "cwd", "-F0pn"};
}

// What the listening sockets add to the snapshot: the listeners owned by a worktree, or nothing
// when an lsof run failed.
struct Found {
  std::vector<model::Listener> listeners;
  bool incomplete = false;
};

// Maps the listening sockets in `sockets` (not empty) to the worktrees their processes run in.
awaitable<std::optional<Found>> place_listeners(runtime::Runtime& runtime, const std::vector<Listener>& sockets,
                                                const std::vector<fs::path>& worktrees, const Options& options) {
  Found out;
  // The sockets are in process-id order; their distinct ids, lowest first.
  std::vector<std::uint32_t> pids;
  for (const auto& socket : sockets)
    if (pids.empty() || pids.back() != socket.pid) pids.push_back(socket.pid);
  // For example, with a limit of 2 and pids 10, 20 and 30, only 10 and 20 are asked about, and the
  // result is marked incomplete.
  if (pids.size() > max_processes) {
    out.incomplete = true;
    pids.resize(max_processes);
  }

  auto asking = lsof(working_folder_args(pids), options);
  auto answer = co_await std::move(asking);
  // A failed second lsof makes the whole placement nothing, which snapshot turns into unavailable.
  if (!answer) co_return std::nullopt;
  const auto folders = directories(*answer);

  std::vector<std::uint32_t> mapped;
  std::vector<fs::path> to_resolve;
  // mapped and to_resolve stay parallel, so resolved[i] belongs to mapped[i]. A pid for which lsof
  // gave no folder is left out.
  for (const auto pid : pids) {
    if (const auto folder = folders.find(pid); folder != folders.end()) {
      mapped.push_back(pid);
      to_resolve.push_back(folder->second);
    }
  }
  auto resolving = resolve(runtime, to_resolve);
  auto resolved = co_await std::move(resolving);
  std::map<std::uint32_t, std::optional<fs::path>> real;
  for (std::size_t i = 0; i < mapped.size(); ++i) real.emplace(mapped[i], std::move(resolved[i]));

  const std::uint32_t highest_kept = pids.back();
  for (const auto& socket : sockets) {
    // Sockets come in pid order, so the first one past the last kept pid starts the sockets cut by
    // the limit.
    if (socket.pid > highest_kept) break;
    const auto folder = real.find(socket.pid);
    // A process with no folder, or one that does not resolve, might own a worktree's listener, so
    // the result is marked incomplete.
    if (folder == real.end() || !folder->second) {
      out.incomplete = true;
      continue;
    }
    const auto worktree = owner(*folder->second, worktrees);
    // A process outside every worktree is skipped without marking anything incomplete.
    if (!worktree) continue;
    out.listeners.push_back(model::Listener{
        .worktree_path = base::lossy_utf8(worktree->native()),
        .pid = socket.pid,
        .name = socket.name,
        .port = socket.port,
    });
  }
  co_return out;
}

}  // namespace

runtime::AsyncMutex& scan_lock() {
  // A function-local static, so every snapshot in the process shares this one lock.
  static runtime::AsyncMutex lock;
  return lock;
}

awaitable<std::optional<std::string>> lsof(std::vector<std::string> args, Options options) {
  os::Command command(options.lsof);
  // Its own group, so that a run out of time is killed with any helper it forked.
  command.args(args)
      .std_in(os::Stdio::Null)
      .std_out(os::Stdio::Piped)
      .std_err(os::Stdio::Piped)
      .own_process_group()
      .kill_on_drop();
  os::RunLimits limits;
  limits.max_output_bytes = max_lsof_output;
  limits.timeout = options.timings.lsof_timeout;
  auto running = os::run(std::move(command), std::move(limits));
  auto ran = co_await std::move(running);

  static const auto log = os::logger("workspace::activity");
  if (!ran) {
    log->debug("lsof did not run: {}", ran.error().message());
    co_return std::nullopt;
  }
  if (ran->out_truncated) {
    log->debug("lsof wrote more than {} bytes", max_lsof_output);
    co_return std::nullopt;
  }
  // Any text on standard error rejects the run, even with exit status 0.
  if (!ran->err.empty()) {
    log->debug("lsof wrote to standard error ({})", ran->status.text());
    co_return std::nullopt;
  }
  const auto code = ran->status.code();
  // lsof exits with 1 when nothing matches, so 1 with no output is an empty answer; 1 with output
  // is treated as a failure.
  if (code == 0 || (code == 1 && ran->out.empty())) co_return std::move(ran->out);
  log->debug("lsof ended with {}", ran->status.text());
  co_return std::nullopt;
}

awaitable<model::WorkspaceActivity> snapshot(runtime::Runtime& runtime, fs::path data_dir,
                                             std::vector<fs::path> repositories, Options options) {
  const base::Clock& clock = options.clock;
  auto locking = scan_lock().lock();
  // The guard is held until the coroutine returns, so two scans never run their git and lsof steps
  // at the same time.
  const auto guard = co_await std::move(locking);

  auto collecting = collect_worktrees(repositories);
  const Collected collected = co_await std::move(collecting);
  bool worktrees_incomplete = collected.incomplete;
  auto resolving = resolve(runtime, collected.folders);
  const auto resolved = co_await std::move(resolving);
  std::vector<fs::path> worktrees;
  // Worktrees that do not resolve are dropped here without marking the result incomplete.
  for (const auto& folder : resolved)
    if (folder) worktrees.push_back(*folder);

  const std::uint64_t now = base::epoch_ms(clock.system_now());
  auto reading = runtime.spawn_blocking([&data_dir, &worktrees, now] { return read_agents(data_dir, worktrees, now); });
  auto read = co_await std::move(reading);
  // A failed read job gives no agents and marks them incomplete.
  Agents agents = read ? std::move(*read) : Agents{.records = {}, .incomplete = true};

  model::WorkspaceActivity out;
  out.observed_at = now;
  out.status = model::ActivityStatus::available;
  out.agents = std::move(agents.records);

  auto asking = lsof(listening_args(), options);
  const auto answer = co_await std::move(asking);
  if (!answer) {
    out.status = model::ActivityStatus::unavailable;
  } else if (const auto sockets = listeners(*answer); sockets.empty()) {
    // With no listening sockets the listener list stays empty, and only incomplete agent records
    // lower the status.
    if (agents.incomplete) out.status = model::ActivityStatus::partial;
  } else {
    auto placing = place_listeners(runtime, sockets, worktrees, options);
    auto placed = co_await std::move(placing);
    if (!placed) {
      out.status = model::ActivityStatus::unavailable;
    } else {
      out.listeners = std::move(placed->listeners);
      if (placed->incomplete || agents.incomplete) out.status = model::ActivityStatus::partial;
      // The clock is read again, so observed_at is the time the listeners were placed.
      out.observed_at = base::epoch_ms(clock.system_now());
    }
  }
  // Unlisted repositories lower only an available status; unavailable stays as it is.
  if (worktrees_incomplete && out.status == model::ActivityStatus::available)
    out.status = model::ActivityStatus::partial;
  co_return out;
}

}  // namespace workspace::activity

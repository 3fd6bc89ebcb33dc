// The helper processes, the table of model-catalogue reads in progress with the stops asked of
// them, and the stop of everything at exit.

#include "agent/services/helper_processes.hpp"

#include <signal.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "os/process.hpp"

namespace agent::services {

namespace fs = std::filesystem;

struct HelperProcesses::State {
  // Catalogue reads; `probes` is locked before `stop_requests`.
  std::mutex probes_mutex;
  std::map<std::string, Probe, std::less<>> probes;
  std::mutex stop_requests_mutex;
  std::set<std::string, std::less<>> stop_requests;

  std::mutex helpers_mutex;
  std::multiset<std::uint32_t> helpers;

  std::atomic<bool> closing{false};
};

namespace {

// SIGKILL to a process group; 0 is never signalled.
void kill_group(std::uint32_t group) {
  if (group == 0) return;
  (void)os::kill_process_group(static_cast<pid_t>(group), SIGKILL);
}

// The path's components without the empty ones that trailing separators leave.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// The worktree part of a probe key: everything after the first ":" that follows "probe:".
std::optional<std::string_view> worktree_of(std::string_view key) {
  constexpr std::string_view prefix = "probe:";
  if (!key.starts_with(prefix)) return std::nullopt;
  const auto colon = key.find(':', prefix.size());
  if (colon == std::string_view::npos) return std::nullopt;
  return key.substr(colon + 1);
}

// Whether the probe key's worktree part is `worktree`, compared component by component.
bool same_worktree(std::string_view key, const fs::path& worktree) {
  const auto part = worktree_of(key);
  return part && components(fs::path(*part)) == components(worktree);
}

// Ends a starting read's process: SIGKILL to a look-up's group, or the connection's group and
// marked strays with its waiting requests failed.
void kill_starting(const Probe& probe) {
  if (const auto* process = std::get_if<Probe::Process>(&probe)) {
    kill_group(process->group);
  } else if (const auto* connection = std::get_if<Probe::Connection>(&probe)) {
    connection->handle.signal_group();
    connection->handle.fail_pending("The process was stopped.");
  }
}

}  // namespace

std::string probe_key(std::string_view instance_id, const fs::path& worktree) {
  return "probe:" + std::string(instance_id) + ":" + worktree.string();
}

HelperProcesses::HelperProcesses() : state_(std::make_shared<State>()) {}

bool HelperProcesses::closing() const { return state_->closing.load(); }

// --- Helper processes -----------------------------------------------------------------------------

void HelperProcesses::register_helper(std::uint32_t group) const {
  std::lock_guard lock(state_->helpers_mutex);
  state_->helpers.insert(group);
  // Read after the insert, under the lock: a stop that drained the set before the insert has set
  // the flag already, and one that drains after it finds the id.
  if (state_->closing.load()) kill_group(group);
}

void HelperProcesses::finish_helper(std::uint32_t group) const {
  std::lock_guard lock(state_->helpers_mutex);
  if (auto it = state_->helpers.find(group); it != state_->helpers.end()) state_->helpers.erase(it);
}

HelperRun::HelperRun(HelperProcesses helpers)
    : helpers_(std::move(helpers)), group_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

HelperRun::~HelperRun() { helpers_.finish_helper(group_->load()); }

SpawnCallback HelperRun::recorder(SpawnCallback next) const {
  return [group = group_, next = std::move(next)](std::uint32_t id) {
    group->store(id);
    if (next) next(id);
  };
}

// --- Catalogue reads in progress ------------------------------------------------------------------

std::expected<void, AgentError> HelperProcesses::begin_probe(const std::string& key,
                                                             const std::function<bool()>& still_open) const {
  std::lock_guard probes_lock(state_->probes_mutex);
  if (closing()) return agent::fail(std::string("The app is closing."));
  if (still_open && !still_open()) return agent::fail(std::string("This repository is no longer open."));
  if (state_->probes.contains(key))
    return agent::fail(std::string("The models of this provider are being read. Try again."));
  {
    std::lock_guard stops_lock(state_->stop_requests_mutex);
    state_->stop_requests.erase(key);  // a stop asked of an earlier read does not carry over
  }
  state_->probes.insert_or_assign(key, Probe::Starting{});
  return {};
}

void HelperProcesses::while_starting(const std::string& key, Probe probe) const {
  std::lock_guard probes_lock(state_->probes_mutex);
  bool stop_asked = false;
  {
    std::lock_guard stops_lock(state_->stop_requests_mutex);
    stop_asked = state_->stop_requests.contains(key);
  }
  if (stop_asked) kill_starting(probe);
  auto it = state_->probes.find(key);
  if (it != state_->probes.end() && !std::holds_alternative<Probe::Session>(it->second)) it->second = std::move(probe);
}

bool HelperProcesses::take_stop_while_starting(const std::string& key) const {
  std::lock_guard probes_lock(state_->probes_mutex);
  bool asked = false;
  {
    std::lock_guard stops_lock(state_->stop_requests_mutex);
    asked = state_->stop_requests.erase(key) > 0;
  }
  if (asked) state_->probes.erase(key);
  return asked;
}

bool HelperProcesses::hold_session(const std::string& key, adapter::Harness session) const {
  std::lock_guard probes_lock(state_->probes_mutex);
  std::lock_guard stops_lock(state_->stop_requests_mutex);
  if (state_->stop_requests.erase(key) > 0) {
    state_->probes.erase(key);
    return false;
  }
  state_->probes.insert_or_assign(key, Probe::Session{std::move(session)});
  return true;
}

bool HelperProcesses::clear_probe(const std::string& key) const {
  std::lock_guard probes_lock(state_->probes_mutex);
  state_->probes.erase(key);
  std::lock_guard stops_lock(state_->stop_requests_mutex);
  return state_->stop_requests.erase(key) > 0;
}

bool HelperProcesses::has_live_worktree(const fs::path& worktree) const {
  std::lock_guard probes_lock(state_->probes_mutex);
  for (const auto& [key, probe] : state_->probes)
    if (same_worktree(key, worktree)) return true;
  return false;
}

std::vector<adapter::Harness> HelperProcesses::stop_probes_in(const fs::path& worktree) const {
  std::vector<adapter::Harness> sessions;
  std::lock_guard probes_lock(state_->probes_mutex);
  std::lock_guard stops_lock(state_->stop_requests_mutex);
  for (const auto& [key, probe] : state_->probes) {
    if (!same_worktree(key, worktree)) continue;
    state_->stop_requests.insert(key);
    if (const auto* session = std::get_if<Probe::Session>(&probe))
      sessions.push_back(session->harness);
    else
      kill_starting(probe);
  }
  return sessions;
}

// --- Exit -----------------------------------------------------------------------------------------

void HelperProcesses::stop_all_blocking() const {
  state_->closing.store(true);
  std::lock_guard probes_lock(state_->probes_mutex);
  std::lock_guard stops_lock(state_->stop_requests_mutex);
  auto probes = std::move(state_->probes);
  state_->probes.clear();
  for (auto& [key, probe] : probes) {
    state_->stop_requests.insert(key);
    if (auto* session = std::get_if<Probe::Session>(&probe))
      session->harness.kill_blocking();
    else
      kill_starting(probe);
  }
  std::multiset<std::uint32_t> helpers;
  {
    std::lock_guard helpers_lock(state_->helpers_mutex);
    helpers.swap(state_->helpers);
  }
  for (std::uint32_t group : helpers) kill_group(group);
  // (The agent browser, its views and the per-thread browsers would stop here; none run.)
}

}  // namespace agent::services

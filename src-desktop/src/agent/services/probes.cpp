// The table of model-catalogue reads in progress, the stops asked of them, and the stop of
// everything at exit.

#include "agent/services/agents.hpp"
#include "agent/services/inner.hpp"

namespace agent::services {

namespace fs = std::filesystem;

namespace {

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

bool same_worktree(std::string_view key, const fs::path& worktree) {
  const auto part = worktree_of(key);
  return part && components(fs::path(*part)) == components(worktree);
}

void Agents::while_starting(const std::string& key, Probe probe) const {
  std::lock_guard probes_lock(inner_->probes_mutex);
  bool stop_asked = false;
  {
    std::lock_guard stops_lock(inner_->stop_requests_mutex);
    stop_asked = inner_->stop_requests.contains(key);
  }
  if (stop_asked) kill_starting(probe);
  auto it = inner_->probes.find(key);
  if (it != inner_->probes.end() && !std::holds_alternative<Probe::Session>(it->second)) it->second = std::move(probe);
}

bool Agents::take_stop_while_starting(const std::string& key) const {
  std::lock_guard probes_lock(inner_->probes_mutex);
  bool asked = false;
  {
    std::lock_guard stops_lock(inner_->stop_requests_mutex);
    asked = inner_->stop_requests.erase(key) > 0;
  }
  if (asked) inner_->probes.erase(key);
  return asked;
}

bool Agents::clear_probe(const std::string& key) const {
  std::lock_guard probes_lock(inner_->probes_mutex);
  inner_->probes.erase(key);
  std::lock_guard stops_lock(inner_->stop_requests_mutex);
  return inner_->stop_requests.erase(key) > 0;
}

bool Agents::has_live_worktree(const fs::path& worktree) const {
  std::lock_guard probes_lock(inner_->probes_mutex);
  for (const auto& [key, probe] : inner_->probes)
    if (same_worktree(key, worktree)) return true;
  return false;
}

// The catalogue reads of the worktree: each key is marked stopped, a starting process is killed,
// and the sessions are answered for the caller to stop outside the locks.
std::vector<adapter::Harness> stop_probes_in(Agents::Inner& inner, const fs::path& worktree) {
  std::vector<adapter::Harness> sessions;
  std::lock_guard probes_lock(inner.probes_mutex);
  std::lock_guard stops_lock(inner.stop_requests_mutex);
  for (const auto& [key, probe] : inner.probes) {
    if (!same_worktree(key, worktree)) continue;
    inner.stop_requests.insert(key);
    if (const auto* session = std::get_if<Probe::Session>(&probe))
      sessions.push_back(session->harness);
    else
      kill_starting(probe);
  }
  return sessions;
}

// --- Exit -----------------------------------------------------------------------------------------

void Agents::stop_all_blocking() const {
  // (The device previews would shut down first; none run in this build.)
  inner_->closing.store(true);
  std::lock_guard probes_lock(inner_->probes_mutex);
  std::lock_guard stops_lock(inner_->stop_requests_mutex);
  auto probes = std::move(inner_->probes);
  inner_->probes.clear();
  for (auto& [key, probe] : probes) {
    inner_->stop_requests.insert(key);
    if (auto* session = std::get_if<Probe::Session>(&probe))
      session->harness.kill_blocking();
    else
      kill_starting(probe);
  }
  std::multiset<std::uint32_t> helpers;
  {
    std::lock_guard helpers_lock(inner_->helpers_mutex);
    helpers.swap(inner_->helpers);
  }
  for (std::uint32_t group : helpers) kill_group(group);
  // (The agent browser, its views and the per-thread browsers would stop here; none run.)
}

}  // namespace agent::services

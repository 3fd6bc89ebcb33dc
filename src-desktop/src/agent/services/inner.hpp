#pragma once

// The state behind every copy of an Agents handle. Private to the services' own units.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/instances/instances_file.hpp"
#include "agent/services/agents.hpp"

namespace agent::services {

// A thread's links session: the token its links tool presents and the worktree it acts in. Only
// the newest session of a thread is accepted.
struct LinksEntry {
  std::string token;
  std::filesystem::path worktree;
};

struct Agents::Inner {
  // Catalogue reads; `probes` is locked before `stop_requests`.
  std::mutex probes_mutex;
  std::map<std::string, Probe, std::less<>> probes;
  std::mutex stop_requests_mutex;
  std::set<std::string, std::less<>> stop_requests;

  std::mutex model_cache_mutex;
  std::map<std::string, std::vector<model::ModelDescriptor>, std::less<>> model_cache;
  std::mutex executable_cache_mutex;
  std::map<std::string, std::string, std::less<>> executable_cache;

  std::mutex helpers_mutex;
  std::multiset<std::uint32_t> helpers;

  instances::InstanceStore instance_list;
  // Probes and program updates, with the records of the last probe of each instance.
  updates::Updates updates;

  // The links server: the store of thread links it serves, and its sessions by thread id.
  std::mutex links_mutex;
  std::shared_ptr<links::ThreadLinks> thread_links;
  std::map<std::string, LinksEntry, std::less<>> links_sessions;

  std::filesystem::path data_dir;
  std::string app_version;
  runtime::Runtime* runtime = nullptr;
  AgentsOptions options;
  std::atomic<bool> closing{false};

  Inner(instances::InstanceStore store, updates::Updates program_updates)
      : instance_list(std::move(store)), updates(std::move(program_updates)) {}
};

// The folder of links tokens: "agent/links" in the data folder (0700, emptied at opening).
std::filesystem::path links_token_dir(const std::filesystem::path& data_dir);

// The private (0700) folder where sessions keep files that must not reach an argument list, such
// as Claude's MCP configuration.
std::filesystem::path private_session_dir(const std::filesystem::path& data_dir);

// SIGKILL to a process group; 0 is never signalled.
void kill_group(std::uint32_t group);

// Whether the probe key's worktree part is `worktree`, compared component by component.
bool same_worktree(std::string_view key, const std::filesystem::path& worktree);

// Marks every catalogue read of the worktree stopped and kills the processes still starting;
// answers the sessions of the reads, for the caller to stop once the locks are released.
std::vector<adapter::Harness> stop_probes_in(Agents::Inner& inner, const std::filesystem::path& worktree);

// Looks the instance's program up in the login shell unless its path is known (given, or cached
// under its id), and caches what is found. Each login shell is registered as a helper while it
// runs and passed on to `on_spawn`.
boost::asio::awaitable<model::AgentInstance> resolve_program(const Agents& agents, Agents::Inner& inner,
                                                             model::AgentInstance instance, SpawnCallback on_spawn);

}  // namespace agent::services

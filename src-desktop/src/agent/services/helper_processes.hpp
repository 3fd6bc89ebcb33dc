#pragma once

// The processes the agent services start outside a chat's own session, so that a stop of a
// worktree or the application's exit can end them: helper processes (one-shot requests, the login
// shells that look programs up) by their process groups, and model-catalogue reads by their probe
// keys. It also keeps the closing flag of the whole agent side.
//
// `HelperProcesses` is a shared handle: copies share one state. `stop_all_blocking` (exit, update
// installation) sets the closing flag once; from then on every helper process that registers is
// killed as it registers, and catalogue reads and launches are refused.
//
// Stops that arrive while a process starts. Every process the services start hands over its
// process group or kill handle before its first request: one-shot requests and login-shell look-ups
// register as helpers, catalogue reads record their process under a probe key (`while_starting`),
// and a chat's session gives its kill handle to the provider runtime. Whichever of the stop and
// the registration runs second kills the process, because both run under the same locks.
//
// Locks: `probes` before `stop_requests`; `helpers` alone, or inside both at exit. No lock is held
// across a wait.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/adapter/harness.hpp"
#include "agent/error/error.hpp"
#include "agent/jsonrpc/connection.hpp"

namespace agent::services {

// One entry of the table of model-catalogue reads: registered with no process yet, the look-up's
// login shell, the agent process's connection, or the started session whose catalogue is read.
namespace probe {
struct Starting {};
struct Process {
  std::uint32_t group = 0;  // 0: unknown, never signalled
};
struct Connection {
  jsonrpc::KillHandle handle;
};
struct Session {
  adapter::Harness harness;
};
}  // namespace probe

struct Probe : std::variant<probe::Starting, probe::Process, probe::Connection, probe::Session> {
  using variant::variant;
  using Starting = probe::Starting;
  using Process = probe::Process;
  using Connection = probe::Connection;
  using Session = probe::Session;
};

// "probe:<instance id>:<worktree as displayed>".
std::string probe_key(std::string_view instance_id, const std::filesystem::path& worktree);

// Told the process-group id of each helper process spawned on a caller's behalf (0 when unknown).
using SpawnCallback = std::function<void(std::uint32_t)>;

class HelperProcesses {
 public:
  HelperProcesses();

  bool closing() const;

  // --- Helper processes ---------------------------------------------------------------------------

  // Records an auxiliary process group to kill at exit; after stop_all_blocking it is killed at
  // once. 0 is recorded but never signalled.
  void register_helper(std::uint32_t group) const;
  void finish_helper(std::uint32_t group) const;

  // --- Catalogue reads in progress ----------------------------------------------------------------

  // Registers a read under its key with no process yet, forgetting a stop asked of an earlier
  // read; refused while closing, when `still_open` says the repository is gone, or while another
  // read holds the key.
  std::expected<void, AgentError> begin_probe(const std::string& key, const std::function<bool()>& still_open) const;
  // Records the process of a starting read (a Process or a Connection, or Starting again once a
  // process is gone); kills it at once when a stop of the key was asked. A key that is absent or
  // holds a session keeps what it holds.
  void while_starting(const std::string& key, Probe probe) const;
  // Whether a stop was asked during the start; if so the entry is dropped.
  bool take_stop_while_starting(const std::string& key) const;
  // Records the read's started session under its key, unless a stop was asked meanwhile: then the
  // entry is dropped and the answer is false (the caller stops the session).
  bool hold_session(const std::string& key, adapter::Harness session) const;
  // Ends the key's registration; whether a stop had been asked.
  bool clear_probe(const std::string& key) const;
  // Whether a catalogue read is registered in this worktree (compared as paths).
  bool has_live_worktree(const std::filesystem::path& worktree) const;
  // Marks every catalogue read of the worktree stopped and kills the processes still starting;
  // answers the sessions of the reads, for the caller to stop (they are not stopped here, where
  // the locks are held).
  std::vector<adapter::Harness> stop_probes_in(const std::filesystem::path& worktree) const;

  // --- Exit ---------------------------------------------------------------------------------------

  // Sets the closing flag and kills every catalogue read and helper process without waiting.
  void stop_all_blocking() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process group of one helper run: filled by its spawn callback, and finished with the helper
// processes when the run ends, however it ends (also when its caller abandons it).
class HelperRun {
 public:
  explicit HelperRun(HelperProcesses helpers);
  HelperRun(const HelperRun&) = delete;
  HelperRun& operator=(const HelperRun&) = delete;
  ~HelperRun();

  // A spawn callback that fills the cell, then calls `next`.
  SpawnCallback recorder(SpawnCallback next) const;

 private:
  HelperProcesses helpers_;
  std::shared_ptr<std::atomic<std::uint32_t>> group_;
};

}  // namespace agent::services

#pragma once

// The runtime's own state, shared by the units that implement it: the slot of each thread, the
// stopping and restarting sets, the signal that a slot went away, and the held answers. Each map
// has its own mutex, held for one operation only; where two nest the order is slots, stopping,
// restarting.
//
// And the steps that several units share: the session reader, the end of a session, a stop during
// a start.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "agent/adapter/output.hpp"
#include "agent/engine/provider/runtime.hpp"
#include "agent/jsonrpc/connection.hpp"
#include "agent/model/response.hpp"
#include "runtime/sync.hpp"

namespace runtime {
class Runtime;
}

namespace agent::engine::provider {

namespace slot {
// A session start is under way.
struct Starting {
  std::filesystem::path worktree;
  std::optional<jsonrpc::KillHandle> kill;  // once the agent process exists
  bool stop_requested = false;
};
// The session ended and its end is being recorded.
struct Closing {
  std::filesystem::path worktree;
};
}  // namespace slot

using Slot = std::variant<slot::Starting, std::shared_ptr<Live>, slot::Closing>;

namespace detail {

struct State {
  std::shared_ptr<Launcher> launcher;
  runtime::Runtime* runtime = nullptr;
  std::filesystem::path checkpoints;
  std::filesystem::path agent_folder;
  Timings timings;
  std::shared_ptr<const ingest::Services> services;  // never null

  mutable std::mutex slots_mutex;
  std::map<std::string, Slot, std::less<>> slots;
  std::mutex stopping_mutex;
  std::set<std::string, std::less<>> stopping;
  std::mutex restarting_mutex;
  std::set<std::string, std::less<>> restarting;
  // Its version goes up each time a session's slot is removed at its end.
  runtime::Watch<std::uint64_t> closed;
  std::mutex held_mutex;
  // By runtime request id, then by the id of the command that answered with it.
  std::map<std::pair<std::string, std::string>, model::RequestResponse, std::less<>> held;

  void add_restarting(std::string_view thread_id);
  void remove_restarting(std::string_view thread_id);
  bool is_restarting(std::string_view thread_id);
  void wake_closed();
};

}  // namespace detail

// Starts the session's reader as a detached task: it applies the session's output to the engine in
// order (first `early`, what the start already took out of it) until the agent exits or the output
// ends, then records the end.
void spawn_reader(std::shared_ptr<ProviderRuntime> runtime, dispatch::Engine engine, std::string thread_id,
                  std::shared_ptr<Live> live, adapter::OutputReceiver output, std::deque<adapter::SessionOutput> early);

// Records the end of a live session and frees its slot, unless the slot holds another session.
boost::asio::awaitable<void> closed(std::shared_ptr<ProviderRuntime> runtime, dispatch::Engine engine,
                                    std::string thread_id, std::shared_ptr<Live> live,
                                    std::optional<int> exit_status);

// Frees the slot of a start that was stopped and records the stop; answers the start's failure.
boost::asio::awaitable<std::string> start_stopped(std::shared_ptr<ProviderRuntime> runtime, dispatch::Engine engine,
                                                  std::string thread_id, std::string provider_session_id);

}  // namespace agent::engine::provider

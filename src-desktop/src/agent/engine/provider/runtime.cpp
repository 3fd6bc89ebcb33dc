// The runtime record and its slots: look-ups, stop, the wait for a slot's removal, the kill of
// everything at exit, held answers.

#include "agent/engine/provider/runtime.hpp"

#include <boost/asio/use_awaitable.hpp>


#include "agent/engine/ingest/ingested.hpp"
#include "agent/engine/provider/session_records.hpp"
#include "agent/engine/provider/state.hpp"
#include "runtime/runtime.hpp"

namespace agent::engine::provider {

namespace fs = std::filesystem;

// --- Live -------------------------------------------------------------------------------------------

Live::Live(std::string provider_session_id, std::string provider_thread_id, fs::path worktree,
           adapter::Harness harness, Options options, bool history_pending)
    : provider_session_id_(std::move(provider_session_id)),
      provider_thread_id_(std::move(provider_thread_id)),
      worktree_(std::move(worktree)),
      harness_(std::move(harness)),
      options_(std::move(options)),
      history_pending_(history_pending) {}

Live::Options Live::options() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so a caller gets mode and selection from one moment even
  // while set_mode or set_selection runs on another thread.
  return options_;
}

void Live::set_mode(model::RuntimeMode mode) {
  std::lock_guard lock(mutex_);
  options_.mode = mode;
}

void Live::set_selection(model::ModelSelection selection) {
  std::lock_guard lock(mutex_);
  options_.selection = std::move(selection);
}

bool Live::history_pending() const {
  std::lock_guard lock(mutex_);
  return history_pending_;
}

void Live::clear_history_pending() {
  std::lock_guard lock(mutex_);
  history_pending_ = false;
}

bool Live::sign_in_required() const {
  std::lock_guard lock(mutex_);
  return sign_in_required_;
}

void Live::set_end_reason(std::string reason) {
  std::lock_guard lock(mutex_);
  // Only the first reason is kept and later calls are ignored, so the earliest cause of the end is
  // what gets recorded.
  if (!end_reason_) end_reason_ = std::move(reason);
}

std::optional<std::string> Live::end_reason() const {
  std::lock_guard lock(mutex_);
  return end_reason_;
}

void Live::require_sign_in() {
  std::lock_guard lock(mutex_);
  sign_in_required_ = true;
}

void Live::carry(std::string run_id) {
  std::lock_guard lock(mutex_);
  // Each call replaces the run carried before; no history of earlier runs is kept.
  run_id_ = std::move(run_id);
}

bool Live::carries(std::string_view run_id) const {
  std::lock_guard lock(mutex_);
  // An empty run id never matches, so a session that was never given a run carries none, even when
  // it is asked about an empty id.
  return !run_id_.empty() && run_id_ == run_id;
}

void Live::mark_ending() {
  std::lock_guard lock(mutex_);
  // Nothing in this class clears ending_ again; once set, the session stays ending for its whole
  // life.
  ending_ = true;
}

bool Live::ending() const {
  std::lock_guard lock(mutex_);
  return ending_;
}

// --- State --------------------------------------------------------------------------------------------

namespace detail {

void State::add_restarting(std::string_view thread_id) {
  std::lock_guard lock(restarting_mutex);
  restarting.emplace(thread_id);
}

void State::remove_restarting(std::string_view thread_id) {
  std::lock_guard lock(restarting_mutex);
  // Looks the thread up by string_view; a thread that is not in the set is ignored.
  if (auto it = restarting.find(thread_id); it != restarting.end()) restarting.erase(it);
}

bool State::is_restarting(std::string_view thread_id) {
  std::lock_guard lock(restarting_mutex);
  return restarting.contains(thread_id);
}

// The counter's value means nothing beyond having changed: it wakes every receiver waiting in
// wait_closed, which then re-checks the slot map itself.
void State::wake_closed() { closed.set(closed.get() + 1); }

}  // namespace detail

namespace {

const fs::path& worktree_of(const Slot& slot) {
  if (const auto* live = std::get_if<std::shared_ptr<Live>>(&slot)) return (*live)->worktree();
  if (const auto* starting = std::get_if<slot::Starting>(&slot)) return starting->worktree;
  // Any slot that is neither Live nor Starting is read as Closing; std::get throws
  // bad_variant_access if the slot holds anything else.
  return std::get<slot::Closing>(slot).worktree;
}

}  // namespace

// --- ProviderRuntime ----------------------------------------------------------------------------------

std::shared_ptr<ProviderRuntime> ProviderRuntime::create(std::shared_ptr<Launcher> launcher, runtime::Runtime& runtime,
                                                         Options options) {
  auto state = std::make_unique<detail::State>();
  state->launcher = std::move(launcher);
  state->runtime = &runtime;
  state->checkpoints = std::move(options.checkpoints);
  state->agent_folder = std::move(options.agent_folder);
  state->timings = options.timings;
  // A missing services pointer is replaced with default Services, so state->services is non-null
  // after create.
  state->services = options.services ? std::move(options.services) : std::make_shared<const ingest::Services>();
  // Plain new is used because the constructor is private, and make_shared cannot reach it.
  return std::shared_ptr<ProviderRuntime>(new ProviderRuntime(std::move(state)));
}

ProviderRuntime::ProviderRuntime(std::unique_ptr<detail::State> state) : state_(std::move(state)) {}

ProviderRuntime::~ProviderRuntime() = default;

std::shared_ptr<Live> ProviderRuntime::live(std::string_view thread_id) const {
  std::lock_guard lock(state_->slots_mutex);
  auto it = state_->slots.find(thread_id);
  // Returns null both when there is no slot and when the slot is Starting or Closing. The returned
  // shared_ptr keeps the Live record alive after the lock is released, even if the slot is then
  // removed.
  if (it == state_->slots.end()) return nullptr;
  if (const auto* live = std::get_if<std::shared_ptr<Live>>(&it->second)) return *live;
  return nullptr;
}

bool ProviderRuntime::has_live_worktree(const fs::path& worktree) const {
  std::lock_guard lock(state_->slots_mutex);
  for (const auto& [thread_id, slot] : state_->slots) {
    // Unlike live_in, this also matches Starting and Closing slots, through worktree_of.
    if (same_worktree(worktree_of(slot), worktree)) return true;
  }
  return false;
}

std::vector<std::string> ProviderRuntime::live_in(const fs::path& worktree) const {
  std::vector<std::string> out;
  std::lock_guard lock(state_->slots_mutex);
  for (const auto& [thread_id, slot] : state_->slots) {
    const auto* live = std::get_if<std::shared_ptr<Live>>(&slot);
    if (live != nullptr && same_worktree((*live)->worktree(), worktree)) out.push_back(thread_id);
  }
  return out;
}

boost::asio::awaitable<std::expected<void, AgentError>> ProviderRuntime::try_mode(std::string thread_id,
                                                                                   model::RuntimeMode mode) {
  std::shared_ptr<Live> session = live(thread_id);
  // With no live session, or with the mode already set, this succeeds without speaking to the
  // agent.
  if (!session || session->options().mode == mode) co_return std::expected<void, AgentError>{};
  boost::asio::awaitable<std::expected<void, AgentError>> switching = session->harness().set_mode(mode);
  std::expected<void, AgentError> switched = co_await std::move(switching);
  // The recorded mode changes only after the harness accepts the switch; the harness's error is
  // returned unchanged.
  if (!switched) co_return switched;
  session->set_mode(mode);
  co_return std::expected<void, AgentError>{};
}

boost::asio::awaitable<void> ProviderRuntime::rename(std::string thread_id, std::string title) {
  std::shared_ptr<Live> session = live(thread_id);
  if (!session) co_return;
  boost::asio::awaitable<void> naming = session->harness().rename(std::move(title));
  co_await std::move(naming);
}

boost::asio::awaitable<void> ProviderRuntime::stop(std::string thread_id) {
  std::shared_ptr<Live> session;
  {
    // The thread is added to the stopping set under the slots lock, with stopping taken inside it
    // as the lock order requires. The harness and browser stops are awaited only after both locks
    // are released.
    std::lock_guard slots(state_->slots_mutex);
    {
      std::lock_guard stopping(state_->stopping_mutex);
      state_->stopping.insert(thread_id);
    }
    if (auto it = state_->slots.find(thread_id); it != state_->slots.end()) {
      if (auto* live = std::get_if<std::shared_ptr<Live>>(&it->second)) {
        session = *live;
        session->mark_ending();
      } else if (auto* starting = std::get_if<slot::Starting>(&it->second)) {
        // A starting slot has no harness to ask yet, so it is flagged and its process is killed
        // when a kill handle exists.
        starting->stop_requested = true;
        if (starting->kill) starting->kill->kill();
      }
    }
  }
  // Read after the slot locks are released, so the restarting lock is taken on its own rather than
  // nested.
  const bool restarting = state_->is_restarting(thread_id);
  if (session) {
    boost::asio::awaitable<void> stopping = session->harness().stop();
    co_await std::move(stopping);
  }
  if (!restarting) {
    boost::asio::awaitable<void> browser = state_->launcher->stop_thread_browser(thread_id);
    co_await std::move(browser);
  }
}

boost::asio::awaitable<bool> ProviderRuntime::wait_closed(std::string thread_id) {
  // Each of close_tries rounds waits at most close_interval; for example, 5 tries at 100 ms give
  // up after about 500 ms.
  for (std::size_t attempt = 0; attempt < state_->timings.close_tries; ++attempt) {
    // Interest first, then the look: a removal in between still wakes the wait below.
    runtime::Watch<std::uint64_t>::Receiver closed = state_->closed.subscribe();
    {
      std::lock_guard lock(state_->slots_mutex);
      if (!state_->slots.contains(thread_id)) co_return true;
    }
    boost::asio::awaitable<std::uint64_t> change = closed.changed();
    boost::asio::awaitable<std::optional<std::uint64_t>> bounded =
        runtime::timeout(std::move(change), state_->timings.close_interval);
    // The timeout's result is discarded: a change and an elapsed interval both lead into the next
    // round's check.
    co_await std::move(bounded);
  }
  co_return false;
}

void ProviderRuntime::stop_all_blocking() {
  std::map<std::string, Slot, std::less<>> taken;
  {
    std::lock_guard lock(state_->slots_mutex);
    // Swapping the whole map out under the lock empties it before any process is touched, so later
    // look-ups find nothing. Closing slots are only dropped, and every taken slot is destroyed
    // when the function returns.
    taken.swap(state_->slots);
  }
  // One terminate signal to every process tree first; each connection's terminator sends the kill
  // once its tree has ended or its grace has passed. Then one wait for all of them together.
  std::vector<jsonrpc::KillHandle> ending;
  for (auto& [thread_id, slot] : taken) {
    if (auto* live = std::get_if<std::shared_ptr<Live>>(&slot)) {
      (*live)->harness().kill_blocking();
      if (std::shared_ptr<jsonrpc::Connection> connection = (*live)->harness().connection()) {
        ending.push_back(connection->kill_handle());
      }
    } else if (auto* starting = std::get_if<slot::Starting>(&slot)) {
      if (starting->kill) {
        starting->kill->kill();
        ending.push_back(*starting->kill);
      }
    }
  }
  // Every wait shares one absolute deadline, so the total wait is bounded by exit_grace instead of
  // exit_grace for each process.
  const auto deadline = std::chrono::steady_clock::now() + state_->timings.exit_grace;
  for (const jsonrpc::KillHandle& handle : ending) handle.wait_terminated(deadline);
}

void ProviderRuntime::hold_response(std::string runtime_request_id, std::string command_id,
                                    model::RequestResponse answer) {
  std::lock_guard lock(state_->held_mutex);
  // A second answer from the same command replaces the first, while answers carried by different
  // commands for one request sit under different keys.
  state_->held.insert_or_assign({std::move(runtime_request_id), std::move(command_id)}, std::move(answer));
}

void ProviderRuntime::drop_response(std::string_view runtime_request_id, std::string_view command_id) {
  std::lock_guard lock(state_->held_mutex);
  // The key is built as owned strings to match the map's key type; a key that is not present is
  // ignored.
  const std::pair<std::string, std::string> key{runtime_request_id, command_id};
  if (auto it = state_->held.find(key); it != state_->held.end()) state_->held.erase(it);
}

}  // namespace agent::engine::provider

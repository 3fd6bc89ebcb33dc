// The start of a thread's session: the slot is taken, the starting session recorded, the agent
// launched (continuing the provider thread's conversation when it has one), the session made live
// and recorded ready, and its reader started.
//
// Every way out after the slot is taken leaves no Starting slot behind and no agent process without
// a reader: a failed starting record frees the slot; a failed ready record stops the agent, frees
// the slot and wakes whoever waits for it; a stop that arrived during the start ends the start.

#include <deque>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "agent/engine/contract/observation.hpp"

#include "agent/error/error.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/ids.hpp"
#include "agent/engine/ingest/ingested.hpp"
#include "agent/engine/ingest/translate.hpp"
#include "agent/engine/projection/projection.hpp"
#include "agent/engine/provider/session_records.hpp"
#include "agent/engine/provider/state.hpp"
#include "agent/engine/provider/turn_input.hpp"
#include "os/log.hpp"

namespace agent::engine::provider {

namespace {

using contract::DomainEventBody;
using contract::DomainEventType;
using contract::Observation;
using Stored = std::expected<std::vector<contract::StoredEvent>, storage::StorageError>;
using Started = std::expected<std::shared_ptr<Live>, AgentError>;

const std::shared_ptr<spdlog::logger>& log() {
  static const std::shared_ptr<spdlog::logger> logger = os::logger("agent::engine::provider");
  return logger;
}

// The session records are dated by the engine's clock, like the events around them.
time::DateTimeUtc now(const dispatch::Engine& engine) {
  return time::DateTimeUtc::from_time_point(engine.clock().system_now());
}

// Hands the launched process's kill handle to the thread's Starting slot, killing it at once when a
// stop came first. Any other slot (or none) means the start is over: the handle is dropped.
void take_kill_handle(const std::weak_ptr<ProviderRuntime>& weak, const std::string& thread_id,
                      jsonrpc::KillHandle handle) {
  std::shared_ptr<ProviderRuntime> runtime = weak.lock();
  if (!runtime) return;
  detail::State& state = runtime->state();
  std::lock_guard lock(state.slots_mutex);
  auto it = state.slots.find(thread_id);
  if (it == state.slots.end()) return;
  auto* starting = std::get_if<slot::Starting>(&it->second);
  if (starting == nullptr) return;
  if (starting->stop_requested) handle.kill();
  starting->kill = std::move(handle);
}

// What the start does with its slot once the launch has answered.
enum class Claim { stopped, taken };

Claim claim_slot(detail::State& state, const std::string& thread_id, const std::shared_ptr<Live>& live) {
  std::lock_guard lock(state.slots_mutex);
  auto it = state.slots.find(thread_id);
  if (it != state.slots.end()) {
    const auto* starting = std::get_if<slot::Starting>(&it->second);
    if (starting != nullptr && starting->stop_requested) return Claim::stopped;
  }
  if (live) state.slots.insert_or_assign(thread_id, Slot(live));
  return Claim::taken;
}

void free_slot(detail::State& state, const std::string& thread_id) {
  std::lock_guard lock(state.slots_mutex);
  if (auto it = state.slots.find(thread_id); it != state.slots.end()) state.slots.erase(it);
}

// Frees the slot only while it still holds this session.
bool free_live_slot(detail::State& state, const std::string& thread_id, const std::shared_ptr<Live>& live) {
  std::lock_guard lock(state.slots_mutex);
  auto it = state.slots.find(thread_id);
  if (it == state.slots.end()) return false;
  const auto* held = std::get_if<std::shared_ptr<Live>>(&it->second);
  if (held == nullptr || held->get() != live.get()) return false;
  state.slots.erase(it);
  return true;
}

boost::asio::awaitable<Stored> commit(dispatch::Engine& engine, const std::string& thread_id,
                                      std::vector<DomainEventBody> rows) {
  dispatch::ObserveFn make = [rows = std::move(rows)](const contract::ThreadProjection&, time::DateTimeUtc) {
    std::vector<Observation> out;
    for (const DomainEventBody& row : rows) out.push_back(Observation::thread_level(row));
    return out;
  };
  boost::asio::awaitable<Stored> committing = engine.observe(thread_id, std::move(make));
  co_return co_await std::move(committing);
}

// The ready session, the provider thread it now serves (if the thread still has it) and the
// notices, in one commit.
struct Ready {
  contract::ProviderSession session;
  std::string provider_thread_id;
  std::string driver;
  std::string native_id;
  bool resumed = false;
  std::vector<model::agent_event::Notice> notices;
};

boost::asio::awaitable<Stored> record_ready(dispatch::Engine& engine, const std::string& thread_id, Ready ready,
                                            std::shared_ptr<const ingest::Services> services) {
  dispatch::IngestFn make = [ready = std::move(ready), services = std::move(services)](
                                const contract::ThreadProjection& projection, const ingest::Children& children,
                                time::DateTimeUtc now) {
    ingest::Ingested out;
    out.observations.push_back(
        Observation::thread_level(DomainEventBody::make<DomainEventType::provider_session_updated>(ready.session)));
    // The provider thread as the thread holds it now, not as it was when the start read it.
    if (const contract::ProviderThread* current = projection::provider_thread(projection, ready.provider_thread_id)) {
      out.observations.push_back(Observation::thread_level(DomainEventBody::make<DomainEventType::provider_thread_updated>(
          attached_thread(*current, ready.session.id, ready.driver, ready.native_id, ready.resumed, now))));
    }
    const ingest::Session session{ready.driver, ready.provider_thread_id};
    const auto& notices = ready.notices;
    for (const model::agent_event::Notice& notice : notices) {
      ingest::Ingested made = ingest::translate(projection, children, session, model::AgentEvent(notice), now, *services);
      for (Observation& o : made.observations) out.observations.push_back(std::move(o));
      for (contract::TurnItem& item : made.items) out.items.push_back(std::move(item));
      for (ingest::ChildRows& rows : made.child_rows) out.child_rows.push_back(std::move(rows));
    }
    return out;
  };
  boost::asio::awaitable<Stored> committing = engine.ingest(thread_id, std::move(make));
  co_return co_await std::move(committing);
}

bool reports_resume_failure(const std::deque<adapter::SessionOutput>& outputs) {
  return std::ranges::any_of(outputs, [](const adapter::SessionOutput& output) {
    const auto* event = std::get_if<model::AgentEvent>(&output);
    const auto* notice = event != nullptr ? std::get_if<model::agent_event::Notice>(event) : nullptr;
    return notice != nullptr && notice->code == "resume_failed";
  });
}

model::agent_event::Notice warning(std::string code, std::string text) {
  model::agent_event::Notice notice;
  notice.level = model::NoticeLevel::warning;
  notice.code = std::move(code);
  notice.text = std::move(text);
  return notice;
}

}  // namespace

boost::asio::awaitable<Started> ProviderRuntime::start_session(dispatch::Engine engine,
                                                               const contract::ThreadProjection& projection,
                                                               std::string run_id) {
  detail::State& state = *state_;
  const std::string thread_id = projection.thread.id;
  const contract::Run* run = projection::run(projection, run_id);
  if (run == nullptr) co_return agent::fail(std::string("The run is gone."));
  const contract::ProviderThread* found =
      run->provider_thread_id ? projection::provider_thread(projection, *run->provider_thread_id) : nullptr;
  if (found == nullptr) co_return agent::fail(std::string("The run has no provider thread."));
  const contract::ProviderThread provider_thread = *found;
  const std::string instance_id = run->provider_instance_id;
  const std::optional<model::AgentHarness> harness = state.launcher->harness_of(instance_id);
  if (!harness) co_return agent::fail(fmt::format("The provider {} is not configured.", instance_id));
  const std::string driver(driver_name(*harness));
  const std::string cwd = projection.thread.worktree_path;

  {
    std::lock_guard slots(state.slots_mutex);
    if (state.slots.contains(thread_id)) {
      co_return agent::fail(std::string("The previous session is still closing. Try again."));
    }
    {
      std::lock_guard stopping(state.stopping_mutex);
      if (auto it = state.stopping.find(thread_id); it != state.stopping.end()) state.stopping.erase(it);
    }
    state.slots.emplace(thread_id, slot::Starting{cwd, std::nullopt, false});
  }

  const SessionFacts facts{ids::provider_session(thread_id, now(engine).as_ms()), *harness, instance_id,
                           cwd, run->model_selection.model};
  {
    std::vector<DomainEventBody> rows;
    rows.push_back(DomainEventBody::make<DomainEventType::provider_session_attached>(
        starting_session(facts, now(engine))));
    boost::asio::awaitable<Stored> committing = commit(engine, thread_id, std::move(rows));
    Stored committed = co_await std::move(committing);
    if (!committed) {
      free_slot(state, thread_id);
      co_return agent::fail(committed.error().message());
    }
  }

  const std::optional<model::ResumeCursor> cursor = resume_cursor(projection, provider_thread, cwd, *harness);
  const model::ModelSelection selection = model_selection(run->model_selection);
  const model::RuntimeMode mode = runtime_mode(projection.thread.runtime_mode);
  adapter::LaunchRequest request;
  request.thread_id = thread_id;
  request.instance_id = instance_id;
  request.worktree = cwd;
  request.on_kill_handle = [weak = weak_from_this(), thread_id](jsonrpc::KillHandle handle) {
    take_kill_handle(weak, thread_id, std::move(handle));
  };
  request.selection = selection;
  request.resume = cursor;
  request.mode = mode;
  boost::asio::awaitable<std::expected<adapter::Launched, AgentError>> launching =
      state.launcher->launch_for_engine(std::move(request));
  std::expected<adapter::Launched, AgentError> launched = co_await std::move(launching);

  if (!launched) {
    if (claim_slot(state, thread_id, nullptr) == Claim::stopped) {
      boost::asio::awaitable<std::string> ending = start_stopped(shared_from_this(), engine, thread_id, facts.id);
      std::string stopped = co_await std::move(ending);
      co_return agent::fail(std::move(stopped));
    }
    free_slot(state, thread_id);
    const time::DateTimeUtc failed_at = now(engine);
    std::vector<DomainEventBody> rows;
    rows.push_back(DomainEventBody::make<DomainEventType::provider_session_updated>(
        failed_session(facts, launched.error().message(), failed_at)));
    rows.push_back(DomainEventBody::make<DomainEventType::provider_session_detached>(
        contract::ProviderSessionDetached{facts.id, failed_at, launched.error().message()}));
    boost::asio::awaitable<Stored> committing = commit(engine, thread_id, std::move(rows));
    Stored committed = co_await std::move(committing);
    if (!committed) log()->error("agent engine: could not record a failed start: {}", committed.error().message());
    co_return agent::fail(std::move(launched.error()));
  }

  adapter::Launched& started = *launched;
  std::vector<model::agent_event::Notice> notices;
  if (started.browser_notice) notices.push_back(warning("browser_unavailable", *started.browser_notice));
  // What the start already reported: an adapter that says itself why the conversation could not be
  // continued (an ACP agent's own reason) keeps its notice, and no second one is added.
  std::vector<adapter::SessionOutput> drained = started.output.drain();
  std::deque<adapter::SessionOutput> early(std::make_move_iterator(drained.begin()), std::make_move_iterator(drained.end()));
  if (cursor && !started.resumed && !reports_resume_failure(early)) {
    notices.push_back(warning("resume_failed", resume_failed_text(started.harness.name())));
  }
  const bool steering = *harness == model::AgentHarness::acp ? started.steers_live : true;
  auto live = std::make_shared<Live>(facts.id, provider_thread.id, cwd, started.harness,
                                     Live::Options{mode, selection}, !started.resumed);
  live->carry(run_id);

  if (claim_slot(state, thread_id, live) == Claim::stopped) {
    boost::asio::awaitable<void> stopping = started.harness.stop();
    co_await std::move(stopping);
    boost::asio::awaitable<std::string> ending = start_stopped(shared_from_this(), engine, thread_id, facts.id);
    std::string stopped = co_await std::move(ending);
    co_return agent::fail(std::move(stopped));
  }

  Ready ready{ready_session(facts, steering, now(engine)), provider_thread.id, driver,
              started.cursor.id, started.resumed, std::move(notices)};
  boost::asio::awaitable<Stored> recording = record_ready(engine, thread_id, std::move(ready), state.services);
  Stored recorded = co_await std::move(recording);
  if (!recorded) {
    // No reader will ever see this agent: end it and free the slot for the next start.
    boost::asio::awaitable<void> stopping = started.harness.stop();
    co_await std::move(stopping);
    if (free_live_slot(state, thread_id, live)) state.wake_closed();
    co_return agent::fail(recorded.error().message());
  }

  spawn_reader(shared_from_this(), engine, thread_id, live, std::move(started.output), std::move(early));
  co_return live;
}

}  // namespace agent::engine::provider

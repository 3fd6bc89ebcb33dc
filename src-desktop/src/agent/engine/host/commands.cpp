// The facade's operations that change a thread's settings or answer its agent: each checks what the
// window may not do, builds one engine command and dispatches it with the caller's kind.

#include <utility>

#include "agent/engine/checkpoints/service.hpp"

#include "agent/error/error.hpp"
#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/host/chat_agents.hpp"
#include "agent/engine/host/chat.hpp"
#include "agent/engine/host/provider_sessions.hpp"
#include "agent/engine/host/records.hpp"
#include "agent/engine/host/rules.hpp"
#include "agent/engine/links/links.hpp"
#include "agent/engine/projection/projection.hpp"
#include "model/repository.hpp"

namespace agent::engine::host {

namespace command = contract::command;

namespace {

// What interrupting a thread needs of it: the run in flight, else the sessions to detach.
struct InterruptTarget {
  // Set only when a run is in flight; interrupt then stops that run and leaves the sessions alone.
  std::optional<std::string> active_run_id;
  // Every provider session of the thread, in the projection's order; used only when no run is in
  // flight.
  std::vector<std::string> session_ids;
};

}  // namespace

// Answers an open agent request: checks the answer against the request, records a masked copy
// through the engine, and hands the unmasked answer to the sessions, which pass it on under the
// agent's own request id.
boost::asio::awaitable<std::expected<void, AgentError>> Chat::respond(std::string thread_id,
                                                                       model::RequestResponse answer,
                                                                       policy::Caller caller) const {
  auto pending = co_await pending_request(thread_id, answer.request_id);
  if (!pending) co_return agent::fail(std::move(pending.error()));
  // The decision is derived from the answer and the request's offered options; a failure here ends
  // the call before anything is held or dispatched.
  auto decision = approval_decision(answer, pending->options);
  if (!decision) co_return agent::fail(std::move(decision.error()));

  command::RuntimeRequestRespond respond;
  respond.command_id = fresh_id();
  respond.thread_id = std::move(thread_id);
  respond.request_id = answer.request_id;
  respond.decision = *decision;
  // The engine's log keeps the masked answers; only the agent is given the secret ones.
  respond.answers = masked_answers(answer, pending->body);
  // Copied before the command is moved away: this pair is the key under which the sessions hold
  // the answer and, on a refusal, drop it.
  const std::string request_id = respond.request_id;
  const std::string command_id = respond.command_id;
  // The agent knows the request by its own id.
  answer.request_id = std::move(pending->native_id);
  // Held before the dispatch: the effect that delivers it may run as soon as the dispatch commits.
  sessions_->hold_response(request_id, command_id, std::move(answer));
  auto dispatched = co_await dispatch(contract::AgentCommand(std::move(respond)), caller);
  // A refused dispatch commits no effect that would take the held answer, so it is released under
  // the same key.
  if (!dispatched) sessions_->drop_response(request_id, command_id);
  co_return dispatched;
}

// Stops the run in flight if there is one; otherwise it detaches each provider session of the
// thread. The choice comes from one read under the thread's lock, so the thread may have changed
// by the time the commands are dispatched.
boost::asio::awaitable<std::expected<void, AgentError>> Chat::interrupt(std::string thread_id,
                                                                         policy::Caller caller) const {
  std::optional<InterruptTarget> target;
  // No projection leaves target empty, which is answered below as an unknown thread.
  dispatch::ReadFn read = [&target](const std::optional<contract::ThreadProjection>& projection) {
    if (!projection) return;
    target.emplace();
    if (const contract::Run* active = projection::run_in_flight(*projection)) target->active_run_id = active->id;
    for (const auto& session : projection->provider_sessions) target->session_ids.push_back(session.id);
  };
  dispatch::Engine engine = engine_;
  // Copied, not moved: the commands built below still need the id.
  auto reading = engine.read(thread_id, std::move(read));
  auto read_done = co_await std::move(reading);
  if (!read_done) co_return agent::fail(error(read_done.error()));
  if (!target) co_return agent::fail(std::string(unknown_thread));

  if (target->active_run_id) {
    command::RunInterrupt stop;
    stop.command_id = fresh_id();
    stop.thread_id = std::move(thread_id);
    stop.run_id = std::move(*target->active_run_id);
    stop.reason = "user";
    stop.hold_queue = true;
    auto dispatched = co_await dispatch(contract::AgentCommand(std::move(stop)), caller);
    co_return dispatched;
  }
  // No run in flight: the sessions are detached one after the other; nothing to do without one.
  for (auto& session_id : target->session_ids) {
    command::ProviderSessionDetach detach;
    detach.command_id = fresh_id();
    detach.thread_id = thread_id;
    detach.provider_session_id = std::move(session_id);
    detach.reason = "user";
    auto dispatched = co_await dispatch(contract::AgentCommand(std::move(detach)), caller);
    // The first refused detach ends the call with its error; sessions detached before it stay
    // detached.
    if (!dispatched) co_return dispatched;
  }
  // Also reached for a thread with no run and no session: nothing is dispatched and the call
  // succeeds.
  co_return std::expected<void, AgentError>{};
}

// Dispatches a metadata update that carries only the new title, then answers the thread's row as
// read afterwards.
boost::asio::awaitable<std::expected<contract::ThreadShell, AgentError>> Chat::rename_thread(
    std::string thread_id, std::string title, policy::Caller caller) const {
  command::MetadataUpdate update;
  update.command_id = fresh_id();
  update.thread_id = std::move(thread_id);
  update.title = std::move(title);
  auto renamed = co_await dispatch_then_shell(contract::AgentCommand(std::move(update)), caller);
  co_return renamed;
}

boost::asio::awaitable<std::expected<contract::ThreadShell, AgentError>> Chat::set_archived(
    std::string thread_id, bool archived, policy::Caller caller) const {
  // Archiving settles the thread and unarchiving unsettles it with the user's reason; the id is
  // copied because the browser stop and the row read still need it.
  contract::AgentCommand change;
  if (archived) {
    command::ThreadSettle settle;
    settle.command_id = fresh_id();
    settle.thread_id = thread_id;
    change = std::move(settle);
  } else {
    command::ThreadUnsettle unsettle;
    unsettle.command_id = fresh_id();
    unsettle.thread_id = thread_id;
    unsettle.reason = contract::UnsettleReason::user;
    change = std::move(unsettle);
  }
  auto dispatched = co_await dispatch(std::move(change), caller);
  if (!dispatched) co_return agent::fail(std::move(dispatched.error()));
  // The browser is stopped only once the settle was accepted; a refused archive leaves it running.
  if (archived) {
    auto stopping = agents_->stop_thread_browser(thread_id);
    co_await std::move(stopping);
  }
  auto row = co_await shell(std::move(thread_id));
  co_return row;
}

boost::asio::awaitable<std::expected<contract::ThreadShell, AgentError>> Chat::auto_settle(
    std::string thread_id, time::DateTimeUtc snapshot_at) const {
  // The snapshot time travels with the command, so the dispatch is where a thread that changed
  // since is refused; the browser stop and the row read happen only on success.
  command::ThreadAutoSettle settle;
  settle.command_id = fresh_id();
  settle.thread_id = thread_id;
  settle.snapshot_at = snapshot_at;
  // Only the application itself may settle a thread on a snapshot's word.
  auto dispatched = co_await dispatch(contract::AgentCommand(std::move(settle)), policy::Caller::Internal);
  if (!dispatched) co_return agent::fail(std::move(dispatched.error()));
  auto stopping = agents_->stop_thread_browser(thread_id);
  co_await std::move(stopping);
  auto row = co_await shell(std::move(thread_id));
  co_return row;
}

boost::asio::awaitable<std::expected<void, AgentError>> Chat::set_mode(std::string thread_id,
                                                                        contract::RuntimeMode mode,
                                                                        policy::Caller caller) const {
  // A waiting queue refuses the change with "agent_queue_settings_locked" before the thread is
  // even read.
  auto empty = co_await require_empty_queue(thread_id);
  if (!empty) co_return empty;
  // Empty for an unknown thread; otherwise whether a run is in flight at the moment of the read.
  std::optional<bool> running;
  dispatch::ReadFn read = [&running](const std::optional<contract::ThreadProjection>& projection) {
    if (projection) running = projection::run_in_flight(*projection) != nullptr;
  };
  dispatch::Engine engine = engine_;
  auto reading = engine.read(thread_id, std::move(read));
  auto read_done = co_await std::move(reading);
  if (!read_done) co_return agent::fail(error(read_done.error()));
  if (!running) co_return agent::fail(std::string(unknown_thread));
  // An idle session takes the new mode at once; during a turn the mode is only recorded, and the
  // next turn starts with it.
  if (!*running) {
    auto switching = sessions_->try_mode(thread_id, agent_mode(mode));
    auto switched = co_await std::move(switching);
    // A session that cannot take the new mode ends the call before the engine records it, so the
    // mode is not recorded when the idle session could not take it.
    if (!switched) co_return switched;
  }
  command::RuntimeModeSet set;
  set.command_id = fresh_id();
  set.thread_id = std::move(thread_id);
  set.runtime_mode = mode;
  auto dispatched = co_await dispatch(contract::AgentCommand(std::move(set)), caller);
  co_return dispatched;
}

boost::asio::awaitable<std::expected<void, AgentError>> Chat::set_provider_model(
    std::string thread_id, std::optional<std::string> instance_id, model::ModelSelection selection,
    policy::Caller caller) const {
  // As in set_mode, refused while messages wait in the queue.
  auto empty = co_await require_empty_queue(thread_id);
  if (!empty) co_return empty;
  // Without an instance id the thread's current instance is taken from its row, so a change of
  // model alone stays on the same instance; an unknown thread fails here.
  if (!instance_id) {
    auto row = co_await shell(thread_id);
    if (!row) co_return agent::fail(std::move(row.error()));
    instance_id = std::move(row->provider_instance_id);
  }
  command::ModelSelectionSet set;
  set.command_id = fresh_id();
  set.thread_id = std::move(thread_id);
  set.model_selection = model_selection(std::move(*instance_id), selection);
  auto dispatched = co_await dispatch(contract::AgentCommand(std::move(set)), caller);
  co_return dispatched;
}

boost::asio::awaitable<std::expected<void, AgentError>> Chat::set_limit_recovery(
    std::string thread_id, std::optional<contract::LimitRecoveryUpdate> value, policy::Caller caller) const {
  // Always a metadata update whose recovery field is present, even when value is absent; the title
  // is not set.
  command::MetadataUpdate update;
  update.command_id = fresh_id();
  update.thread_id = std::move(thread_id);
  // Present with no value clears the recovery; present with one sets it.
  update.limit_recovery.emplace(std::move(value));
  auto dispatched = co_await dispatch(contract::AgentCommand(std::move(update)), caller);
  co_return dispatched;
}

boost::asio::awaitable<std::expected<contract::ThreadShell, AgentError>> Chat::add_pull_requests(
    std::string thread_id, std::vector<model::ThreadPullRequest> pull_requests, policy::Caller caller) const {
  // links::add builds and dispatches the change with the caller's kind; on success the thread's
  // row is read afresh, which is why thread_id is copied and not moved.
  auto adding = links::add(engine_, thread_id, std::move(pull_requests), caller);
  auto added = co_await std::move(adding);
  if (!added) co_return agent::fail(std::move(added.error()));
  auto row = co_await shell(std::move(thread_id));
  co_return row;
}

boost::asio::awaitable<std::expected<contract::ThreadShell, AgentError>> Chat::remove_pull_request(
    std::string thread_id, std::string url, std::uint64_t number, policy::Caller caller) const {
  // The same path as add_pull_requests, with the link named by its url and number.
  auto removing = links::remove(engine_, thread_id, std::move(url), number, caller);
  auto removed = co_await std::move(removing);
  if (!removed) co_return agent::fail(std::move(removed.error()));
  auto row = co_await shell(std::move(thread_id));
  co_return row;
}

boost::asio::awaitable<std::expected<dispatch::SubscriptionId, AgentError>> Chat::open_thread(
    std::string thread_id, std::optional<std::uint64_t> after, dispatch::Subscriber subscriber) const {
  dispatch::Engine engine = engine_;
  auto subscribing = engine.subscribe_thread(std::move(thread_id), after, std::move(subscriber));
  auto subscribed = co_await std::move(subscribing);
  // The outer result fails on a storage error; an empty inner result means the engine does not
  // know the thread, and then nothing was registered.
  if (!subscribed) co_return agent::fail(error(subscribed.error()));
  if (!*subscribed) co_return agent::fail(std::string(unknown_thread));
  co_return **subscribed;
}

boost::asio::awaitable<std::expected<::model::FileDiff, AgentError>> Chat::checkpoint_file_diff(
    std::string thread_id, std::string from, std::string to, std::string path,
    std::optional<std::string> original_path) const {
  // Only a check: the worktree text is unused, but an unknown thread or unreadable events fail
  // here before the checkpoint store is asked.
  auto worktree = co_await worktree_of(thread_id);
  if (!worktree) co_return agent::fail(std::move(worktree.error()));
  auto diffing = checkpoints_->file_diff(std::move(thread_id), std::move(from), std::move(to), std::move(path),
                                         std::move(original_path));
  auto diff = co_await std::move(diffing);
  if (!diff) co_return agent::fail(error(std::move(diff.error())));
  co_return std::move(*diff);
}

}  // namespace agent::engine::host

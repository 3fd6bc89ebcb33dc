// The "provider-turn.start" effect: the thread gets a live session that matches the run (an old one
// is replaced, or adjusted in place), the run's before checkpoint is taken, the user's message is
// turned into what the agent reads (pull-request target note, hand-off of a new conversation,
// request, context records, attachment lines) and sent, and the provider turn is recorded.
//
// The thread is read again after each wait; a run that is no longer starting ends the effect
// quietly. A failure is recorded as the run's failed start, except where the engine itself could
// not be read or written.

#include <fmt/format.h>

#include "agent/engine/attachments/attachments.hpp"

#include "agent/error/error.hpp"
#include "agent/engine/checkpoints/engine_access.hpp"
#include "agent/engine/checkpoints/service.hpp"
#include "agent/engine/contract/observation.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/provider.hpp"
#include "agent/engine/handoff/handoff.hpp"
#include "agent/engine/ingest/lifecycle.hpp"
#include "agent/engine/projection/projection.hpp"
#include "agent/engine/provider/state.hpp"
#include "agent/engine/provider/turn_input.hpp"

namespace agent::engine::provider {

namespace {

using Result = std::expected<void, AgentError>;
using Read = std::expected<std::optional<contract::ThreadProjection>, AgentError>;
using Stored = std::expected<std::vector<contract::StoredEvent>, storage::StorageError>;

// The projection while the run is still starting; nothing once it is gone or has moved on.
std::optional<contract::ThreadProjection> while_starting(Read& read, std::string_view run_id) {
  if (!*read) return std::nullopt;
  const contract::Run* run = projection::run(**read, run_id);
  if (run == nullptr || run->status != contract::RunStatus::starting) return std::nullopt;
  return std::move(**read);
}

// The session cannot serve the run: it serves another provider thread, or the agent wants a sign-in.
bool needs_restart(const Live& live, const contract::Run& run) {
  return !run.provider_thread_id || live.provider_thread_id() != *run.provider_thread_id || live.sign_in_required();
}

bool has_image(const contract::ConversationMessage& message) {
  return std::ranges::any_of(message.attachments, [](const contract::ChatAttachment& a) {
    return std::holds_alternative<contract::ImageAttachment>(a);
  });
}

}  // namespace

boost::asio::awaitable<Result> ProviderRuntime::start_turn(dispatch::Engine engine, std::string thread_id,
                                                           std::string run_id) {
  detail::State& state = *state_;
  auto fail = [&](std::string reason) -> boost::asio::awaitable<Result> {
    boost::asio::awaitable<std::string> recording = fail_start(std::move(reason), engine, thread_id, run_id);
    std::string recorded = co_await std::move(recording);
    co_return agent::fail(std::move(recorded));
  };
  auto reread = [&]() -> boost::asio::awaitable<std::expected<std::optional<contract::ThreadProjection>, AgentError>> {
    boost::asio::awaitable<Read> reading = read_thread(engine, thread_id);
    Read read = co_await std::move(reading);
    if (!read) co_return agent::fail(std::move(read.error()));
    co_return while_starting(read, run_id);
  };

  // 1. The thread, while the run is starting.
  boost::asio::awaitable<Read> first_read = reread();
  Read first = co_await std::move(first_read);
  if (!first) co_return agent::fail(std::move(first.error()));
  if (!*first) co_return Result{};
  const contract::ThreadProjection projection = std::move(**first);
  const contract::Run& run = *projection::run(projection, run_id);

  // 2. A session that is still closing, or was asked to stop and has not ended yet, is waited out:
  // a turn sent to it would end with it.
  bool closing = false;
  {
    std::lock_guard slots(state.slots_mutex);
    auto it = state.slots.find(thread_id);
    if (it != state.slots.end()) {
      const auto* held = std::get_if<std::shared_ptr<Live>>(&it->second);
      closing = std::holds_alternative<slot::Closing>(it->second) || (held != nullptr && (*held)->ending());
    }
  }
  if (closing) {
    boost::asio::awaitable<bool> waiting = wait_closed(thread_id);
    const bool gone = co_await std::move(waiting);
    if (!gone) co_return co_await fail("The previous session is still closing. Try again.");
  }

  // 3. A session that cannot serve the run is replaced.
  std::shared_ptr<Live> session = live(thread_id);
  if (session && needs_restart(*session, run)) {
    state.add_restarting(thread_id);
    boost::asio::awaitable<void> stopping = stop(thread_id);
    co_await std::move(stopping);
    boost::asio::awaitable<bool> waiting = wait_closed(thread_id);
    const bool gone = co_await std::move(waiting);
    if (!gone) {
      state.remove_restarting(thread_id);
      co_return co_await fail("The previous provider is still closing.");
    }
    session.reset();
  }

  // 4, 5. A live session is brought into line with the run's model and the thread's mode.
  const model::ModelSelection wanted = model_selection(run.model_selection);
  const model::RuntimeMode mode = runtime_mode(projection.thread.runtime_mode);
  if (session) {
    const Live::Options current = session->options();
    if (current.selection != wanted) {
      if (session->harness().needs_restart_for(wanted)) {
        state.add_restarting(thread_id);
        boost::asio::awaitable<void> stopping = stop(thread_id);
        co_await std::move(stopping);
        boost::asio::awaitable<bool> waiting = wait_closed(thread_id);
        const bool gone = co_await std::move(waiting);
        if (!gone) {
          state.remove_restarting(thread_id);
          co_return co_await fail("The agent did not stop for its new options.");
        }
        session.reset();
      } else {
        boost::asio::awaitable<Result> switching = session->harness().set_model(wanted);
        Result switched = co_await std::move(switching);
        if (!switched) co_return co_await fail(switched.error().message());
        session->set_selection(wanted);
      }
    }
    if (session && current.mode != mode) {
      boost::asio::awaitable<Result> switching = session->harness().set_mode(mode);
      Result switched = co_await std::move(switching);
      if (!switched) co_return co_await fail(switched.error().message());
      session->set_mode(mode);
    }
  }

  // 6. No usable session: start one.
  if (!session) {
    boost::asio::awaitable<std::expected<std::shared_ptr<Live>, AgentError>> starting =
        start_session(engine, projection, run_id);
    std::expected<std::shared_ptr<Live>, AgentError> started = co_await std::move(starting);
    if (!started) co_return co_await fail(started.error().message());
    session = std::move(*started);
  }
  session->carry(run_id);

  // 7. The before checkpoint; it never stops the turn.
  {
    checkpoints::Checkpoints store(state.checkpoints, checkpoints::engine_access(engine),
                                   checkpoints::Timings{state.timings.capture_limit}, engine.clock());
    boost::asio::awaitable<void> capturing = store.capture_before(thread_id, run_id);
    co_await std::move(capturing);
  }

  // 8 - 11. The message as provider input.
  boost::asio::awaitable<Read> second_read = reread();
  Read second = co_await std::move(second_read);
  if (!second) co_return agent::fail(std::move(second.error()));
  if (!*second) co_return Result{};
  const contract::ThreadProjection& current = **second;
  const contract::Run& current_run = *projection::run(current, run_id);
  const contract::ConversationMessage* message = projection::message(current, current_run.user_message_id);
  if (message != nullptr && has_image(*message) && !session->harness().takes_images()) {
    co_return co_await fail(fmt::format("{} does not take images.", session->harness().name()));
  }
  agent::attachments::TurnAttachments loaded;
  if (message != nullptr) {
    attachments::Attachments saved(state.agent_folder, *state.runtime);
    boost::asio::awaitable<std::expected<agent::attachments::TurnAttachments, std::string>> loading =
        saved.load(thread_id, message->attachments);
    std::expected<agent::attachments::TurnAttachments, std::string> load = co_await std::move(loading);
    if (!load) co_return co_await fail(std::move(load.error()));
    loaded = std::move(*load);
  }
  const std::string input = message != nullptr
                                ? provider_input(message->text, message->context ? &*message->context : nullptr, loaded)
                                : std::string();
  const model::ModelSelection selection = model_selection(current_run.model_selection);

  // 12. The hand-off of a new conversation, recorded before it is sent.
  const bool fresh = session->history_pending();
  std::optional<std::string> refusal;
  std::string handoff_text;
  dispatch::ObserveFn preparing = [&refusal, &handoff_text, run_id, fresh](const contract::ThreadProjection& now_thread,
                                                                           time::DateTimeUtc now) {
    std::vector<contract::Observation> rows;
    auto prepared = handoff::prepare(now_thread, run_id, fresh, now);
    if (!prepared) {
      refusal = std::move(prepared.error());
    } else if (*prepared) {
      handoff_text = (*prepared)->handoff.summary_text;
      rows = std::move((*prepared)->observations);
    }
    return rows;
  };
  boost::asio::awaitable<Stored> handing = engine.observe(thread_id, std::move(preparing));
  Stored handed = co_await std::move(handing);
  if (refusal) co_return co_await fail(std::move(*refusal));
  if (!handed) co_return agent::fail(handed.error().message());

  // 13, 14. The run once more, then the context: the pull-request target note and the hand-off.
  boost::asio::awaitable<Read> third_read = reread();
  Read third = co_await std::move(third_read);
  if (!third) co_return agent::fail(std::move(third.error()));
  if (!*third) co_return Result{};
  boost::asio::awaitable<std::optional<std::string>> noting =
      state.launcher->request_target_context(session->worktree());
  std::optional<std::string> note = co_await std::move(noting);
  std::string context = note ? std::move(*note) : std::string(request_target_fallback);
  context += handoff_text;

  // 15 - 17. The turn.
  adapter::TurnInput turn{input, std::move(context), std::move(loaded.images), selection, mode};
  boost::asio::awaitable<std::expected<std::string, AgentError>> sending =
      session->harness().send_turn(std::move(turn));
  std::expected<std::string, AgentError> sent = co_await std::move(sending);
  if (sent) {
    session->clear_history_pending();
    const ingest::Session who{session->driver(), session->provider_thread_id()};
    const ingest::Services& services = *state.services;
    dispatch::ObserveFn started = [&who, &services, turn_id = std::move(*sent), run_id](
                                      const contract::ThreadProjection& now_thread, time::DateTimeUtc now) {
      std::vector<contract::Observation> rows = ingest::turn_started(now_thread, who, turn_id, now, services);
      if (rows.empty()) rows = handoff::delivered(now_thread, run_id, now);
      return rows;
    };
    boost::asio::awaitable<Stored> recording = engine.observe(thread_id, std::move(started));
    Stored recorded = co_await std::move(recording);
    if (!recorded) co_return agent::fail(recorded.error().message());
    co_return Result{};
  }
  if (sent.error().kind() == AgentError::Kind::Provider) {
    dispatch::ObserveFn failed = [failure = *sent.error().provider_failure(), run_id](const contract::ThreadProjection& now_thread,
                                                                          time::DateTimeUtc now) {
      return ingest::turn_failed_to_start_with_failure(now_thread, run_id, failure, now);
    };
    boost::asio::awaitable<Stored> recording = engine.observe(thread_id, std::move(failed));
    Stored recorded = co_await std::move(recording);
    if (!recorded) co_return agent::fail(recorded.error().message());
    co_return agent::fail(std::move(sent.error()));
  }
  co_return co_await fail(sent.error().message());
}

}  // namespace agent::engine::provider

// The "provider-turn.steer" effect: a message sent into the running turn. Steered, nothing more is
// recorded (the agent's own events follow); refused, the message becomes a run of its own; maybe
// delivered, the thread shows that the message may not have arrived and holds its queue.

#include <fmt/format.h>

#include "agent/engine/attachments/attachments.hpp"
#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/observation.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/ingest/lifecycle.hpp"
#include "agent/engine/projection/projection.hpp"
#include "agent/engine/provider/state.hpp"
#include "agent/engine/provider/turn_input.hpp"
#include "agent/error/error.hpp"
#include "base/uuid.hpp"
#include "os/log.hpp"

namespace agent::engine::provider {

namespace {

using Result = std::expected<void, AgentError>;

// One logger, created on the first call and shared by every later call in this unit.
const std::shared_ptr<spdlog::logger>& log() {
  static const std::shared_ptr<spdlog::logger> logger = os::logger("agent::engine::provider");
  return logger;
}

// True when any attachment is an image. Steering checks it before loading anything, so a harness
// that takes no images refuses at once.
bool has_image(const contract::ConversationMessage& message) {
  return std::ranges::any_of(message.attachments, [](const contract::ChatAttachment& a) {
    return std::holds_alternative<contract::ImageAttachment>(a);
  });
}

// The message as a run of its own, started at once.
contract::command::MessageDispatch as_run(const contract::ConversationMessage& message, std::string thread_id) {
  // A fresh command id makes this a new command. The message id is kept, so the run answers the
  // same message.
  contract::command::MessageDispatch command;
  command.command_id = base::random_uuid();
  command.thread_id = std::move(thread_id);
  command.message_id = message.id;
  command.text = message.text;
  command.attachments = message.attachments;
  command.context = message.context;
  command.created_by = message.created_by;
  command.creation_source = message.creation_source;
  // The run starts immediately instead of being queued.
  command.dispatch_mode = contract::dispatch::StartImmediately{};
  return command;
}

// The message reaches the agent, or the agent's (or the checks') refusal.
boost::asio::awaitable<adapter::SteerOutcome> steer(detail::State& state, const std::shared_ptr<Live>& session,
                                                    const std::string& provider_session_id,
                                                    const std::string& thread_id,
                                                    const contract::ConversationMessage& message) {
  using adapter::steer::Refused;
  // A missing session, or one whose provider session id differs from the one this effect was
  // issued for, is refused. The caller then turns the message into a run of its own.
  if (!session || session->provider_session_id() != provider_session_id) {
    co_return Refused{"The agent is not running."};
  }
  const adapter::Harness& harness = session->harness();
  if (has_image(message) && !harness.takes_images()) {
    co_return Refused{fmt::format("{} does not take images.", harness.name())};
  }
  // Saved attachments are read from the agent folder. A load failure becomes a refusal carrying
  // the loader's text, not an error of the effect.
  attachments::Attachments saved(state.agent_folder, *state.runtime);
  boost::asio::awaitable<std::expected<agent::attachments::TurnAttachments, std::string>> loading =
      saved.load(thread_id, message.attachments);
  std::expected<agent::attachments::TurnAttachments, std::string> loaded = co_await std::move(loading);
  if (!loaded) co_return Refused{std::move(loaded.error())};
  // This builds the same provider text as a turn start: rendered context records plus lines for
  // saved attachments those records do not describe.
  std::string text = provider_input(message.text, message.context ? &*message.context : nullptr, *loaded);
  boost::asio::awaitable<adapter::SteerOutcome> steering =
      harness.steer_turn(std::move(text), std::move(loaded->images));
  co_return co_await std::move(steering);
}

}  // namespace

// A thread or message that no longer exists ends the effect with success and records nothing. Only
// a failed read of the engine is an error.
boost::asio::awaitable<Result> ProviderRuntime::steer_turn(dispatch::Engine engine, std::string thread_id,
                                                           std::string provider_session_id, std::string message_id) {
  boost::asio::awaitable<std::expected<std::optional<contract::ThreadProjection>, AgentError>> reading =
      read_thread(engine, thread_id);
  std::expected<std::optional<contract::ThreadProjection>, AgentError> read = co_await std::move(reading);
  if (!read) co_return agent::fail(std::move(read.error()));
  if (!*read) co_return Result{};
  const contract::ConversationMessage* found = projection::message(**read, message_id);
  if (found == nullptr) co_return Result{};
  const contract::ConversationMessage message = *found;

  boost::asio::awaitable<adapter::SteerOutcome> steering =
      steer(*state_, live(thread_id), provider_session_id, thread_id, message);
  adapter::SteerOutcome outcome = co_await std::move(steering);

  // Nothing is recorded here; the agent's own events describe the steered message.
  if (std::holds_alternative<adapter::steer::Steered>(outcome)) co_return Result{};

  // The notice is recorded against the current projection. A failure to record it is only logged,
  // and the effect still fails with the harness's text.
  if (auto* unconfirmed = std::get_if<adapter::steer::Unconfirmed>(&outcome)) {
    dispatch::ObserveFn notice = [message_id](const contract::ThreadProjection& projection, time::DateTimeUtc now) {
      return ingest::steer_unconfirmed(projection, message_id, now);
    };
    boost::asio::awaitable<std::expected<std::vector<contract::StoredEvent>, storage::StorageError>> recording =
        engine.observe(thread_id, std::move(notice));
    std::expected<std::vector<contract::StoredEvent>, storage::StorageError> recorded = co_await std::move(recording);
    if (!recorded) {
      log()->error("agent engine: could not record an unconfirmed message: {}", recorded.error().message());
    }
    co_return agent::fail(std::move(unconfirmed->text));
  }

  // After the two checks above, only Refused is expected here; std::get would throw if the outcome
  // held any other alternative.
  const auto& refused = std::get<adapter::steer::Refused>(outcome);
  log()->debug("agent engine: the steer was refused, so the message becomes a run: {}", refused.text);
  contract::AgentCommand command(as_run(message, thread_id));
  boost::asio::awaitable<std::expected<std::uint64_t, contract::DispatchError>> dispatching =
      engine.dispatch(std::move(command), policy::Caller::Internal);
  std::expected<std::uint64_t, contract::DispatchError> dispatched = co_await std::move(dispatching);
  if (!dispatched) co_return agent::fail(dispatched.error().message());
  co_return Result{};
}

}  // namespace agent::engine::provider

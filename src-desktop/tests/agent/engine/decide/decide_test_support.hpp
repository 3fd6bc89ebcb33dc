#pragma once

// A thread driven the way the engine drives it: commands are decided against the thread's projection
// and the accepted events folded back in; the provider side's rows (a session attached, a turn
// running, a run ending) are folded in as observations. Decision tests start from such a thread.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/decide/decide.hpp"
#include "agent/engine/projection/projection.hpp"
#include "agent/engine/time.hpp"

namespace decide_test {

namespace contract = agent::engine::contract;
namespace decide = agent::engine::decide;
namespace projection = agent::engine::projection;
namespace command = contract::command;
using agent::engine::time::DateTimeUtc;
using Type = contract::DomainEventType;
using contract::RunStatus;

// Seconds after a fixed instant.
inline DateTimeUtc at(std::int64_t seconds) { return DateTimeUtc::from_ms(1'700'000'000'000 + seconds * 1000); }

// Two configured instances; any other is unknown.
inline std::optional<std::string> resolve(std::string_view instance_id) {
  if (instance_id == "codex-1") return "codex";
  if (instance_id == "claude-1") return "claude";
  return std::nullopt;
}

inline contract::ModelSelection selection(std::string instance = "codex-1", std::string model = "gpt-5") {
  return contract::ModelSelection{std::move(instance), std::move(model), {}};
}

inline command::ThreadCreate create(std::string thread_id = "t1") {
  command::ThreadCreate c;
  c.command_id = "create-" + thread_id;
  c.thread_id = thread_id;
  c.title = "First chat";
  c.model_selection = selection();
  c.worktree_path = "/work/repo";
  return c;
}

inline command::MessageDispatch message(std::string message_id, std::string text = "Fix the build",
                                        contract::DispatchMode mode = contract::dispatch::StartImmediately{}) {
  command::MessageDispatch c;
  c.command_id = "send-" + message_id;
  c.thread_id = "t1";
  c.message_id = std::move(message_id);
  c.text = std::move(text);
  c.dispatch_mode = std::move(mode);
  return c;
}

inline contract::DispatchMode queue_after() { return contract::dispatch::QueueAfterActive{}; }

inline std::vector<std::string_view> types(const std::vector<contract::DomainEvent>& events) {
  std::vector<std::string_view> out;
  for (const auto& e : events) out.push_back(e.body.type_name());
  return out;
}

inline std::vector<std::string> effect_ids(const decide::Decision& d) {
  std::vector<std::string> out;
  for (const auto& e : d.effects) out.push_back(e.id);
  return out;
}

class Thread {
 public:
  std::optional<contract::ThreadProjection> projection;
  DateTimeUtc now = at(0);
  decide::ProviderResolver resolver = resolve;

  decide::Outcome decide(const contract::AgentCommand& c) const {
    return decide::decide(projection, c, resolver, now);
  }

  // Decides and folds the events in; a refusal fails the test.
  decide::Decision accept(const contract::AgentCommand& c) {
    auto out = decide(c);
    if (!out) {
      ADD_FAILURE() << "refused: " << decide::message(out.error());
      return {};
    }
    for (const auto& e : out->events) projection::apply(projection, e);
    return std::move(*out);
  }

  // The refusal's text; an acceptance fails the test.
  std::string refuse(const contract::AgentCommand& c) const {
    auto out = decide(c);
    if (out) {
      ADD_FAILURE() << "accepted with " << out->events.size() << " events";
      return {};
    }
    return decide::message(out.error());
  }

  // Folds a row that the provider side writes.
  template <Type K, class Payload>
  void observe(Payload payload) {
    contract::DomainEvent e;
    e.id = "observed-" + std::to_string(++observed_);
    e.thread_id = projection ? projection->thread.id : "t1";
    e.occurred_at = now;
    e.body = contract::DomainEventBody::make<K>(std::move(payload));
    projection::apply(projection, e);
  }

  const contract::ThreadProjection& p() const { return *projection; }

  const contract::Run& run(std::string_view id) const {
    const contract::Run* r = projection::run(*projection, id);
    if (r == nullptr) throw std::runtime_error("no run " + std::string(id));
    return *r;
  }

  // The run's status changed by the provider side (started_at / completed_at set to match).
  void set_status(std::string_view run_id, RunStatus status) {
    contract::Run r = run(run_id);
    r.status = status;
    if (status == RunStatus::running && !r.started_at) r.started_at = now;
    if (status >= RunStatus::completed) r.completed_at = now;
    observe<Type::run_updated>(std::move(r));
  }

  // Attaches session `session_id` to the run's provider thread and runs a provider turn of the run's
  // attempt, so that the run can be steered (when the session declares it) and interrupted.
  void start_turn(std::string_view run_id, bool steering = true, std::string session_id = "session-1") {
    contract::Run r = run(run_id);
    contract::ProviderSession session;
    session.id = session_id;
    session.driver = "codex";
    session.provider_instance_id = r.provider_instance_id;
    session.capabilities.turns.supports_active_steering = steering;
    observe<Type::provider_session_attached>(session);

    contract::ProviderThread thread = *projection::provider_thread(*projection, *r.provider_thread_id);
    thread.provider_session_id = session_id;
    observe<Type::provider_thread_updated>(thread);

    contract::ProviderTurn turn;
    turn.id = "turn-" + std::string(run_id);
    turn.provider_thread_id = thread.id;
    turn.node_id = *r.root_node_id;
    turn.run_attempt_id = r.active_attempt_id;
    turn.status = contract::ProviderTurnStatus::running;
    observe<Type::provider_turn_updated>(turn);
    set_status(run_id, RunStatus::running);
  }

 private:
  int observed_ = 0;
};

// A thread "t1" created with the defaults of `create`.
inline Thread created_thread() {
  Thread t;
  t.accept(create());
  return t;
}

}  // namespace decide_test

/*
 * Translates one agent event into observations for the caller to commit, reading the thread
 * projection but never changing it. translate bundles its inputs into a Context and dispatches on
 * the event's variant alternative. Title, token usage and model readings become thread-level
 * provider-thread rows. Turn ends, plans, notices and failures become rows in the current run, and
 * turn starts, items, text deltas, subagent tasks and late reset times go to the lifecycle, items
 * and subagents helpers. A failure event writes an error item that turn_ended can later reuse as
 * the turn's failure, and events with no handler record nothing.
 */
#include "agent/engine/ingest/translate.hpp"

#include <string>
#include <utility>
#include <variant>

#include "agent/engine/decide/closing.hpp"
#include "agent/engine/ids.hpp"
#include "agent/engine/ingest/items.hpp"
#include "agent/engine/ingest/lifecycle.hpp"
#include "agent/engine/ingest/subagents.hpp"
#include "agent/engine/projection/projection.hpp"

namespace agent::engine::ingest {

namespace {

namespace am = agent::model;
namespace ev = agent::model::agent_event;
using contract::DomainEventBody;
using contract::DomainEventType;
using contract::Observation;

// Holds references only, so it must not outlive the translate call that builds it.
struct Context {
  const contract::ThreadProjection& projection;
  const Children& children;
  const Session& session;
  time::DateTimeUtc now;
  const Services& services;
};

Ingested thread_level(std::vector<DomainEventBody> rows) {
  Ingested out;
  for (auto& row : rows) out.observations.push_back(Observation::thread_level(std::move(row)));
  return out;
}

// Files every row under the given run, keeping their order.
Ingested in_run(const contract::Run& run, std::vector<DomainEventBody> rows) {
  Ingested out;
  for (auto& row : rows) out.observations.push_back(Observation::in_run(run, std::move(row)));
  return out;
}

Ingested observations(std::vector<Observation> rows) {
  Ingested out;
  out.observations = std::move(rows);
  return out;
}

// The newest item of the run outside any subagent that carries an error.
const contract::ErrorBody* newest_error(const contract::ThreadProjection& projection, const contract::Run& run) {
  // Scanning from the back returns the latest such error in turn_items order; items with a parent
  // item are skipped.
  for (auto it = projection.turn_items.rbegin(); it != projection.turn_items.rend(); ++it) {
    if (it->run_id != run.id || it->parent_item_id) continue;
    if (const auto* error = std::get_if<contract::ErrorBody>(&it->body)) return error;
  }
  return nullptr;
}

// Step A: the provider's title goes on the provider thread; it replaces the thread's title only while
// that is still the automatic one made from the first message.
Ingested title(const Context& c, const ev::TitleChanged& e) {
  // Without a provider thread for the session the event is dropped entirely, the thread title
  // included.
  const auto* thread = projection::provider_thread(c.projection, c.session.provider_thread_id);
  if (thread == nullptr) return {};
  auto updated = *thread;
  // native_metadata is created on first use so the title has somewhere to go.
  if (!updated.native_metadata) updated.native_metadata.emplace();
  updated.native_metadata->title = e.title;
  updated.updated_at = c.now;
  std::vector<DomainEventBody> rows;
  rows.push_back(DomainEventBody::make<DomainEventType::provider_thread_updated>(std::move(updated)));

  // The thread title changes only when both services exist, the first run's user message is found,
  // its seed is non-empty and equals the current title, and the sanitizer returns a value.
  // Example: a thread still titled with its first message's seed takes the sanitized provider
  // title; a renamed thread keeps its name.
  if (!c.projection.runs.empty() && c.services.title_seed && c.services.sanitize_title) {
    const auto* first = projection::message(c.projection, c.projection.runs.front().user_message_id);
    if (first != nullptr) {
      const auto seed = c.services.title_seed(first->text);
      if (seed && !seed->empty() && *seed == c.projection.thread.title) {
        if (auto clean = c.services.sanitize_title(e.title)) {
          auto app = c.projection.thread;
          app.title = std::move(*clean);
          app.updated_at = c.now;
          rows.push_back(DomainEventBody::make<DomainEventType::thread_metadata_updated>(std::move(app)));
        }
      }
    }
  }
  // All rows are thread-level, whether or not a run is active.
  return thread_level(std::move(rows));
}

// Step B.
Ingested token_usage(const Context& c, const am::TokenUsage& usage) {
  const auto* thread = projection::provider_thread(c.projection, c.session.provider_thread_id);
  if (thread == nullptr) return {};
  contract::ThreadTokenUsageSnapshot snapshot;
  snapshot.total_processed_tokens = usage.total_tokens;
  snapshot.max_tokens = usage.context_window;
  snapshot.input_tokens = usage.input_tokens;
  snapshot.cached_input_tokens = usage.cached_input_tokens;
  snapshot.output_tokens = usage.output_tokens;
  snapshot.reasoning_output_tokens = usage.reasoning_output_tokens;
  // Example: tokens_in_use 12000 with total 50000 gives 12000 used; with neither present, 0.
  snapshot.used_tokens = usage.tokens_in_use ? *usage.tokens_in_use : usage.total_tokens.value_or(0);
  // Agents repeat their totals freely (some with every chunk they stream): a reading that changes
  // nothing but its time stores nothing, so that a flood of them cannot fill the log.
  if (thread->context_usage == snapshot) return {};
  auto updated = *thread;
  updated.context_usage = std::move(snapshot);
  updated.updated_at = c.now;
  return thread_level({DomainEventBody::make<DomainEventType::provider_thread_updated>(std::move(updated))});
}

// Step C: the model the provider says it runs; the thread's own selection stays.
Ingested model(const Context& c, const am::ModelSelection& selection) {
  const auto* thread = projection::provider_thread(c.projection, c.session.provider_thread_id);
  if (thread == nullptr) return {};
  contract::ModelSelection made;
  made.instance_id = thread->provider_instance_id;
  made.model = selection.model;
  // Options keep the order the selection lists them in; the instance id is the provider thread's,
  // not taken from the event.
  for (const auto& [key, value] : selection.options) made.options.push_back(contract::OptionSelection{key, value});
  auto updated = *thread;
  if (!updated.native_metadata) updated.native_metadata.emplace();
  updated.native_metadata->model_selection = std::move(made);
  updated.updated_at = c.now;
  return thread_level({DomainEventBody::make<DomainEventType::provider_thread_updated>(std::move(updated))});
}

// Step D.
Ingested turn_ended(const Context& c, const am::Turn& turn) {
  // An in-progress turn is no ending and records nothing; neither does any turn end without a
  // current run.
  if (turn.status == am::TurnStatus::in_progress) return {};
  const auto* run = current_run(c.projection);
  if (run == nullptr) return {};

  using RS = contract::RunStatus;
  using TS = contract::ProviderTurnStatus;
  const auto status = turn.status;
  // Any status other than completed or failed ends the provider turn as interrupted.
  const auto turn_status = status == am::TurnStatus::completed ? TS::completed
                           : status == am::TurnStatus::failed  ? TS::failed
                                                               : TS::interrupted;
  std::vector<DomainEventBody> rows;

  // 1. The provider turn of the active attempt, unless it already ended.
  if (run->active_attempt_id) {
    const contract::RunAttempt* attempt = nullptr;
    // Takes the first attempt whose id matches the active one.
    for (const auto& a : c.projection.attempts) {
      if (a.id == *run->active_attempt_id) attempt = &a;
      if (attempt != nullptr) break;
    }
    if (attempt != nullptr && attempt->provider_turn_id) {
      for (const auto& provider_turn : c.projection.provider_turns) {
        if (provider_turn.id != *attempt->provider_turn_id) continue;
        // A provider turn that already has a completion time is left alone, so a repeated end
        // event changes nothing here.
        if (!provider_turn.completed_at) {
          auto ended = provider_turn;
          ended.status = turn_status;
          ended.completed_at = c.now;
          // Usage is attached only when tokens_in_use or total_tokens exists, which is why the
          // total can be dereferenced below when tokens_in_use is absent.
          if (turn.usage && (turn.usage->tokens_in_use || turn.usage->total_tokens)) {
            const auto& u = *turn.usage;
            contract::ProviderTurnTokenUsage usage;
            usage.used_tokens = u.tokens_in_use ? *u.tokens_in_use : *u.total_tokens;
            usage.max_tokens = u.context_window;
            usage.input_tokens = u.input_tokens;
            usage.cached_input_tokens = u.cached_input_tokens;
            usage.output_tokens = u.output_tokens;
            usage.reasoning_output_tokens = u.reasoning_output_tokens;
            usage.updated_at = c.now.format();
            ended.token_usage = std::move(usage);
          }
          rows.push_back(DomainEventBody::make<DomainEventType::provider_turn_updated>(std::move(ended)));
        }
        break;
      }
    }
  }

  // 2. The run's own rows while it is still active.
  if (contract::is_in_flight(run->status)) {
    bool turn_failed = false;
    if (status == am::TurnStatus::failed) {
      contract::ProviderFailure failed;
      const auto* prior = newest_error(c.projection, *run);
      // A usage-limit or sign-in failure already recorded in the run is reused, keeping its reset
      // time; any other failure is built from the turn's error text, and blank text gets the
      // default message.
      if (prior != nullptr && (prior->failure.class_ == contract::ProviderFailureClass::usage_limit ||
                               prior->failure.code == "sign_in_required")) {
        failed = prior->failure;  // the limit or sign-in failure that ended the turn, reset time included
      } else {
        failed = failure(contract::ProviderFailureClass::provider_error, turn.error.value_or(""), std::nullopt);
      }
      rows.push_back(DomainEventBody::make<DomainEventType::turn_item_updated>(
          signal_item(c.projection, *run, "turn-failed", 0, contract::WorkStatus::failed,
                      contract::ErrorBody{std::move(failed), std::nullopt}, c.now)));
      turn_failed = true;
    }
    // An interrupt result is recorded only if the run already has its interrupt-request signal
    // item.
    if (status == am::TurnStatus::interrupted) {
      const auto request_id = decide::signal_item_id(run->id, "interrupt-request");
      const bool requested = std::any_of(c.projection.turn_items.begin(), c.projection.turn_items.end(),
                                         [&](const auto& item) { return item.id == request_id; });
      if (requested) {
        rows.push_back(DomainEventBody::make<DomainEventType::turn_item_updated>(
            signal_item(c.projection, *run, "interrupt-result", turn_failed ? 1 : 0, contract::WorkStatus::interrupted,
                        contract::RunInterruptResultBody{"Interrupted."}, c.now)));
      }
    }

    // interrupted_rows supplies the closing rows; an interrupted turn takes them unchanged.
    for (auto& row : decide::interrupted_rows(c.projection, *run, c.now)) {
      if (status == am::TurnStatus::completed) {
        // Subagents outlive a completed turn.
        if (row.type() == DomainEventType::subagent_updated) continue;
        if (row.type() == DomainEventType::node_updated &&
            row.payload<DomainEventType::node_updated>().kind == contract::ExecutionNodeKind::subagent) {
          continue;
        }
      }
      // For a completed turn, and for any other status that is not interrupted, the run, attempt
      // and root-turn node are rewritten to completed or failed. Other node kinds keep the status
      // interrupted_rows gave them.
      if (status != am::TurnStatus::interrupted) {
        const bool completed = status == am::TurnStatus::completed;
        switch (row.type()) {
          case DomainEventType::run_updated:
            row.payload<DomainEventType::run_updated>().status = completed ? RS::completed : RS::failed;
            break;
          case DomainEventType::run_attempt_updated:
            row.payload<DomainEventType::run_attempt_updated>().status =
                completed ? contract::RunAttemptStatus::completed : contract::RunAttemptStatus::failed;
            break;
          case DomainEventType::node_updated: {
            auto& node = row.payload<DomainEventType::node_updated>();
            if (node.kind == contract::ExecutionNodeKind::root_turn) {
              node.status = completed ? contract::ExecutionNodeStatus::completed : contract::ExecutionNodeStatus::failed;
            }
            break;
          }
          default: break;
        }
      }
      rows.push_back(std::move(row));
    }
  }

  // 3. The provider thread is free again.
  if (run->provider_thread_id) {
    if (const auto* thread = projection::provider_thread(c.projection, *run->provider_thread_id)) {
      auto idle = *thread;
      idle.status = contract::ProviderThreadStatus::idle;
      rows.push_back(DomainEventBody::make<DomainEventType::provider_thread_updated>(std::move(idle)));
    }
  }
  return in_run(*run, std::move(rows));
}

// Step E.
Ingested plan(const Context& c, const ev::PlanUpdated& e) {
  const auto* run = current_run(c.projection);
  // A plan needs the run's root node to attach to; without one it is dropped.
  if (run == nullptr || !run->root_node_id) return {};
  std::vector<contract::PlanStep> steps;
  bool all_done = true;
  for (std::size_t i = 0; i < e.steps.size(); ++i) {
    const auto& step = e.steps[i];
    const auto status = step.status == am::PlanStep::Status::completed     ? contract::PlanStepStatus::completed
                        : step.status == am::PlanStep::Status::in_progress ? contract::PlanStepStatus::running
                                                                           : contract::PlanStepStatus::pending;
    all_done = all_done && status == contract::PlanStepStatus::completed;
    steps.push_back(contract::PlanStep{"step-" + std::to_string(i + 1), step.text, status});
  }
  // One plan id per run, so every update replaces the run's plan rather than adding another.
  const auto id = ids::join("plan", {"run", run->id, "steps"});

  contract::PlanArtifact artifact;
  artifact.id = id;
  artifact.thread_id = c.projection.thread.id;
  artifact.run_id = run->id;
  artifact.node_id = *run->root_node_id;
  artifact.status = all_done ? contract::PlanStatus::completed : contract::PlanStatus::active;
  artifact.content = contract::TodoList{steps, e.explanation};

  std::vector<DomainEventBody> rows;
  rows.push_back(DomainEventBody::make<DomainEventType::plan_updated>(std::move(artifact)));
  rows.push_back(DomainEventBody::make<DomainEventType::turn_item_updated>(
      engine_item(c.projection, *run, "todo-list", all_done ? contract::WorkStatus::completed : contract::WorkStatus::running,
                  contract::TodoListBody{id, std::move(steps), e.explanation}, c.now)));
  return in_run(*run, std::move(rows));
}

// Step F: a usage-limit failure that came without a reset time learns it from a later reading.
Ingested rate_limits(const Context& c, const ev::RateLimits& e) {
  // Only the codex driver with a reading applies, and nothing is recorded while any run is in
  // flight.
  if (c.session.driver != "codex" || !e.reading) return {};
  if (std::any_of(c.projection.runs.begin(), c.projection.runs.end(),
                  [](const auto& run) { return contract::is_in_flight(run.status); })) {
    return {};
  }
  if (!c.services.codex_reset) return {};
  const auto reset = c.services.codex_reset(*e.reading);
  if (!reset) return {};
  // Only the latest executed run qualifies, when it ran on this provider thread, failed, and its
  // newest top-level error is a usage limit without a reset time. Once the time is set, later
  // readings record nothing.
  const auto* run = projection::latest_executed_run(c.projection.runs);
  if (run == nullptr || run->provider_thread_id != c.session.provider_thread_id ||
      run->status != contract::RunStatus::failed) {
    return {};
  }
  const auto* error = newest_error(c.projection, *run);
  if (error == nullptr || error->failure.class_ != contract::ProviderFailureClass::usage_limit || error->failure.reset_at) {
    return {};
  }
  return observations(late_limit_reset(c.projection.turn_items, *run, *reset, c.now));
}

// Writes an error item under the given key in the current run; without a current run nothing is
// recorded.
Ingested failure_item(const Context& c, std::string key, contract::ProviderFailure failed) {
  const auto* run = current_run(c.projection);
  if (run == nullptr) return {};
  return in_run(*run, {DomainEventBody::make<DomainEventType::turn_item_updated>(
                          engine_item(c.projection, *run, key, contract::WorkStatus::failed,
                                      contract::ErrorBody{std::move(failed), std::nullopt}, c.now))});
}

}  // namespace

Ingested translate(const contract::ThreadProjection& projection, const Children& children, const Session& session,
                   const am::AgentEvent& event, time::DateTimeUtc now, const Services& services) {
  const Context c{projection, children, session, now, services};
  return std::visit(
      [&](const auto& e) -> Ingested {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::TitleChanged>) {
          return title(c, e);
        } else if constexpr (std::is_same_v<E, ev::TokenUsageUpdated>) {
          return token_usage(c, e.usage);
        } else if constexpr (std::is_same_v<E, ev::ModelSelected>) {
          return model(c, e.selection);
        } else if constexpr (std::is_same_v<E, ev::TurnStarted>) {
          return observations(turn_started(projection, session, e.turn.id, now, services));
        } else if constexpr (std::is_same_v<E, ev::TurnEnded>) {
          return turn_ended(c, e.turn);
        } else if constexpr (std::is_same_v<E, ev::PlanUpdated>) {
          return plan(c, e);
        } else if constexpr (std::is_same_v<E, ev::ItemStarted> || std::is_same_v<E, ev::ItemCompleted>) {
          // The flag is true for started and completed items; an update passes true only once the
          // item's status has left in_progress.
          return item_event(projection, children, session, e.item, true, now, services);
        } else if constexpr (std::is_same_v<E, ev::ItemUpdated>) {
          return item_event(projection, children, session, e.item, e.item.status != am::ItemStatus::in_progress, now,
                            services);
        } else if constexpr (std::is_same_v<E, ev::TextDelta>) {
          // A single delta goes through the batch appender as a one-element list.
          return append_deltas(projection.turn_items, children, session.provider_thread_id,
                               {Delta{e.item_id, e.delta, e.kind}}, now);
        } else if constexpr (std::is_same_v<E, ev::SubagentStarted> || std::is_same_v<E, ev::SubagentUpdated>) {
          return subagents::task_event(projection, session, e.task, now);
        } else if constexpr (std::is_same_v<E, ev::RateLimits>) {
          return rate_limits(c, e);
        } else if constexpr (std::is_same_v<E, ev::Notice>) {
          const auto* run = current_run(projection);
          if (run == nullptr) return {};
          // Unlike usage-limit and sign-in items, which use fixed keys, notices and errors key on
          // decide::next_ordinal.
          const auto key = "notice-" + std::to_string(decide::next_ordinal(projection));
          return in_run(*run, {DomainEventBody::make<DomainEventType::turn_item_updated>(
                                  engine_item(projection, *run, key, contract::WorkStatus::completed,
                                              contract::SystemNoticeBody{e.text, e.code, e.level}, now))});
        } else if constexpr (std::is_same_v<E, ev::UsageLimitReached>) {
          // Marked retryable, with the event's reset time; turn_ended reuses this failure when the
          // turn then fails, and rate_limits can fill in a missing reset time later.
          auto failed = failure(contract::ProviderFailureClass::usage_limit, e.text, true);
          failed.reset_at = e.reset_at;
          return failure_item(c, "usage-limit", std::move(failed));
        } else if constexpr (std::is_same_v<E, ev::SignInRequired>) {
          // Not retryable; the sign_in_required code is what turn_ended matches to reuse this
          // failure.
          auto failed = failure(contract::ProviderFailureClass::provider_error, e.text, false);
          failed.code = "sign_in_required";
          return failure_item(c, "sign-in-required", std::move(failed));
        } else if constexpr (std::is_same_v<E, ev::Error>) {
          // The adapters' error kind counts from the provider class: 0 provider, 1 transport.
          const auto failure_class =
              e.kind ? contract::ProviderFailureClass::transport_error : contract::ProviderFailureClass::provider_error;
          // will_retry is passed on as the failure's retryable flag.
          return failure_item(c, "error-" + std::to_string(decide::next_ordinal(projection)),
                              failure(failure_class, e.text, e.will_retry));
        } else {
          // Session information, thread status, the turn's diff and the reserved places record nothing.
          return {};
        }
      },
      static_cast<const am::AgentEvent::variant&>(event));
}

}  // namespace agent::engine::ingest

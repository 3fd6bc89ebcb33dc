// Provider output translated into observations, live items and child rows.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agent/engine/decide/closing.hpp"
#include "agent/engine/ingest/items.hpp"
#include "agent/engine/ingest/translate.hpp"
#include "ingest_fixture.hpp"

namespace agent_engine_ingest_translate_test {

namespace {

using namespace ingest_test;
namespace ingest = agent::engine::ingest;
namespace decide = agent::engine::decide;
namespace am = agent::model;
namespace ev = agent::model::agent_event;

// Session used by most calls in this file; its second field names provider thread "pt1", the one
// running() creates, so session-bound events find their rows.
const ingest::Session codex{"codex", "pt1"};

// Wraps ingest::translate with the fixture's projection t.p, this session and the fixed clock
// now(), so each test passes only the event plus, where needed, services and child rows. Both
// default to empty.
ingest::Ingested translate(const Thread& t, am::AgentEvent event, const ingest::Services& services = {},
                           const ingest::Children& children = {}) {
  return ingest::translate(t.p, children, codex, event, now(), services);
}

// A thread with provider thread "pt1" (session "ps1") and run 1 running a provider turn.
Thread running() {
  Thread t;
  t.provider_thread();
  t.session();
  // The third argument gives the run an attempt that already carries a provider turn: later tests
  // read provider_turns[0] from this thread, and TurnStarted on it yields nothing.
  t.run(1, RunStatus::running, true);
  return t;
}

TEST(Translate, EventsThatRecordNothing) {
  const auto t = running();
  // Informational events, reserved variants, a diff and a TurnEnded still in progress must all
  // translate to no observations. The variant index is streamed so that a failure names the event
  // that broke.
  for (const am::AgentEvent& event :
       {am::AgentEvent{ev::SessionInfo{}}, am::AgentEvent{ev::Reserved1{}}, am::AgentEvent{ev::Reserved2{}},
        am::AgentEvent{ev::ThreadStatus{}}, am::AgentEvent{ev::DiffUpdated{"", "diff"}},
        am::AgentEvent{ev::TurnEnded{am::Turn{.status = am::TurnStatus::in_progress}}}}) {
    EXPECT_TRUE(translate(t, event).empty()) << event.index();
  }
}

// ---- Provider thread rows ----

TEST(Translate, TokenUsageSetsTheContextUsage) {
  struct Case {
    std::optional<std::uint64_t> last, total;
    std::uint64_t used;
  };
  // Case 1 uses tokens_in_use 500 as used. Case 2 has no tokens_in_use, so used falls back to
  // total_tokens 9000. Case 3 has neither, so used is 0 and total_processed stays empty.
  for (const auto& c : {Case{500, 9000, 500}, Case{std::nullopt, 9000, 9000}, Case{std::nullopt, std::nullopt, 0}}) {
    const auto t = running();
    am::TokenUsage usage;
    usage.input_tokens = 10;
    usage.context_window = 200000;
    usage.tokens_in_use = c.last;
    usage.total_tokens = c.total;
    const auto out = translate(t, ev::TokenUsageUpdated{usage});
    ASSERT_EQ(out.observations.size(), 1u);
    // Context usage is recorded on the provider thread, not the run, so the observation has no run
    // id even though run 1 is running.
    EXPECT_FALSE(out.observations[0].run_id.has_value());
    const auto& thread = payload<Type::provider_thread_updated>(out.observations[0]);
    ASSERT_TRUE(thread.context_usage);
    EXPECT_EQ(thread.context_usage->used_tokens, c.used);
    EXPECT_EQ(thread.context_usage->total_processed_tokens, c.total);
    EXPECT_EQ(thread.context_usage->max_tokens, 200000u);
    EXPECT_EQ(thread.context_usage->input_tokens, 10u);
    // TokenUsage brings no cost, so none is recorded.
    EXPECT_FALSE(thread.context_usage->cost.has_value());
    EXPECT_EQ(thread.updated_at, now());
  }
}

// A reading equal to the stored one apart from its time stores nothing; any changed count does.
TEST(Translate, TokenUsageThatChangesNothingStoresNothing) {
  am::TokenUsage usage;
  usage.input_tokens = 10;
  usage.context_window = 200000;
  usage.tokens_in_use = 500;
  usage.total_tokens = 9000;
  auto t = running();
  const auto first = translate(t, ev::TokenUsageUpdated{usage});
  ASSERT_EQ(first.observations.size(), 1u);
  // Store the first result as the provider thread row, so the next readings are compared against
  // it.
  t.p.provider_threads[0] = payload<Type::provider_thread_updated>(first.observations[0]);

  // Identical counts: only updated_at would differ, so nothing is emitted.
  EXPECT_TRUE(translate(t, ev::TokenUsageUpdated{usage}).empty());
  auto more = usage;
  more.tokens_in_use = 501;
  EXPECT_EQ(translate(t, ev::TokenUsageUpdated{more}).observations.size(), 1u);
  auto smaller = usage;
  smaller.context_window = 100000;
  // A smaller context window alone is enough to emit an update.
  EXPECT_EQ(translate(t, ev::TokenUsageUpdated{smaller}).observations.size(), 1u);
}

TEST(Translate, ModelGoesOnTheProviderThreadWithOptionsByKey) {
  const auto t = running();
  // Options are given as reasoning then fast; the checks below expect them ordered by key, so fast
  // comes first.
  const auto out = translate(t, ev::ModelSelected{am::ModelSelection{"gpt-5.1", {{"reasoning", "high"}, {"fast", "on"}}}});
  ASSERT_EQ(out.observations.size(), 1u);
  const auto& meta = payload<Type::provider_thread_updated>(out.observations[0]).native_metadata;
  ASSERT_TRUE(meta && meta->model_selection);
  EXPECT_EQ(meta->model_selection->instance_id, "codex-1");
  EXPECT_EQ(meta->model_selection->model, "gpt-5.1");
  ASSERT_EQ(meta->model_selection->options.size(), 2u);
  EXPECT_EQ(meta->model_selection->options[0].id, "fast");
  EXPECT_EQ(meta->model_selection->options[1].value, contract::OptionSelectionValue(std::string("high")));
}

TEST(Translate, ProviderThreadEventsNeedTheProviderThread) {
  Thread t;
  t.run(1, RunStatus::running);
  // With no provider thread row there is nothing to update, so title and usage events are dropped
  // even while a run is running.
  EXPECT_TRUE(translate(t, ev::TitleChanged{"New"}).empty());
  EXPECT_TRUE(translate(t, ev::TokenUsageUpdated{}).empty());
}

// Fake naming services. title_seed prefixes "Seed of ", so a thread titled "Seed of hello" counts
// as automatically titled from the message "hello". sanitize_title prefixes "Clean " and returns
// nothing for empty text.
ingest::Services naming() {
  ingest::Services s;
  s.title_seed = [](std::string_view text) -> std::optional<std::string> { return "Seed of " + std::string(text); };
  s.sanitize_title = [](std::string_view text) -> std::optional<std::string> {
    if (text.empty()) return std::nullopt;
    return "Clean " + std::string(text);
  };
  return s;
}

TEST(Translate, TitleReplacesOnlyTheAutomaticThreadTitle) {
  struct Case {
    const char* name;
    bool with_run;
    std::string thread_title;
    std::string reported;
    bool thread_renamed;
  };
  // The provider metadata always takes the reported title. The thread itself is renamed only when
  // a run exists, its title still equals the seed of the first message, and the sanitized report
  // is usable. "no runs yet", "user-chosen title" and "nothing usable" each fail one of these.
  for (const auto& c : {Case{"no runs yet", false, "Seed of hello", "Agent title", false},
                        Case{"automatic title", true, "Seed of hello", "Agent title", true},
                        Case{"user-chosen title", true, "My own", "Agent title", false},
                        Case{"nothing usable", true, "Seed of hello", "", false}}) {
    Thread t;
    t.p.thread.title = c.thread_title;
    t.provider_thread();
    if (c.with_run) {
      t.run(1, RunStatus::completed);
      t.message("m1", "hello");
    }
    const auto out = translate(t, ev::TitleChanged{c.reported}, naming());
    ASSERT_GE(out.observations.size(), 1u) << c.name;
    // The raw reported text is kept here, even when it is empty.
    EXPECT_EQ(payload<Type::provider_thread_updated>(out.observations[0]).native_metadata->title, c.reported) << c.name;
    ASSERT_EQ(out.observations.size(), c.thread_renamed ? 2u : 1u) << c.name;
    if (c.thread_renamed) {
      // The thread title gets the sanitized form, not the raw text.
      EXPECT_EQ(payload<Type::thread_metadata_updated>(out.observations[1]).title, "Clean Agent title");
    }
  }
}

// ---- Turn start and end ----

TEST(Translate, TurnStartedRegistersTheProviderTurnOnce) {
  Thread t;
  t.provider_thread();
  // Run 1 is only starting and has no provider turn yet, which is the state in which TurnStarted
  // registers one.
  t.run(1, RunStatus::starting);
  int delivered = 0;
  ingest::Services services;
  // Counts calls, so the test can check that the handoff hook runs once, for run 1. It adds no
  // observations of its own.
  services.handoff_delivered = [&](const contract::ThreadProjection&, std::string_view run, DateTimeUtc) {
    ++delivered;
    EXPECT_EQ(run, Thread::run_id(1));
    return std::vector<agent::engine::contract::Observation>{};
  };
  const auto out = translate(t, ev::TurnStarted{am::Turn{.id = "native-turn"}}, services);
  // Expected order: the turn row, the attempt that links to it, the node, the run moved to
  // running, and finally the provider thread made active.
  EXPECT_EQ(types(out.observations), (std::vector<std::string_view>{"provider-turn.updated", "run-attempt.updated",
                                                                     "node.updated", "run.updated",
                                                                     "provider-thread.updated"}));
  const auto& turn = payload<Type::provider_turn_updated>(out.observations[0]);
  // The id is built from provider thread pt1 and the turn ordinal; this is the thread's first
  // turn, so the ordinal is 1.
  EXPECT_EQ(turn.id, "provider-turn:provider-thread:pt1:ordinal:1");
  EXPECT_EQ(turn.ordinal, 1u);
  EXPECT_EQ(turn.native_turn_ref->native_id, "native-turn");
  EXPECT_EQ(turn.status, contract::ProviderTurnStatus::running);
  const auto& attempt = payload<Type::run_attempt_updated>(out.observations[1]);
  EXPECT_EQ(attempt.provider_turn_id, turn.id);
  EXPECT_EQ(attempt.native_thread_id, "native-thread");
  EXPECT_EQ(payload<Type::run_updated>(out.observations[3]).status, RunStatus::running);
  EXPECT_EQ(payload<Type::provider_thread_updated>(out.observations[4]).status, contract::ProviderThreadStatus::active);
  // Turn observations are tied to the run that started the turn.
  EXPECT_EQ(out.observations[0].run_id, Thread::run_id(1));
  EXPECT_EQ(delivered, 1);

  // The attempt already has its turn; another provider thread's attempt is not this session's.
  const auto again = running();
  EXPECT_TRUE(translate(again, ev::TurnStarted{am::Turn{.id = "x"}}).empty());
  Thread other;
  other.provider_thread();
  other.run(1, RunStatus::starting, false, "pt2");
  // This run's attempt is on provider thread "pt2", so the pt1 session ignores the event.
  EXPECT_TRUE(translate(other, ev::TurnStarted{am::Turn{.id = "x"}}).empty());
}

// Builds a TurnEnded holding only a status and an optional error; every other turn field stays
// default.
am::AgentEvent turn_end(am::TurnStatus status, std::optional<std::string> error = {}) {
  am::Turn turn;
  turn.status = status;
  turn.error = std::move(error);
  return ev::TurnEnded{turn};
}

TEST(Translate, CompletedTurnCompletesTheRunButNotItsSubagents) {
  auto t = running();
  // A running subagent under run 1. The expected list below has no subagent observation, so
  // completion leaves it as it is.
  t.subagent("sub", Thread::run_id(1), WorkStatus::running);
  am::Turn turn;
  turn.status = am::TurnStatus::completed;
  turn.usage = am::TokenUsage{.output_tokens = 7, .total_tokens = 900};
  const auto out = translate(t, ev::TurnEnded{turn});
  EXPECT_EQ(types(out.observations),
            (std::vector<std::string_view>{"provider-turn.updated", "run-attempt.updated", "node.updated", "run.updated",
                                           "provider-thread.updated"}));
  const auto& provider_turn = payload<Type::provider_turn_updated>(out.observations[0]);
  EXPECT_EQ(provider_turn.status, contract::ProviderTurnStatus::completed);
  ASSERT_TRUE(provider_turn.token_usage);
  // used_tokens comes from total_tokens 900 because tokens_in_use is absent, the same fallback as
  // for context usage.
  EXPECT_EQ(provider_turn.token_usage->used_tokens, 900u);
  EXPECT_EQ(provider_turn.token_usage->output_tokens, 7u);
  // Turn usage keeps its time as formatted text, whereas the provider thread's updated_at is a
  // DateTimeUtc.
  EXPECT_EQ(provider_turn.token_usage->updated_at, now().format());
  EXPECT_EQ(payload<Type::run_attempt_updated>(out.observations[1]).status, contract::RunAttemptStatus::completed);
  EXPECT_EQ(payload<Type::node_updated>(out.observations[2]).status, contract::ExecutionNodeStatus::completed);
  EXPECT_EQ(payload<Type::run_updated>(out.observations[3]).status, RunStatus::completed);
  EXPECT_EQ(payload<Type::provider_thread_updated>(out.observations[4]).status, contract::ProviderThreadStatus::idle);
}

TEST(Translate, InterruptedTurnStopsSubagentsAndAnswersAnInterruptRequest) {
  // Runs once without and once with an interrupt-request item already recorded on run 1.
  for (const bool requested : {false, true}) {
    auto t = running();
    t.subagent("sub", Thread::run_id(1), WorkStatus::running);
    if (requested) {
      // The request item's id is derived from run 1 and the "interrupt-request" key, which is how
      // translation finds it.
      t.item(decide::signal_item_id(Thread::run_id(1), "interrupt-request"), Thread::run_id(1), WorkStatus::completed,
             contract::RunInterruptRequestBody{"Interrupt requested."});
    }
    const auto out = translate(t, turn_end(am::TurnStatus::interrupted));
    const auto items = all_of<Type::turn_item_updated>(out.observations);
    ASSERT_EQ(items.size(), requested ? 1u : 0u);
    if (requested) {
      // The answer uses the "interrupt-result" key on the same run and takes ordinal 1, after the
      // request item.
      EXPECT_EQ(items[0].id, decide::signal_item_id(Thread::run_id(1), "interrupt-result"));
      EXPECT_EQ(items[0].status, WorkStatus::interrupted);
      EXPECT_EQ(items[0].ordinal, 1u);
    }
    // Unlike a completed turn, an interrupted turn emits a subagent update in both passes.
    EXPECT_EQ(all_of<Type::subagent_updated>(out.observations).size(), 1u);
    EXPECT_EQ(all_of<Type::run_updated>(out.observations)[0].status, RunStatus::interrupted);
  }
}

TEST(Translate, FailedTurnRepeatsAUsageLimitFailure) {
  auto t = running();
  // A usage-limit failure already recorded on run 1. The turn-failed item must repeat it exactly,
  // retryable flag and reset time included.
  contract::ProviderFailure limit{contract::ProviderFailureClass::usage_limit, "Limit reached.", {}, true,
                                  "2026-01-01T00:00:00Z"};
  t.item("limit", Thread::run_id(1), WorkStatus::failed, contract::ErrorBody{limit, {}});
  // The turn's own error text is not used here, because the earlier limit failure takes
  // precedence.
  const auto out = translate(t, turn_end(am::TurnStatus::failed, "  boom "));
  const auto items = all_of<Type::turn_item_updated>(out.observations);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, decide::signal_item_id(Thread::run_id(1), "turn-failed"));
  EXPECT_EQ(std::get<contract::ErrorBody>(items[0].body).failure, limit);
  EXPECT_EQ(all_of<Type::run_updated>(out.observations)[0].status, RunStatus::failed);
  EXPECT_EQ(all_of<Type::run_attempt_updated>(out.observations)[0].status, contract::RunAttemptStatus::failed);

  // Without such an item the turn's own error, trimmed, is the failure.
  const auto plain = translate(running(), turn_end(am::TurnStatus::failed, "  boom "));
  const auto failed = std::get<contract::ErrorBody>(all_of<Type::turn_item_updated>(plain.observations)[0].body).failure;
  // With no earlier failure, the class defaults to provider_error and the surrounding spaces are
  // trimmed from the message.
  EXPECT_EQ(failed.class_, contract::ProviderFailureClass::provider_error);
  EXPECT_EQ(failed.message, "boom");
}

TEST(Translate, TurnEndForAnEndedProviderTurnStillEndsTheRun) {
  auto t = running();
  // Marking the provider turn as already ended means it gets no further update.
  t.p.provider_turns[0].completed_at = at(50);
  const auto out = translate(t, turn_end(am::TurnStatus::completed));
  EXPECT_TRUE(all_of<Type::provider_turn_updated>(out.observations).empty());
  // The run is still given its final status.
  EXPECT_EQ(all_of<Type::run_updated>(out.observations).size(), 1u);
}

// ---- Plans, notices and failures ----

TEST(Translate, PlanWithoutStepsIsCompleted) {
  const auto t = running();
  const auto out = translate(t, ev::PlanUpdated{"Nothing to do", "", {}});
  ASSERT_EQ(types(out.observations), (std::vector<std::string_view>{"plan.updated", "turn-item.updated"}));
  const auto& plan = payload<Type::plan_updated>(out.observations[0]);
  // The plan id is keyed by the run and "steps", not by anything in the event.
  EXPECT_EQ(plan.id, ids::join("plan", {"run", Thread::run_id(1), "steps"}));
  EXPECT_EQ(plan.status, contract::PlanStatus::completed);
  EXPECT_EQ(payload<Type::turn_item_updated>(out.observations[1]).status, WorkStatus::completed);

  // Step ids are positional, so the second step is "step-2". in_progress maps to running, and an
  // open step keeps the plan item running.
  const auto open = translate(t, ev::PlanUpdated{{}, "", {{"a", am::PlanStep::Status::completed},
                                                          {"b", am::PlanStep::Status::in_progress}}});
  const auto& steps = std::get<contract::TodoList>(payload<Type::plan_updated>(open.observations[0]).content).steps;
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].id, "step-2");
  EXPECT_EQ(steps[1].status, contract::PlanStepStatus::running);
  EXPECT_EQ(payload<Type::turn_item_updated>(open.observations[1]).status, WorkStatus::running);
}

TEST(Translate, NoticesAndErrorsTakeFreshKeysFromTheNextOrdinal) {
  auto t = running();
  // An existing item on run 1 takes the first ordinal, so the notice takes ordinal 1 and the key
  // notice-1.
  t.item("earlier", Thread::run_id(1), WorkStatus::completed, contract::ReasoningBody{"", false});
  const auto notice = translate(t, ev::Notice{am::NoticeLevel::warning, "slow", "Slow down"});
  const auto& item = payload<Type::turn_item_updated>(notice.observations[0]);
  EXPECT_EQ(item.id, decide::signal_item_id(Thread::run_id(1), "notice-1"));
  EXPECT_EQ(item.ordinal, 1u);
  const auto& body = std::get<contract::SystemNoticeBody>(item.body);
  EXPECT_EQ(body.message, "Slow down");
  EXPECT_EQ(body.level, am::NoticeLevel::warning);

  // With both flags set, the failure is classed transport_error and marked retryable. The
  // whitespace-only message is replaced by the fixed fallback text.
  const auto error = translate(t, ev::Error{true, true, "  "});
  const auto& error_item = payload<Type::turn_item_updated>(error.observations[0]);
  // Also ordinal 1: t was not updated with the notice, so the same next ordinal applies.
  EXPECT_EQ(error_item.id, decide::signal_item_id(Thread::run_id(1), "error-1"));
  const auto& failure = std::get<contract::ErrorBody>(error_item.body).failure;
  EXPECT_EQ(failure.class_, contract::ProviderFailureClass::transport_error);
  EXPECT_EQ(failure.message, "The provider reported a failure.");
  EXPECT_EQ(failure.retryable, true);
}

TEST(Translate, LimitAndSignInItemsAreKeptPerRun) {
  auto t = running();
  // The message is trimmed and the reset time is copied through; the failure is marked retryable.
  const auto first = translate(t, ev::UsageLimitReached{"2026-02-01T00:00:00Z", " Limit "});
  auto item = payload<Type::turn_item_updated>(first.observations[0]);
  const auto& failure = std::get<contract::ErrorBody>(item.body).failure;
  EXPECT_EQ(failure.class_, contract::ProviderFailureClass::usage_limit);
  EXPECT_EQ(failure.message, "Limit");
  EXPECT_EQ(failure.reset_at, "2026-02-01T00:00:00Z");
  EXPECT_EQ(failure.retryable, true);

  // Reported again later, the same item keeps its place and start.
  t.p.turn_items.push_back(item);
  t.item("later", Thread::run_id(1), WorkStatus::completed, contract::ReasoningBody{"", false});
  const auto again = translate(t, ev::UsageLimitReached{{}, "Limit"});
  const auto& repeated = payload<Type::turn_item_updated>(again.observations[0]);
  EXPECT_EQ(repeated.id, item.id);
  EXPECT_EQ(repeated.ordinal, item.ordinal);

  // Sign-in is reported as a non-retryable provider_error with its own code.
  const auto sign_in = translate(t, ev::SignInRequired{"Please sign in"});
  const auto& sign_in_failure =
      std::get<contract::ErrorBody>(payload<Type::turn_item_updated>(sign_in.observations[0]).body).failure;
  EXPECT_EQ(sign_in_failure.code, "sign_in_required");
  EXPECT_EQ(sign_in_failure.class_, contract::ProviderFailureClass::provider_error);
  EXPECT_EQ(sign_in_failure.retryable, false);
}

TEST(Translate, RateLimitsGiveALateResetOnlyForCodexAfterALimitFailure) {
  ingest::Services services;
  // The stub returns a fixed reset whatever the JSON holds, so the test only checks when it is
  // consulted.
  services.codex_reset = [](const boost::json::value&) -> std::optional<std::string> { return "2026-03-01T00:00:00Z"; };
  // Run 1 ended failed on a usage limit with no reset_at, so a later rate-limit reading is the
  // only source of the reset.
  const auto failed_on_limit = [] {
    Thread t;
    t.provider_thread();
    auto& run = t.run(1, RunStatus::failed);
    run.completed_at = at(20);
    contract::ProviderFailure limit{contract::ProviderFailureClass::usage_limit, "Limit", {}, true, {}};
    t.item("limit", run.id, WorkStatus::failed, contract::ErrorBody{limit, {}});
    return t;
  };
  const ev::RateLimits reading{boost::json::parse(R"({"primary":{}})"), {}, {}, {}};

  // Calls ingest::translate directly to pass the RateLimits event with these services, and later
  // another session.
  const auto out = ingest::translate(failed_on_limit().p, {}, codex, reading, now(), services);
  ASSERT_EQ(out.observations.size(), 1u);
  EXPECT_EQ(std::get<contract::ErrorBody>(payload<Type::turn_item_updated>(out.observations[0]).body).failure.reset_at,
            "2026-03-01T00:00:00Z");

  const ingest::Session claude{"claude", "pt1"};
  // Same state under a non-codex session: no observations.
  EXPECT_TRUE(ingest::translate(failed_on_limit().p, {}, claude, reading, now(), services).empty());
  auto busy = failed_on_limit();
  busy.run(2, RunStatus::running);
  // Once run 2 is running, the reading produces nothing.
  EXPECT_TRUE(ingest::translate(busy.p, {}, codex, reading, now(), services).empty());
  auto known_reset = failed_on_limit();
  std::get<contract::ErrorBody>(known_reset.p.turn_items[0].body).failure.reset_at = "2026-01-01T00:00:00Z";
  // A reset already recorded on the failure is not replaced.
  EXPECT_TRUE(ingest::translate(known_reset.p, {}, codex, reading, now(), services).empty());
}

TEST(Translate, RunSelectionSkipsQueuedRunsAndFallsBackToTheLatestExecuted) {
  Thread t;
  t.provider_thread();
  auto& done = t.run(1, RunStatus::completed);
  done.completed_at = at(10);
  // Run 1 completed and run 2 is only queued, so the notice must land on run 1.
  t.queued(2);
  const auto out = translate(t, ev::Notice{am::NoticeLevel::info, {}, "hi"});
  ASSERT_EQ(out.observations.size(), 1u);
  EXPECT_EQ(out.observations[0].run_id, Thread::run_id(1));

  Thread only_queued;
  only_queued.queued(1);
  // With only a queued run there is no executed run to attach to, so the notice is dropped.
  EXPECT_TRUE(translate(only_queued, ev::Notice{am::NoticeLevel::info, {}, "hi"}).empty());
}

}  // namespace

}  // namespace agent_engine_ingest_translate_test

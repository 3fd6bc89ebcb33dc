/*
 * Tests how the decide step answers message.dispatch on a thread: the events and single effect of
 * a first message, title seeding, refusals, queueing behind an active run, duplicate and steered
 * message ids, unsettling, and usage-limit continuations. Each test builds a Thread with
 * created_thread and feeds commands through accept, decide or refuse. accept applies the decision,
 * so later commands see earlier runs through p(). decide only returns the decision, so its command
 * can be sent again afterwards. refuse returns the refusal text.
 */
#include <gtest/gtest.h>

#include "agent/engine/decide/decide_test_support.hpp"
#include "agent/engine/limits/limits.hpp"

namespace agent_engine_decide_message_test {

namespace {

using namespace decide_test;
namespace effects = agent::engine::effects;
namespace limits = agent::engine::limits;

TEST(MessageDispatch, TheFirstMessageStartsRunOne) {
  Thread t = created_thread();
  // The run's requested_at is taken from the thread clock at dispatch.
  t.now = at(2);
  command::MessageDispatch c = message("m1", "  Fix the build  ");
  c.title_seed = "  Build fix  ";
  const auto d = t.accept(c);

  // The first two events touch the thread and its provider thread; the remaining six all belong to
  // the new run.
  EXPECT_EQ(types(d.events),
            (std::vector<std::string_view>{"thread.metadata-updated", "provider-thread.updated", "run.created",
                                           "run-attempt.created", "node.updated", "checkpoint-scope.created",
                                           "message.updated", "turn-item.updated"}));
  // Every id comes from thread t1 and ordinal 1; the root node, attempt, checkpoint scope and
  // effect ids embed the run id with its colons percent-encoded.
  const std::string run_id = "run:thread:t1:ordinal:1";
  const std::string root = "node:run:run%3Athread%3At1%3Aordinal%3A1:root";
  const std::string provider_thread = "provider-thread:thread:t1:ordinal:1";

  // The seed is trimmed into the title, unlike the message text checked below.
  const auto& thread = d.events[0].body.payload<Type::thread_metadata_updated>();
  EXPECT_EQ(thread.title, "Build fix");
  EXPECT_EQ(thread.active_provider_thread_id, provider_thread);
  EXPECT_EQ(d.events[0].provider_instance_id, "codex-1");

  const auto& pt = d.events[1].body.payload<Type::provider_thread_updated>();
  EXPECT_EQ(pt.id, provider_thread);
  EXPECT_EQ(pt.driver, "codex");
  EXPECT_EQ(pt.app_thread_id, "t1");
  EXPECT_EQ(pt.status, contract::ProviderThreadStatus::not_loaded);
  EXPECT_EQ(pt.first_run_ordinal, 1u);
  EXPECT_EQ(pt.last_run_ordinal, 1u);

  const auto& run = d.events[2].body.payload<Type::run_created>();
  EXPECT_EQ(run.id, run_id);
  EXPECT_EQ(run.ordinal, 1u);
  EXPECT_EQ(run.status, RunStatus::starting);
  EXPECT_EQ(run.user_message_id, "m1");
  EXPECT_EQ(run.root_node_id, root);
  EXPECT_EQ(run.active_attempt_id, "run-attempt:run:run%3Athread%3At1%3Aordinal%3A1:attempt:1");
  EXPECT_EQ(run.provider_thread_id, provider_thread);
  EXPECT_EQ(run.requested_at, at(2));
  EXPECT_FALSE(run.queue_position);
  // From the run.created event on, every event carries the run id, the root node id and the
  // thread's provider instance.
  for (std::size_t i = 2; i < d.events.size(); ++i) {
    EXPECT_EQ(d.events[i].run_id, run_id);
    EXPECT_EQ(d.events[i].node_id, root);
    EXPECT_EQ(d.events[i].provider_instance_id, "codex-1");
  }

  const auto& node = d.events[4].body.payload<Type::node_updated>();
  EXPECT_EQ(node.kind, contract::ExecutionNodeKind::root_turn);
  EXPECT_EQ(node.status, contract::ExecutionNodeStatus::pending);
  EXPECT_TRUE(node.counts_for_run);
  EXPECT_EQ(node.checkpoint_scope_id, "checkpoint-scope:thread:t1:name:" + std::string("run%3Athread%3At1%3Aordinal%3A1"));
  EXPECT_EQ(d.events[5].body.payload<Type::checkpoint_scope_created>().cwd, "/work/repo");

  const auto& msg = d.events[6].body.payload<Type::message_updated>();
  EXPECT_EQ(msg.text, "  Fix the build  ") << "message text is stored unchanged";
  EXPECT_EQ(msg.run_id, run_id);
  EXPECT_EQ(msg.role, contract::MessageRole::user);

  // A message that starts a run gets a user turn item marked as a turn start.
  const auto& item = d.events[7].body.payload<Type::turn_item_updated>();
  EXPECT_EQ(std::get<contract::UserMessageBody>(item.body).input_intent, contract::UserMessageInputIntent::turn_start);

  // Exactly one effect starts the provider turn; its id joins the command id, the effect kind and
  // the encoded run id.
  ASSERT_EQ(d.effects.size(), 1u);
  EXPECT_EQ(d.effects[0].id, "effect:send-m1:provider-turn.start:" + std::string("run%3Athread%3At1%3Aordinal%3A1"));
  EXPECT_EQ(d.effects[0].command_id, "send-m1");
  EXPECT_EQ(d.effects[0].request, effects::EffectRequest{effects::request::ProviderTurnStart{run_id}});
}

// A trimmed, non-blank seed names the thread only while it has no run; a blank seed or an earlier
// run leaves the title at First chat.
TEST(MessageDispatch, TitleSeedNamesOnlyARunlessThread) {
  struct Case {
    const char* name;
    std::optional<std::string> seed;
    bool earlier_run;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"two words", "  two words ", false, "two words"},
      {"blank seed", "   ", false, "First chat"},
      {"thread with a run", "later", true, "First chat"},
  };
  for (const Case& tc : cases) {
    Thread t = created_thread();
    // The earlier run is completed first so m1 starts run 2 instead of queueing; the seed is still
    // ignored because a run exists.
    if (tc.earlier_run) {
      t.accept(message("m0"));
      t.set_status(t.p().runs[0].id, RunStatus::completed);
    }
    command::MessageDispatch c = message("m1");
    c.title_seed = tc.seed;
    t.accept(c);
    EXPECT_EQ(t.p().thread.title, tc.title) << tc.name;
  }
}

// Every refusal is tried on the same fresh thread; refuse does not change it, so the cases are
// independent.
TEST(MessageDispatch, RefusesBadMessages) {
  Thread t = created_thread();
  struct Case {
    const char* name;
    command::MessageDispatch command;
    std::string expected;
  };
  // 81 characters, one over the 80 allowed for a message id.
  command::MessageDispatch long_id = message(std::string(81, 'm'));
  command::MessageDispatch blank = message("m1", " \n ");
  // Defer and restart modes are refused as not yet available, whatever their payload.
  command::MessageDispatch deferred = message("m1", "x", contract::dispatch::DeferStart{});
  command::MessageDispatch restart = message("m1", "x", contract::dispatch::RestartActive{"r"});
  command::MessageDispatch other_provider = message("m1");
  // A model selection on a provider instance other than the thread's is refused.
  other_provider.model_selection = selection("claude-1");
  command::MessageDispatch bad_context = message("m1");
  // Only context version 1 is accepted.
  bad_context.context = contract::MessageContext{.version = 2, .records = {}};
  const std::vector<Case> cases = {
      {"long id", long_id, "A message id is 1 to 80 letters, digits, or hyphens."},
      {"blank", blank, "A message needs text or an attachment."},
      {"defer", deferred, "The command message.dispatch with this dispatchMode is not available yet."},
      {"restart", restart, "The command message.dispatch with this dispatchMode is not available yet."},
      {"other provider", other_provider,
       "The command message.dispatch on another provider than the thread's is not available yet."},
      {"context", bad_context, "A message context is version 1."},
  };
  for (const Case& tc : cases) EXPECT_EQ(t.refuse(tc.command), tc.expected) << tc.name;

  // Blank text with an attachment is a message.
  command::MessageDispatch picture = message("m1", "");
  picture.attachments.push_back(contract::ImageAttachment{"IMG1.png", "shot.png", "image/png", 10});
  EXPECT_TRUE(t.decide(picture));

  // The provider was unconfigured since the thread was made.
  t.resolver = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(t.refuse(message("m1")), "The provider codex-1 is not configured.");
}

// With run 1 running, a queue_after message creates a queued run and no provider effect; positions
// count up from 1.
TEST(MessageDispatch, QueuesBehindTheActiveRun) {
  Thread t = created_thread();
  t.accept(message("m1"));
  t.set_status(t.p().runs[0].id, RunStatus::running);

  // The expected list has no thread metadata, provider thread or turn item events; only the run,
  // its attempt, root node, checkpoint scope and message are written.
  const auto second = t.accept(message("m2", "next", queue_after()));
  EXPECT_EQ(types(second.events),
            (std::vector<std::string_view>{"run.created", "run-attempt.created", "node.updated",
                                           "checkpoint-scope.created", "message.updated"}))
      << "no thread change, provider thread unchanged, no user item";
  EXPECT_TRUE(second.effects.empty());
  const auto& queued = second.events[0].body.payload<Type::run_created>();
  EXPECT_EQ(queued.status, RunStatus::queued);
  EXPECT_EQ(queued.queue_position, 1u);
  EXPECT_EQ(queued.ordinal, 2u);

  const auto third = t.accept(message("m3", "later", queue_after()));
  EXPECT_EQ(third.events[0].body.payload<Type::run_created>().queue_position, 2u);
}

// Run 2 stays queued after run 1 completes. A queue_after message still lines up behind it, but
// the default mode starts run 3 at once.
TEST(MessageDispatch, StartImmediatelyIgnoresWaitingQueuedRuns) {
  Thread t = created_thread();
  t.accept(message("m1"));
  t.set_status(t.p().runs[0].id, RunStatus::running);
  t.accept(message("m2", "queued", queue_after()));
  t.set_status(t.p().runs[0].id, RunStatus::completed);

  // decide leaves the thread untouched, so m3 can still be sent by accept below.
  EXPECT_EQ(t.decide(message("m3", "q", queue_after()))->events.at(0).body.payload<Type::run_created>().status,
            RunStatus::queued);
  const auto now = t.accept(message("m3", "now"));
  // The starting run is the second event, after the provider thread update that moves
  // last_run_ordinal to 3 and keeps first_run_ordinal at 1.
  const auto& run = now.events.at(1).body.payload<Type::run_created>();
  EXPECT_EQ(run.status, RunStatus::starting);
  EXPECT_EQ(now.events.at(0).body.type_name(), "provider-thread.updated");
  EXPECT_EQ(now.events.at(0).body.payload<Type::provider_thread_updated>().last_run_ordinal, 3u);
  EXPECT_EQ(now.events.at(0).body.payload<Type::provider_thread_updated>().first_run_ordinal, 1u);
  EXPECT_EQ(now.effects.size(), 1u);
}

// The queue holds at most 32 runs; the 33rd queue_after message is refused with agent_queue_full.
TEST(MessageDispatch, AFullQueueRefusesTheNextRun) {
  Thread t = created_thread();
  t.accept(message("m0"));
  t.set_status(t.p().runs[0].id, RunStatus::running);
  for (int i = 1; i <= 32; ++i) t.accept(message("m" + std::to_string(i), "x", queue_after()));
  EXPECT_EQ(projection::queued_runs(t.p()).size(), 32u);
  EXPECT_EQ(t.refuse(message("m33", "x", queue_after())), "agent_queue_full");
}

// A message id already sent is refused. The id m2 can be reused only after its steered run ends,
// and it then starts its own run.
TEST(MessageDispatch, ASentMessageIdIsRefusedButASteeredOneStartsItsOwnRun) {
  Thread t = created_thread();
  t.accept(message("m1"));
  EXPECT_EQ(t.refuse(message("m1")), "Message m1 was already sent.");

  const std::string first = t.p().runs[0].id;
  t.start_turn(first);
  t.now = at(3);
  // Steering into the live run writes only the message and its turn item, with no new run or
  // attempt.
  const auto steered = t.accept(message("m2", "also this", contract::dispatch::SteerActive{first}));
  EXPECT_EQ(types(steered.events), (std::vector<std::string_view>{"message.updated", "turn-item.updated"}));
  t.set_status(first, RunStatus::completed);

  t.now = at(8);
  const auto again = t.accept(message("m2", "also this"));
  // The message event is second to last; the user turn item follows it.
  const auto& msg = again.events.at(again.events.size() - 2).body.payload<Type::message_updated>();
  EXPECT_EQ(msg.created_at, at(3)) << "keeps the first creation time";
  EXPECT_EQ(msg.updated_at, at(8));
  EXPECT_EQ(msg.run_id, "run:thread:t1:ordinal:2");
}

// Steering at a run that has ended starts a fresh run with its start effect. Steering at an
// unknown run is refused as not ready.
TEST(MessageDispatch, SteerActiveAtACompletedRunStartsANewRun) {
  Thread t = created_thread();
  t.accept(message("m1"));
  const std::string first = t.p().runs[0].id;
  t.set_status(first, RunStatus::completed);
  const auto d = t.accept(message("m2", "go on", contract::dispatch::SteerActive{first}));
  EXPECT_EQ(t.p().runs.size(), 2u);
  EXPECT_EQ(d.effects.size(), 1u);

  EXPECT_EQ(t.refuse(message("m3", "x", contract::dispatch::SteerActive{"run:missing"})), "agent_queue_not_ready");
}

// Each case seeds the thread's settled fields through an observed metadata event, then dispatches
// at at(7).
TEST(MessageDispatch, UnsettlesASettledThread) {
  struct Case {
    const char* name;
    std::optional<contract::SettledOverride> override_;
    bool settled;
    std::optional<DateTimeUtc> unsettled_at;
    std::string_view event;
  };
  // In every case settled_at and settled_override are cleared and updated_at becomes now.
  // unsettled_at moves to now only when the thread was settled; the reopened case keeps at(1).
  const std::vector<Case> cases = {
      {"settled", contract::SettledOverride::settled, true, at(7), "thread.unsettled"},
      {"auto settled", std::nullopt, true, at(7), "thread.unsettled"},
      {"reopened by the user", contract::SettledOverride::active, false, at(1), "thread.unsettled"},
  };
  for (const Case& tc : cases) {
    Thread t = created_thread();
    contract::AppThread thread = t.p().thread;
    thread.settled_override = tc.override_;
    if (tc.settled) thread.settled_at = at(1);
    thread.unsettled_at = at(1);
    t.observe<Type::thread_metadata_updated>(thread);
    t.now = at(7);
    const auto d = t.accept(message("m1"));
    EXPECT_EQ(d.events.at(0).body.type_name(), tc.event) << tc.name;
    EXPECT_FALSE(t.p().thread.settled_at) << tc.name;
    EXPECT_FALSE(t.p().thread.settled_override) << tc.name;
    EXPECT_EQ(t.p().thread.unsettled_at, tc.unsettled_at) << tc.name;
    EXPECT_EQ(t.p().thread.updated_at, at(7)) << tc.name;
  }
}

// A thread whose run failed at a usage limit with a recovery that asks for an automatic resume.
struct Limited {
  // The thread after setup, with its clock at the reset time.
  Thread t;
  std::string run_id;
  // The continuation command built for that thread and clock.
  command::MessageDispatch continuation;
};

// Sends m1, records a usage_limit error item with a reset time on run 1, and fails the run. It
// then stores a limit recovery that names request req-1, that run and the reset time.
Limited limited() {
  Limited l{created_thread(), {}, {}};
  Thread& t = l.t;
  t.accept(message("m1"));
  l.run_id = t.p().runs[0].id;
  contract::TurnItem error;
  error.id = "error-1";
  error.thread_id = "t1";
  error.run_id = l.run_id;
  error.ordinal = 3;
  contract::ErrorBody body;
  body.failure.class_ = contract::ProviderFailureClass::usage_limit;
  body.failure.reset_at = "2023-11-14T22:20:00Z";
  error.body = body;
  t.observe<Type::turn_item_updated>(error);
  t.set_status(l.run_id, RunStatus::failed);
  contract::AppThread thread = t.p().thread;
  thread.limit_recovery = contract::LimitRecovery{"req-1", l.run_id, "2023-11-14T22:20:00Z", true};
  t.observe<Type::thread_metadata_updated>(thread);
  // The clock sits exactly at the reset time; the stale cases show that one millisecond earlier no
  // longer counts.
  t.now = DateTimeUtc::parse("2023-11-14T22:20:00Z").value();
  // Dereferenced without a check: the test setup expects a continuation to exist at this instant.
  l.continuation = *limits::continuation(projection::shell(t.p()), t.now);
  return l;
}

// A current continuation starts run 2 with its fixed continuation text, emits one start effect,
// and clears the thread's limit recovery.
TEST(MessageDispatch, ACurrentContinuationStartsTheRunAndClearsTheRecovery) {
  Limited l = limited();
  const auto d = l.t.accept(l.continuation);
  EXPECT_EQ(d.effects.size(), 1u);
  EXPECT_FALSE(l.t.p().thread.limit_recovery);
  EXPECT_EQ(l.t.p().runs.back().ordinal, 2u);
  EXPECT_EQ(l.t.p().messages.back().text, "Continue where you left off.");
}

// Each case breaks one condition the continuation is matched on. decide still answers, but only
// with the thread metadata as it was, no provider instance id and no effect.
TEST(MessageDispatch, AStaleContinuationEmitsTheThreadUnchanged) {
  struct Case {
    const char* name;
    void (*change)(Limited&);
  };
  const std::vector<Case> cases = {
      {"another request", [](Limited& l) { l.continuation.usage_limit_recovery_request_id = "req-2"; }},
      {"another run", [](Limited& l) { l.continuation.usage_limit_continuation_of_run_id = "run:other"; }},
      {"queued mode", [](Limited& l) { l.continuation.dispatch_mode = contract::dispatch::QueueAfterActive{}; }},
      {"before the reset", [](Limited& l) { l.t.now = DateTimeUtc::parse("2023-11-14T22:19:59.999Z").value(); }},
      {"recovery cleared",
       [](Limited& l) {
         // Observing metadata without a recovery leaves the continuation with nothing to match.
         contract::AppThread thread = l.t.p().thread;
         thread.limit_recovery.reset();
         l.t.observe<Type::thread_metadata_updated>(thread);
       }},
  };
  for (const Case& tc : cases) {
    Limited l = limited();
    tc.change(l);
    const contract::AppThread before = l.t.p().thread;
    const auto d = l.t.decide(l.continuation);
    ASSERT_TRUE(d) << tc.name;
    ASSERT_EQ(types(d->events), std::vector<std::string_view>{"thread.metadata-updated"}) << tc.name;
    EXPECT_EQ(d->events[0].body.payload<Type::thread_metadata_updated>(), before) << tc.name;
    EXPECT_FALSE(d->events[0].provider_instance_id) << tc.name;
    EXPECT_TRUE(d->effects.empty()) << tc.name;
  }
}

}  // namespace

}  // namespace agent_engine_decide_message_test

/*
 * Tests the decide::queue helpers and the queue commands (reorder, cancel, edit, resume, promote
 * to steer) on threads built by busy_thread. That helper leaves run 1 live with a turn and lines
 * up runs q1..qN behind it. run_of, queue_messages and updated_runs read runs back by user message
 * id, in projection::queued_runs order or in event order. follow_up returns observations and
 * effects without applying them; apply folds those observations into the projection, so a test can
 * check the state a commit would leave.
 */
#include <gtest/gtest.h>

#include "agent/engine/decide/decide_test_support.hpp"
#include "agent/engine/decide/queue.hpp"

namespace agent_engine_decide_queue_test {

namespace {

using namespace decide_test;
namespace queue = agent::engine::decide::queue;
namespace effects = agent::engine::effects;
using contract::QueueHoldReason;
using RunRecord = contract::Run;

// Thread t1 with run 1 running (its turn live on a session that can steer) and `queued` queued runs
// (messages q1, q2, ...).
Thread busy_thread(int queued) {
  Thread t = created_thread();
  t.accept(message("m1"));
  // start_turn gives run 1 a live provider turn on a session; the steering tests read that turn
  // and session back.
  t.start_turn(t.p().runs[0].id);
  for (int i = 1; i <= queued; ++i) t.accept(message("q" + std::to_string(i), "queued " + std::to_string(i), queue_after()));
  return t;
}

// A linear scan by user message id; it throws when no run matches, so a wrong id fails the test
// instead of passing an empty id on.
std::string run_of(const Thread& t, std::string_view message_id) {
  for (const RunRecord& r : t.p().runs)
    if (r.user_message_id == message_id) return r.id;
  throw std::runtime_error("no run of " + std::string(message_id));
}

// User message ids of the queued runs, in the order projection::queued_runs returns them.
std::vector<std::string> queue_messages(const Thread& t) {
  std::vector<std::string> out;
  for (const RunRecord* r : projection::queued_runs(t.p())) out.push_back(r->user_message_id);
  return out;
}

// User message ids of the run.updated events only, in the order the decision emits them.
std::vector<std::string> updated_runs(const decide::Decision& d) {
  std::vector<std::string> out;
  for (const auto& e : d.events)
    if (e.body.type() == Type::run_updated) out.push_back(e.body.payload<Type::run_updated>().user_message_id);
  return out;
}

// Applies the follow-up's rows as the commit would.
void apply(Thread& t, const queue::FollowUp& f) {
  // Each observation becomes an event with a fixed id, thread t1, the thread clock as its time,
  // and the observation's own run and node.
  for (const auto& o : f.observations) {
    contract::DomainEvent e;
    e.id = "follow-up";
    e.thread_id = "t1";
    e.run_id = o.run_id;
    e.node_id = o.node_id;
    e.occurred_at = t.now;
    e.body = o.body;
    projection::apply(t.projection, e);
  }
}

// ---- joined / held / moved ------------------------------------------------------------------------

TEST(QueueJoined, TakesTheLargestKeyPlusOneAndTheQueuesHold) {
  // a and b have no queue positions, so they sort by ordinal and b comes first. b carries an
  // edited hold.
  Thread t = busy_thread(0);
  // Queued runs without positions sort by ordinal: ordinals 7 and 3.
  RunRecord a;
  a.id = "a";
  a.ordinal = 7;
  a.status = RunStatus::queued;
  RunRecord b = a;
  b.id = "b";
  b.ordinal = 3;
  b.queue_held = true;
  b.queue_hold_reason = QueueHoldReason::edited;
  t.observe<Type::run_created>(a);
  t.observe<Type::run_created>(b);
  EXPECT_EQ(projection::queued_runs(t.p()).front()->id, "b");

  RunRecord fresh;
  fresh.id = "new";
  fresh.ordinal = 8;
  fresh.status = RunStatus::starting;
  // The joining run becomes queued at the largest key, ordinal 7, plus one. It takes the queue's
  // edited hold from b.
  const auto joined = queue::joined(t.p(), fresh);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->status, RunStatus::queued);
  EXPECT_EQ(joined->queue_position, 8u);
  EXPECT_EQ(joined->queue_held, true);
  EXPECT_EQ(joined->queue_hold_reason, QueueHoldReason::edited);

  // An empty queue gives position 1 and no hold.
  const auto into_empty = queue::joined(busy_thread(0).p(), fresh);
  EXPECT_EQ(into_empty->queue_position, 1u);
  EXPECT_FALSE(into_empty->queue_held);
}

// held returns only queued runs that are not yet held, in input order. An unset queue_held counts
// as unheld; the run already held as edited keeps its reason and is left out.
TEST(QueueHeld, HoldsOnlyUnheldQueuedRuns) {
  std::vector<RunRecord> runs(4);
  runs[0].id = "running";
  runs[0].status = RunStatus::running;
  runs[1].id = "open";
  runs[1].status = RunStatus::queued;
  runs[1].queue_held = false;
  runs[2].id = "kept";
  runs[2].status = RunStatus::queued;
  runs[2].queue_held = true;
  runs[2].queue_hold_reason = QueueHoldReason::edited;
  runs[3].id = "fresh";
  runs[3].status = RunStatus::queued;
  const auto held = queue::held(runs, QueueHoldReason::stopped);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].id, "open");
  EXPECT_EQ(held[1].id, "fresh");
  for (const RunRecord& r : held) {
    EXPECT_EQ(r.queue_held, true);
    EXPECT_EQ(r.queue_hold_reason, QueueHoldReason::stopped);
  }
}

// Moving q3 before q1 renumbers the whole queue 1 to 3. One run.updated is emitted per queued run
// in the new order, starting with the moved run.
TEST(QueueReorder, MovesARunAndRenumbersTheQueue) {
  Thread t = busy_thread(3);
  const auto d = t.accept(command::QueuedRunReorder{
      .command_id = "c1", .thread_id = "t1", .run_id = run_of(t, "q3"), .before_run_id = run_of(t, "q1")});
  EXPECT_EQ(updated_runs(d), (std::vector<std::string>{"q3", "q1", "q2"}));
  EXPECT_EQ(queue_messages(t), (std::vector<std::string>{"q3", "q1", "q2"}));
  std::vector<std::uint32_t> positions;
  for (const RunRecord* r : projection::queued_runs(t.p())) positions.push_back(*r->queue_position);
  EXPECT_EQ(positions, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(d.events[0].run_id, run_of(t, "q3"));

  // To the end, then where it already is: nothing changes, so no event.
  t.accept(command::QueuedRunReorder{.command_id = "c2", .thread_id = "t1", .run_id = run_of(t, "q3")});
  EXPECT_EQ(queue_messages(t), (std::vector<std::string>{"q1", "q2", "q3"}));
  // Repeating the move is answered with an empty decision, not a refusal.
  const auto same = t.decide(command::QueuedRunReorder{.command_id = "c3", .thread_id = "t1", .run_id = run_of(t, "q3")});
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->events.empty());

  // Placing a run before itself, before an unknown run, or moving a run that is not queued are all
  // refused as agent_queue_missing.
  EXPECT_EQ(t.refuse(command::QueuedRunReorder{.command_id = "c4", .thread_id = "t1", .run_id = run_of(t, "q1"),
                                               .before_run_id = run_of(t, "q1")}),
            "agent_queue_missing");
  EXPECT_EQ(t.refuse(command::QueuedRunReorder{.command_id = "c5", .thread_id = "t1", .run_id = run_of(t, "q1"),
                                               .before_run_id = "run:none"}),
            "agent_queue_missing");
  EXPECT_EQ(t.refuse(command::QueuedRunReorder{.command_id = "c6", .thread_id = "t1", .run_id = run_of(t, "m1")}),
            "agent_queue_missing")
      << "the running run is not queued";
}

// ---- cancel ---------------------------------------------------------------------------------------

TEST(QueuedRunCancel, CancelsTheRunItsAttemptAndRootNode) {
  Thread t = busy_thread(2);
  t.now = at(6);
  const std::string id = run_of(t, "q1");
  const auto d = t.accept(command::QueuedRunCancel{.command_id = "c1", .thread_id = "t1", .run_id = id});
  EXPECT_EQ(types(d.events), (std::vector<std::string_view>{"run.updated", "run-attempt.updated", "node.updated"}));
  const RunRecord& run = t.run(id);
  EXPECT_EQ(run.status, RunStatus::cancelled);
  EXPECT_EQ(run.completed_at, at(6));
  EXPECT_FALSE(run.queue_position);
  // attempts[1] belongs to q1, since run 1's attempt was created first.
  EXPECT_EQ(t.p().attempts[1].status, contract::RunAttemptStatus::cancelled);
  for (const auto& e : d.events) EXPECT_EQ(e.run_id, id);
  EXPECT_EQ(queue_messages(t), std::vector<std::string>{"q2"});
  // A run already cancelled is no longer queued, so cancelling it again is refused.
  EXPECT_EQ(t.refuse(command::QueuedRunCancel{.command_id = "c2", .thread_id = "t1", .run_id = id}),
            "agent_queue_missing");
}

// ---- edit -----------------------------------------------------------------------------------------

TEST(QueuedRunEdit, ReplacesTheTextAndHoldsTheQueue) {
  Thread t = busy_thread(2);
  t.now = at(4);
  const std::string id = run_of(t, "q2");
  // A user item that an earlier start left for the message.
  contract::Run started = t.run(id);
  contract::ConversationMessage original = *projection::message(t.p(), "q2");
  t.observe<Type::turn_item_updated>(decide::user_item(t.p(), original, started, std::nullopt,
                                                       contract::UserMessageInputIntent::queued_turn, at(1)));

  contract::MessageContext context{.version = 1, .records = {}};
  // The edit rewrites the message and that turn item. It also emits one run.updated for each of
  // the two queued runs, because the whole queue becomes held as edited.
  const auto d = t.accept(command::QueuedRunEdit{
      .command_id = "c1", .thread_id = "t1", .run_id = id, .text = " edited ", .context = context});
  EXPECT_EQ(types(d.events), (std::vector<std::string_view>{"message.updated", "turn-item.updated", "run.updated",
                                                            "run.updated"}));
  const auto* edited = projection::message(t.p(), "q2");
  // Edited text is stored untrimmed; created_at stays, updated_at becomes now.
  EXPECT_EQ(edited->text, " edited ");
  EXPECT_EQ(edited->context, context);
  EXPECT_EQ(edited->updated_at, at(4));
  EXPECT_EQ(edited->created_at, original.created_at);
  const auto& body = std::get<contract::UserMessageBody>(t.p().turn_items.back().body);
  EXPECT_EQ(body.text, " edited ");
  for (const RunRecord* r : projection::queued_runs(t.p())) {
    EXPECT_EQ(r->queue_held, true);
    EXPECT_EQ(r->queue_hold_reason, QueueHoldReason::edited);
  }
}

// The checks run in a fixed order. Blank text wins over attachments, attachments and context win
// over the run lookup, and an unknown run is refused last.
TEST(QueuedRunEdit, RefusesInOrder) {
  Thread t = busy_thread(1);
  const std::string id = run_of(t, "q1");
  command::QueuedRunEdit blank{.command_id = "c", .thread_id = "t1", .run_id = id, .text = "  "};
  // Even an empty attachments list counts as attachments being given.
  blank.attachments = std::vector<contract::ChatAttachment>{};
  EXPECT_EQ(t.refuse(blank), "A message needs text.") << "the text is checked first";

  command::QueuedRunEdit attachments{.command_id = "c", .thread_id = "t1", .run_id = "run:none", .text = "x"};
  attachments.attachments = std::vector<contract::ChatAttachment>{};
  EXPECT_EQ(t.refuse(attachments), "The command queued-run.edit with attachments is not available yet.");

  command::QueuedRunEdit context{.command_id = "c", .thread_id = "t1", .run_id = "run:none", .text = "x"};
  context.context = contract::MessageContext{.version = 0, .records = {}};
  EXPECT_EQ(t.refuse(context), "A message context is version 1.");

  EXPECT_EQ(t.refuse(command::QueuedRunEdit{.command_id = "c", .thread_id = "t1", .run_id = "run:none", .text = "x"}),
            "agent_queue_missing");
}

// ---- resume ---------------------------------------------------------------------------------------

TEST(QueueResume, ReleasesEveryHeldRunOrOneMovedToTheFront) {
  // The edit of q1 holds every queued run as edited before the resumes.
  Thread t = busy_thread(3);
  t.accept(command::QueuedRunEdit{.command_id = "edit", .thread_id = "t1", .run_id = run_of(t, "q1"), .text = "x"});

  // Resuming one run moves q3 to the front and releases only it. q1 and q2 stay held, yet all
  // three are updated because positions change.
  const auto one = t.accept(command::QueueResume{.command_id = "c1", .thread_id = "t1", .run_id = run_of(t, "q3")});
  EXPECT_EQ(queue_messages(t), (std::vector<std::string>{"q3", "q1", "q2"}));
  EXPECT_FALSE(t.run(run_of(t, "q3")).queue_held);
  EXPECT_EQ(t.run(run_of(t, "q1")).queue_held, true);
  EXPECT_EQ(t.run(run_of(t, "q1")).queue_hold_reason, QueueHoldReason::edited);
  EXPECT_EQ(updated_runs(one), (std::vector<std::string>{"q3", "q1", "q2"}));

  // Resuming with no run id releases every held run; only q1 and q2 are updated, since q3 is
  // already free.
  const auto all = t.accept(command::QueueResume{.command_id = "c2", .thread_id = "t1"});
  EXPECT_EQ(updated_runs(all), (std::vector<std::string>{"q1", "q2"}));
  for (const RunRecord* r : projection::queued_runs(t.p())) EXPECT_FALSE(r->queue_held);

  // Nothing left to release: the command still answers, with the thread unchanged.
  const auto nothing = t.accept(command::QueueResume{.command_id = "c3", .thread_id = "t1"});
  ASSERT_EQ(types(nothing.events), std::vector<std::string_view>{"thread.metadata-updated"});
  EXPECT_EQ(nothing.events[0].body.payload<Type::thread_metadata_updated>(), t.p().thread);

  EXPECT_EQ(t.refuse(command::QueueResume{.command_id = "c4", .thread_id = "t1", .run_id = "run:none"}),
            "agent_queue_missing");
  contract::AppThread archived = t.p().thread;
  archived.archived_at = at(1);
  t.observe<Type::thread_archived>(archived);
  EXPECT_EQ(t.refuse(command::QueueResume{.command_id = "c5", .thread_id = "t1"}), "Thread t1 is not active.");
}

// ---- follow-up ------------------------------------------------------------------------------------

TEST(QueueFollowUp, HoldsTheQueueAfterAFailedOrStoppedRun) {
  // Run 1's status is set to the last ended status. The queue is then held with a reason taken
  // from the ended statuses: failed gives turn_failed and interrupted gives stopped. The mixed
  // lists give turn_failed and stopped as listed.
  struct Case {
    std::vector<RunStatus> ended;
    QueueHoldReason reason;
  };
  const std::vector<Case> cases = {
      {{RunStatus::failed}, QueueHoldReason::turn_failed},
      {{RunStatus::interrupted}, QueueHoldReason::stopped},
      {{RunStatus::completed, RunStatus::failed, RunStatus::cancelled}, QueueHoldReason::turn_failed},
      {{RunStatus::cancelled, RunStatus::failed}, QueueHoldReason::stopped},
  };
  for (const Case& tc : cases) {
    Thread t = busy_thread(2);
    t.set_status(t.p().runs[0].id, tc.ended.back());
    const auto f = queue::follow_up(t.p(), tc.ended, at(5));
    EXPECT_TRUE(f.effects.empty());
    // One observation per queued run, each tied to that run and its root node.
    ASSERT_EQ(f.observations.size(), 2u);
    const auto& held = f.observations[0].body.payload<Type::run_updated>();
    EXPECT_EQ(held.queue_hold_reason, tc.reason);
    EXPECT_EQ(f.observations[0].run_id, held.id);
    EXPECT_EQ(f.observations[0].node_id, held.root_node_id);
  }
}

// A completed run leaves the thread free, so follow_up starts q1. It advances the provider thread
// to ordinal 2, sets q1 to starting with no position, and writes its user item as a queued turn,
// all on q1's root node.
TEST(QueueFollowUp, StartsTheFrontRunOfAFreeThread) {
  Thread t = busy_thread(2);
  const std::string front = run_of(t, "q1");
  t.set_status(t.p().runs[0].id, RunStatus::completed);
  t.now = at(5);
  const std::vector<RunStatus> ended{RunStatus::completed};
  const auto f = queue::follow_up(t.p(), ended, t.now);

  ASSERT_EQ(f.observations.size(), 3u);
  EXPECT_EQ(f.observations[0].body.type_name(), "provider-thread.updated");
  EXPECT_EQ(f.observations[0].body.payload<Type::provider_thread_updated>().last_run_ordinal, 2u);
  const auto& run = f.observations[1].body.payload<Type::run_updated>();
  EXPECT_EQ(run.id, front);
  EXPECT_EQ(run.status, RunStatus::starting);
  EXPECT_FALSE(run.queue_position);
  const auto& item = f.observations[2].body.payload<Type::turn_item_updated>();
  EXPECT_EQ(std::get<contract::UserMessageBody>(item.body).input_intent,
            contract::UserMessageInputIntent::queued_turn);
  for (const auto& o : f.observations) {
    EXPECT_EQ(o.run_id, front);
    EXPECT_EQ(o.node_id, t.run(front).root_node_id);
  }
  ASSERT_EQ(f.effects.size(), 1u);
  // The effect id uses queue where a command id would go, and the effect has no command id.
  EXPECT_EQ(f.effects[0].id, "effect:queue:provider-turn.start:" + std::string("run%3Athread%3At1%3Aordinal%3A2"));
  EXPECT_FALSE(f.effects[0].command_id);
  EXPECT_EQ(f.effects[0].request, effects::EffectRequest{effects::request::ProviderTurnStart{front}});

  apply(t, f);
  EXPECT_EQ(queue_messages(t), std::vector<std::string>{"q2"});
  // Once applied, q1 is active, so a second follow_up with no ended runs starts nothing.
  EXPECT_TRUE(queue::follow_up(t.p(), {}, t.now).observations.empty()) << "the started run is active";
}

// Each case leaves the queue waiting: a held queue, a pending runtime request, an archived thread,
// or a new run m9 already active. follow_up then yields neither observations nor effects.
TEST(QueueFollowUp, StartsNothingWhenTheThreadIsNotFree) {
  struct Case {
    const char* name;
    void (*change)(Thread&);
  };
  const std::vector<Case> cases = {
      {"held queue",
       [](Thread& t) {
         t.accept(command::QueuedRunEdit{.command_id = "e", .thread_id = "t1", .run_id = run_of(t, "q1"), .text = "x"});
       }},
      {"pending request",
       [](Thread& t) {
         contract::RuntimeRequest request;
         request.id = "req";
         request.node_id = "node";
         t.observe<Type::runtime_request_updated>(request);
       }},
      {"archived",
       [](Thread& t) {
         contract::AppThread thread = t.p().thread;
         thread.archived_at = at(1);
         t.observe<Type::thread_archived>(thread);
       }},
      {"another active run", [](Thread& t) { t.accept(message("m9")); }},
  };
  for (const Case& tc : cases) {
    Thread t = busy_thread(1);
    t.set_status(t.p().runs[0].id, RunStatus::completed);
    tc.change(t);
    const std::vector<RunStatus> ended{RunStatus::completed};
    const auto f = queue::follow_up(t.p(), ended, at(5));
    EXPECT_TRUE(f.observations.empty()) << tc.name;
    EXPECT_TRUE(f.effects.empty()) << tc.name;
  }
}

// ---- steering ---------------------------------------------------------------------------------------

TEST(PromoteToSteer, CancelsTheQueuedRunAndSteersItsMessage) {
  // Promoting q1 first cancels its run, attempt and root node. It then moves the message onto run
  // 1's root node and writes a turn item on run 1's live turn.
  Thread t = busy_thread(1);
  const std::string target = t.p().runs[0].id;
  const std::string queued = run_of(t, "q1");
  t.now = at(7);
  const auto d = t.accept(command::PromoteToSteer{
      .command_id = "promote", .thread_id = "t1", .queued_run_id = queued, .target_run_id = target});
  EXPECT_EQ(types(d.events), (std::vector<std::string_view>{"run.updated", "run-attempt.updated", "node.updated",
                                                            "message.updated", "turn-item.updated"}));
  EXPECT_EQ(d.events[0].run_id, queued);
  EXPECT_EQ(d.events[3].run_id, target);
  const auto* msg = projection::message(t.p(), "q1");
  EXPECT_EQ(msg->run_id, target);
  EXPECT_EQ(msg->node_id, t.run(target).root_node_id);
  const auto& item = t.p().turn_items.back();
  EXPECT_EQ(item.provider_turn_id, "turn-" + target);
  EXPECT_EQ(std::get<contract::UserMessageBody>(item.body).input_intent,
            contract::UserMessageInputIntent::promoted_queued_to_steer);
  ASSERT_EQ(d.effects.size(), 1u);
  // One steer effect names the session, the target's provider thread, its live turn and the
  // message id.
  EXPECT_EQ(d.effects[0].id, "effect:promote:provider-turn.steer:q1");
  EXPECT_EQ(d.effects[0].request,
            (effects::EffectRequest{effects::request::ProviderTurnSteer{
                "session-1", *t.run(target).provider_thread_id, "turn-" + target, "q1"}}));
  // The target run is left as it was; only the queued run changes status.
  EXPECT_EQ(t.run(target).status, RunStatus::running) << "the target run is not changed";
  EXPECT_EQ(t.run(queued).status, RunStatus::cancelled);
}

// Each case spoils one condition for steering the target, and the queued run stays queued after
// the refusal.
TEST(PromoteToSteer, RefusesATargetThatCannotBeSteered) {
  struct Case {
    const char* name;
    void (*change)(Thread&);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"waiting target", [](Thread& t) { t.set_status(t.p().runs[0].id, RunStatus::waiting); }, "agent_queue_not_ready"},
      {"pending request",
       [](Thread& t) {
         contract::RuntimeRequest request;
         request.id = "req";
         request.node_id = "node";
         t.observe<Type::runtime_request_updated>(request);
       },
       "agent_queue_request_pending"},
      {"turn ended",
       [](Thread& t) {
         contract::ProviderTurn turn = t.p().provider_turns[0];
         turn.status = contract::ProviderTurnStatus::completed;
         t.observe<Type::provider_turn_updated>(turn);
       },
       "agent_queue_not_ready"},
      {"session cannot steer",
       [](Thread& t) {
         contract::ProviderSession session = t.p().provider_sessions[0];
         session.capabilities.turns.supports_active_steering = false;
         t.observe<Type::provider_session_updated>(session);
       },
       "agent_queue_steer_unsupported"},
  };
  for (const Case& tc : cases) {
    Thread t = busy_thread(1);
    tc.change(t);
    const command::PromoteToSteer c{.command_id = "p", .thread_id = "t1", .queued_run_id = run_of(t, "q1"),
                                    .target_run_id = t.p().runs[0].id};
    EXPECT_EQ(t.refuse(c), tc.expected) << tc.name;
    EXPECT_EQ(t.run(run_of(t, "q1")).status, RunStatus::queued) << tc.name;
  }
  // An unknown queued run is refused as agent_queue_missing before any target check.
  Thread t = busy_thread(1);
  EXPECT_EQ(t.refuse(command::PromoteToSteer{.command_id = "p", .thread_id = "t1", .queued_run_id = "run:none",
                                             .target_run_id = t.p().runs[0].id}),
            "agent_queue_missing");
}

}  // namespace

}  // namespace agent_engine_decide_queue_test

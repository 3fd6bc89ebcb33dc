// The engine against a real SQLite file: dispatch with receipts, commits, subscriptions, the
// effect worker through a recording executor, observations and start-up repair.

#include "agent/engine/dispatch/engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "agent/engine/contract/run.hpp"
#include "agent/engine/contract/turn_item.hpp"
#include "agent/engine/decide/decide_test_support.hpp"
#include "agent/engine/dispatch/engine_fixture.hpp"
#include "agent/engine/store/effects.hpp"
#include "agent/engine/store/store.hpp"
#include "runtime/runtime.hpp"
#include "storage/database.hpp"

namespace agent_engine_dispatch_engine_test {

namespace {

namespace contract = agent::engine::contract;
namespace dispatch = agent::engine::dispatch;
namespace store = agent::engine::store;
using agent::engine::policy::Caller;
using agent::engine::time::DateTimeUtc;
using dispatch::Engine;

// Records every effect it is handed; fails those whose request type is listed.
class RecordingExecutor : public dispatch::EffectExecutor {
 public:
  // Runs on the runtime's threads while the test reads `seen()` from its own, so the whole body
  // holds the mutex. The effect is recorded before the type check, so a failed effect still shows
  // up in `seen_`. The returned text is what the engine stores as the effect's `last_error`, as
  // `EffectsRunThroughTheExecutorOldestFirst` reads it back.
  boost::asio::awaitable<std::expected<void, std::string>> execute(Engine, store::StoredEffect effect) override {
    std::lock_guard lock(mutex_);
    const std::string type(effect.request.type_name());
    seen_.push_back(effect);
    if (type == fail_type_) co_return std::unexpected(std::string("the agent is gone"));
    co_return std::expected<void, std::string>{};
  }
  // Returns a copy taken under the lock, so the caller can index it while the worker goes on
  // appending.
  std::vector<store::StoredEffect> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Read under the mutex but written without it, so the tests set it before the executor reaches
  // the engine.
  std::string fail_type_;

 private:
  // Mutable so that the const `seen()` can lock it.
  mutable std::mutex mutex_;
  std::vector<store::StoredEffect> seen_;
};

// Waits until `done` holds (the worker runs on the runtime's threads).
template <class F>
bool eventually(F done) {
  // 500 tries with 10 ms sleeps give the worker about five seconds. The check after the loop still
  // counts a condition that came true during the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

using EngineTest = engine_test::EngineFixture;

// The first create stores events and one receipt. The identical repeat returns the same number and
// adds neither.
TEST_F(EngineTest, RepeatedCommandIsAnsweredFromItsReceipt) {
  auto first = send(decide_test::create());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const auto events = count("SELECT COUNT(*) FROM engine_events");
  EXPECT_GT(events, 0);

  auto again = send(decide_test::create());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_events"), events);
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_command_receipts"), 1);

  // Same command id, different title: the receipt does not match the body, so the command is
  // refused by name.
  auto changed = decide_test::create();
  changed.title = "Another title";
  auto reused = send(changed);
  ASSERT_FALSE(reused.has_value());
  EXPECT_EQ(reused.error().message(), "The command id create-t1 was already used for another command.");

  // The same id and body aimed at another thread is another command too.
  auto elsewhere = decide_test::create("t2");
  // Only the thread differs from the stored command, yet the id counts as reused.
  elsewhere.command_id = "create-t1";
  auto moved = send(elsewhere);
  ASSERT_FALSE(moved.has_value());
  // Checks the error's kind as well as its text, since callers branch on the kind.
  EXPECT_TRUE(std::holds_alternative<contract::DispatchError::CommandIdReused>(moved.error().kind));
}

// Builds a metadata update, so a test can send commands whose decision depends on the thread's
// current title.
contract::command::MetadataUpdate rename(std::string command_id, std::string thread_id, std::string title) {
  contract::command::MetadataUpdate c;
  c.command_id = std::move(command_id);
  c.thread_id = std::move(thread_id);
  c.title = std::move(title);
  return c;
}

// A repeat that would decide to write again (the title changed since) is still answered from the
// receipt, writes nothing, and leaves the thread as the log has it.
TEST_F(EngineTest, ARepeatThatWouldWriteAgainIsAnsweredAndLeavesTheThreadAsStored) {
  ASSERT_TRUE(send(decide_test::create()).has_value());
  auto first = send(rename("rename-1", "t1", "A"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(send(rename("rename-2", "t1", "B")).has_value());
  const auto events = count("SELECT COUNT(*) FROM engine_events");

  // Against the title "B", renaming to "A" would be a change worth storing. The receipt of
  // `rename-1` answers first, so no events are added.
  auto again = send(rename("rename-1", "t1", "A"));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_events"), events);
  auto projection = run(engine_->projection("t1"));
  ASSERT_TRUE(projection && *projection);
  // The title is still "B": the repeat did not apply "A" again.
  EXPECT_EQ((*projection)->thread.title, "B");
}

// Two threads given one command id at the same moment: one takes it, the other is told it is used.
TEST_F(EngineTest, OneCommandIdOnTwoThreadsAtOnceIsTakenOnce) {
  ASSERT_TRUE(send(decide_test::create("t1")).has_value());
  ASSERT_TRUE(send(decide_test::create("t2")).has_value());
  // Twenty rounds, each with a fresh id, make it likely that the two senders overlap at least
  // once.
  for (int round = 0; round < 20; ++round) {
    const std::string id = "rename-both-" + std::to_string(round);
    std::atomic<int> taken{0};
    std::atomic<int> reused{0};
    std::vector<std::thread> senders;
    for (const char* thread : {"t1", "t2"}) {
      // Each sender blocks in `send` on its own thread, so two dispatches run at once. `thread` is
      // captured by value because the loop variable changes.
      senders.emplace_back([&, thread] {
        auto result = send(rename(id, thread, std::string("Title ") + thread + id));
        if (result) {
          ++taken;
        } else if (std::holds_alternative<contract::DispatchError::CommandIdReused>(result.error().kind)) {
          ++reused;
        }
      });
    }
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(taken.load(), 1) << id;
    EXPECT_EQ(reused.load(), 1) << id;
  }
  // One receipt per round, and events under every round's id: each winner's command was stored
  // once.
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_command_receipts WHERE command_id LIKE 'rename-both-%'"), 20);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT command_id) FROM engine_events WHERE command_id LIKE 'rename-both-%'"), 20);
}

TEST_F(EngineTest, CommandIdsAndCallersAreCheckedBeforeAnythingIsStored) {
  struct Case {
    std::string id;
    bool accepted;
  };
  // Covers the 80-character limit and one past it, an empty id, an underscore, non-ASCII bytes,
  // and mixed case with digits and hyphens.
  const std::vector<Case> cases = {
      {std::string(80, 'a'), true},   {std::string(81, 'a'), false}, {"", false},
      {"with_underscore", false},     {"caf\xc3\xa9", false},        {"A-1-b", true},
  };
  // Each case creates its own thread, so the id is the only reason a case can be refused.
  int thread = 0;
  for (const auto& c : cases) {
    auto command = decide_test::create("t" + std::to_string(++thread));
    command.command_id = c.id;
    auto result = send(command);
    EXPECT_EQ(result.has_value(), c.accepted) << c.id;
    if (!c.accepted) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), "A command id is 1 to 80 letters, digits, or hyphens.");
    }
  }

  // Neither `Window` nor `Remote` may send this command, and no receipt is left behind, so the
  // caller is checked before anything is stored.
  contract::command::ThreadAutoSettle settle;
  settle.command_id = "auto-1";
  settle.thread_id = "t1";
  settle.snapshot_at = decide_test::at(0);
  for (const auto caller : {Caller::Window, Caller::Remote}) {
    auto refused = send(settle, caller);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "This command is not allowed from here.");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_command_receipts WHERE command_id = 'auto-1'"), 0);
}

// A command the engine refuses is stored as a rejected receipt. The repeat gets `RefusedBefore`
// with the same text instead of being decided again.
TEST_F(EngineTest, RejectionIsStoredAndRepeated) {
  ASSERT_TRUE(send(decide_test::create()).has_value());
  contract::command::ThreadUnarchive unarchive{"unarchive-1", "t1"};
  auto refused = send(unarchive);
  ASSERT_FALSE(refused.has_value());
  const std::string text = refused.error().message();
  EXPECT_TRUE(std::holds_alternative<contract::DispatchError::Refused>(refused.error().kind));

  auto again = send(unarchive);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(std::holds_alternative<contract::DispatchError::RefusedBefore>(again.error().kind));
  EXPECT_EQ(again.error().message(), text);
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_command_receipts WHERE status = 'rejected'"), 1);
}

TEST_F(EngineTest, SubscribersCatchUpThenFollowInStoredOrder) {
  auto created = send(decide_test::create());
  ASSERT_TRUE(created.has_value());

  std::vector<std::string> seen;
  // Names each stream item in `seen`. Returning true keeps the subscription alive.
  auto record = [&seen](const contract::ThreadStreamItem& item) {
    std::visit(
        [&seen](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, contract::stream::Synchronized>) seen.push_back("synchronized");
          if constexpr (std::is_same_v<V, contract::stream::Snapshot>) seen.push_back("snapshot");
          if constexpr (std::is_same_v<V, contract::stream::Event>) seen.push_back("event " + std::to_string(v.sequence));
          if constexpr (std::is_same_v<V, contract::stream::Live>) seen.push_back("live");
        },
        item);
    return true;
  };

  // For an unknown thread the call succeeds but gives no subscription id, and nothing is
  // delivered.
  auto none = run(engine_->subscribe_thread("missing", std::nullopt, record));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(seen.empty());

  // `*created` is the thread's latest sequence, so there is nothing to catch up on: only
  // "synchronized" arrives.
  auto caught_up = run(engine_->subscribe_thread("t1", *created, record));
  ASSERT_TRUE(caught_up.has_value() && caught_up->has_value());
  EXPECT_EQ(seen, std::vector<std::string>{"synchronized"});

  seen.clear();
  // With no cursor the subscriber first gets a snapshot, then "synchronized". It gets its own id,
  // distinct from the first.
  auto snapshot = run(engine_->subscribe_thread("t1", std::nullopt, record));
  ASSERT_TRUE(snapshot.has_value() && snapshot->has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"snapshot", "synchronized"}));
  EXPECT_NE(**caught_up, **snapshot);

  seen.clear();
  // Removes the snapshot subscription. An unknown id and an unknown thread are ignored, so from
  // here on `seen` fills only through the `caught_up` subscription.
  engine_->unsubscribe_thread("t1", **snapshot);
  engine_->unsubscribe_thread("t1", 9999);
  engine_->unsubscribe_thread("nobody", 1);
  auto sent = send(decide_test::message("m1"));
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  // There is no wait after `send`, so the new events have already been delivered when dispatch
  // returns.
  ASSERT_FALSE(seen.empty());
  std::uint64_t previous = *created;
  // Every entry must be an event, in rising sequence above the create's. The last one equals the
  // number `send` returned, so dispatch answers with its last stored sequence.
  for (const auto& entry : seen) {
    ASSERT_EQ(entry.rfind("event ", 0), 0u) << entry;
    const std::uint64_t sequence = std::stoull(entry.substr(6));
    EXPECT_GT(sequence, previous);
    previous = sequence;
  }
  EXPECT_EQ(previous, *sent);
}

// The subscribe call itself delivers the snapshot and "synchronized" (2 calls). The third call,
// the first event of `m1`, returns false. No further event of that commit or of `m2` reaches the
// subscriber, so `calls` stays at 3.
TEST_F(EngineTest, SubscriberWhoseClientWentAwayIsDropped) {
  ASSERT_TRUE(send(decide_test::create()).has_value());
  int calls = 0;
  auto id = run(engine_->subscribe_thread("t1", std::nullopt, [&calls](const contract::ThreadStreamItem&) {
    ++calls;
    return calls < 3;  // the client goes away on its third item
  }));
  ASSERT_TRUE(id.has_value() && id->has_value());
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(send(decide_test::message("m1")).has_value());
  EXPECT_EQ(calls, 3);
  ASSERT_TRUE(send(decide_test::message("m2", "More", decide_test::queue_after())).has_value());
  EXPECT_EQ(calls, 3);
}

TEST_F(EngineTest, EffectsRunThroughTheExecutorOldestFirst) {
  auto executor = std::make_shared<RecordingExecutor>();
  // Fails the turn-start effect, so the test can read how a failure is stored.
  executor->fail_type_ = "provider-turn.start";
  ASSERT_TRUE(send(decide_test::create()).has_value());
  // Without an executor the effect stays pending.
  ASSERT_TRUE(send(decide_test::message("m1")).has_value());
  // 50 ms gives any worker time to act; the effect is still pending because no executor is set.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_effects WHERE status = 'pending'"), 1);

  engine_->set_executor(executor);
  // If this replaced the first executor, `executor` would see nothing and the wait below would
  // time out.
  engine_->set_executor(std::make_shared<RecordingExecutor>());  // a second offer is dropped
  engine_->wake_worker("t1");
  // The worker runs on the runtime's threads, so the test polls the table instead of awaiting the
  // worker.
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM engine_effects WHERE status = 'failed'") == 1; }));
  ASSERT_EQ(executor->seen().size(), 1u);
  EXPECT_EQ(executor->seen()[0].request.type_name(), "provider-turn.start");
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_effects WHERE last_error = 'the agent is gone'"), 1);

  // Waking a thread without pending effects does nothing visible.
  engine_->wake_worker("t1");
  // The sleep gives a stray second run time to happen before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(executor->seen().size(), 1u);
}

// The commit that first gives a thread an effect starts the thread's worker, whose first pass is
// due from its start: the effect runs without any later wake-up, once.
TEST_F(EngineTest, AThreadsFirstEffectRunsAsSoonAsItIsStored) {
  // The executor is set before any commit, so no wake-up call is needed for the effect to run.
  auto executor = std::make_shared<RecordingExecutor>();
  engine_->set_executor(executor);
  ASSERT_TRUE(send(decide_test::create()).has_value());
  ASSERT_TRUE(send(decide_test::message("m1")).has_value());
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM engine_effects WHERE status = 'completed'") == 1; }));
  // The extra wait after completion shows that the effect is not run a second time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(executor->seen().size(), 1u);
  EXPECT_EQ(executor->seen()[0].request.type_name(), "provider-turn.start");
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_effects"), 1);
}

// The effect rows are dated by the engine clock, as its events are: stored at the command's time,
// claimed and finished at the worker's, retired at the restart's.
class EngineEffectTimes : public engine_test::EngineFixture {
 protected:
  // A still clock, so each stored time is exactly the one the test last set.
  EngineEffectTimes() : EngineFixture(Clock::still) {}

  // The one effect's status and its creation and change times, joined by "|".
  std::string effect() {
    // Reads the first effect row, or "none" if there is no row.
    return database_
        .call_blocking([](storage::Connection& conn) -> std::expected<std::string, storage::StorageError> {
          auto statement = conn.prepare("SELECT status || '|' || created_at || '|' || updated_at FROM engine_effects");
          if (!statement) return std::unexpected(statement.error());
          auto row = (*statement)->step();
          if (!row) return std::unexpected(row.error());
          if (!*row) return std::string("none");
          return std::string((*statement)->column_text(0));
        })
        .value();
  }

  // Builds the expected string with the same formatting the stored times use. For example
  // `row("pending", 10, 10)` gives the status and `at(10)` twice.
  static std::string row(std::string_view status, int created, int updated) {
    return std::string(status) + "|" + decide_test::at(created).format() + "|" + decide_test::at(updated).format();
  }
};

TEST_F(EngineEffectTimes, StoredAndRunAtTheEngineClocksTime) {
  set_time(decide_test::at(10));
  ASSERT_TRUE(send(decide_test::create()).has_value());
  ASSERT_TRUE(send(decide_test::message("m1")).has_value());
  // Stored at 10 and untouched since, so both times read 10.
  EXPECT_EQ(effect(), row("pending", 10, 10));

  set_time(decide_test::at(20));
  engine_->set_executor(std::make_shared<RecordingExecutor>());
  engine_->wake_worker("t1");
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM engine_effects WHERE status = 'completed'") == 1; }));
  // Creation keeps 10; the worker's pass at 20 sets the change time.
  EXPECT_EQ(effect(), row("completed", 10, 20));
}

TEST_F(EngineEffectTimes, RetiredAtTheRestartsTime) {
  set_time(decide_test::at(10));
  ASSERT_TRUE(send(decide_test::create()).has_value());
  ASSERT_TRUE(send(decide_test::message("m1")).has_value());

  set_time(decide_test::at(30));
  // A second engine on the same database and runtime stands in for the next start, while `engine_`
  // stays alive.
  Engine restarted(database_, runtime_, options());
  auto recovered = run(restarted.recover());
  ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
  // The restart's repair cancels the still-pending effect, dated 30 by the clock.
  EXPECT_EQ(effect(), row("cancelled", 10, 30));
}

TEST_F(EngineTest, ObservationsOfMissingThreadsAndLiveItems) {
  // Observing a thread that does not exist gives an empty result rather than an error.
  auto nothing = run(engine_->observe("missing", [](const contract::ThreadProjection&, DateTimeUtc) {
    return std::vector<contract::Observation>{};
  }));
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());

  ASSERT_TRUE(send(decide_test::create()).has_value());
  ASSERT_TRUE(send(decide_test::message("m1")).has_value());
  const auto stored_before = count("SELECT COUNT(*) FROM engine_events");

  std::vector<std::string> live;
  // Collects the ids of live items only; snapshots and events are ignored.
  auto id = run(engine_->subscribe_thread("t1", std::nullopt, [&live](const contract::ThreadStreamItem& item) {
    if (const auto* l = std::get_if<contract::stream::Live>(&item)) live.push_back((*l->item).id);
    return true;
  }));
  ASSERT_TRUE(id.has_value());

  contract::TurnItem item;
  bool have_item = false;
  // Copies the thread's latest turn item to resend it as a streaming update.
  ASSERT_TRUE(run(engine_->read("t1", [&](const std::optional<contract::ThreadProjection>& p) {
                if (p && !p->turn_items.empty()) {
                  item = p->turn_items.back();
                  have_item = true;
                }
              })).has_value());
  ASSERT_TRUE(have_item);
  item.title = "streaming";
  contract::TurnItem stray = item;
  // Same item, but under a thread that is neither `t1` nor its child.
  stray.thread_id = "not-a-child";
  stray.id = "stray";

  // The ingested items store no events and return an empty result. Only the item of `t1` is
  // published live, so the stray one is dropped.
  auto ingested = run(engine_->ingest("t1", [&](const contract::ThreadProjection&, const agent::engine::ingest::Children&,
                                               DateTimeUtc) {
    agent::engine::ingest::Ingested out;
    out.items = {item, stray};
    return out;
  }));
  ASSERT_TRUE(ingested.has_value());
  EXPECT_TRUE(ingested->empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_events"), stored_before);
  EXPECT_EQ(live, std::vector<std::string>{item.id});

  std::optional<std::string> title;
  // The read shows the new title while the event count stayed the same: the live update is held by
  // the engine, not written to the log.
  ASSERT_TRUE(run(engine_->read("t1", [&](const std::optional<contract::ThreadProjection>& p) {
                for (const auto& held : p->turn_items) {
                  if (held.id == item.id) title = held.title;
                }
              })).has_value());
  EXPECT_EQ(title, "streaming");
}

TEST_F(EngineTest, RecoveryRetiresOpenEffectsAfterARestart) {
  ASSERT_TRUE(send(decide_test::create()).has_value());
  ASSERT_TRUE(send(decide_test::message("m1")).has_value());
  // The previous process had claimed the effect when it stopped.
  auto claimed = database_.call_blocking(
      [](storage::Connection& conn) { return store::claim_next_effect(conn, "t1", decide_test::at(0)); });
  ASSERT_TRUE(claimed.has_value() && claimed->has_value());

  Engine restarted(database_, runtime_, options());
  auto executor = std::make_shared<RecordingExecutor>();
  restarted.set_executor(executor);
  auto recovered = run(restarted.recover());
  ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
  // Repair leaves no pending or running effects, marks the claimed one with the restart message,
  // and clears every thread's recovery mark.
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_effects WHERE status IN ('pending', 'running')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_effects WHERE last_error = 'The app restarted.'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_thread_shells WHERE needs_recovery = 1"), 0);
  // Nothing reaches the executor after resuming, because repair retired the only effect.
  ASSERT_TRUE(run(restarted.resume_effects()).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(executor->seen().empty());
}

// Start-up repair of several marked threads when the database fails part-way: every thread is
// either settled with its mark cleared or left exactly as it was, nothing is published for a thread
// whose rows were not stored, and the next repair settles each thread once.
TEST_F(EngineTest, RecoveryThatFailsPartWayLeavesEveryThreadWholeOrUntouched) {
  // Each thread is created and sent a message, which leaves it marked for repair (checked below).
  const std::vector<std::string> threads = {"a", "b", "c"};
  for (const auto& id : threads) {
    ASSERT_TRUE(send(decide_test::create(id)).has_value());
    auto sent = decide_test::message("m-" + id);
    sent.command_id = "send-" + id;
    sent.thread_id = id;
    ASSERT_TRUE(send(sent).has_value());
  }
  auto exec = [this](std::string sql) {
    auto done = database_.call_blocking([sql](storage::Connection& conn) { return conn.execute(sql); });
    ASSERT_TRUE(done.has_value()) << done.error().message();
  };
  auto events_of = [this](const std::string& id) {
    return count(("SELECT COUNT(*) FROM engine_events WHERE thread_id = '" + id + "'").c_str());
  };
  auto marked = [this](const std::string& id) {
    return count(("SELECT needs_recovery FROM engine_thread_shells WHERE thread_id = '" + id + "'").c_str()) == 1;
  };
  std::map<std::string, std::int64_t> before;
  for (const auto& id : threads) {
    ASSERT_TRUE(marked(id)) << id;
    before[id] = events_of(id);
  }

  // The new engine's first subscription makes it load and cache `c`, so `c` is repaired from cache
  // while `a` and `b` are read from storage.
  Engine restarted(database_, runtime_, options());
  // One thread cached (and listened to) before the repair, the others read by it.
  std::mutex mutex;
  std::vector<std::uint64_t> published;
  auto subscribed = run(restarted.subscribe_thread("c", std::nullopt, [&](const contract::ThreadStreamItem& item) {
    std::lock_guard lock(mutex);
    if (const auto* event = std::get_if<contract::stream::Event>(&item)) published.push_back(event->sequence);
    return true;
  }));
  ASSERT_TRUE(subscribed && *subscribed);

  // Aborts every event insert for `b`, so the repair fails part-way through.
  exec("CREATE TRIGGER fail_b BEFORE INSERT ON engine_events WHEN NEW.thread_id = 'b' "
       "BEGIN SELECT RAISE(ABORT, 'the disk is gone'); END");
  auto failed = run(restarted.recover());
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("the disk is gone"), std::string::npos) << failed.error().message();
  // A cleared mark must come with new events and a kept mark with none; any other mix means a
  // thread was half settled.
  for (const auto& id : threads) {
    const bool settled = !marked(id);
    EXPECT_EQ(events_of(id) > before[id], settled) << id << " is half settled";
  }
  EXPECT_TRUE(marked("b"));
  EXPECT_EQ(events_of("b"), before["b"]);
  // If `c` was not settled, it must not have published events whose rows were rolled back.
  if (marked("c")) {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(published.empty());
  }

  exec("DROP TRIGGER fail_b");
  // After the trigger is dropped, the repair settles every thread still marked.
  auto recovered = run(restarted.recover());
  ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
  std::optional<std::int64_t> settling;
  for (const auto& id : threads) {
    EXPECT_FALSE(marked(id)) << id;
    // The threads are alike: each is settled by the same number of events, stored once.
    const auto added = events_of(id) - before[id];
    EXPECT_GT(added, 0) << id;
    if (!settling) settling = added;
    EXPECT_EQ(added, *settling) << id;
    auto projection = run(restarted.projection(id));
    ASSERT_TRUE(projection && *projection) << id;
    for (const auto& r : (*projection)->runs) EXPECT_FALSE(contract::is_in_flight(r.status)) << id;
  }
  std::lock_guard lock(mutex);
  // `c` published exactly the events of its one settling, in order, ending at its highest stored
  // sequence. It published none twice across the two repairs.
  EXPECT_EQ(static_cast<std::int64_t>(published.size()), *settling);
  EXPECT_TRUE(std::is_sorted(published.begin(), published.end()));
  EXPECT_EQ(static_cast<std::int64_t>(published.back()),
            count("SELECT max(sequence) FROM engine_events WHERE thread_id = 'c'"));
}

// A thread whose events an earlier version stored too deep to read back fails alone in the start-up
// repair: it is reported and left marked, while the thread beside it, killed mid-turn, settles and
// the repair succeeds.
TEST_F(EngineTest, RecoverySettlesTheOtherThreadsWhenOneCannotBeRead) {
  for (const std::string id : {"deep", "killed"}) {
    ASSERT_TRUE(send(decide_test::create(id)).has_value());
    auto sent = decide_test::message("m-" + id);
    sent.command_id = "send-" + id;
    sent.thread_id = id;
    ASSERT_TRUE(send(sent).has_value());
  }
  // A tool input 130 levels deep, written as it was stored before the store refused such events.
  boost::json::value input = "bottom";
  for (int i = 0; i < 130; ++i) {
    boost::json::array outer;
    outer.push_back(std::move(input));
    input = std::move(outer);
  }
  contract::TurnItem item;
  item.id = "item-deep";
  item.thread_id = "deep";
  item.updated_at = decide_test::at(5);
  item.body = contract::DynamicToolBody{"deep", std::nullopt, std::move(input), std::nullopt};
  contract::DomainEvent deep;
  deep.id = "event-deep";
  deep.thread_id = "deep";
  deep.occurred_at = item.updated_at;
  deep.body = contract::DomainEventBody::make<contract::DomainEventType::turn_item_updated>(std::move(item));
  // Serialized and inserted by hand, bypassing the store, so the event is stored even though the
  // store would refuse it.
  std::string text;
  contract::append_json(text, deep);
  auto inserted = database_.call_blocking([&text](storage::Connection& conn) {
    return conn.execute(
        "INSERT INTO engine_events (event_id, thread_id, run_id, command_id, type, occurred_at, event) "
        "VALUES ('event-deep', 'deep', NULL, NULL, 'turn-item.updated', '2024-01-01T00:00:05.000Z', ?1)",
        text);
  });
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  auto marked = [this](const std::string& id) {
    return count(("SELECT needs_recovery FROM engine_thread_shells WHERE thread_id = '" + id + "'").c_str()) == 1;
  };
  ASSERT_TRUE(marked("deep") && marked("killed"));
  const std::int64_t deep_events = count("SELECT COUNT(*) FROM engine_events WHERE thread_id = 'deep'");

  auto faults = std::make_shared<std::vector<std::string>>();
  auto restarted_options = options();
  // The collector sits behind a shared pointer, so the copy of the callback held in the options
  // writes to the same vector the test reads.
  restarted_options.reports.fault = [faults](std::string_view kind, std::string_view text) {
    faults->push_back(std::string(kind) + ": " + std::string(text));
  };
  Engine restarted(database_, runtime_, restarted_options);
  // Repair succeeds as a whole even though one thread cannot be read.
  auto recovered = run(restarted.recover());
  ASSERT_TRUE(recovered.has_value()) << recovered.error().message();

  EXPECT_FALSE(marked("killed"));
  auto killed = run(restarted.projection("killed"));
  ASSERT_TRUE(killed && *killed);
  ASSERT_FALSE((*killed)->runs.empty());
  for (const auto& r : (*killed)->runs) EXPECT_FALSE(contract::is_in_flight(r.status));

  // `deep` keeps its mark and gains no events. Exactly one fault is reported, naming the
  // unreadable value.
  EXPECT_TRUE(marked("deep"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_events WHERE thread_id = 'deep'"), deep_events);
  ASSERT_EQ(faults->size(), 1u);
  EXPECT_TRUE(faults->front().starts_with("AgentRecovery: a stored value could not be read: ")) << faults->front();
  auto unreadable = run(restarted.projection("deep"));
  ASSERT_FALSE(unreadable.has_value());
  // Reading `deep` still fails, with the JSON kind of storage error.
  EXPECT_EQ(unreadable.error().kind, storage::StorageError::Json);
}

TEST_F(EngineTest, SnapshotListsArchivedRowsLast) {
  ASSERT_TRUE(send(decide_test::create("a")).has_value());
  ASSERT_TRUE(send(decide_test::create("b")).has_value());
  ASSERT_TRUE(send(decide_test::create("c")).has_value());
  // Archiving is not a command the engine takes; the archived mark arrives as a thread row.
  dispatch::ObserveFn archive = [](const contract::ThreadProjection& p, DateTimeUtc now) {
    contract::AppThread thread = p.thread;
    thread.archived_at = now;
    return std::vector<contract::Observation>{contract::Observation::thread_level(
        contract::DomainEventBody::make<contract::DomainEventType::thread_metadata_updated>(thread))};
  };
  ASSERT_TRUE(run(engine_->observe("a", archive)).has_value());
  auto snapshot = run(engine_->shell_snapshot());
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_EQ(snapshot->rows.size(), 3u);
  // `c` and `b` come first, in that order, and the archived `a` comes last.
  EXPECT_EQ(snapshot->rows[0].id, "c");
  EXPECT_EQ(snapshot->rows[1].id, "b");
  EXPECT_EQ(snapshot->rows[2].id, "a");
  // The snapshot carries the highest sequence in the log, so it is current with every event stored
  // so far.
  EXPECT_EQ(snapshot->sequence, static_cast<std::uint64_t>(count("SELECT MAX(sequence) FROM engine_events")));
}

}  // namespace

}  // namespace agent_engine_dispatch_engine_test

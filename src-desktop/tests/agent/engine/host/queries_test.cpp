// The facade's queries and guards against a real engine: thread lists per worktree, the worktree
// and row of a thread, open requests, queued messages and stopping a worktree's sessions.

#include "agent/engine/contract/run.hpp"
#include "support/agent_error.hpp"
#include "chat_fixture.hpp"

namespace agent_engine_host_queries_test {

namespace {

using namespace chat_test;

class ChatQueriesTest : public ChatFixture {
 protected:
  // Every test starts with the facade already open on its own data folder, so each case only adds
  // the threads and runs it needs.
  void SetUp() override { open_chat(); }
};

TEST_F(ChatQueriesTest, ThreadsOfAWorktreeAreFoundByTheirPathExactlyAsWrittenNewestFirst) {
  create("t1", "/work/repo");
  create("t2", "/work/other");
  create("t3", "/work/repo");
  // Reduces a list query to thread ids in answer order; a failed query throws with its message so
  // the expectation shows why it failed.
  auto ids = [&](std::vector<std::string> worktrees) {
    auto rows = run(chat().threads_in(std::move(worktrees)));
    if (!rows) throw std::runtime_error(rows.error().message());
    std::vector<std::string> out;
    for (const auto& row : *rows) out.push_back(row.id);
    return out;
  };
  EXPECT_EQ(ids({"/work/repo"}), (std::vector<std::string>{"t3", "t1"}));
  // Rows from several worktrees are merged into one order rather than grouped per worktree: t3,
  // t2, t1 follows creation order reversed.
  EXPECT_EQ(ids({"/work/repo", "/work/other"}), (std::vector<std::string>{"t3", "t2", "t1"}));
  // No normalisation: a trailing separator names another worktree.
  EXPECT_EQ(ids({"/work/repo/"}), std::vector<std::string>{});
  // A thread that changed later comes first.
  ASSERT_TRUE(run(chat().rename_thread("t1", "Newer", Caller::Window)));
  // Renaming t1 counts as a later change, so it moves ahead of t3 even though t3 was created after
  // it.
  EXPECT_EQ(ids({"/work/repo"}), (std::vector<std::string>{"t1", "t3"}));
}

// A thread that cannot be read has no worktree and no row, and says why: it is listed, so it is
// never answered as an unknown one.
TEST_F(ChatQueriesTest, AThreadThatCannotBeReadHasNoWorktreeAndNoRowAndSaysWhy) {
  create("t1", "/work/repo");
  EXPECT_EQ(run(chat().worktree_of("t1")), "/work/repo");
  auto nowhere = run(chat().worktree_of("nope"));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "Unknown thread.");
  auto unknown = run(chat().shell("nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown thread.");

  // Its stored events no longer read (a fresh start, so nothing is cached).
  exec("UPDATE engine_events SET event = 'not json' WHERE thread_id = 't1'");
  // Dropping and reopening the facade makes both queries below read the corrupted events from the
  // database.
  chat_.reset();
  open_chat();
  auto lost = run(chat().worktree_of("t1"));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().message().starts_with("a stored value could not be read: ")) << lost.error().message();
  auto broken = run(chat().shell("t1"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("a stored value could not be read: ")) << broken.error().message();
}

TEST_F(ChatQueriesTest, OnlyAPendingRequestWithANativeIdAndADetailIsOpen) {
  create("t1");
  ASSERT_TRUE(send("Run the tests", "m1"));
  const std::string run_id = runs().back().id;
  start_turn(run_id);

  // One detail is shared by every request below, so the cases differ only in status, native id and
  // whether a detail is stored.
  contract::RequestDetail detail;
  detail.body = agent::model::CommandExecutionApproval{"make test", std::nullopt, std::nullopt, std::nullopt};
  detail.options.push_back(agent::model::RequestOption{"once", "Allow once", std::nullopt,
                                                       agent::model::RequestOptionKind::allow_once});
  detail.native_item_id = "item-7";
  using Status = contract::RuntimeRequestStatus;
  add_request(run_id, "open", Status::pending, "native-1", detail);
  add_request(run_id, "resolved", Status::resolved, "native-2", detail);
  add_request(run_id, "expired", Status::expired, "native-3", detail);
  add_request(run_id, "cancelled", Status::cancelled, "native-4", detail);
  // A pending status alone is not enough: without a native id this request is treated as closed.
  add_request(run_id, "no-native-id", Status::pending, std::nullopt, detail);
  add_request(run_id, "no-detail", Status::pending, "native-6", std::nullopt);

  auto open = run(chat().pending_request("t1", "open"));
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(open->native_id, "native-1");
  EXPECT_EQ(open->body, detail.body);
  EXPECT_EQ(open->options, detail.options);
  EXPECT_EQ(open->native_item_id, "item-7");

  // All six cases, including an id that was never asked, get one message, so the answer never
  // tells which condition failed.
  for (const char* closed : {"resolved", "expired", "cancelled", "no-native-id", "no-detail", "never-asked"}) {
    auto answer = run(chat().pending_request("t1", closed));
    ASSERT_FALSE(answer) << closed;
    EXPECT_EQ(answer.error(), "This request is no longer open.") << closed;
  }
  // An unknown thread gives the same closed-request message, not the "Unknown thread." answer the
  // other queries give.
  auto unknown = run(chat().pending_request("nope", "open"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "This request is no longer open.");
}

TEST_F(ChatQueriesTest, AQueuedMessageIsFoundUntilItStarts) {
  create("t1");
  ASSERT_TRUE(send("First", "m1"));
  // The first message becomes the active run, not a queued one, so the queue still counts as empty
  // here.
  ASSERT_TRUE(run(chat().require_empty_queue("t1")));
  ASSERT_TRUE(send("Second", "m2"));
  const auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  // The second message waits behind the first, which has not ended.
  ASSERT_EQ(all[1].status, contract::RunStatus::queued);

  auto queued = run(chat().queued("t1", "m2"));
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(queued->queued_run_id, all[1].id);
  // The answer names both the waiting run and the active run it is queued behind.
  EXPECT_EQ(queued->active_run_id, all[0].id);
  EXPECT_FALSE(queued->has_pending_request);

  // The message that already started is not in the queue.
  auto started = run(chat().queued("t1", "m1"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "agent_queue_missing");

  auto locked = run(chat().require_empty_queue("t1"));
  ASSERT_FALSE(locked);
  // Once a message is queued, the queue check refuses with this code.
  EXPECT_EQ(locked.error(), "agent_queue_settings_locked");
  auto unknown = run(chat().queued("nope", "m2"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown thread.");
}

TEST_F(ChatQueriesTest, StoppingAWorktreeStopsEachOfItsSessionsAndNoOther) {
  // With no live sessions the call succeeds and issues no stop.
  run(chat().stop_worktree("/work/repo"));
  EXPECT_TRUE(sessions_->calls("stop").empty());

  sessions_->set_live("t1", "/work/repo");
  // This path differs from the asked one only by a doubled and a trailing separator and is still
  // stopped, unlike the exact match of threads_in.
  sessions_->set_live("t2", "/work//repo/");
  sessions_->set_live("t3", "/work/repository");
  run(chat().stop_worktree("/work/repo"));
  const auto stops = sessions_->calls("stop");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0].key, "t1");
  EXPECT_EQ(stops[1].key, "t2");
  // A path that merely begins with the asked one is not stopped, so t3 is still live.
  EXPECT_EQ(sessions_->live_in("/work/repository"), std::vector<std::string>{"t3"});
}

}  // namespace

}  // namespace agent_engine_host_queries_test

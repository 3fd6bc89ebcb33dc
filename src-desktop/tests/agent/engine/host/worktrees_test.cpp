// What the facade tells the worktree commands before a worktree is removed: whether messages wait
// in a thread's queue.

#include "agent/engine/contract/run.hpp"
#include "support/agent_error.hpp"
#include "chat_fixture.hpp"

namespace agent_engine_host_worktrees_test {

namespace {

using namespace chat_test;

class ChatWorktreesTest : public ChatFixture {
 protected:
  void SetUp() override { open_chat(); }
};

TEST_F(ChatWorktreesTest, QueuedMessagesAreSeenUntilTheQueueEmpties) {
  create("t1");
  EXPECT_EQ(run(chat().has_queued_messages("t1")), false);
  // The first message starts at once: it is not waiting.
  ASSERT_TRUE(send("First", "m1"));
  EXPECT_EQ(run(chat().has_queued_messages("t1")), false);
  ASSERT_TRUE(send("Second", "m2"));
  ASSERT_EQ(runs().at(1).status, contract::RunStatus::queued);
  EXPECT_EQ(run(chat().has_queued_messages("t1")), true);
  ASSERT_TRUE(run(chat().cancel_queued("t1", "m2", Caller::Window)));
  EXPECT_EQ(run(chat().has_queued_messages("t1")), false);

  auto unknown = run(chat().has_queued_messages("nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown thread.");
}

}  // namespace

}  // namespace agent_engine_host_worktrees_test

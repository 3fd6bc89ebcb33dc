/*
 * Tests a bounded control channel that carries terminal requests, each with a one-shot reply,
 * together with the reply pair on its own. Senders queue messages with `try_send`, and the
 * receiver takes them with `try_receive` and is signalled through a pollable wake descriptor. The
 * tests cover the capacity limit, the `full` and `closed` outcomes, and replies closed when a
 * message or the receiver is dropped. They also cover `Disconnected` once every sender copy is
 * gone and reply waits bounded by a deadline.
 */
#include "workspace/terminal/control.hpp"

#include <poll.h>

#include <chrono>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

namespace workspace::terminal {
namespace workspace_terminal_control_test {
namespace {

using namespace std::chrono_literals;

// Keeps the reply receiver beside the message, because the message is moved into the channel while
// the test still waits on its reply.
struct Sent {
  Control message;
  ReplyReceiver reply;
};

Sent input(std::string bytes) {
  auto [sender, receiver] = make_reply();
  // The reply sender travels inside the message, so whoever handles it answers the waiting
  // receiver.
  return Sent{Control{Input{std::move(bytes)}, std::move(sender)}, std::move(receiver)};
}

// The two-second default is long enough that the under-one-second checks show a wait ended early
// rather than timed out.
std::chrono::steady_clock::time_point soon(std::chrono::milliseconds in = 2s) {
  return std::chrono::steady_clock::now() + in;
}

bool readable(int fd) {
  // A zero timeout makes `poll` only check readiness; it returns 1 only when the descriptor is
  // readable.
  pollfd polled{fd, POLLIN, 0};
  return ::poll(&polled, 1, 0) == 1;
}

TEST(ControlChannel, HoldsSixteenMessagesInOrderAndRefusesMore) {
  auto channel = make_control_channel();
  ASSERT_TRUE(channel.has_value());
  auto& [sender, receiver] = *channel;
  std::vector<ReplyReceiver> replies;
  for (std::size_t i = 0; i < control_capacity; ++i) {
    Sent sent = input(std::to_string(i));
    EXPECT_EQ(sender.try_send(std::move(sent.message)), SendOutcome::sent) << i;
    replies.push_back(std::move(sent.reply));
  }
  Sent extra = input("extra");
  EXPECT_EQ(sender.try_send(std::move(extra.message)), SendOutcome::full);
  // The refused message is dropped at once: its slot is closed, its waiter does not wait.
  const auto start = std::chrono::steady_clock::now();
  // A `nullopt` here, returned well before the deadline, shows the reply was closed, not timed
  // out.
  EXPECT_EQ(extra.reply.wait_until(soon()), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  EXPECT_TRUE(readable(receiver.wake_fd()));
  // Clearing the wake descriptor leaves the sixteen messages queued, so wake state and queue
  // contents are separate.
  receiver.clear_wake();
  EXPECT_FALSE(readable(receiver.wake_fd()));
  for (std::size_t i = 0; i < control_capacity; ++i) {
    auto received = receiver.try_receive();
    auto* message = std::get_if<Control>(&received);
    ASSERT_NE(message, nullptr) << i;
    EXPECT_EQ(std::get<Input>(message->request).bytes, std::to_string(i));
    // Answering each message in turn shows that each reply reaches its own waiter in sending
    // order.
    message->reply.send({});
    EXPECT_EQ(replies[i].wait_until(soon()), std::optional<ControlResult>(ControlResult{}));
  }
  // `Empty`, not `Disconnected`, because the sender is still alive.
  EXPECT_TRUE(std::holds_alternative<ControlReceiver::Empty>(receiver.try_receive()));
  EXPECT_FALSE(receiver.pending());
}

TEST(ControlChannel, DroppingTheReceiverClosesQueuedRepliesAndRefusesSends) {
  auto channel = make_control_channel();
  ASSERT_TRUE(channel.has_value());
  ControlSender sender = std::move(channel->first);
  Sent queued = input("queued");
  ASSERT_EQ(sender.try_send(std::move(queued.message)), SendOutcome::sent);
  { ControlReceiver dropped(std::move(channel->second)); }
  // The waiter learns at once that no reply will come.
  const auto start = std::chrono::steady_clock::now();
  // Dropping the receiver closes the replies of messages still queued.
  EXPECT_EQ(queued.reply.wait_until(soon()), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  Sent late = input("late");
  // After the receiver is gone, sends report `closed`, distinct from `full`.
  EXPECT_EQ(sender.try_send(std::move(late.message)), SendOutcome::closed);
}

TEST(ControlChannel, TheReceiverLearnsWhenEverySenderIsGoneAfterTheQueue) {
  auto channel = make_control_channel();
  ASSERT_TRUE(channel.has_value());
  ControlReceiver receiver = std::move(channel->second);
  std::optional<ControlSender> first(std::move(channel->first));
  // A copied sender keeps the channel connected until every copy is released.
  std::optional<ControlSender> copy(*first);
  Sent sent = input("last words");
  ASSERT_EQ(first->try_send(std::move(sent.message)), SendOutcome::sent);
  // Cleared before the first sender goes, so the readable check below reflects only the last
  // sender's release.
  receiver.clear_wake();
  first.reset();
  // A message queued before its sender was destroyed is still delivered.
  EXPECT_TRUE(std::holds_alternative<Control>(receiver.try_receive()));
  EXPECT_TRUE(std::holds_alternative<ControlReceiver::Empty>(receiver.try_receive())) << "a copy still sends";
  copy.reset();
  EXPECT_TRUE(readable(receiver.wake_fd())) << "the last sender's going wakes the thread";
  EXPECT_TRUE(std::holds_alternative<ControlReceiver::Disconnected>(receiver.try_receive()));
}

TEST(Reply, WaitsUntilTheDeadlineOrTheReply) {
  {
    auto [sender, receiver] = make_reply();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receiver.wait_until(soon(100ms)), std::nullopt);
    // With no reply, the wait returns `nullopt` only after the deadline has passed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  }
  {
    auto [sender, receiver] = make_reply();
    // The sender is moved into the thread, and its error string must reach the waiter unchanged.
    std::thread replier([sender = std::move(sender)]() mutable {
      std::this_thread::sleep_for(30ms);
      sender.send(std::unexpected(std::string("The terminal input queue is full.")));
    });
    const auto answer = receiver.wait_until(soon());
    replier.join();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, ControlResult(std::unexpected(std::string("The terminal input queue is full."))));
  }
}

}  // namespace
}  // namespace workspace_terminal_control_test
}  // namespace workspace::terminal

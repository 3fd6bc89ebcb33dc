// The unbounded queue on a real multi-threaded runtime.

#include "runtime/queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"

namespace runtime_queue_test {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class QueueTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{runtime::RuntimeOptions{.async_threads = 4, .blocking_threads = 2}};

  // Everything up to the end of the stream, received by one task on the runtime.
  template <class T>
  std::vector<T> all(runtime::QueueReceiver<T>& rx, std::chrono::milliseconds limit = 10s) {
    std::vector<T> out;
    auto receive_all = [](runtime::QueueReceiver<T>& from, std::vector<T>& into) -> asio::awaitable<void> {
      while (auto item = co_await from.receive()) into.push_back(std::move(*item));
    };
    if (!rt.block_on(runtime::timeout(receive_all(rx, out), limit))) ADD_FAILURE() << "the stream did not end";
    return out;
  }
};

TEST_F(QueueTest, EndsAfterTheLastSenderWithNothingBufferedLost) {
  auto [tx, rx] = runtime::make_queue<std::string>();
  {
    auto second = tx;
    EXPECT_TRUE(tx.send("a"));
    EXPECT_TRUE(second.send("b"));
    tx.reset();
    EXPECT_FALSE(tx.send("after reset"));
    EXPECT_FALSE(rx.senders_gone());  // `second` still counts
    EXPECT_TRUE(second.send("c"));
  }
  EXPECT_TRUE(rx.senders_gone());
  EXPECT_EQ(all(rx), (std::vector<std::string>{"a", "b", "c"}));
  // The end stays the end.
  EXPECT_EQ(rt.block_on(rx.receive()), std::nullopt);
}

// A receiver already waiting when the last sender goes is woken with the end.
TEST_F(QueueTest, AWaitingReceiverSeesTheEndWhenTheLastSenderGoes) {
  auto [tx, rx] = runtime::make_queue<int>();
  auto waiting = asio::co_spawn(rt.executor(), rx.receive(), asio::use_future);
  std::this_thread::sleep_for(20ms);
  { auto moved = std::move(tx); }
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::nullopt);
}

TEST_F(QueueTest, ACancelledReceiveLosesNothing) {
  auto [tx, rx] = runtime::make_queue<int>();
  // Nothing there: the wait times out.
  EXPECT_EQ(rt.block_on(runtime::timeout(rx.receive(), 10ms)), std::nullopt);

  // Receives time out all the time while a thread sends: every item still arrives once, in order.
  // The sender waits for a time-out after every burst, so that given-up waits and sends really
  // alternate however slow this machine is; within a burst they race.
  constexpr int count = 2000;
  constexpr int burst = 64;
  std::atomic<int> timeouts{0};
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::thread sender([tx = std::move(tx), &timeouts, deadline] {
    for (int i = 0; i < count; ++i) {
      tx.send(i);
      if (i % burst == burst - 1) {
        const int seen = timeouts.load();
        while (timeouts.load() == seen && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20us);
      }
    }
  });
  std::vector<int> got;
  // A lost item would leave the loop waiting for it: bounded, so that the test fails instead.
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    auto item = rt.block_on(runtime::timeout(rx.receive(), 50us));
    if (!item) {
      ++timeouts;
      continue;
    }
    ASSERT_TRUE(item->has_value());
    got.push_back(**item);
  }
  sender.join();
  EXPECT_GE(timeouts.load(), count / burst - 1);
  std::vector<int> expected(count);
  for (int i = 0; i < count; ++i) expected[i] = i;
  EXPECT_EQ(got, expected);
  EXPECT_EQ(rt.block_on(rx.receive()), std::nullopt);
}

TEST_F(QueueTest, ManySendersOnSeveralThreadsKeepEachSendersOrder) {
  auto [tx, rx] = runtime::make_queue<std::pair<int, int>>();
  constexpr int threads = 6;
  constexpr int each = 5000;
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([t, copy = tx] {
      for (int i = 0; i < each; ++i) copy.send({t, i});
    });
  tx.reset();
  auto received = all(rx, 30s);
  for (auto& s : senders) s.join();

  ASSERT_EQ(received.size(), static_cast<std::size_t>(threads * each));
  std::map<int, int> next;
  for (auto [t, i] : received) {
    EXPECT_EQ(i, next[t]) << "sender " << t;
    next[t] = i + 1;
  }
}

TEST_F(QueueTest, SendsFailOnceTheReceiverIsGone) {
  auto [tx, rx] = runtime::make_queue<std::string>();
  EXPECT_TRUE(tx.send("kept"));
  EXPECT_TRUE(tx.open());
  EXPECT_EQ(rx.try_receive(), "kept");
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  EXPECT_TRUE(tx.send("dropped with the receiver"));
  rx.close();
  EXPECT_FALSE(tx.open());
  EXPECT_FALSE(tx.send("late"));
  { auto receiver = std::move(rx); }
  EXPECT_FALSE(tx.send("later"));
}

TEST_F(QueueTest, DrainTakesWhatIsQueuedInOrder) {
  auto [tx, rx] = runtime::make_queue<int>();
  for (int i = 0; i < 5; ++i) tx.send(i);
  auto batch = rx.drain();
  EXPECT_EQ(std::vector<int>(batch.begin(), batch.end()), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(rx.drain().empty());

  // The receiver takes what is queued in one go and hands it out one by one: a drain after a
  // receive still gives the rest first, then what was sent since.
  for (int i = 5; i < 10; ++i) tx.send(i);
  EXPECT_EQ(rx.try_receive(), 5);
  EXPECT_EQ(rt.block_on(rx.receive()), 6);
  tx.send(10);
  batch = rx.drain();
  EXPECT_EQ(batch, (std::vector<int>{7, 8, 9, 10}));
}

// A batch goes in as one send: in order, with nothing of another sender in between, and it wakes a
// receiver that waits for it.
TEST_F(QueueTest, SendAllQueuesItsItemsTogetherAndWakesAWaitingReceiver) {
  auto [tx, rx] = runtime::make_queue<std::string>();
  auto waiting = asio::co_spawn(rt.executor(), rx.receive(), asio::use_future);
  std::this_thread::sleep_for(20ms);
  std::vector<std::string> first{"a", "b"};
  EXPECT_TRUE(tx.send_all(first));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "a");

  // Two threads send batches of 100 numbered items: each batch arrives whole, in order.
  constexpr int batches = 200;
  constexpr int size = 100;
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t)
    senders.emplace_back([t, copy = tx] {
      for (int b = 0; b < batches; ++b) {
        std::vector<std::string> items;
        for (int i = 0; i < size; ++i) items.push_back(std::to_string(t) + ":" + std::to_string(b * size + i));
        copy.send_all(items);
      }
    });
  std::vector<std::string> empty;
  EXPECT_TRUE(tx.send_all(empty));
  tx.reset();
  auto received = all(rx, 30s);
  for (auto& s : senders) s.join();

  ASSERT_EQ(received.size(), 1u + 2u * batches * size);
  EXPECT_EQ(received[0], "b");
  for (std::size_t at = 1; at < received.size(); at += size) {
    const std::string sender = received[at].substr(0, 2);
    const int start = std::stoi(received[at].substr(2));
    EXPECT_EQ(start % size, 0) << "a batch starts at " << received[at];
    for (int i = 0; i < size; ++i)
      ASSERT_EQ(received[at + i], sender + std::to_string(start + i)) << "batches interleaved at " << at + i;
  }

  // Once the receiver is gone a batch is refused whole.
  auto [late_tx, late_rx] = runtime::make_queue<int>();
  late_rx.close();
  std::vector<int> late{1, 2};
  EXPECT_FALSE(late_tx.send_all(late));
}

}  // namespace

}  // namespace runtime_queue_test

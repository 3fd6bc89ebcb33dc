// Notify, Oneshot, Watch and the channel alias on a real multi-threaded runtime.

#include "harness.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace runtime_signal_test {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::Closed;
using runtime::Notify;
using runtime::Watch;
using runtime_test::cancel_on;
using runtime_test::finished;
using runtime_test::join;
using runtime_test::make_strand;
using runtime_test::start_until_suspended;

class SignalTest : public ::testing::Test {
 protected:
  // Four async threads let waiters on separate strands run truly in parallel.
  runtime::Runtime rt{{.async_threads = 4, .blocking_threads = 2}};
};

// The counter rises only after the wait resumes, so a test can tell exactly which waiter a
// notification reached.
asio::awaitable<void> wait_notified(Notify& notify, std::atomic<int>& woken) {
  co_await notify.notified();
  ++woken;
}

// ---- Notify ----

TEST_F(SignalTest, NotifyOneKeepsOnePermitWhenNobodyWaits) {
  Notify notify;
  notify.notify_one();
  // Permits do not pile up. The first wait below takes the single stored permit at once, and the
  // second finds none and times out after 30ms.
  notify.notify_one();  // still one permit
  const auto [first, second] = rt.block_on([](Notify& n) -> asio::awaitable<std::pair<bool, bool>> {
    const bool a = co_await runtime::timeout(n.notified(), 1s);
    const bool b = co_await runtime::timeout(n.notified(), 30ms);
    co_return std::pair{a, b};
  }(notify));
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
}

TEST_F(SignalTest, NotifyOneWakesWaitersInArrivalOrder) {
  Notify notify;
  std::atomic<int> a{0};
  std::atomic<int> b{0};
  // Each waiter gets its own strand. The first is suspended before the second starts, so its wait
  // is queued first.
  auto first = start_until_suspended(make_strand(rt), wait_notified(notify, a));
  auto second = start_until_suspended(make_strand(rt), wait_notified(notify, b));
  notify.notify_one();
  join(first);
  EXPECT_EQ(a, 1);
  // One notify_one wakes exactly one waiter; the second is still waiting until the next call.
  EXPECT_FALSE(finished(second));
  notify.notify_one();
  join(second);
  EXPECT_EQ(b, 1);
}

TEST_F(SignalTest, NotifyWaitersWakesEveryWaiterAndKeepsNothing) {
  Notify notify;
  std::atomic<int> woken{0};
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 5; ++i) waiters.push_back(start_until_suspended(make_strand(rt), wait_notified(notify, woken)));
  notify.notify_waiters();
  for (auto& w : waiters) join(w);
  EXPECT_EQ(woken, 5);
  // notify_waiters stores no permit, so a wait begun afterwards finds nothing and times out.
  EXPECT_FALSE(rt.block_on(runtime::timeout(notify.notified(), 30ms)));
}

TEST_F(SignalTest, WakeUpOfAWaiterThatGaveUpIsPassedOn) {
  Notify notify;
  auto strand = make_strand(rt);
  asio::cancellation_signal signal;
  std::atomic<int> gave_up_woken{0};
  std::atomic<int> next_woken{0};
  std::atomic<bool> aborted{false};
  auto gave_up = start_until_suspended(
      strand,
      [](Notify& n, std::atomic<int>& woken, std::atomic<bool>& ab) -> asio::awaitable<void> {
        try {
          co_await n.notified();
          ++woken;
        } catch (const boost::system::system_error& e) {
          ab = e.code() == asio::error::operation_aborted;
        }
      }(notify, gave_up_woken, aborted),
      signal.slot());
  auto next = start_until_suspended(make_strand(rt), wait_notified(notify, next_woken));

  // The wake-up reaches the first waiter, which is cancelled before it resumes.
  runtime_test::run_on(strand, [&] {
    // Both steps run on the waiter's own strand, so the cancellation lands after the wake-up but
    // before the waiter can resume. The aborted waiter then passes the wake-up on to the next
    // waiter.
    notify.notify_one();
    signal.emit(asio::cancellation_type::terminal);
  });
  join(gave_up);
  join(next);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(gave_up_woken, 0);
  EXPECT_EQ(next_woken, 1);
}

// ---- Oneshot ----

TEST_F(SignalTest, OneshotDeliversAcrossThreads) {
  using Text = std::unique_ptr<std::string>;
  // The value type is move-only, so delivery must move it through the channel.
  auto [tx, rx] = runtime::make_oneshot<Text>();
  auto waiting = start_until_suspended(
      make_strand(rt), [](runtime::Oneshot<Text>::Receiver& r) -> asio::awaitable<void> {
        auto got = co_await r.receive();
        EXPECT_TRUE(got.has_value());
        if (got) {
          EXPECT_EQ(**got, "hello");
        }
      }(rx));
  auto& sender = tx;
  // Sending from a plain thread outside the runtime must still wake the receiver waiting on a
  // runtime strand.
  std::thread([&sender] { EXPECT_TRUE(sender.send(std::make_unique<std::string>("hello"))); }).join();
  join(waiting);
  // The value was taken: a second receive reports the channel closed.
  EXPECT_FALSE(rt.block_on(rx.receive()).has_value());
}

TEST_F(SignalTest, OneshotClosesWhenTheSenderDropsUnsent) {
  // Receiver already waiting when the sender goes.
  {
    auto [tx, rx] = runtime::make_oneshot<int>();
    auto waiting = start_until_suspended(make_strand(rt), [](runtime::Oneshot<int>::Receiver& r) -> asio::awaitable<void> {
      auto got = co_await r.receive();
      EXPECT_FALSE(got.has_value());
    }(rx));
    { auto gone = std::move(tx); }
    join(waiting);
  }
  // Sender gone before anybody receives.
  {
    auto [tx, rx] = runtime::make_oneshot<int>();
    { auto gone = std::move(tx); }
    auto got = rt.block_on(rx.receive());
    ASSERT_FALSE(got.has_value());
    // The error carries a message that is not empty.
    EXPECT_FALSE(got.error().message().empty());
  }
}

TEST_F(SignalTest, OneshotSendAfterTheReceiverIsGoneIsHarmless) {
  auto [tx, rx] = runtime::make_oneshot<int>();
  { auto gone = std::move(rx); }
  // The receiver is gone, so the send reports failure. The sender is then spent, so a repeated
  // send fails too.
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(tx.send(2));  // spent
}

TEST_F(SignalTest, OneshotReceiveCancelledByATimeoutLosesNothing) {
  auto [tx, rx] = runtime::make_oneshot<int>();
  // The receive that timed out must leave the channel usable, so a value sent afterwards still
  // arrives in full.
  EXPECT_FALSE(rt.block_on(runtime::timeout(rx.receive(), 20ms)).has_value());
  EXPECT_TRUE(tx.send(42));
  auto got = rt.block_on(rx.receive());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 42);
}

// ---- Watch ----

TEST_F(SignalTest, WatchReceiverSeesTheLatestValue) {
  // The version starts at 0 and each set adds one: after three sets it reads 3.
  Watch<int> watch(0);
  auto receiver = watch.subscribe();
  EXPECT_FALSE(receiver.has_changed());
  watch.set(1);
  watch.set(2);
  watch.set(3);
  EXPECT_TRUE(receiver.has_changed());
  // Intermediate values are skipped; the change counts as seen afterwards.
  EXPECT_EQ(rt.block_on(receiver.changed()), 3);
  EXPECT_FALSE(receiver.has_changed());
  EXPECT_FALSE(rt.block_on(runtime::timeout(receiver.changed(), 30ms)).has_value());
  EXPECT_EQ(watch.get(), 3);
  EXPECT_EQ(watch.version(), 3u);

  // Receivers keep their own place; a copy of the watch shares the value.
  auto late = watch.subscribe();
  // The copy shares its value and version with watch, so a set through either reaches every
  // receiver.
  Watch<int> copy = watch;
  copy.set(4);
  EXPECT_EQ(late.get(), 4);
  EXPECT_FALSE(late.has_changed());
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(receiver.get(), 4);
}

TEST_F(SignalTest, WatchWakesEveryWaitingReceiverOnSet) {
  Watch<std::string> watch("idle");
  std::vector<Watch<std::string>::Receiver> receivers;
  for (int i = 0; i < 3; ++i) receivers.push_back(watch.subscribe());
  std::vector<std::future<void>> waiters;
  std::vector<std::string> seen(3);
  for (int i = 0; i < 3; ++i) {
    // Each receiver waits on its own strand, and all three are suspended before the set.
    waiters.push_back(start_until_suspended(
        make_strand(rt), [](Watch<std::string>::Receiver& r, std::string& out) -> asio::awaitable<void> {
          out = co_await r.changed();
        }(receivers[i], seen[i])));
  }
  for (auto& w : waiters) EXPECT_FALSE(finished(w));
  // One set from a plain thread wakes all three waiting receivers, and each gets the new value.
  std::thread([&] { watch.set("busy"); }).join();
  for (auto& w : waiters) join(w);
  EXPECT_EQ(seen, (std::vector<std::string>{"busy", "busy", "busy"}));
}

// ---- Channel ----

TEST_F(SignalTest, UnboundedChannelNeverFillsUp) {
  runtime::Channel<int> channel(rt.executor(), runtime::unbounded);
  constexpr int count = 10'000;
  // Sends carry an error_code along with the value. With the unbounded option the channel accepts
  // all 10,000 items without a receiver, so try_send never reports it full.
  for (int i = 0; i < count; ++i) ASSERT_TRUE(channel.try_send(boost::system::error_code{}, i));
  const auto received = rt.block_on([](runtime::Channel<int>& c) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    for (int i = 0; i < count; ++i) out.push_back(co_await c.async_receive(asio::use_awaitable));
    co_return out;
  }(channel));
  ASSERT_EQ(received.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) ASSERT_EQ(received[i], i);
}

}  // namespace

}  // namespace runtime_signal_test

// The connection of one remote socket: the bounded queue its session loop drains, channel messages,
// the thread subscriptions it releases, and the repository notices it forwards.

#include "remote/mod/connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "model/json/codec.hpp"
#include "remote/commands/routing_fixture.hpp"

namespace remote_mod_connection_test {
namespace {

using boost::json::object;
using boost::json::value;
using namespace std::chrono_literals;

// Every release the connection made, in order.
struct Releases {
  // Guards `made`, because releases may come from any thread that tracks or closes.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint64_t>> made;

  remote::ReleaseSubscription function() {
    // The lambda captures `this`, so it must not run after this Releases is gone.
    return [this](const shell::App&, const std::string& thread_id, std::uint64_t subscription) {
      std::lock_guard lock(mutex);
      made.emplace_back(thread_id, subscription);
    };
  }
  std::vector<std::pair<std::string, std::uint64_t>> taken() {
    std::lock_guard lock(mutex);
    // Empties the list, so each check sees only the releases made since the previous one.
    return std::exchange(made, {});
  }
};

class ConnectionTest : public ::testing::Test {
 protected:
  // Each connection made here shares the fixture's application but reports releases to releases_,
  // not to the chat commands' release.
  remote::Connection open() { return remote::Connection(routing_.app(), releases_.function()); }

  // What the session loop would take next, as the wire writes it; "closed" when closing was
  // signalled.
  std::string next(const remote::Connection& connection) {
    // The 30 s limit makes a missing value fail the check instead of hanging the test.
    auto taking = boost::asio::co_spawn(routing_.runtime().executor(), connection.next(), boost::asio::use_future);
    if (taking.wait_for(30s) != std::future_status::ready) return "nothing came";
    const std::optional<value> got = taking.get();
    // An empty optional is how the wait answers a close.
    return got ? json::write_sorted(*got) : "closed";
  }

  remote_test::Routing routing_;
  Releases releases_;
};

using Pairs = std::vector<std::pair<std::string, std::uint64_t>>;

TEST_F(ConnectionTest, ChannelMessagesCarryTheBrowsersChannelIdAndTheValue) {
  auto connection = open();
  const shell::Channel progress = connection.channel(7);
  // The value is not unwrapped: the object arrives as the message's `data`, with keys sorted on
  // the wire.
  EXPECT_TRUE(progress.send(object{{"stage", "Receiving objects"}, {"percent", 42}}));
  // A message its producer wrote as text arrives as the same value.
  EXPECT_TRUE(progress.send_json(R"({"stage":"done","percent":null})"));
  // Null is still a message on its own channel, with data null.
  EXPECT_TRUE(connection.channel(8).send(value(nullptr)));
  // Messages leave in send order, wrapped with type "channel" and the channel's id.
  EXPECT_EQ(next(connection), R"({"data":{"percent":42,"stage":"Receiving objects"},"id":7,"type":"channel"})");
  EXPECT_EQ(next(connection), R"({"data":{"percent":null,"stage":"done"},"id":7,"type":"channel"})");
  EXPECT_EQ(next(connection), R"({"data":null,"id":8,"type":"channel"})");
}

TEST_F(ConnectionTest, AfterCloseEverySendFailsAndNothingIsQueued) {
  auto connection = open();
  const shell::Channel channel = connection.channel(3);
  // Even this value, queued before the close, is not delivered: the loop's next wait answers the
  // close.
  ASSERT_TRUE(connection.send(object{{"type", "ready"}}));
  connection.close();
  EXPECT_TRUE(connection.closed());
  EXPECT_TRUE(connection.closing());
  EXPECT_FALSE(channel.send(object{{"x", 1}}));
  EXPECT_FALSE(channel.send_json("{}"));
  // A channel made after the close fails as well.
  EXPECT_FALSE(connection.channel(4).send(value(1)));
  EXPECT_FALSE(connection.send(object{{"type", "response"}}));
  // The session loop's wait answers the close, and keeps answering it.
  EXPECT_EQ(next(connection), "closed");
  EXPECT_EQ(next(connection), "closed");
}

TEST_F(ConnectionTest, TheValueBeyondTheLimitIsDroppedAndEndsTheSession) {
  auto connection = open();
  // Fills the queue to exactly its limit while nothing drains it, and every one of those sends
  // succeeds.
  for (std::size_t i = 0; i < remote::Connection::queue_limit; ++i)
    ASSERT_TRUE(connection.send(value(i))) << i;
  EXPECT_FALSE(connection.closing());
  // One past the limit is dropped, and the send marks the connection as closing.
  EXPECT_FALSE(connection.send(value("one too many")));
  EXPECT_TRUE(connection.closing());
  // A streaming producer learns it from its next send, even once the loop would have room again.
  EXPECT_FALSE(connection.channel(1).send(value(1)));
  // Although queued values remain, the wait answers the close first.
  EXPECT_EQ(next(connection), "closed");
  // The table is the session's to close: subscriptions stay until it does.
  EXPECT_FALSE(connection.closed());
}

TEST_F(ConnectionTest, AWaitingLoopWakesForAValueFromAnotherThreadAndForTheClose) {
  auto connection = open();
  // With nothing queued, the wait stays pending, as the 50 ms timeout shows.
  auto first = boost::asio::co_spawn(routing_.runtime().executor(), connection.next(), boost::asio::use_future);
  ASSERT_EQ(first.wait_for(50ms), std::future_status::timeout);
  // The send comes from a separate thread joined at once, so the wake has to cross threads.
  std::thread([&] { connection.send(value("late")); }).join();
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first.get(), std::optional<value>(value("late")));

  auto second = boost::asio::co_spawn(routing_.runtime().executor(), connection.next(), boost::asio::use_future);
  ASSERT_EQ(second.wait_for(50ms), std::future_status::timeout);
  // signal_close wakes the pending wait with no value.
  std::thread([&] { connection.signal_close(); }).join();
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(second.get(), std::nullopt);
}

TEST_F(ConnectionTest, ProducersOnManyThreadsNeverWaitAndKeepTheirOwnOrder) {
  auto connection = open();
  constexpr int producers = 4;
  // Four producers send 60 each, 240 in all, before anything is taken.
  constexpr int each = 60;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < each; ++i) connection.channel(static_cast<std::uint64_t>(p)).send(value(i));
    });
  for (auto& t : threads) t.join();
  // Grouped by channel id, each producer's values must come out as 0 to 59 in order, whatever the
  // interleaving.
  std::map<std::int64_t, std::vector<std::int64_t>> seen;
  for (int n = 0; n < producers * each; ++n) {
    const value message = boost::json::parse(next(connection));
    seen[message.at("id").to_number<std::int64_t>()].push_back(message.at("data").to_number<std::int64_t>());
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(producers));
  for (const auto& [id, values] : seen) {
    ASSERT_EQ(values.size(), static_cast<std::size_t>(each)) << id;
    for (int i = 0; i < each; ++i) EXPECT_EQ(values[i], i) << id;
  }
}

TEST_F(ConnectionTest, TrackAfterCloseReleasesAtOnceAndKeepsNothing) {
  auto connection = open();
  connection.close();
  EXPECT_EQ(releases_.taken(), Pairs{});
  // A track after the close is released at once, since no close will come to release it later.
  connection.track("thread-a", 11);
  EXPECT_EQ(releases_.taken(), (Pairs{{"thread-a", 11}}));
  // Unsubscribing and closing again find nothing kept, so no second release is made.
  connection.unsubscribe("thread-a", 11);
  connection.close();
  EXPECT_EQ(releases_.taken(), Pairs{});
}

TEST_F(ConnectionTest, UnsubscribeReleasesOnlyWhatThisConnectionTracksUnderThatThread) {
  auto connection = open();
  auto other = open();
  connection.track("thread-a", 5);
  connection.track("thread-b", 6);
  struct Case {
    const remote::Connection* on;
    std::string thread;
    std::uint64_t subscription;
    Pairs released;
  };
  // The cases share state and run in order: the fourth releases ("thread-a", 5), so the fifth
  // finds it gone.
  const Case cases[] = {
      {&connection, "thread-b", 5, {}},                  // the right number, another thread id
      {&connection, "thread-a", 7, {}},                  // a number never tracked
      {&other, "thread-a", 5, {}},                       // another browser's connection
      {&connection, "thread-a", 5, {{"thread-a", 5}}},   // its own
      {&connection, "thread-a", 5, {}},                  // already released
  };
  for (const Case& c : cases) {
    // unsubscribe is called through a const pointer.
    c.on->unsubscribe(c.thread, c.subscription);
    EXPECT_EQ(releases_.taken(), c.released) << c.thread << " " << c.subscription;
  }
  // What is left is released by the close.
  connection.close();
  // Only thread-b's 6 was still tracked, so the close releases just that one.
  EXPECT_EQ(releases_.taken(), (Pairs{{"thread-b", 6}}));
}

TEST_F(ConnectionTest, CloseReleasesEveryTrackedSubscriptionExactlyOnce) {
  auto connection = open();
  connection.track("thread-a", 1);
  connection.track("thread-b", 2);
  connection.track("thread-c", 3);
  // The same number again replaces the thread id it was tracked under.
  connection.track("thread-c2", 3);
  connection.close();
  // Each subscription number is released once, under its last thread id: 3 goes with thread-c2
  // only.
  EXPECT_EQ(releases_.taken(), (Pairs{{"thread-a", 1}, {"thread-b", 2}, {"thread-c2", 3}}));
  connection.close();
  // A second close finds the table empty and releases nothing.
  EXPECT_EQ(releases_.taken(), Pairs{});
}

TEST_F(ConnectionTest, TracksAndClosesFromManyThreadsLeaveNoSubscriptionUnreleased) {
  // Whichever comes first, every tracked number is released exactly once.
  for (int round = 0; round < 20; ++round) {
    auto connection = open();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        // Numbers t*100+i give 100 distinct values: 0–24, 100–124, 200–224 and 300–324.
        for (std::uint64_t i = 0; i < 25; ++i) connection.track("thread", static_cast<std::uint64_t>(t) * 100 + i);
      });
    // The close races with the tracks on its own thread.
    threads.emplace_back([&] { connection.close(); });
    for (auto& t : threads) t.join();
    auto released = releases_.taken();
    // Sorting puts any duplicate next to its twin, where adjacent_find will see it.
    std::sort(released.begin(), released.end());
    // Tracks before the close are released by it and those after are released at once, so all 100
    // must appear.
    ASSERT_EQ(released.size(), 100u) << round;
    EXPECT_EQ(std::adjacent_find(released.begin(), released.end()), released.end()) << round;
  }
}

TEST_F(ConnectionTest, RepositoryChangesReachEveryForwardingConnectionUntilItCloses) {
  auto first = open();
  auto second = open();
  auto silent = open();
  first.forward_repository_changes();
  second.forward_repository_changes();
  // Asking twice still gives one copy of each notice, as the next two reads on this connection
  // show.
  second.forward_repository_changes();
  // A "repo:changed" event reaches the browser as a message of type "repository" carrying the
  // event's payload.
  ASSERT_TRUE(routing_.app().emit("repo:changed", object{{"path", "/work/one"}}));
  // Other application events never reach a browser.
  ASSERT_TRUE(routing_.app().emit("quota:changed", object{{"path", "/work/one"}}));
  ASSERT_TRUE(routing_.app().emit("repo:changed", object{{"path", "/work/two"}}));
  for (const auto* connection : {&first, &second}) {
    EXPECT_EQ(next(*connection), R"({"data":{"path":"/work/one"},"type":"repository"})");
    EXPECT_EQ(next(*connection), R"({"data":{"path":"/work/two"},"type":"repository"})");
  }
  first.close();
  // After first closes, only second still receives notices, and first's wait answers the close.
  ASSERT_TRUE(routing_.app().emit("repo:changed", object{{"path", "/work/three"}}));
  EXPECT_EQ(next(second), R"({"data":{"path":"/work/three"},"type":"repository"})");
  EXPECT_EQ(next(first), "closed");
  // One that never asked for them gets none.
  ASSERT_TRUE(silent.send(value("marker")));
  // The marker comes first, so no repository notice was queued for silent before it.
  EXPECT_EQ(next(silent), R"("marker")");
}

}  // namespace
}  // namespace remote_mod_connection_test

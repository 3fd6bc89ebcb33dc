// The session loop of a remote socket, over a real server on 127.0.0.1: a real sign-in, a real
// WebSocket client, and a route of the test's own in place of the command router, so that what the
// loop does (order, ids, limits, closing) is all that is measured.

#include "remote/mod/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "remote/mod/controller.hpp"
#include "remote/mod/remote_fixture.hpp"
#include "runtime/sync.hpp"
#include "support/ws_client.hpp"

namespace remote_mod_session_test {

using namespace remote_mod_remote_fixture;
namespace json = boost::json;
using test_support::WsClient;
using test_support::WsFrame;

// The test's route: "echo" answers its arguments, "fail" their text as an error, "hold" waits until
// the test lets every held call go, "flood" queues that many messages straight on the connection,
// "track" records a subscription on the connection, "stream" sends on a channel numbered by its
// arguments.
struct Routes {
  runtime::Watch<int> released{0};
  std::atomic<int> holding{0};
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint64_t>> released_subscriptions;

  remote::RemoteOptions options() {
    return {.route = [this](json::value args, remote::Connection connection,
                            std::string command) -> boost::asio::awaitable<shell::Answer> {
              if (command == "echo") co_return args;
              if (command == "fail") co_return std::unexpected(args);
              if (command == "hold") {
                auto watch = released.subscribe();
                ++holding;
                while (watch.get() == 0) (void)co_await watch.changed();
                --holding;
                co_return json::value("let go");
              }
              if (command == "flood") {
                for (std::int64_t i = 0; i < args.as_int64(); ++i) connection.send(json::object{{"n", i}});
                co_return nullptr;
              }
              if (command == "track") {
                connection.track("thread-" + std::to_string(args.as_int64()), static_cast<std::uint64_t>(args.as_int64()));
                co_return nullptr;
              }
              if (command == "stream") {
                const bool sent = connection.channel(static_cast<std::uint64_t>(args.as_int64())).send(json::object{{"stage", "x"}});
                co_return sent;
              }
              co_return std::unexpected(json::value("unknown"));
            },
            .release = [this](const shell::App&, const std::string& thread, std::uint64_t number) {
              std::lock_guard lock(mutex);
              released_subscriptions.emplace_back(thread, number);
            }};
  }
};

class Session : public ::testing::Test {
 protected:
  Session() : remote_(routes_.options()) { started_ = start_on_free_port(remote_, test_app_.app()); }
  ~Session() override { wind_down(remote_); }

  std::string cookie() {
    auto pair = sign_in(started_.port, started_.host, started_.origin, started_.answer.token);
    EXPECT_TRUE(pair.has_value());
    return pair.value_or("");
  }
  std::unique_ptr<WsClient> open(const std::string& cookie, bool paused = false) {
    return std::make_unique<WsClient>(
        started_.port, test_support::WsUpgrade{.target = "/api/ws", .host = started_.host, .origin = started_.origin,
                                               .cookie = cookie, .read_paused = paused});
  }
  // The next text message as JSON; null when none came.
  static json::value next(WsClient& client) {
    auto frame = client.next_message();
    if (!frame || frame->kind != WsFrame::Kind::text) return nullptr;
    return json::parse(frame->payload);
  }
  // Whether the server ends the socket (a close frame or the end of the stream) within 10 s;
  // messages before that are skipped.
  static bool ends(WsClient& client) {
    for (int i = 0; i < 1000; ++i) {
      auto frame = client.next();
      if (!frame) return false;
      if (frame->kind == WsFrame::Kind::close || frame->kind == WsFrame::Kind::end) return true;
    }
    return false;
  }

  TestApp test_app_;
  Routes routes_;
  remote::RemoteAccess remote_;
  Started started_;
};

TEST_F(Session, ReadyFirstThenAnswersWithSortedKeys) {
  auto client = open(cookie());
  ASSERT_TRUE(client->open());
  // The first message is the ready one, written with its keys in byte order; a ping comes early.
  bool pinged = false;
  std::string first;
  for (int i = 0; i < 4 && (first.empty() || !pinged); ++i) {
    auto frame = client->next();
    ASSERT_TRUE(frame.has_value());
    if (frame->kind == WsFrame::Kind::ping) pinged = true;
    if (frame->kind == WsFrame::Kind::text && first.empty()) first = frame->payload;
  }
  EXPECT_EQ(first, R"({"protocol":1,"type":"ready"})");
  EXPECT_TRUE(pinged);

  ASSERT_TRUE(client->send_text(R"({"id":1,"command":"echo","args":{"z":1,"a":{"y":2,"b":3}}})"));
  auto frame = client->next_message();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload, R"({"data":{"a":{"b":3,"y":2},"z":1},"id":1,"type":"response"})");
  ASSERT_TRUE(client->send_text(R"({"id":5,"command":"fail","args":"no"})"));
  EXPECT_EQ(client->next_message()->payload, R"({"error":"no","id":5,"type":"response"})");
  // The array form, args left out; ids need not be consecutive.
  ASSERT_TRUE(client->send_text(R"([6,"echo"])"));
  EXPECT_EQ(next(*client), json::parse(R"({"data":null,"id":6,"type":"response"})"));
  // A ping of the browser is answered by the socket layer and ends nothing.
  ASSERT_TRUE(client->ping("hi"));
  ASSERT_TRUE(client->send_text(R"({"id":7,"command":"echo","args":7})"));
  EXPECT_EQ(next(*client).at("data"), json::value(7));
}

TEST_F(Session, WhatEndsTheSession) {
  const std::string session = cookie();
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // sent in order as text frames
    bool binary = false;
  };
  const Case cases[] = {
      {"id 0 first", {R"({"id":0,"command":"echo"})"}},
      {"a repeated id", {R"({"id":3,"command":"echo"})", R"({"id":3,"command":"echo"})"}},
      {"a smaller id", {R"({"id":3,"command":"echo"})", R"({"id":2,"command":"echo"})"}},
      {"a string id", {R"({"id":"1","command":"echo"})"}},
      {"an extra key", {R"({"id":1,"command":"echo","more":1})"}},
      {"a repeated key", {R"({"id":1,"id":2,"command":"echo"})"}},
      {"not JSON", {"{"}},
      {"a binary frame", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = open(session);
    ASSERT_TRUE(client->open());
    EXPECT_EQ(next(*client).at("type"), json::value("ready"));
    for (const auto& text : c.texts) client->send_text(text);
    if (c.binary) client->send_binary("x");
    EXPECT_TRUE(ends(*client));
  }
  // Nothing was answered for any of them, and the session itself stays valid.
  auto client = open(session);
  ASSERT_TRUE(client->open());
}

TEST_F(Session, AnswersInTheOrderCallsFinishAndLimitsCallsInFlight) {
  auto client = open(cookie());
  ASSERT_TRUE(client->open());
  EXPECT_EQ(next(*client).at("type"), json::value("ready"));
  // Sixteen calls wait; the seventeenth is refused at once, and its id stays used.
  for (int id = 1; id <= 16; ++id) client->send_text(R"({"id":)" + std::to_string(id) + R"(,"command":"hold"})");
  client->send_text(R"({"id":17,"command":"echo","args":17})");
  EXPECT_EQ(client->next_message()->payload, R"({"error":"Too many pending commands.","id":17,"type":"response"})");
  for (int i = 0; i < 500 && routes_.holding < 16; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(routes_.holding, 16);
  // A later call still runs once one finishes; the held ones answer when let go, after it.
  routes_.released.set(1);
  std::map<std::uint64_t, json::value> answers;
  for (int i = 0; i < 16; ++i) {
    auto answer = next(*client);
    ASSERT_TRUE(answer.is_object());
    answers[answer.at("id").to_number<std::uint64_t>()] = answer.at("data");
  }
  EXPECT_EQ(answers.size(), 16u);
  EXPECT_EQ(answers.begin()->second, json::value("let go"));
  client->send_text(R"({"id":18,"command":"echo","args":18})");
  EXPECT_EQ(next(*client).at("data"), json::value(18));
}

TEST_F(Session, SixtyFourCallsInFlightOverAllSockets) {
  const std::string session = cookie();
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int socket = 0; socket < 4; ++socket) {
    clients.push_back(open(session));
    ASSERT_TRUE(clients.back()->open());
    EXPECT_EQ(next(*clients.back()).at("type"), json::value("ready"));
    for (int id = 1; id <= 16; ++id)
      clients.back()->send_text(R"({"id":)" + std::to_string(id) + R"(,"command":"hold"})");
  }
  for (int i = 0; i < 500 && routes_.holding < 64; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(routes_.holding, 64);
  auto fifth = open(session);
  ASSERT_TRUE(fifth->open());
  EXPECT_EQ(next(*fifth).at("type"), json::value("ready"));
  fifth->send_text(R"({"id":1,"command":"echo"})");
  EXPECT_EQ(next(*fifth), json::parse(R"({"error":"Too many pending commands.","id":1,"type":"response"})"));
  routes_.released.set(1);
  fifth->send_text(R"({"id":2,"command":"echo","args":2})");
  EXPECT_EQ(next(*fifth).at("data"), json::value(2));
}

TEST_F(Session, ChannelsRepositoryNoticesAndSubscriptions) {
  const std::string session = cookie();
  auto first = open(session);
  auto second = open(session);
  ASSERT_TRUE(first->open());
  ASSERT_TRUE(second->open());
  EXPECT_EQ(next(*first).at("type"), json::value("ready"));
  EXPECT_EQ(next(*second).at("type"), json::value("ready"));

  first->send_text(R"({"id":1,"command":"stream","args":7})");
  EXPECT_EQ(first->next_message()->payload, R"({"data":{"stage":"x"},"id":7,"type":"channel"})");
  EXPECT_EQ(next(*first), json::parse(R"({"data":true,"id":1,"type":"response"})"));

  // Every repository notice reaches every open socket.
  (void)test_app_.app().emit("repo:changed", json::object{{"path", "/r"}});
  EXPECT_EQ(first->next_message()->payload, R"({"data":{"path":"/r"},"type":"repository"})");
  EXPECT_EQ(second->next_message()->payload, R"({"data":{"path":"/r"},"type":"repository"})");

  // Subscriptions tracked on a socket are released once when it ends, and only its own.
  for (int n = 1; n <= 3; ++n) {
    first->send_text(R"({"id":)" + std::to_string(n + 1) + R"(,"command":"track","args":)" + std::to_string(n) + "}");
    EXPECT_EQ(next(*first).at("data"), json::value(nullptr));
  }
  second->send_text(R"({"id":1,"command":"track","args":9})");
  EXPECT_EQ(next(*second).at("data"), json::value(nullptr));
  first->close();
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(routes_.mutex);
      if (routes_.released_subscriptions.size() >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(routes_.mutex);
    auto released = routes_.released_subscriptions;
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<std::pair<std::string, std::uint64_t>>{
                            {"thread-1", 1}, {"thread-2", 2}, {"thread-3", 3}}));
  }
  second->send_text(R"({"id":2,"command":"echo","args":2})");
  EXPECT_EQ(next(*second).at("data"), json::value(2));
}

TEST_F(Session, LargeAnswersFollowOneAnotherWithoutStalling) {
  auto client = open(cookie());
  ASSERT_TRUE(client->open());
  EXPECT_EQ(next(*client).at("type"), json::value("ready"));
  // Answers of a few pages each, one call after the other as a browser's status refreshes go: an
  // answer written in pieces that wait for the browser's acknowledgement takes tens of
  // milliseconds per call; written at once, the whole run takes a fraction of that.
  const std::string page(20 * 1024, 'x');
  const auto began = std::chrono::steady_clock::now();
  for (int id = 1; id <= 50; ++id) {
    ASSERT_TRUE(client->send_text(R"({"id":)" + std::to_string(id) + R"(,"command":"echo","args":")" + page + R"("})"));
    auto answer = next(*client);
    ASSERT_EQ(answer.at("id"), json::value(id));
    ASSERT_EQ(answer.at("data").as_string().size(), page.size());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500));
}

TEST_F(Session, ABrowserThatStopsReadingLosesItsSocket) {
  auto client = open(cookie(), /*paused=*/true);
  ASSERT_TRUE(client->open());
  // Far more than the queue holds and the socket buffers take: the overflowing message is dropped
  // and the session ends.
  client->send_text(R"({"id":1,"command":"flood","args":200000})");
  client->resume_reading();
  EXPECT_TRUE(ends(*client));
}

}  // namespace remote_mod_session_test

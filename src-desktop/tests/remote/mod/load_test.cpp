// The remote server under load, over real sockets on 127.0.0.1 and the real command routing
// (`remote_probe` answers without touching any repository, so the server and its session loops are
// what is loaded). Every client shares one signed-in session, as the tabs of one browser would.
// The limits are generous: these tests must hold on a loaded two-core machine.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "remote/commands/route.hpp"
#include "remote/mod/remote_fixture.hpp"
#include "support/ws_client.hpp"

namespace remote_mod_load_test {

using namespace remote_mod_remote_fixture;
using Clock = std::chrono::steady_clock;
using test_support::WsClient;

std::string probe(std::uint64_t id) {
  return R"({"id":)" + std::to_string(id) + R"(,"command":"remote_probe","args":null})";
}

class Loaded : public ::testing::Test {
 protected:
  Loaded()
      : remote(remote::RemoteOptions{.route = remote::commands::dispatch,
                                     .release = remote::commands::release_subscription}) {
    started = start_on_free_port(remote, test_app.app());
    auto signed_in = sign_in(started.port, started.host, started.origin, started.answer.token);
    if (!signed_in) throw std::runtime_error("no sign-in");
    session = *signed_in;
  }
  ~Loaded() override { wind_down(remote); }

  std::unique_ptr<WsClient> opening(const std::string& cookie, bool paused = false) {
    auto upgrade = remote_socket(started.host, started.origin, cookie);
    upgrade.read_paused = paused;
    return std::make_unique<WsClient>(started.port, std::move(upgrade));
  }

  // A plain request for the session state, as a browser's page would make it.
  std::string session_request() const {
    return RequestText{.target = "/api/session", .host = started.host}.text();
  }

  TestApp test_app;
  remote::RemoteAccess remote;
  Started started;
  std::string session;
};

// What a socket answered to a call: the id, and whether it carried the probe's data or the refusal
// of a call beyond the calls in flight.
struct Answered {
  std::uint64_t id = 0;
  bool probed = false;
  bool refused = false;
};

std::optional<Answered> answer_of(const std::string& text) {
  boost::system::error_code error;
  auto message = boost::json::parse(text, error);
  if (error || !message.is_object()) return std::nullopt;
  const auto& object = message.as_object();
  const auto* type = object.if_contains("type");
  const auto* id = object.if_contains("id");
  if (type == nullptr || *type != "response" || id == nullptr || !id->is_number()) return std::nullopt;
  const auto* data = object.if_contains("data");
  const auto* error_value = object.if_contains("error");
  const bool probed = data != nullptr && *data == boost::json::parse(R"({"protocol":1})");
  const bool refused = error_value != nullptr && *error_value == "Too many pending commands.";
  return Answered{id->to_number<std::uint64_t>(), probed, refused};
}

TEST_F(Loaded, TwoHundredOpeningsAtOnceGiveThirtyTwoSocketsAndPromptRefusals) {
  constexpr int clients = 200;
  std::vector<std::unique_ptr<WsClient>> opened(clients);
  std::vector<Clock::duration> took(clients);
  std::barrier start(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const auto began = Clock::now();
      opened[i] = opening(session);
      took[i] = Clock::now() - began;
    });
  }
  for (auto& thread : threads) thread.join();

  int switched = 0;
  int refused = 0;
  Clock::duration slowest_refusal{};
  for (int i = 0; i < clients; ++i) {
    if (opened[i]->status() == 101) ++switched;
    if (opened[i]->status() == 429) {
      ++refused;
      slowest_refusal = std::max(slowest_refusal, took[i]);
    }
  }
  EXPECT_EQ(switched, 32);
  EXPECT_EQ(refused, 168);
  EXPECT_LT(slowest_refusal, 1s);

  // Every one of the 32 is a working socket: ready first, then its call answered.
  std::uint64_t id = 0;
  for (auto& client : opened) {
    if (!client->open()) continue;
    ASSERT_TRUE(client->next_text().has_value());
    ASSERT_TRUE(client->send_text(probe(++id)));
    auto text = client->next_text();
    ASSERT_TRUE(text.has_value());
    auto answered = answer_of(*text);
    ASSERT_TRUE(answered.has_value()) << *text;
    EXPECT_EQ(answered->id, id);
    EXPECT_TRUE(answered->probed) << *text;
  }
}

// A head sent a byte a second, again on a new connection each time the server cuts it, until told
// to stop.
class Slowloris {
 public:
  Slowloris(std::uint16_t port, std::string head) : thread_([this, port, head = std::move(head)] {
      while (!stop_) {
        auto fd = connect_to(port);
        for (std::size_t at = 0; !stop_; at = (at + 1) % head.size()) {
          if (!send_all(fd.get(), head.substr(at, 1))) break;
          for (int tick = 0; tick < 10 && !stop_; ++tick) std::this_thread::sleep_for(100ms);
        }
      }
    }) {}
  ~Slowloris() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(Loaded, WavesOfCallsAreEachAnsweredOnceWhileHostileClientsWait) {
  // The hostile and the idle: a slowloris, a browser that never reads what it asked for, and 50
  // plain connections kept alive after one request each.
  Slowloris slowloris(started.port, "GET /api/session HTTP/1.1\r\nHost: " + started.host + "\r\nX-Slow: 1");
  auto deaf = opening(session, /*paused=*/true);
  ASSERT_TRUE(deaf->open());
  std::atomic<bool> deaf_stop{false};
  std::thread deaf_caller([&] {
    for (std::uint64_t id = 1; id <= 2000 && !deaf_stop; ++id) {
      if (!deaf->send_text(probe(id), 2s)) break;
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<Socket> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(connect_to(started.port));
    ASSERT_TRUE(send_all(idle.back().get(), session_request()));
    ASSERT_EQ(read_reply(idle.back().get()).status, 200u) << i;
  }

  // 10,000 calls in 10 waves of 25 sockets, 40 calls each, up to 4 in flight on a socket: more
  // than the server takes at once, so some are refused, and a refusal is an answer too. The ids
  // rise on each socket and are unique over all of them.
  constexpr int waves = 10;
  constexpr int sockets = 25;
  constexpr int calls = 40;
  constexpr int window = 4;
  std::mutex mutex;
  std::multiset<std::uint64_t> answered_ids;
  std::atomic<int> answered{0};
  std::atomic<int> refused{0};
  std::atomic<int> wrong{0};
  std::atomic<int> failed_sockets{0};
  std::thread load([&] {
    for (int wave = 0; wave < waves; ++wave) {
      std::vector<std::thread> clients;
      for (int s = 0; s < sockets; ++s) {
        clients.emplace_back([&, wave, s] {
          auto client = opening(session);
          if (!client->open() || !client->next_text()) {
            ++failed_sockets;
            return;
          }
          const std::uint64_t base = static_cast<std::uint64_t>(wave * sockets + s) * 1000;
          int sent = 0;
          int received = 0;
          while (received < calls) {
            while (sent < calls && sent - received < window) {
              if (!client->send_text(probe(base + ++sent))) {
                ++failed_sockets;
                return;
              }
            }
            auto text = client->next_text(30s);
            if (!text) {
              ++failed_sockets;
              return;
            }
            ++received;
            auto one = answer_of(*text);
            if (!one || (!one->probed && !one->refused)) {
              ++wrong;
              continue;
            }
            if (one->refused) ++refused;
            std::lock_guard lock(mutex);
            answered_ids.insert(one->id);
            ++answered;
          }
        });
      }
      for (auto& client : clients) client.join();
    }
  });

  // Once the load is well under way, a new sign-in and a call on a new socket each answer within a
  // second.
  const auto waiting_until = Clock::now() + 60s;
  while (answered < 2000 && Clock::now() < waiting_until && failed_sockets == 0) std::this_thread::sleep_for(5ms);
  auto began = Clock::now();
  auto fresh = sign_in(started.port, started.host, started.origin, started.answer.token);
  const auto login_took = Clock::now() - began;
  ASSERT_TRUE(fresh.has_value());
  EXPECT_LT(login_took, 1s);
  auto mine = opening(*fresh);
  ASSERT_TRUE(mine->open());
  ASSERT_TRUE(mine->next_text().has_value());
  began = Clock::now();
  ASSERT_TRUE(mine->send_text(probe(1)));
  auto reply = mine->next_text();
  const auto call_took = Clock::now() - began;
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(answer_of(*reply).has_value() && answer_of(*reply)->probed) << *reply;
  EXPECT_LT(call_took, 1s);

  load.join();
  deaf_stop = true;
  deaf_caller.join();
  EXPECT_EQ(failed_sockets, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(answered, waves * sockets * calls);
  EXPECT_LT(refused, answered) << "most calls run";
  std::set<std::uint64_t> expected;
  for (int socket = 0; socket < waves * sockets; ++socket)
    for (int call = 1; call <= calls; ++call) expected.insert(static_cast<std::uint64_t>(socket) * 1000 + call);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), answered_ids.begin(), answered_ids.end()))
      << "each call answered once with its own id";

  // The plain connections are bounded at 256, sockets aside: with the 50 idle ones, 205 silent
  // ones and one answered, the next is closed at once, yet the open socket still answers.
  slowloris.finish();
  std::this_thread::sleep_for(500ms);  // the server sees the slowloris go
  std::vector<Socket> silent;
  for (int i = 0; i < 205; ++i) silent.push_back(connect_to(started.port));
  auto last = connect_to(started.port);
  ASSERT_TRUE(send_all(last.get(), session_request()));
  ASSERT_EQ(read_reply(last.get()).status, 200u);
  auto extra = connect_to(started.port);
  EXPECT_TRUE(closes_within(extra.get(), 1s));
  ASSERT_TRUE(mine->send_text(probe(2)));
  reply = mine->next_text();
  ASSERT_TRUE(reply.has_value());
  auto last_answer = answer_of(*reply);
  ASSERT_TRUE(last_answer.has_value()) << *reply;
  EXPECT_EQ(last_answer->id, 2u);
}

}  // namespace remote_mod_load_test

#pragma once

// A runtime, connections to real children (mostly the fake agent) and a check that no process
// carrying a connection's owner marker outlives its test.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>

#include "agent/jsonrpc/connection.hpp"
#include "runtime/runtime.hpp"
#include "support/agent_error.hpp"
#include "support/fake_agent.hpp"

namespace agent::jsonrpc {

inline void PrintTo(const RpcError& error, std::ostream* out) {
  *out << "RpcError{" << error.code << ", \"" << error.message << "\", "
       << (error.data ? boost::json::serialize(*error.data) : "no data") << ", "
       << (error.from_peer ? "from peer" : "made here") << "}";
}

}  // namespace agent::jsonrpc

namespace agent::jsonrpc::test {

using namespace std::chrono_literals;

struct Spawned {
  std::shared_ptr<Connection> connection;
  IncomingReceiver incoming;
};

class ConnectionTest : public ::testing::Test {
 protected:
  // Short enough that a test never waits long, long enough for a sanitized child to answer.
  static ConnectionTimings quick() { return {.request = 5s, .write = 5s, .kill_grace = 3s}; }

  void TearDown() override {
    for (const auto& owner : owners_) {
      const std::string entry = fake_agent::owner_entry(owner);
      EXPECT_TRUE(fake_agent::eventually([&] { return fake_agent::holding_entry(entry).empty(); }, 5s))
          << "a process with the owner marker outlived the test";
    }
  }

  Spawned spawn(SpawnSpec setup) {
    auto spawned = Connection::spawn(rt.executor(), std::move(setup));
    if (!spawned) throw std::runtime_error(spawned.error().message());
    owners_.push_back(spawned->first->owner());
    return Spawned{std::move(spawned->first), std::move(spawned->second)};
  }

  // The fake agent running `scenario`.
  Spawned spawn_fake(const fake_agent::Scenario& scenario, ConnectionTimings timings = quick(),
                     std::vector<std::string> args = {}) {
    SpawnSpec setup;
    setup.program = fake_agent::program("fake_agent").string();
    setup.args = std::move(args);
    setup.env_set = scenario.env();
    setup.timings = timings;
    return spawn(std::move(setup));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  // The next message, or nothing when the stream ended; fails the test past `limit`.
  std::optional<Incoming> next(IncomingReceiver& incoming, std::chrono::milliseconds limit = 15s) {
    auto got = run(runtime::timeout(incoming.receive(), limit));
    if (!got) {
      ADD_FAILURE() << "no message within " << limit.count() << " ms";
      return std::nullopt;
    }
    return std::move(*got);
  }

  // Everything up to the end of the stream (Exited included).
  std::vector<Incoming> rest(IncomingReceiver& incoming, std::chrono::milliseconds limit = 15s) {
    std::vector<Incoming> out;
    while (auto message = next(incoming, limit)) out.push_back(std::move(*message));
    return out;
  }

  runtime::Runtime rt{runtime::RuntimeOptions{.async_threads = 2, .blocking_threads = 2}};

 private:
  std::vector<std::string> owners_;
};

}  // namespace agent::jsonrpc::test

// The controller's start checks in their order, and its states: stopped, running, stopped again.

#include "remote/mod/controller.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "os/fd.hpp"
#include "os/log.hpp"
#include "remote/auth/origins.hpp"
#include "remote/mod/remote_fixture.hpp"
#include "support/ws_client.hpp"

namespace remote_mod_controller_test {

using namespace remote_mod_remote_fixture;

// A port some other listener holds, and that listener.
std::pair<os::Fd, std::uint16_t> taken_port() {
  // Port 0 is left in the zeroed address, so the kernel picks a free loopback port; `listen` then
  // holds it, so a later bind to that port by the server is refused.
  os::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 1) != 0)
    throw std::runtime_error("no port");
  // `getsockname` reads back the port the kernel chose, and `ntohs` turns it from network order;
  // its result is not checked.
  socklen_t size = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
  // The descriptor goes back with the port because the port stays taken only while the caller
  // keeps this listener.
  return {std::move(fd), ntohs(address.sin_port)};
}

// Some cases break several rules at once, and the expected message names the rule checked first:
// the address comes before the origins ("localhost" with none), the port before the origins, and
// the page before the origins' shape.
TEST(Start, ChecksRunInTheirOrder) {
  TestApp with_page;
  // The app built with `false` serves only the case whose `page` flag is false, which expects the
  // page-missing error.
  TestApp without_page(false);
  // `holder` lives to the end of the test, so the "a port in use" case meets a port that is still
  // held.
  const auto [holder, taken] = taken_port();
  struct Case {
    std::string name;
    bool page;
    model::RemoteConfig config;
    std::string_view message;
  };
  const std::vector<std::string> one = {"http://10.0.0.5"};
  const std::vector<Case> cases = {
      {"a name, no origins", true, {"localhost", 7788, {}}, remote::bind_address_text},
      {"a leading blank", true, {" 127.0.0.1", 7788, one}, remote::bind_address_text},
      {"a zone suffix", true, {"fe80::1%1", 7788, one}, remote::bind_address_text},
      {"a port after the address", true, {"127.0.0.1:7788", 7788, one}, remote::bind_address_text},
      {"port 0, no origins", true, {"127.0.0.1", 0, {}}, remote::port_text},
      {"no page, bad origins", false, {"127.0.0.1", 7788, {"ftp://x"}}, remote::page_missing_text},
      {"no origins", true, {"127.0.0.1", 7788, {}}, remote::auth::origin_count_text},
      {"seventeen origins", true, {"127.0.0.1", 7788, std::vector<std::string>(17, "http://10.0.0.5")},
       remote::auth::origin_count_text},
      {"an origin that is no URL", true, {"127.0.0.1", 7788, {"10.0.0.5:8080"}}, remote::auth::origin_not_url_text},
      {"an origin with a path", true, {"127.0.0.1", 7788, {"http://10.0.0.5/app"}}, remote::auth::origin_shape_text},
      {"a port in use", true, {"127.0.0.1", taken, one}, remote::listen_text},
  };
  for (const auto& c : cases) {
    // Each case gets its own controller, so every start begins from the stopped state.
    remote::RemoteAccess remote;
    auto& app = c.page ? with_page.app() : without_page.app();
    const auto started = remote.start(app, c.config);
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(started.error(), c.message) << c.name;
    // A refused start must leave the controller stopped with no configuration recorded.
    EXPECT_EQ(remote.status(), (model::RemoteStatus{.running = false, .config = std::nullopt})) << c.name;
  }
}

TEST(Start, TheAnyAddressesAreAcceptedAndWarnedOfWithOnlyHttpOrigins) {
  TestApp test_app;
  // This keeps the last 64 formatted lines of the "remote" logger; it is removed again at the end
  // so later tests do not write into it.
  auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  os::logger("remote")->sinks().push_back(log);
  struct Case {
    std::string host;
    std::string origin;
    bool warned;  // sign-ins would cross the network unencrypted
  };
  const Case cases[] = {
      {"0.0.0.0", "http://10.0.0.5", true},
      {"::", "http://10.0.0.5", true},
      {"0.0.0.0", "https://10.0.0.5", false},
      {"127.0.0.1", "http://10.0.0.5", false},
  };
  for (const Case& c : cases) {
    // The ring buffer keeps lines from earlier cases, so the check compares the count before a
    // start with the count after it.
    const auto warnings = [&] {
      std::size_t count = 0;
      for (const auto& line : log->last_formatted())
        if (line.find("unencrypted") != std::string::npos) ++count;
      return count;
    };
    const std::size_t before = warnings();
    remote::RemoteAccess remote;
    bool started = false;
    for (int attempt = 0; attempt < 50 && !started; ++attempt) {
      // This gives a random port from 20000 to 59999 (20000 plus a remainder below 40000). Only a
      // listen failure is retried, up to 50 times; any other error fails the case.
      const auto port = static_cast<std::uint16_t>(20000 + (std::random_device{}() % 40000));
      auto answer = remote.start(test_app.app(), {c.host, port, {c.origin}});
      if (!answer && answer.error() == remote::listen_text) continue;
      ASSERT_TRUE(answer.has_value()) << c.host << ": " << answer.error();
      // The host comes back exactly as given, "::" included.
      EXPECT_EQ(answer->status.config->host, c.host);
      started = true;
    }
    EXPECT_TRUE(started) << c.host;
    EXPECT_EQ(warnings() - before, c.warned ? 1u : 0u) << c.host << " " << c.origin;
    // Each case's server is wound down before the next case starts its own.
    wind_down(remote);
  }
  std::erase(os::logger("remote")->sinks(), log);
}

TEST(Controller, GoesFromStoppedToRunningAndBack) {
  TestApp test_app;
  remote::RemoteAccess remote;
  const model::RemoteStatus stopped{.running = false, .config = std::nullopt};
  // Stopped: nothing to stop or rotate.
  remote.stop();
  // Stopping a controller that is already stopped leaves its status unchanged, and a rotation is
  // refused with the stopped text.
  EXPECT_EQ(remote.status(), stopped);
  EXPECT_EQ(remote.rotate(), std::unexpected(std::string(remote::stopped_text)));

  // Running, with origins normalized and kept once.
  const auto first = start_on_free_port(remote, test_app.app());
  const auto port = first.port;
  // The single origin expected is the loopback address with the port the server got.
  const std::string same = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(first.answer.status.config->origins, std::vector<std::string>{same});
  EXPECT_EQ(first.answer.token.size(), 64u);
  const auto running = remote.status();
  EXPECT_TRUE(running.running);
  EXPECT_EQ(running, first.answer.status);
  // The JSON has a fixed field order: `status` (running, then config with host, port and origins),
  // then `token`.
  EXPECT_EQ(model::to_json(first.answer),
            R"({"status":{"running":true,"config":{"host":"127.0.0.1","port":)" + std::to_string(port) +
                R"(,"origins":[")" + same + R"("]}},"token":")" + first.answer.token + R"("})");

  // A second start, even with the same configuration, changes nothing.
  const auto again = remote.start(test_app.app(), *first.answer.status.config);
  // A start while running is refused with the running text, even with the same configuration, and
  // the status stays as it was.
  EXPECT_EQ(again, std::unexpected(std::string(remote::running_text)));
  EXPECT_EQ(remote.status(), running);
  const auto cookie = sign_in(port, first.host, first.origin, first.answer.token);
  ASSERT_TRUE(cookie.has_value());

  // A rotation keeps address, origins and listener, with a new token.
  const auto rotated = remote.rotate();
  ASSERT_TRUE(rotated.has_value());
  EXPECT_EQ(rotated->status, running);
  // Only the token changes: the status is the one seen before the rotation.
  EXPECT_NE(rotated->token, first.answer.token);

  // Stopped twice, then started again: a new gate; cookies of the earlier run are not taken.
  remote.stop();
  // The second stop changes nothing.
  remote.stop();
  EXPECT_EQ(remote.status(), stopped);
  wind_down(remote);
  std::optional<model::RemoteStarted> second;
  // The same port is reused so that `first.host` and `first.origin` still match the server. The
  // just-freed port may not bind again at once, so any failed start is retried, up to 100 times.
  for (int attempt = 0; attempt < 100 && !second; ++attempt) {
    auto answer = remote.start(test_app.app(), {"127.0.0.1", port, {same + "/", "HTTP://127.0.0.1:" + std::to_string(port)}});
    if (answer) second = std::move(*answer);
  }
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status.config->origins, std::vector<std::string>{same});
  EXPECT_NE(second->token, rotated->token);
  // The old cookie gets a 401 on the socket upgrade, and the rotated token no longer signs in;
  // only the new run's token does.
  EXPECT_EQ(WsClient(port, remote_socket(first.host, first.origin, *cookie)).status(), 401u);
  EXPECT_FALSE(sign_in(port, first.host, first.origin, rotated->token).has_value());
  EXPECT_TRUE(sign_in(port, first.host, first.origin, second->token).has_value());
  wind_down(remote);
}

// The listening socket of this process that listens on `port`, or -1.
int listener_on(std::uint16_t port) {
  // `/proc/self/fd` lists this process's open descriptors by number; entries whose names are not
  // all digits are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = std::stoi(name);
    sockaddr_in address{};
    socklen_t size = sizeof address;
    int listening = 0;
    socklen_t flag_size = sizeof listening;
    // `getsockname` fails on descriptors that are not sockets, and only IPv4 sockets are
    // considered.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sin_family != AF_INET) continue;
    // `SO_ACCEPTCONN` is non-zero only on a listening socket, so a connected socket on the same
    // local port is not returned.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_size) != 0 || listening == 0) continue;
    if (ntohs(address.sin_port) == port) return fd;
  }
  return -1;
}

TEST(Controller, AServerThatCannotAcceptAnyMoreIsNoLongerShownRunning) {
  TestApp test_app;
  remote::RemoteAccess remote;
  const auto started = start_on_free_port(remote, test_app.app());
  ASSERT_TRUE(remote.status().running);
  // The listener shut behind the server's back: accepting fails for good.
  const int listener = listener_on(started.port);
  ASSERT_NE(listener, -1);
  // `shutdown` leaves the descriptor open but makes later accepts on it fail.
  ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
  // This polls every 20 ms, for up to 20 s, until the status stops reporting running. The check
  // after the loop also requires that the configuration was cleared.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (remote.status().running && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(remote.status(), (model::RemoteStatus{.running = false, .config = std::nullopt}));
  // Stopped, it starts again.
  wind_down(remote);
  (void)start_on_free_port(remote, test_app.app());
  // After the failure, a new start must bring the controller back to running.
  EXPECT_TRUE(remote.status().running);
  wind_down(remote);
}

}  // namespace remote_mod_controller_test

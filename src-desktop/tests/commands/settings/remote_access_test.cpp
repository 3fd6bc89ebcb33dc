// The four remote-access commands through the desktop router, used as a user would: start, sign a
// browser in over a raw socket, open its WebSocket with the cookie, rotate, stop. And what the
// rest of the desktop reads of the running server: outside links to its page and closing a folder.

#include "commands/settings/remote_access.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <thread>

#include <boost/json.hpp>

#include "commands/app_fixture.hpp"
#include "commands/core.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "remote/mod/controller.hpp"
#include "support/raw_web_client.hpp"
#include "support/ws_client.hpp"

namespace commands_settings_remote_access_test {

namespace json = boost::json;
using namespace test_support;
using commands_test::Call;

// Every path resolves: the remote page path gets its own asset, and any other path gets the index
// page.
std::optional<shell::Asset> front_end(std::string_view path) {
  if (path == "/remote.html") return shell::Asset{.key = "/remote.html", .bytes = {'<', 'p', '>'}, .mime_type = "text/html"};
  return shell::Asset{.key = "/index.html", .bytes = {'<', 'p', '>'}, .mime_type = "text/html"};
}

class RemoteCommands : public testing::Test {
 protected:
  // Registers every command, then manages the remote server and the core in the app so handlers
  // can fetch them as state; the opener only records addresses.
  RemoteCommands() {
    commands::register_all(router_);
    fixture_.app().manage(remote_);
    core_->opener = [this](const std::string& address) -> std::expected<void, std::string> {
      // The lock is needed because asynchronous commands such as open_external_url answer from a
      // runtime thread while the test reads the list.
      const std::lock_guard hold(mutex_);
      opened_.push_back(address);
      return {};
    };
    fixture_.app().manage(core_);
  }
  ~RemoteCommands() override {
    // Waits up to thirty seconds for the server to wind down, so a test ends only after it has
    // stopped or that time has passed.
    remote_->stop();
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!remote_->wound_down() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  }

  shell::Answer call(const std::string& command, const json::object& args = {}) {
    Call c(command, json::serialize(args));
    // Every command used here is registered, so the router must take each call; the answer is
    // awaited before returning.
    EXPECT_TRUE(router_.dispatch(fixture_.app(), c.invocation)) << command;
    return c.get().answer;
  }
  static json::value value(const shell::Answer& answer) {
    // Throws with the serialised error so a failing command shows its message in the test output.
    if (!answer) throw std::runtime_error("failed: " + json::serialize(answer.error()));
    return *answer;
  }
  // Starts on a free port with these origins (the port's own loopback origin when empty).
  json::value start(std::vector<std::string> origins = {}) {
    // Picks random ports between 20000 and 60000, up to fifty times, for a server bound to
    // loopback.
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 50; ++attempt) {
      port_ = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(20000, 60000)(random));
      json::array list;
      for (const auto& origin : origins) list.emplace_back(origin);
      if (origins.empty()) list.emplace_back("http://127.0.0.1:" + std::to_string(port_));
      auto answer = call("start_remote_access", {{"config", {{"host", "127.0.0.1"}, {"port", port_}, {"origins", list}}}});
      // Only the listen failure is retried; any other error reaches value and throws.
      if (!answer && answer.error() == json::value(remote::listen_text)) continue;
      return value(answer);
    }
    throw std::runtime_error("no free port");
  }
  std::vector<std::string> opened() {
    // Returns a copy made under the lock, so callers never read the list while the opener writes
    // it.
    const std::lock_guard hold(mutex_);
    return opened_;
  }

  commands_test::AppFixture fixture_{&front_end};
  std::shared_ptr<remote::RemoteAccess> remote_ = std::make_shared<remote::RemoteAccess>();
  std::shared_ptr<commands::Core> core_ =
      std::make_shared<commands::Core>(fixture_.folder() / "data", std::vector<std::string>{});
  commands::Router router_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

// Covers the whole life of the server: status while stopped, start, a browser sign-in, a socket
// that reports ready, rotation, stop, and rotation after stop.
TEST_F(RemoteCommands, ABrowserSignsInOpensItsSocketAndLosesItOnRotation) {
  EXPECT_EQ(value(call("remote_status")), json::parse(R"({"running":false,"config":null})"));

  const auto started = start();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  const std::string token(started.at("token").as_string());
  EXPECT_EQ(started.at("status"), json::parse(R"({"running":true,"config":{"host":"127.0.0.1","port":)" +
                                               std::to_string(port_) + R"(,"origins":[")" + origin + R"("]}})"));
  EXPECT_EQ(value(call("remote_status")), started.at("status"));

  // sign_in returns a cookie only when the token is accepted.
  const auto cookie = sign_in(port_, host, origin, token);
  ASSERT_TRUE(cookie.has_value());
  auto socket = std::make_unique<WsClient>(port_, remote_socket(host, origin, *cookie));
  ASSERT_TRUE(socket->open()) << socket->status();
  EXPECT_EQ(socket->next_text(), R"({"protocol":1,"type":"ready"})");

  const auto rotated = value(call("rotate_remote_token"));
  EXPECT_EQ(rotated.at("status"), started.at("status"));
  EXPECT_NE(rotated.at("token"), started.at("token"));
  // Rotation closes the socket that was already open, invalidates the old token and lets the new
  // one sign in.
  EXPECT_TRUE(socket->closed_within(10s));
  EXPECT_FALSE(sign_in(port_, host, origin, token).has_value());
  EXPECT_TRUE(sign_in(port_, host, origin, std::string(rotated.at("token").as_string())).has_value());

  EXPECT_EQ(value(call("stop_remote_access")), json::value(nullptr));
  // Stopping a server that is already stopped answers null again rather than failing.
  EXPECT_EQ(value(call("stop_remote_access")), json::value(nullptr));
  EXPECT_EQ(value(call("remote_status")), json::parse(R"({"running":false,"config":null})"));
  // Rotating while stopped answers with the stopped text.
  EXPECT_EQ(call("rotate_remote_token").error(), json::value(remote::stopped_text));
}

TEST_F(RemoteCommands, TheConfigurationIsReadStrictly) {
  struct Case {
    std::string name;
    std::string config;
  };
  // An unknown key, missing origins, a port out of range and a port given as text are each
  // refused.
  const std::vector<Case> cases = {
      {"an unknown key", R"({"host":"127.0.0.1","port":7788,"origins":["http://10.0.0.5"],"tls":true})"},
      {"no origins", R"({"host":"127.0.0.1","port":7788})"},
      {"a port past 65535", R"({"host":"127.0.0.1","port":65536,"origins":["http://10.0.0.5"]})"},
      {"a port as text", R"({"host":"127.0.0.1","port":"7788","origins":["http://10.0.0.5"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(call("start_remote_access", {{"config", json::parse(c.config)}}).has_value()) << c.name;
    // A refused configuration leaves no server running.
    EXPECT_FALSE(remote_->running()) << c.name;
  }
}

TEST_F(RemoteCommands, TheRemotePageOpensAsALinkOnlyWhileTheServerRuns) {
  const std::string page = "http://10.0.0.5:7788/remote/";
  const auto link = [&] { return call("open_external_url", {{"url", page}}); };
  // Without a running server the link to the remote page is refused.
  EXPECT_EQ(link().error(), json::value("The link cannot open from the app."));
  start({"http://10.0.0.5:7788"});
  EXPECT_EQ(value(link()), json::parse(R"({"kind":"opened"})"));
  // After start the same link reaches the opener once, with the address unchanged.
  EXPECT_EQ(opened(), std::vector<std::string>{page});
  call("stop_remote_access");
  EXPECT_EQ(link().error(), json::value("The link cannot open from the app."));
}

TEST_F(RemoteCommands, WhileTheServerRunsAnExistingFolderStaysOpen) {
  const auto folder = fixture_.folder() / "repo";
  std::filesystem::create_directories(folder);
  const auto gone = fixture_.folder() / "gone";
  // Both paths are seeded straight into the open-repository map, but only the first exists on
  // disk.
  for (const auto& path : {folder, gone}) (**core_->repositories->lock())[path] = commands::OpenRepository{};
  const auto open = [&](const std::filesystem::path& path) { return (*core_->repositories->lock())->contains(path); };

  start();
  // While the server runs, closing a folder that still exists answers null but keeps it open,
  // whereas a folder missing from disk is dropped.
  EXPECT_EQ(value(call("close_repository", {{"path", folder.string()}})), json::value(nullptr));
  EXPECT_TRUE(open(folder));
  EXPECT_EQ(value(call("close_repository", {{"path", gone.string()}})), json::value(nullptr));
  EXPECT_FALSE(open(gone));

  call("stop_remote_access");
  EXPECT_EQ(value(call("close_repository", {{"path", folder.string()}})), json::value(nullptr));
  // Once the server has stopped, the same close really removes the folder.
  EXPECT_FALSE(open(folder));
}

}  // namespace commands_settings_remote_access_test

/*
 * Builds the pieces the remote server's tests share: a real application with its own runtime and a
 * tiny in-memory front end, and a remote controller started on a random loopback port. TestApp
 * hands its asset lookup and runtime to piped_app, keeps the returned pipe ends and app as
 * members, and shuts the runtime down when destroyed. start_on_free_port retries random ports and
 * moves on only when the start fails with the listen text. wind_down stops the controller and
 * polls until it reports it has wound down.
 */
#include "remote/mod/remote_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <thread>

#include "base/text.hpp"
#include "support/piped_app.hpp"

namespace remote_mod_remote_fixture {

TestApp::TestApp(bool with_page)
    : runtime_(std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.async_threads = 3, .blocking_threads = 2})) {
  // The fallbacks of the real store always find "index.html"; only the page itself counts.
  auto assets = [with_page](std::string_view path) -> std::optional<shell::Asset> {
    // Both spellings match, so the page is found whether or not the lookup key carries a leading
    // slash.
    if (with_page && (path == "/remote.html" || path == "remote.html"))
      return shell::Asset{.key = "/remote.html", .bytes = {'<', 'p', '>'}, .mime_type = "text/html"};
    return shell::Asset{.key = "/index.html", .bytes = {'<', 'p', '>'}, .mime_type = "text/html"};
  };
  auto piped = test_support::piped_app(runtime_, dir_.path(), "dev.vantrel.remote-test", std::move(assets));
  // Both pipe ends are held as members, so they live exactly as long as the TestApp.
  input_writer_ = std::move(piped.input_writer);
  output_reader_ = std::move(piped.output_reader);
  app_.emplace(std::move(piped.app));
}

TestApp::~TestApp() { runtime_->shutdown(); }

void wind_down(remote::RemoteAccess& remote) {
  remote.stop();
  // Polls every 10 ms for at most 30 s; on timeout it returns quietly and leaves the checks to the
  // test.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!remote.wound_down() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
}

Started start_on_free_port(remote::RemoteAccess& remote, const shell::App& app, std::vector<std::string> origins) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> ports(20000, 60000);
  // Up to 50 random ports in 20000..60000; a port that fails with listen_text costs one attempt,
  // and any other start error throws at once.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const auto port = static_cast<std::uint16_t>(ports(random));
    auto given = origins;
    // The default origin names the port of this attempt, so it is rebuilt from the caller's list
    // on every try.
    if (given.empty()) given.push_back("http://127.0.0.1:" + std::to_string(port));
    auto started = remote.start(app, model::RemoteConfig{.host = "127.0.0.1", .port = port, .origins = given});
    if (!started) {
      if (started.error() == remote::listen_text) continue;
      throw std::runtime_error("the remote server did not start: " + started.error());
    }
    const auto origin = started->status.config->origins.front();
    return Started{std::move(*started), port, origin, origin.substr(origin.find("://") + 3)};
  }
  throw std::runtime_error("no free port");
}

}  // namespace remote_mod_remote_fixture

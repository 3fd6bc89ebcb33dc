#pragma once

// The links server as a session launch starts it: the agent services opened on a temporary data
// folder with the server plugged in, sessions launched through the services (token file and all),
// and a raw HTTP/1.1 client on 127.0.0.1 that shows the exact status, headers and body.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/browser/mcp_server.hpp"
#include "agent/devices/options.hpp"
#include "agent/links/thread_links.hpp"
#include "agent/links_server/server.hpp"
#include "git/blocking.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"

namespace agent::services {
struct AgentServices;
}

namespace links_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Response {
  int status = 0;  // 0: the connection ended without a status line
  std::string head;  // the status line and headers as sent
  std::string body;
  // The value of the first header of that name (ASCII case ignored), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// Writes `raw` to a new connection to 127.0.0.1:`port` and reads one response: up to its
// Content-Length, or until the server closes, or until `limit` passes.
Response roundtrip(std::uint16_t port, std::string_view raw, std::chrono::milliseconds limit = 10s);
// Everything the server sends on one connection for `raw`, until it closes it.
std::string roundtrip_all(std::uint16_t port, std::string_view raw, std::chrono::milliseconds limit = 10s);

// A request's bytes: the method, the target, "Connection: close", the authorization when a token is
// given, the content type and body when a body is given.
std::string request(std::string_view method, std::string_view target, std::optional<std::string_view> token,
                    std::optional<std::string_view> body = std::nullopt,
                    std::string_view content_type = "application/json");

// Thread links kept in memory, one list per thread; an entry of the same request replaces the old.
class MemoryLinks final : public agent::links::ThreadLinks {
 public:
  boost::asio::awaitable<std::expected<std::vector<agent::model::ThreadPullRequest>, std::string>> listed(
      std::string thread_id) override;
  boost::asio::awaitable<std::expected<std::vector<agent::model::ThreadPullRequest>, std::string>> add(
      std::string thread_id, std::vector<agent::model::ThreadPullRequest> pull_requests) override;
  boost::asio::awaitable<std::expected<void, std::string>> remove(std::string thread_id, std::string url,
                                                                  std::uint64_t number) override;

  std::vector<agent::model::ThreadPullRequest> of(const std::string& thread_id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<agent::model::ThreadPullRequest>> threads_;
};

// A launched session's side of the links server.
struct Launched {
  std::uint16_t port = 0;
  std::string url;  // VANTREL_LINKS_URL
  std::string token;
  fs::path token_file;
  agent::browser::McpServerSpec server;
};

class LinksTest : public testing::Test {
 protected:
  LinksTest();
  ~LinksTest() override;

  // Opens the services (once) with the links server plugged in and attached.
  agent::services::AgentServices& services(agent::links_server::ServerTimings timings = {});

  // Launches the thread's links session in `worktree` (the store of links first set to `links`).
  Launched launch(const std::string& thread_id, const fs::path& worktree);

  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  os_test::TempDir data;
  os_test::TempDir worktree;
  runtime::Runtime runtime;
  git::blocking::Lease lease{runtime};
  std::shared_ptr<agent::links::ThreadLinks> links = std::make_shared<MemoryLinks>();
  std::shared_ptr<const http::Client> http;
  forge::Settings forges;
  agent::devices::DeviceOptions device_options;
  std::shared_ptr<agent::services::AgentServices> agents;
  std::optional<agent::links_server::LinksServer> server;
};

}  // namespace links_test

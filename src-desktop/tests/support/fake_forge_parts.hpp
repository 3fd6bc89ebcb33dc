#pragma once

// What the fake forge's server shares between its source files: text helpers for the requests it
// reads, the test certificate authority it makes at start-up, the routes a test or a scenario file
// gives it, and the server's state. Only the fake forge's own sources include this: the answers
// and the test's calls are in fake_forge.cpp, the connections (Asio, Beast and TLS, slow to
// compile) in fake_forge_server.cpp.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/fwd.hpp>

#include "support/fake_forge.hpp"

namespace boost::asio::ssl {
class context;
template <typename Stream>
class stream;
}  // namespace boost::asio::ssl

namespace test_support::fake_forge_detail {

std::string lower(std::string_view text);
HeaderList parse_query(std::string_view query);
std::string parameter(const ForgeRequest& request, std::string_view name, std::string fallback);
bool contains_nocase(std::string_view haystack, std::string_view needle);
// The words of a GitHub search text: quoted words unescaped, qualifiers as they stand.
std::vector<std::string> search_terms(std::string_view q);

struct TestPki {
  std::string ca_pem;
  std::string server_cert_pem;  // the server's certificate, then the CA's
  std::string server_key_pem;
};

// A test CA and a server certificate for `names` (and 127.0.0.1) that it signed.
TestPki make_pki(const std::vector<std::string>& names);

// A private temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

bool route_matches(const ForgeRoute& route, const ForgeRequest& request);
// The routes of a scenario file's JSON text; throws on anything it cannot read.
std::vector<ForgeRoute> read_scenario(std::string_view text);

struct RouteState {
  ForgeRoute route;
  std::size_t used = 0;
};

class AnyStream;

}  // namespace test_support::fake_forge_detail

namespace test_support {

// The server's state. The mutex guards the recorded requests, the answers and the accounts; the
// rest is set before the server starts.
struct FakeForge::State {
  // The TLS context outlives the connections, which the io_context's destruction ends.
  std::optional<fake_forge_detail::ScratchDir> scratch;
  std::unique_ptr<boost::asio::ssl::context> tls;
  std::string ca_file;

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;
  unsigned short port = 0;

  mutable std::mutex mutex;
  std::vector<ForgeRequest> requests;
  std::size_t connections = 0;
  std::function<void(const ForgeRequest&)> observer;
  std::deque<ForgeAnswer> queued;
  std::vector<fake_forge_detail::RouteState> routes;  // newest last
  std::string github_token;
  std::vector<GithubRepo> github_repositories;
  std::optional<std::uint64_t> github_total;
  std::string gitlab_token;
  std::vector<GitlabProject> gitlab_projects;

  std::string origin() const { return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port); }

  // The answer to a request, which is recorded first (called under the mutex).
  ForgeAnswer choose(const ForgeRequest& request);
  static HeaderList github_rate_headers(bool search, std::size_t used);
  static boost::json::object github_item(const std::string& host_origin, const GithubRepo& repo, std::size_t id);
  // The forge's own answer to a request (called under the mutex).
  ForgeAnswer answer(const ForgeRequest& request) const;
  ForgeAnswer github_list(const ForgeRequest& request, const std::string& prefix) const;
  ForgeAnswer github_search(const ForgeRequest& request) const;
  ForgeAnswer gitlab_projects_answer(const ForgeRequest& request) const;

  static void close_stream(boost::asio::ip::tcp::socket& socket);
  static void close_stream(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream);
  // The status line and headers of an answer written by hand, with the whole body's length.
  static std::string head_of(const ForgeAnswer& answer);
  // Reads the requests of one connection and writes their answers, until either side ends it.
  boost::asio::awaitable<void> exchange(fake_forge_detail::AnyStream& stream);
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> accept_loop();
  // Listens on a free port of 127.0.0.1 and runs the server on its own thread.
  void start();
};

}  // namespace test_support

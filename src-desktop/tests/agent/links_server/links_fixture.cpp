/*
 * Helpers for talking to the links server over loopback HTTP and for hosting it in tests. request
 * builds a raw message and talk sends it. The reply is read back whole by roundtrip_all, or up to
 * its Content-Length as a parsed Response by roundtrip. MemoryLinks keeps each thread's entries in
 * a map behind one mutex and merges added entries by request key. LinksTest builds the server and
 * agent services on the first services() call, and launch declares a session and reads its port
 * and token.
 */
#include "links_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "agent/links/request_url.hpp"
#include "agent/services/agent_services.hpp"
#include "base/text.hpp"
#include "support/fake_browser.hpp"

namespace links_test {

// Scanning starts after the first CRLF, so the status line is never read as a header. Lines
// without a colon are skipped. The first name that matches without regard to case wins, and its
// value comes back trimmed.
std::optional<std::string> Response::header(std::string_view name) const {
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line(head.data() + start, (end == std::string::npos ? head.size() : end) - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && base::equals_ascii_nocase(line.substr(0, colon), name))
      return std::string(base::trim_ascii(line.substr(colon + 1)));
    at = end;
  }
  return std::nullopt;
}

namespace {

// Sends `raw` and reads until `enough` says so, the server closes, or `limit` passes.
template <class Enough>
std::string talk(std::uint16_t port, std::string_view raw, std::chrono::milliseconds limit, Enough enough) {
  // Any setup failure returns an empty string, which roundtrip turns into a default Response.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // The limit is split for SO_RCVTIMEO, so 1500 ms gives 1 s and 500000 µs. The limit bounds each
  // recv, not the whole exchange.
  timeval wait{.tv_sec = static_cast<time_t>(limit.count() / 1000),
               .tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return {};
  }
  // A socket with a receive time-out is not restarted after a signal: an interrupted call is
  // made again (the server's children end while a test waits).
  std::size_t sent = 0;
  while (sent < raw.size()) {
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; the send fails instead and the loop
    // stops.
    const auto n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may answer before taking the whole body
    sent += static_cast<std::size_t>(n);
  }
  std::string got;
  char buffer[65536];
  // enough is tested before each read, so a reply that is already complete ends the reading
  // without waiting for the server to close.
  while (!enough(got)) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

}  // namespace

std::string roundtrip_all(std::uint16_t port, std::string_view raw, std::chrono::milliseconds limit) {
  // This predicate is never satisfied, so reading goes on until the server closes or a read times
  // out.
  return talk(port, raw, limit, [](const std::string&) { return false; });
}

Response roundtrip(std::uint16_t port, std::string_view raw, std::chrono::milliseconds limit) {
  Response out;
  // The reply is complete once the head has ended and the body holds at least Content-Length
  // bytes. A reply without that header is read until close.
  const std::string got = talk(port, raw, limit, [](const std::string& got) {
    const std::size_t head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    Response head{.head = got.substr(0, head_end)};
    const auto length = head.header("content-length");
    return length && got.size() >= head_end + 4 + std::stoul(*length);
  });
  const std::size_t head_end = got.find("\r\n\r\n");
  // A reply that is cut short or does not start with HTTP/1.1 gives the default Response.
  if (head_end == std::string::npos || !got.starts_with("HTTP/1.1 ")) return out;
  out.head = got.substr(0, head_end);
  // The three status digits follow the nine bytes of "HTTP/1.1 ".
  out.status = std::stoi(got.substr(9, 3));
  out.body = got.substr(head_end + 4);
  // Any bytes past the declared length are dropped.
  if (const auto length = out.header("content-length")) out.body.resize(std::min(out.body.size(), std::stoul(*length)));
  return out;
}

std::string request(std::string_view method, std::string_view target, std::optional<std::string_view> token,
                    std::optional<std::string_view> body, std::string_view content_type) {
  // Connection: close asks the server to end the exchange, which roundtrip_all needs. With a body,
  // Content-Length counts bytes; without one, a bare CRLF ends the head.
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (token) out += "Authorization: Bearer " + std::string(*token) + "\r\n";
  if (body) {
    out += "Content-Type: " + std::string(content_type) + "\r\n";
    out += "Content-Length: " + std::to_string(body->size()) + "\r\n\r\n";
    out += *body;
  } else {
    out += "\r\n";
  }
  return out;
}

boost::asio::awaitable<std::expected<std::vector<agent::model::ThreadPullRequest>, std::string>> MemoryLinks::listed(
    std::string thread_id) {
  co_return of(thread_id);
}

boost::asio::awaitable<std::expected<std::vector<agent::model::ThreadPullRequest>, std::string>> MemoryLinks::add(
    std::string thread_id, std::vector<agent::model::ThreadPullRequest> pull_requests) {
  // Each incoming entry replaces the first stored entry with the same request key, or else is
  // appended. The whole merged list is returned.
  std::lock_guard lock(mutex_);
  auto& list = threads_[thread_id];
  for (auto& entry : pull_requests) {
    const auto same = std::find_if(list.begin(), list.end(), [&](const auto& old) {
      return agent::links::same_request_key(old, entry);
    });
    if (same != list.end())
      *same = std::move(entry);
    else
      list.push_back(std::move(entry));
  }
  co_return list;
}

boost::asio::awaitable<std::expected<void, std::string>> MemoryLinks::remove(std::string thread_id, std::string url,
                                                                             std::uint64_t number) {
  std::lock_guard lock(mutex_);
  auto& list = threads_[thread_id];
  // Removal needs an exact URL and number, unlike add, which folds case and form through the
  // request key.
  std::erase_if(list, [&](const auto& entry) { return entry.url == url && entry.number == number; });
  co_return std::expected<void, std::string>{};
}

std::vector<agent::model::ThreadPullRequest> MemoryLinks::of(const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  // operator[] creates an empty list for an unknown thread, so a read never fails. The copy is
  // taken under the lock.
  return threads_[thread_id];
}

LinksTest::LinksTest() { fake_browser::turn_off_agent_browser(data.path()); }

LinksTest::~LinksTest() {
  // The services are released before the runtime is shut down.
  agents.reset();
  runtime.shutdown();
}

agent::services::AgentServices& LinksTest::services(agent::links_server::ServerTimings timings) {
  // Only the first call builds anything, so timings and device_options take effect only then. The
  // server is plugged into the options before the services open and attached to them afterwards.
  if (!agents) {
    server.emplace(runtime, timings);
    agent::services::AgentServicesOptions options;
    options.devices = device_options;
    server->plug_into(options);
    agents = std::make_shared<agent::services::AgentServices>(
        agent::services::AgentServices::open(data.path(), "1.2.3", runtime, std::move(options)));
    server->attach(agents, http, forges);
  }
  return *agents;
}

// If no session is declared, the test fails and gets an empty Launched. The port is parsed from
// the text after the last colon of the links URL, and the token is read from the file the
// environment names.
Launched LinksTest::launch(const std::string& thread_id, const fs::path& folder) {
  auto& opened = services();
  opened.launcher.set_thread_links(links);
  auto declared = block_on(opened.launcher.links_server(thread_id, folder));
  Launched out;
  if (!declared) {
    ADD_FAILURE() << "the links session was not declared";
    return out;
  }
  out.server = *declared;
  for (const auto& [name, value] : declared->env) {
    if (name == "VANTREL_LINKS_URL") out.url = value;
    if (name == "VANTREL_LINKS_TOKEN_FILE") out.token_file = value;
  }
  out.port = static_cast<std::uint16_t>(std::stoi(out.url.substr(out.url.rfind(':') + 1)));
  out.token = os_test::read_text(out.token_file);
  return out;
}

}  // namespace links_test

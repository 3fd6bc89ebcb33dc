/*
 * Implements a blocking raw-socket HTTP client. connect_to opens a loopback TCP connection with a
 * receive timeout, send_all writes bytes until none are left, and read_reply parses one response,
 * carrying surplus bytes through `rest` so pipelined replies can be read one after another.
 * RequestText::text builds the request bytes. roundtrip chains connect, send and one read on a
 * fresh connection, and sign_in uses it to post a token and return the cookie's name=value pair.
 * Socket owns the descriptor and closes it when it is replaced or destroyed.
 */
#include "support/raw_web_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

#include "base/text.hpp"

namespace test_support {

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check, a self-move would close the descriptor and then keep it as if it were
  // still open.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

const std::string* HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (base::equals_ascii_nocase(key, name)) return &value;
  return nullptr;
}

Socket connect_to(std::uint16_t port, std::chrono::milliseconds receive_limit) {
  Socket fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot connect");
  // A 2500 ms limit becomes 2 s plus 500000 µs. Once SO_RCVTIMEO is set, a recv that waits longer
  // fails, and read_reply takes that as the end of the reply.
  timeval limit{.tv_sec = static_cast<time_t>(receive_limit.count() / 1000),
                .tv_usec = static_cast<suseconds_t>((receive_limit.count() % 1000) * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE, so
    // the caller gets false. A partial send loops with the remainder.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

HttpReply read_reply(int fd, std::string* rest) {
  std::string data;
  if (rest != nullptr) data = std::move(*rest);
  char chunk[8192];
  HttpReply reply;
  std::size_t head_end = std::string::npos;
  std::optional<std::size_t> length;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string_view head(data.data(), head_end);
        const auto first = head.find("\r\n");
        const auto status_line = head.substr(0, first);
        // The code is read from the three characters at offsets 9 to 11, so "HTTP/1.1 404 Not
        // Found" gives 404. A shorter status line leaves the status at 0.
        if (status_line.size() >= 12) reply.status = static_cast<unsigned>(std::stoi(std::string(status_line.substr(9, 3))));
        // Each header line is split at its first colon, so "Host: a:1" gives "Host" and "a:1".
        // Lines without a colon are skipped.
        std::string_view rest = first == std::string_view::npos ? std::string_view() : head.substr(first + 2);
        while (!rest.empty()) {
          const auto end = rest.find("\r\n");
          const auto line = rest.substr(0, end);
          const auto colon = line.find(':');
          if (colon != std::string_view::npos)
            reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(base::trim_ascii(line.substr(colon + 1))));
          if (end == std::string_view::npos) break;
          rest.remove_prefix(end + 2);
        }
        if (const auto* value = reply.header("Content-Length")) length = std::stoul(*value);
        // 101, 204 and 304 replies have no body, so the length is forced to 0 whatever
        // Content-Length says.
        if (reply.status == 101 || reply.status == 204 || reply.status == 304) length = 0;
      }
    }
    // Example: the head ends at 40 and the length is 5. The body is bytes 44 to 48, the reply is
    // complete once 49 bytes are buffered, and bytes from 49 on go back to `rest`.
    if (head_end != std::string::npos && length && data.size() >= head_end + 4 + *length) {
      reply.body = data.substr(head_end + 4, *length);
      if (rest != nullptr) *rest = data.substr(head_end + 4 + *length);
      return reply;
    }
    // `rest` was already moved into `data`; clearing it leaves it empty on the early-return paths.
    if (rest != nullptr) rest->clear();
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // On close, error or receive timeout: with no head yet, the reply is returned empty with
    // status 0. With a head, whatever body has arrived is returned, which is how replies without
    // Content-Length are read until the close.
    if (n <= 0) {
      if (head_end == std::string::npos) return HttpReply{};
      reply.body = data.substr(head_end + 4);
      return reply;
    }
    data.append(chunk, static_cast<std::size_t>(n));
  }
}

bool closes_within(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char chunk[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or is interrupted loops back to recompute the time left, so the
    // overall limit still holds.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return true;
    // An orderly close (0) or a hard error such as a reset counts as closed. Data that arrives is
    // dropped.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
  }
}

std::string RequestText::text() const {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  if (host) out += "Host: " + *host + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  // Content-Length is added only when a body is set, so an empty body string still sends
  // "Content-Length: 0".
  if (body) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  out += "\r\n";
  if (body) out += *body;
  return out;
}

HttpReply roundtrip(std::uint16_t port, const RequestText& request) {
  auto fd = connect_to(port);
  // A failed send gives the same empty reply (status 0) as a connection that closed without
  // answering.
  if (!send_all(fd.get(), request.text())) return HttpReply{};
  return read_reply(fd.get());
}

std::optional<std::string> sign_in(std::uint16_t port, const std::string& host, const std::string& origin,
                                   const std::string& token) {
  const auto reply = roundtrip(port, RequestText{.method = "POST",
                                                 .target = "/api/session",
                                                 .host = host,
                                                 .headers = {{"Origin", origin}, {"Content-Type", "application/json"}},
                                                 .body = "{\"token\":\"" + token + "\"}"});
  const auto* set = reply.header("Set-Cookie");
  if (reply.status != 200 || set == nullptr) return std::nullopt;
  // "torva_remote=abc; Path=/" yields "torva_remote=abc". A header without attributes is returned
  // whole.
  return set->substr(0, set->find(';'));
}

}  // namespace test_support

/*
 * Runs an HTTP/1.1 server over Boost.Beast on a listening descriptor it adopts. The accept loop
 * enters each connection into a shared table and spawns the connection's task on the connection's
 * own strand. That task reads request heads and builds an Exchange over its stream, buffer and
 * parser. The handler may then read the body or detach the socket; otherwise its answer is
 * written. Between requests a kept connection is marked idle in the table. On stop, the listener
 * closes and idle sockets are shut at once, busy ones get the shutdown grace before the rest are
 * cut, and serve returns only once the table is empty.
 */
#include "http/server/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/text.hpp"
#include "http/server/detached.hpp"
#include "runtime/runtime.hpp"

namespace http::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::awaitable;
using asio::ip::tcp;

const std::string* Request::header(std::string_view name) const {
  for (const auto& field : headers)
    if (base::equals_ascii_nocase(field.name, name)) return &field.value;
  return nullptr;
}

namespace {

// The plain connections of one serving: their count, and their sockets so that a shutdown can
// end the idle ones at once and cut the rest after the grace. Sockets are ended with shutdown(2)
// on the descriptor, which any thread may do and which wakes the connection's own pending read.
struct Connections {
  std::mutex mutex;
  std::uint64_t next_id = 0;
  struct Entry {
    int fd;
    bool idle;
  };
  std::map<std::uint64_t, Entry> live;
  bool stopping = false;
  runtime::Notify changed;

  std::optional<std::uint64_t> enter(int fd, std::size_t bound) {
    std::lock_guard lock(mutex);
    // A bound of 0 means no bound.
    if (stopping || (bound != 0 && live.size() >= bound)) return std::nullopt;
    const auto id = next_id++;
    // Entries start busy, because the first request is read at once.
    live.emplace(id, Entry{fd, false});
    return id;
  }
  void leave(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      live.erase(id);
    }
    // Notified after the lock is released; until_empty wakes on it to check the table again.
    changed.notify_one();
  }
  // Marks the connection idle or busy; false when it is idle and the server stops (it should end).
  bool set_idle(std::uint64_t id, bool idle) {
    std::lock_guard lock(mutex);
    auto found = live.find(id);
    if (found != live.end()) found->second.idle = idle;
    // Turning busy never fails, so a request that has begun may finish during a stop; only turning
    // idle while stopping returns false.
    return !(idle && stopping);
  }
  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }
  void stop(bool everyone) {
    std::lock_guard lock(mutex);
    stopping = true;
    for (auto& [id, entry] : live)
      if (everyone || entry.idle) ::shutdown(entry.fd, SHUT_RDWR);
  }
  bool empty() {
    std::lock_guard lock(mutex);
    return live.empty();
  }
};

// A connection's place among the live ones, left when the connection task ends or detaches.
struct Membership {
  std::shared_ptr<Connections> connections;
  std::optional<std::uint64_t> id;
  void leave() {
    if (id) connections->leave(*id);
    // Clearing the id erases the entry only once, even when leave runs explicitly and then again
    // from the destructor.
    id.reset();
  }
  ~Membership() { leave(); }
};

using Parser = bhttp::request_parser<bhttp::string_body>;

// Errors of a request that reached us but is not HTTP we read: answered 400 before closing.
// Everything else (closed, reset, timed out) closes silently.
bool malformed(const boost::system::error_code& error) {
  // Any Beast HTTP error except a stream that ended or broke mid-message counts as malformed;
  // system errors such as a reset or a time-out do not.
  return error.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         error != bhttp::error::end_of_stream && error != bhttp::error::partial_message;
}

Request request_of(const Parser& parser) {
  const auto& message = parser.get();
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.path = request.target.substr(0, request.target.find('?'));
  // The query is dropped from the path; an empty path is read as "/".
  if (request.path.empty()) request.path = "/";
  request.version = message.version();
  for (const auto& field : message)
    request.headers.push_back(Field{std::string(field.name_string()), std::string(field.value())});
  return request;
}

}  // namespace

// Refers to serve_connection's locals, so an Exchange is valid only during the handler call it was
// made for.
struct Exchange::Impl {
  beast::tcp_stream& stream;
  beast::flat_buffer& buffer;
  Parser& parser;
  const Limits& limits;
  Membership& membership;
  Request request;
  bool body_read = false;
  bool detached = false;
};

const Request& Exchange::request() const { return impl_->request; }

awaitable<std::expected<std::string, BodyError>> Exchange::read_body(std::size_t limit) {
  auto& impl = *impl_;
  // The body can be taken once; a second call, or a call after detach, reports gone.
  if (impl.detached || impl.body_read) co_return std::unexpected(BodyError::gone);
  // A request without a body is complete once its head is read, so no read is needed.
  if (impl.parser.is_done()) {
    impl.body_read = true;
    co_return std::move(impl.parser.get().body());
  }
  const auto length = impl.parser.content_length();
  // A declared length over the limit is refused before any byte is read; a body without a declared
  // length is stopped by body_limit during the read.
  if (length && *length > limit) co_return std::unexpected(BodyError::too_large);
  impl.parser.body_limit(limit);
  impl.stream.expires_after(impl.limits.body_time);
  auto [error, bytes] =
      co_await bhttp::async_read(impl.stream, impl.buffer, impl.parser, asio::as_tuple(asio::use_awaitable));
  (void)bytes;
  impl.stream.expires_never();
  if (error == bhttp::error::body_limit) co_return std::unexpected(BodyError::too_large);
  // A time-out or a closed connection maps to gone, which read_json turns into status 0.
  if (error) co_return std::unexpected(malformed(error) ? BodyError::malformed : BodyError::gone);
  impl.body_read = true;
  co_return std::move(impl.parser.get().body());
}

std::unique_ptr<Detached> Exchange::detach() {
  auto& impl = *impl_;
  if (impl.detached) return nullptr;
  impl.detached = true;
  impl.stream.expires_never();
  // Bytes already buffered past the head were read from the socket, so they travel with it rather
  // than being lost.
  const auto data = impl.buffer.data();
  std::string unread(static_cast<const char*>(data.data()), data.size());
  impl.buffer.consume(impl.buffer.size());
  // No longer a plain connection: the bound and the shutdown leave it alone.
  impl.membership.leave();
  return std::unique_ptr<Detached>(new Detached{impl.stream.release_socket(), impl.request, std::move(unread)});
}

namespace {

awaitable<void> send(beast::tcp_stream& stream, const Response& reply, unsigned version, bool keep_alive,
                     std::chrono::milliseconds limit) {
  bhttp::response<bhttp::string_body> response(static_cast<bhttp::status>(reply.status), version);
  for (const auto& field : reply.headers) response.insert(field.name, field.value);
  response.body() = reply.body;
  response.keep_alive(keep_alive);
  // Sets Content-Length from the body, so handlers need not.
  response.prepare_payload();
  stream.expires_after(limit);
  (void)co_await bhttp::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  stream.expires_never();
}

// Waits for the first byte of the next request on a kept connection, at most `idle`.
awaitable<bool> next_request_starts(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                    std::chrono::milliseconds idle) {
  // Leftover bytes from the last read, such as a pipelined request, start the next request without
  // waiting.
  if (buffer.size() > 0) co_return true;
  stream.expires_after(idle);
  auto [error, bytes] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
  // A time-out, a close by the peer or a shutdown from stop all end the wait as false.
  if (error || bytes == 0) co_return false;
  buffer.commit(bytes);
  co_return true;
}

awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Handler> handler, Limits limits,
                                 std::shared_ptr<Connections> connections, std::uint64_t id) {
  Membership membership{connections, id};
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    if (!first) {
      // Marking idle before the wait lets stop(false) shut this socket while it waits. Marking
      // busy after the first byte keeps a later stop from cutting a request that has begun.
      if (!connections->set_idle(*membership.id, true)) break;
      const bool starts = co_await next_request_starts(stream, buffer, limits.idle);
      if (!starts || !connections->set_idle(*membership.id, false)) break;
    }
    first = false;
    Parser parser;
    // The body limit is lifted here because read_body sets it per read.
    parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    parser.body_limit(boost::none);
    stream.expires_after(limits.header_time);
    auto [head_error, head_bytes] =
        co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)head_bytes;
    if (head_error) {
      if (malformed(head_error)) {
        const Response refused{.status = 400};
        // No version was read, so the refusal goes out as HTTP/1.1 and the connection closes.
        co_await send(stream, refused, 11, false, limits.write_time);
      }
      break;
    }
    stream.expires_never();
    Exchange::Impl impl{stream, buffer, parser, limits, membership, request_of(parser)};
    // Only targets that begin with '/' are served; an absolute URL or a "*" target gets a 400 and
    // a close.
    if (impl.request.target.empty() || impl.request.target.front() != '/') {
      const Response refused{.status = 400};
      co_await send(stream, refused, impl.request.version, false, limits.write_time);
      break;
    }
    Exchange exchange(impl);
    Response response;
    try {
      response = co_await (*handler)(exchange);
    } catch (const std::exception&) {
      // A std::exception from the handler becomes a 500, and the connection goes on as after any
      // answer.
      response = Response{.status = 500};
    }
    if (impl.detached) co_return;  // the socket is the handler's now
    if (response.status == 0) break;  // the client is gone: nothing to answer
    // Unread body bytes would be parsed as the next request, so the connection is kept only when
    // the body was read or there was none.
    const bool complete = impl.body_read || parser.is_done();
    const bool keep_alive = complete && parser.get().keep_alive() && !connections->is_stopping();
    co_await send(stream, response, impl.request.version, keep_alive, limits.write_time);
    if (!keep_alive) break;
  }
  // Out of the table before the descriptor closes: a shutdown must never reach a reused number.
  membership.leave();
  boost::system::error_code ignored;
  // Only shuts the socket down; the descriptor closes when the stream is destroyed as the
  // coroutine ends.
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Out of descriptors or memory, or a connection aborted before it was taken: worth another try.
bool passing(const boost::system::error_code& error) {
  const int code = error.value();
  return error.category() == boost::system::system_category() &&
         (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM || code == ECONNABORTED ||
          code == EPROTO || code == EPERM || code == EINTR);
}

awaitable<std::expected<void, std::string>> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                                        std::shared_ptr<Handler> handler, Limits limits,
                                                        std::shared_ptr<Connections> connections,
                                                        asio::any_io_executor connection_executor) {
  for (;;) {
    // Each connection on its own strand: a stream's timer fires on whichever thread of the runtime
    // is free, and closing the socket must never race the read it cuts short.
    const asio::any_io_executor strand = asio::make_strand(connection_executor);
    auto [error, socket] = co_await acceptor->async_accept(strand, asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor ends the wait with operation_aborted. A socket accepted during a stop
    // is dropped unserved.
    if (error == asio::error::operation_aborted || connections->is_stopping()) co_return std::expected<void, std::string>{};
    if (error) {
      if (!passing(error)) co_return std::unexpected("accepting failed: " + error.message());
      // A transient error pauses for accept_pause, so that running out of descriptors does not
      // spin the loop.
      co_await runtime::sleep(limits.accept_pause);
      continue;
    }
    // Counted here, in accepting order, so that the bound refuses exactly the connections beyond it.
    const auto id = connections->enter(socket.native_handle(), limits.max_connections);
    if (!id) continue;  // beyond the bound, or stopping: closed at once
    asio::co_spawn(strand, serve_connection(std::move(socket), handler, limits, connections, *id),
                   asio::detached);
  }
}

// Closes the listener once `stop` turns true, on the listener's strand.
awaitable<void> close_on_stop(std::shared_ptr<tcp::acceptor> acceptor, runtime::Watch<bool> stop,
                              std::shared_ptr<Connections> connections) {
  auto watcher = stop.subscribe();
  while (!watcher.get()) (void)co_await watcher.changed();
  // Idle connections are shut before the listener closes; the close wakes accept_loop, which then
  // returns.
  connections->stop(false);
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

awaitable<void> close_listener(std::shared_ptr<tcp::acceptor> acceptor) {
  boost::system::error_code ignored;
  acceptor->close(ignored);
  co_return;
}

awaitable<void> until_empty(std::shared_ptr<Connections> connections) {
  while (!connections->empty()) co_await connections->changed.notified();
}

}  // namespace

std::expected<int, BindError> bind_listener(std::string_view address, std::uint16_t port) {
  boost::system::error_code parse_error;
  const auto ip = asio::ip::make_address(std::string(address), parse_error);
  // An address that does not parse reports EINVAL as a bind failure.
  if (parse_error) return std::unexpected(BindError{BindError::Step::bind, EINVAL});
  const tcp::endpoint endpoint(ip, port);
  const int fd = ::socket(ip.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(BindError{BindError::Step::bind, errno});
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int failed = errno;
    ::close(fd);
    return std::unexpected(BindError{BindError::Step::bind, failed});
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Made non-blocking before it is handed to serve, where Asio adopts it.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int failed = errno;
    ::close(fd);
    return std::unexpected(BindError{BindError::Step::non_blocking, failed});
  }
  return fd;
}

std::optional<std::uint16_t> local_port(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  // Gives the port actually bound, which is how a caller learns the port the system chose for port
  // 0.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return std::nullopt;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return std::nullopt;
}

awaitable<std::expected<void, std::string>> serve(int fd, Handler handler, Limits limits, runtime::Watch<bool> stop) {
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  boost::system::error_code error;
  // serve owns the descriptor from the start: each early failure closes it, and once adopted the
  // acceptor holds it.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    co_return std::unexpected(std::string("the listening socket has no address"));
  }
  acceptor->assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    co_return std::unexpected("the listening socket cannot be adopted: " + error.message());
  }
  auto connections = std::make_shared<Connections>();
  auto shared_handler = std::make_shared<Handler>(std::move(handler));
  // The acceptor, its closer and the accept loop share one strand, so a close never runs alongside
  // an accept.
  asio::co_spawn(strand, close_on_stop(acceptor, stop, connections), asio::detached);
  auto loop = accept_loop(acceptor, shared_handler, limits, connections, executor);
  // Returns on a stop, or on an accept error that is not transient.
  auto accepted = co_await asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
  // Stopped (or failed): no new connections; the busy ones finish within the grace, then are cut.
  connections->stop(false);
  asio::co_spawn(strand, close_listener(acceptor), asio::detached);
  // Busy connections get the shutdown grace to finish; those still open are then shut entirely and
  // waited for.
  const bool ended = co_await runtime::timeout(until_empty(connections), limits.shutdown_grace);
  if (!ended) {
    connections->stop(true);
    co_await until_empty(connections);
  }
  // The loop's result comes back only after the table is empty; detached sockets left the table
  // earlier and are not waited for.
  co_return accepted;
}

}  // namespace http::server

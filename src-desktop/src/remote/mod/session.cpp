#include "remote/mod/session.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json/object.hpp>

#include "model/json/codec.hpp"
#include "remote/auth/access.hpp"
#include "remote/auth/routes.hpp"
#include "remote/mod/call.hpp"
#include "remote/mod/connection.hpp"
#include "remote/mod/server.hpp"
#include "remote/mod/socket.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "shell/app.hpp"

namespace remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;

namespace {

constexpr auto write_limit = std::chrono::seconds(10);
constexpr auto close_limit = std::chrono::seconds(1);
constexpr auto ping_period = std::chrono::seconds(20);
constexpr std::size_t calls_per_socket = 16;
constexpr std::string_view too_many_text = "Too many pending commands.";

boost::json::value ready_message() { return boost::json::object{{"type", "ready"}, {"protocol", auth::protocol_version}}; }

boost::json::value response(std::uint64_t id, shell::Answer answer) {
  boost::json::object message{{"type", "response"}, {"id", id}};
  if (answer) {
    message["data"] = std::move(*answer);
  } else {
    message["error"] = std::move(answer.error());
  }
  return message;
}

struct Ping {};
// What the session loop writes: a message of the connection's queue, or a ping.
using Outgoing = std::variant<boost::json::value, Ping>;
using Writes = asio::experimental::channel<void(boost::system::error_code, Outgoing)>;

// One open socket. Everything here runs on the socket's strand; the call tasks run on the runtime
// and reach the socket only through the connection's queue.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server server, std::string key, std::unique_ptr<Socket> socket)
      : server_(std::move(server)),
        key_(std::move(key)),
        socket_(std::move(socket)),
        strand_(socket_->stream.get_executor()),
        connection_(server_.app, server_.release),
        own_calls_(calls_per_socket),
        writes_(strand_, 1),
        ping_timer_(strand_),
        watchdog_(strand_) {}

  asio::any_io_executor executor() const { return strand_; }

  awaitable<void> run() {
    auto self = shared_from_this();
    socket_->stream.text(true);
    connection_.send(ready_message());
    connection_.forward_repository_changes();

    start(pump());
    start(ping());
    start(watch_generation(), watch_stop_.slot());
    start(read());
    co_await write();

    // Session end: no more notices, every subscription the browser left released, one close frame.
    connection_.close();
    end();
    watch_stop_.emit(asio::cancellation_type::terminal);
    co_await close();
    // The session is over when its tasks are: none of them may outlive the socket's permit.
    while (live_ != 0) co_await children_done_.notified();
  }

 private:
  // A task of the session on its strand, counted until it ends (however it ends: the session ends
  // anyway).
  void start(awaitable<void> task, asio::cancellation_slot slot = {}) {
    ++live_;
    asio::co_spawn(strand_, std::move(task),
                   asio::bind_cancellation_slot(slot, [self = shared_from_this()](std::exception_ptr) {
                     if (--self->live_ == 0) self->children_done_.notify_one();
                   }));
  }

  // Any reason to stop: the writer leaves its loop, the queue refuses further messages.
  void end() {
    if (ended_) return;
    ended_ = true;
    connection_.signal_close();
    // Closing a channel fails later sends but not one already waiting for room: cancel that first.
    writes_.cancel();
    writes_.close();
    ping_timer_.cancel();
  }

  bool valid() const { return !ended_ && server_.access->valid(key_); }

  // Moves the connection's queued messages to the writer, in order.
  awaitable<void> pump() {
    for (;;) {
      auto next = co_await connection_.next();
      if (!next) break;
      auto [error] = co_await writes_.async_send({}, Outgoing(std::move(*next)), asio::as_tuple(asio::use_awaitable));
      if (error) break;
    }
    end();
  }

  awaitable<void> ping() {
    for (;;) {
      if (!valid()) break;
      auto [error] = co_await writes_.async_send({}, Outgoing(Ping{}), asio::as_tuple(asio::use_awaitable));
      // An end that came while the ping waited for the writer cancelled no timer yet.
      if (error || ended_) break;
      ping_timer_.expires_after(ping_period);
      auto [waited] = co_await ping_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (waited || ended_) break;
    }
    end();
  }

  // A sign-out, a rotation or a stop raises the gate's generation: a session whose key went with it
  // ends at once.
  awaitable<void> watch_generation() {
    auto watcher = server_.access->watch();
    for (;;) {
      if (!valid()) break;
      try {
        (void)co_await watcher.changed();
      } catch (const boost::system::system_error&) {
        co_return;  // the session ended first
      }
    }
    end();
  }

  awaitable<void> read() {
    beast::flat_buffer buffer;
    auto& stream = socket_->stream;
    for (;;) {
      buffer.clear();
      auto [error, bytes] = co_await stream.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)bytes;
      // A close frame, the end of the stream, an error or a message over the limit; a binary frame.
      if (error || ended_ || !stream.got_text()) break;
      if (!valid()) break;
      auto call = read_call(beast::buffers_to_string(buffer.data()));
      if (!call || call->id <= last_id_) break;
      last_id_ = call->id;
      auto overall = server_.calls.try_acquire();
      auto own = own_calls_.try_acquire();
      if (!overall || !own) {
        // A refused id stays used; the permit that was taken goes back here.
        connection_.send(response(call->id, std::unexpected(boost::json::value(too_many_text))));
        continue;
      }
      asio::co_spawn(server_.app.runtime().executor(),
                     answer(server_.route, connection_, std::move(*call), std::move(*overall), std::move(*own)),
                     asio::detached);
    }
    end();
  }

  // One call, never awaited by the loop: its answer is queued when it finishes, whatever became of
  // the socket meanwhile (a closed connection drops it).
  static awaitable<void> answer(RouteCall route, Connection connection, Call call, runtime::Semaphore::Permit overall,
                                runtime::Semaphore::Permit own) {
    shell::Answer answered = std::unexpected(boost::json::value("Command failed."));
    if (route) {
      try {
        answered = co_await route(std::move(call.args), connection, std::move(call.command));
      } catch (const std::exception&) {
        // The router answers its failures; anything thrown past it is a fault, answered plainly.
      }
    }
    connection.send(response(call.id, std::move(answered)));
    (void)overall;
    (void)own;
  }

  // Arms the write limit: when it passes before the write completes, the socket is shut, which
  // fails the write (and the read) and so ends the session.
  void arm(std::chrono::steady_clock::duration limit) {
    watchdog_.expires_after(limit);
    watchdog_.async_wait([self = shared_from_this()](boost::system::error_code error) {
      if (error) return;
      boost::system::error_code ignored;
      beast::get_lowest_layer(self->socket_->stream).socket().close(ignored);
    });
  }

  awaitable<void> write() {
    auto& stream = socket_->stream;
    for (;;) {
      auto [error, item] = co_await writes_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (error) break;
      arm(write_limit);
      boost::system::error_code failed;
      if (auto* message = std::get_if<boost::json::value>(&item)) {
        const std::string text = json::write_sorted(*message);
        auto [written, bytes] = co_await stream.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        (void)bytes;
        failed = written;
      } else {
        auto [pinged] = co_await stream.async_ping({}, asio::as_tuple(asio::use_awaitable));
        failed = pinged;
      }
      watchdog_.cancel();
      if (failed) break;
    }
    end();
  }

  // One close frame without a code or a reason, waited for at most a second; then the socket goes.
  awaitable<void> close() {
    auto& stream = socket_->stream;
    if (stream.is_open()) {
      arm(close_limit);
      (void)co_await stream.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
      watchdog_.cancel();
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
  }

  Server server_;
  const std::string key_;
  std::unique_ptr<Socket> socket_;
  asio::any_io_executor strand_;
  Connection connection_;
  runtime::Semaphore own_calls_;
  Writes writes_;
  asio::steady_timer ping_timer_;
  asio::steady_timer watchdog_;
  asio::cancellation_signal watch_stop_;
  std::uint64_t last_id_ = 0;
  bool ended_ = false;
  std::size_t live_ = 0;
  runtime::Notify children_done_;
};

}  // namespace

awaitable<void> serve_socket(Server server, std::string key, std::unique_ptr<Socket> socket) {
  auto session = std::make_shared<Session>(std::move(server), std::move(key), std::move(socket));
  // Every operation on the stream runs on its strand, whoever awaits the session.
  auto strand = session->executor();
  co_await asio::co_spawn(strand, session->run(), asio::use_awaitable);
}

}  // namespace remote

/*
 * Runs a scripted WebSocket server on a loopback port, driven by one io_context on its own thread.
 * accept_loop spawns serve for each connection. serve answers or refuses the HTTP upgrade, makes
 * the session the newest one, starts write_loop, then reads messages and hands each text to
 * record. record and send both feed the session's outbox channel, which write_loop drains one item
 * at a time, so script answers and test sends go out in the order they were queued. The state the
 * test thread reads sits under one mutex, with a condition variable notified on each change.
 */
#include "support/fake_devtools.hpp"

#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using asio::awaitable;
using asio::ip::tcp;

namespace {

// Completion token that hands errors back as the first tuple element instead of throwing, so every
// await below checks its own error.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Upper bound for the waits in send and wait_received.
constexpr auto patience = std::chrono::seconds(10);

// One queued item. Only the last item of a send carries the promise, and channel order means all
// earlier items were handled before it.
struct Outgoing {
  DevtoolsOut out;
  std::shared_ptr<std::promise<void>> written;  // set once this one is out (the last of a send)
};

using Outbox = asio::experimental::channel<void(boost::system::error_code, Outgoing)>;

// The outbox capacity is the largest size_t, so try_send does not fail for lack of room; in
// practice it fails only once the channel is closed.
struct Session {
  explicit Session(tcp::socket socket)
      : ws(std::move(socket)), outbox(ws.get_executor(), std::numeric_limits<std::size_t>::max()) {}
  websocket::stream<beast::tcp_stream> ws;
  Outbox outbox;
};

}  // namespace

// The acceptor binds port 0 on loopback, so the system picks a free port. The mutex guards
// received, close_received, connections, has_current, script and refuse_status, and changed is
// notified after each of them changes.
struct FakeDevtools::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> received;
  bool close_received = false;
  std::size_t connections = 0;
  std::shared_ptr<Session> current;  // the newest connection; set and used on the fake's thread
  bool has_current = false;          // under `mutex`, for send's wait
  Script script;                     // under `mutex`
  unsigned refuse_status = 0;        // under `mutex`

  awaitable<void> accept_loop();
  awaitable<void> serve(tcp::socket socket);
  awaitable<void> write_loop(std::shared_ptr<Session> session);
  void record(std::string text, const std::shared_ptr<Session>& session);
};

// Copies the command's "id" into a compact reply; as_object and at throw when the command is not
// an object or lacks "id", and parse throws on malformed result_json. Example: command
// {"id":3,"method":"Page.enable"} with "{}" gives {"id":3,"result":{}}.
std::string devtools_result(const json::value& command, std::string_view result_json) {
  json::object reply;
  reply["id"] = command.as_object().at("id");
  reply["result"] = json::parse(result_json);
  return json::serialize(reply);
}

// params_json must be valid JSON, or parse throws. Example: ("Page.loadEventFired", "{}") gives
// {"method":"Page.loadEventFired","params":{}}.
std::string devtools_event(std::string_view method, std::string_view params_json) {
  json::object event;
  event["method"] = method;
  event["params"] = json::parse(params_json);
  return json::serialize(event);
}

// Each connection gets its own detached serve coroutine, so several clients can be connected at
// once. The first accept error ends the loop, and no later connection is accepted.
awaitable<void> FakeDevtools::Impl::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (error) co_return;
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
}

// Reads the upgrade request by hand rather than letting the WebSocket accept it, so a refused
// handshake can be answered with a plain HTTP status.
awaitable<void> FakeDevtools::Impl::serve(tcp::socket socket) {
  auto session = std::make_shared<Session>(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [read_error, read] = co_await http::async_read(session->ws.next_layer(), buffer, request, use_tuple);
  if (read_error) co_return;
  // Copied under the mutex so a refuse_handshakes call from the test thread takes effect for the
  // next handshake read.
  unsigned refuse = 0;
  {
    std::lock_guard lock(mutex);
    refuse = refuse_status;
  }
  if (refuse != 0) {
    // Example: a refuse status of 403 sends a 403 response with body "refused". The write's error
    // is ignored, and returning drops the session, which closes the socket.
    http::response<http::string_body> response(static_cast<http::status>(refuse), request.version());
    response.body() = "refused";
    response.prepare_payload();
    co_await http::async_write(session->ws.next_layer(), response, use_tuple);
    co_return;
  }
  session->ws.read_message_max(0);  // no limit: the client's own limits are under test
  // With auto fragmentation off, each message goes out as a single frame.
  session->ws.auto_fragment(false);
  auto [accept_error] = co_await session->ws.async_accept(request, use_tuple);
  if (accept_error) co_return;
  // current is touched only on the io thread, here and in send's posted work. has_current is its
  // mutex-guarded mirror for send's wait, and it is never reset.
  current = session;
  {
    std::lock_guard lock(mutex);
    ++connections;
    has_current = true;
  }
  changed.notify_all();
  // Writing runs in its own coroutine so outgoing messages are not held up behind the read loop
  // below.
  asio::co_spawn(io, write_loop(session), asio::detached);

  beast::flat_buffer message;
  for (;;) {
    auto [error, size] = co_await session->ws.async_read(message, use_tuple);
    if (error) {
      // Only a close message from the client sets the flag; a reset or dropped socket ends the
      // loop without it.
      if (error == websocket::error::closed) {
        std::lock_guard lock(mutex);
        close_received = true;
      }
      break;
    }
    // Only text messages are recorded and answered; binary messages are read and discarded.
    // async_read appends to the buffer, so consume empties it before the next message.
    if (session->ws.got_text()) record(beast::buffers_to_string(message.data()), session);
    message.consume(message.size());
  }
  // Wakes waiters once the connection ends. Closing the outbox ends write_loop's receive and makes
  // later try_send calls fail, which lets a pending send finish.
  changed.notify_all();
  session->outbox.close();
}

// Parses with an error code so a non-JSON text is still recorded. The script is copied under the
// mutex and run without it, so a script that calls received() does not deadlock.
void FakeDevtools::Impl::record(std::string text, const std::shared_ptr<Session>& session) {
  boost::system::error_code ec;
  const json::value command = json::parse(text, ec);
  Script run;
  {
    std::lock_guard lock(mutex);
    received.push_back(std::move(text));
    run = script;
  }
  changed.notify_all();
  std::vector<DevtoolsOut> answers;
  if (run) {
    // Text that is not JSON reaches the script as JSON null.
    answers = run(ec ? json::value() : command);
  } else if (!ec && command.is_object() && command.as_object().contains("id")) {
    json::object result;
    result["method"] = command.as_object().contains("method") ? command.at("method") : json::value();
    answers.push_back(DevtoolsOut::text(devtools_result(command, json::serialize(result))));
  }
  // Answers carry no promise and queue behind anything already in the outbox. Once the outbox is
  // closed, try_send fails and they are dropped.
  for (auto& answer : answers) session->outbox.try_send(boost::system::error_code{}, Outgoing{std::move(answer), {}});
}

// Takes one item at a time, so no two writes are ever outstanding on the stream. raw bytes bypass
// the framing and go straight to the tcp_stream.
awaitable<void> FakeDevtools::Impl::write_loop(std::shared_ptr<Session> session) {
  auto& ws = session->ws;
  for (;;) {
    auto [error, item] = co_await session->outbox.async_receive(use_tuple);
    if (error) co_return;
    boost::system::error_code failed;
    switch (item.out.kind) {
      case DevtoolsOut::Kind::text:
      case DevtoolsOut::Kind::binary: {
        ws.text(item.out.kind == DevtoolsOut::Kind::text);
        auto [e, n] = co_await ws.async_write(asio::buffer(item.out.bytes), use_tuple);
        failed = e;
        break;
      }
      case DevtoolsOut::Kind::raw: {
        auto [e, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(item.out.bytes), use_tuple);
        failed = e;
        break;
      }
      case DevtoolsOut::Kind::close: {
        auto [e] = co_await ws.async_close(websocket::close_code::normal, use_tuple);
        failed = e;
        break;
      }
      // Tears the socket down without a close frame. Its errors are ignored and failed stays
      // clear, so the loop goes on and later writes fail on the closed socket.
      case DevtoolsOut::Kind::drop: {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
        break;
      }
    }
    // The promise is set even when the write failed, so send does not wait forever on a broken
    // connection.
    if (item.written) item.written->set_value();
    if (failed) co_return;
  }
}

// The accept loop is spawned before run, so the io_context has pending work and run does not
// return at once.
FakeDevtools::FakeDevtools() : impl_(std::make_unique<Impl>()) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

// Stopping the context and joining the thread ends all coroutines before Impl and its sockets are
// destroyed.
FakeDevtools::~FakeDevtools() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t FakeDevtools::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeDevtools::url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

void FakeDevtools::script(Script script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

void FakeDevtools::refuse_handshakes(unsigned status) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse_status = status;
}

// has_current is never reset, so after the first connection this wait returns at once, even if
// that connection has ended. With no connection within patience, it throws.
void FakeDevtools::send(std::vector<DevtoolsOut> messages) {
  {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, patience, [&] { return impl_->has_current; }))
      throw std::runtime_error("fake DevTools: no connection to send to");
  }
  if (messages.empty()) return;
  // The posted work runs on the io thread, the only thread that touches current. The caller then
  // blocks until the last item is written, or until its promise is set or broken.
  auto written = std::make_shared<std::promise<void>>();
  auto done = written->get_future();
  asio::post(impl_->io, [impl = impl_.get(), messages = std::move(messages), written]() mutable {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      Outgoing item{std::move(messages[i]), i + 1 == messages.size() ? written : nullptr};
      // A connection that has ended takes nothing: the send is over at once.
      if (!impl->current->outbox.try_send(boost::system::error_code{}, std::move(item))) {
        written->set_value();
        return;
      }
    }
  });
  // A connection that ends first breaks the promise, which also ends the wait.
  done.wait();
}

std::vector<std::string> FakeDevtools::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

// After patience it returns whatever has arrived without throwing. Example: count 2 with one text
// received returns a vector of size 1, so callers must check the size.
std::vector<std::string> FakeDevtools::wait_received(std::size_t count) const {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, patience, [&] { return impl_->received.size() >= count; });
  return impl_->received;
}

bool FakeDevtools::wait_close_received(std::chrono::milliseconds wait) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, wait, [&] { return impl_->close_received; });
}

std::size_t FakeDevtools::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// Binds an acceptor to port 0 to learn a free port, and closes it when the function returns, so
// nothing listens there afterwards.
std::uint16_t FakeDevtools::closed_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace test_support

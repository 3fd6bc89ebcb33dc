/*
 * Runs a WebSocket client on its own I/O thread. The constructor starts the thread and waits for
 * `open` to connect and handshake; `open` records the upgrade answer and, on a 101, spawns
 * `read_loop`. The reader turns each incoming message, ping, pong, close or error into a WsFrame
 * queued under `mutex`, and the next* methods pop from that queue on the test's thread. Sends,
 * pings and closes go through Impl::run, which serialises them on `sending` and drops the
 * connection when one runs past its patience. Reading can be paused and resumed through the
 * `resume` timer.
 */
#include "support/ws_client.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/text.hpp"

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;

namespace {

// This completion token returns errors as tuple elements instead of throwing them, so each
// coroutine step checks its own error code.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// This is the state shared by the test's thread and the I/O thread. Fields marked "on the I/O
// thread" are touched only from coroutines or posted handlers, and `frames` only under `mutex`.
struct WsClient::Impl {
  asio::io_context io;
  // The work guard keeps io.run() from returning while nothing is pending, so the thread stays up
  // between sends until the destructor stops the context.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  websocket::stream<tcp::socket> ws{io};
  asio::steady_timer resume{io};  // a paused reader waits on it; cancelled to resume
  bool paused = false;            // on the I/O thread
  bool closing = false;           // on the I/O thread: our close reports the end, not the reader
  std::thread thread;

  // The answer to the opening request; written before the constructor returns.
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> answer_headers;
  std::string answer_body;

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<WsFrame> frames;  // under `mutex`

  std::mutex sending;  // one send or close at a time

  void push(WsFrame frame) {
    {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(frame));
    }
    arrived.notify_all();
  }

  // The peer's close message, once the stream has seen it.
  void push_close() {
    // This is read once the stream has reported closed; ws.reason() then holds the code and text
    // the peer sent.
    const auto& reason = ws.reason();
    push(WsFrame{.kind = WsFrame::Kind::close,
                 .payload = std::string(reason.reason.data(), reason.reason.size()),
                 .close_code = static_cast<std::uint16_t>(reason.code)});
  }

  // Drops the connection from the I/O thread: every operation on it ends.
  void drop() {
    // The close is posted so that it runs on the I/O thread with the stream's other operations.
    // Closing the socket makes pending reads and writes complete with an error.
    asio::post(io, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).close(ignored);
    });
  }

  // Runs `task` on the I/O thread and waits up to `patience` for its outcome; past it the
  // connection is dropped and the outcome is false.
  template <class Task>
  bool run(Task task, std::chrono::milliseconds patience) {
    std::lock_guard lock(sending);
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    // On timeout the connection is dropped and the future is still awaited, because the coroutine
    // uses `impl` and must finish first. The connection is gone afterwards, so later sends fail.
    if (done.wait_for(patience) != std::future_status::ready) {
      drop();
      done.wait();
      return false;
    }
    // use_future rethrows an exception the task raised, and that counts as failure.
    try {
      return done.get();
    } catch (const std::exception&) {
      return false;
    }
  }

  awaitable<void> open(std::uint16_t port, WsUpgrade upgrade);
  awaitable<void> read_loop();
};

awaitable<void> WsClient::Impl::open(std::uint16_t port, WsUpgrade upgrade) {
  auto& socket = beast::get_lowest_layer(ws);
  auto [connect_error] =
      co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
  // A failed connect leaves status at 0 and starts no reader.
  if (connect_error) co_return;
  socket.set_option(tcp::no_delay(true));
  ws.read_message_max(upgrade.read_limit);
  // Each message is written as a single frame.
  ws.auto_fragment(false);
  // Pings and pongs are queued as they arrive. The close frame is left to the reader, which
  // reports it when async_read ends with `closed`.
  ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;  // reported when the read ends
    push(WsFrame{.kind = kind == websocket::frame_type::ping ? WsFrame::Kind::ping : WsFrame::Kind::pong,
                 .payload = std::string(payload),
                 .close_code = 0});
  });
  ws.set_option(websocket::stream_base::decorator([upgrade](websocket::request_type& request) {
    // omit_host takes precedence over `host`. Extra headers are inserted, so a name already
    // present is sent twice.
    if (upgrade.omit_host) {
      request.erase(http::field::host);
    } else if (upgrade.host) {
      request.set(http::field::host, *upgrade.host);
    }
    if (upgrade.origin) request.set(http::field::origin, *upgrade.origin);
    if (upgrade.cookie) request.set(http::field::cookie, *upgrade.cookie);
    for (const auto& [name, value] : upgrade.headers) request.insert(name, value);
  }));
  websocket::response_type answer;
  // This is only Beast's default Host value; the decorator above may replace or remove it.
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto [handshake_error] = co_await ws.async_handshake(answer, host, upgrade.target, use_tuple);
  // No answer read, or one that does not hold an upgrade (a 101 without the right accept key): 0.
  if (!handshake_error) {
    status = 101;
  } else if (handshake_error == websocket::error::upgrade_declined) {
    status = answer.result_int();
  } else {
    status = 0;
  }
  // Headers and body are kept even when the upgrade fails, so tests can inspect a refusal.
  for (const auto& field : answer) answer_headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  answer_body = answer.body();
  if (status == 101 && !handshake_error) {
    // `paused` is set before the reader starts, so a client opened with read_paused reads nothing
    // until resume_reading.
    paused = upgrade.read_paused;
    asio::co_spawn(io, read_loop(), asio::detached);
  } else {
    // On any other outcome the socket is closed, so no reader runs.
    beast::error_code ignored;
    socket.close(ignored);
  }
}

awaitable<void> WsClient::Impl::read_loop() {
  for (;;) {
    // A paused reader waits on a timer set never to expire. resume_reading cancels it, and the
    // loop checks `paused` again, so a quick re-pause keeps it waiting.
    while (paused) {
      resume.expires_at(asio::steady_timer::time_point::max());
      co_await resume.async_wait(use_tuple);
    }
    beast::flat_buffer buffer;
    auto [error, size] = co_await ws.async_read(buffer, use_tuple);
    // After our own close(), the close coroutine reports the end. The reader leaves quietly so the
    // queue gets no second close or end frame.
    if (error && closing) co_return;
    // `closed` means the peer's close handshake. Any other error becomes an `end` frame carrying
    // the error text.
    if (error == websocket::error::closed) {
      push_close();
      co_return;
    }
    if (error) {
      push(WsFrame{.kind = WsFrame::Kind::end, .payload = error.message(), .close_code = 0});
      co_return;
    }
    push(WsFrame{.kind = ws.got_text() ? WsFrame::Kind::text : WsFrame::Kind::binary,
                 .payload = beast::buffers_to_string(buffer.data()),
                 .close_code = 0});
  }
}

WsClient::WsClient(std::uint16_t port, WsUpgrade upgrade, std::chrono::milliseconds patience)
    : impl_(std::make_shared<Impl>()) {
  // The lambda holds a raw Impl pointer, and the thread is joined in the destructor while impl_
  // still owns that Impl.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
  auto opened = asio::co_spawn(impl_->io, impl_->open(port, std::move(upgrade)), asio::use_future);
  // On timeout the connection is dropped and `open` is awaited to its end. Status is then forced
  // to 0, whatever `open` wrote.
  if (opened.wait_for(patience) != std::future_status::ready) {
    impl_->drop();
    opened.wait();
    impl_->status = 0;
  }
}

WsClient::~WsClient() {
  // Stopping the context abandons pending operations, the reader included. join waits for the
  // thread before impl_ is destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

unsigned WsClient::status() const { return impl_->status; }

std::optional<std::string> WsClient::header(std::string_view name) const {
  for (const auto& [n, v] : impl_->answer_headers)
    if (base::equals_ascii_nocase(n, name)) return v;
  return std::nullopt;
}

const std::string& WsClient::body() const { return impl_->answer_body; }

bool WsClient::send_text(std::string_view message, std::chrono::milliseconds patience) {
  return impl_->run(
      [impl = impl_.get(), message = std::string(message)]() -> awaitable<bool> {
        // This sets the opcode for this write. The message is copied into the lambda, so the
        // caller's view may end.
        impl->ws.text(true);
        auto [error, written] = co_await impl->ws.async_write(asio::buffer(message), use_tuple);
        co_return !error;
      },
      patience);
}

bool WsClient::send_binary(std::string_view message, std::chrono::milliseconds patience) {
  return impl_->run(
      [impl = impl_.get(), message = std::string(message)]() -> awaitable<bool> {
        impl->ws.binary(true);
        auto [error, written] = co_await impl->ws.async_write(asio::buffer(message), use_tuple);
        co_return !error;
      },
      patience);
}

bool WsClient::ping(std::string_view payload, std::chrono::milliseconds patience) {
  return impl_->run(
      [impl = impl_.get(), payload = std::string(payload)]() -> awaitable<bool> {
        // The payload is copied into the lambda; the pong it draws comes back through the control
        // callback as a frame.
        auto [error] = co_await impl->ws.async_ping(websocket::ping_data(payload), use_tuple);
        co_return !error;
      },
      patience);
}

bool WsClient::close(std::uint16_t code, std::chrono::milliseconds patience) {
  return impl_->run(
      [impl = impl_.get(), code]() -> awaitable<bool> {
        // `reading` is true only on the first close of an open stream. That close pushes the close
        // or end frame, while the reader, seeing `closing`, stays silent, so a second close adds
        // nothing.
        const bool reading = !impl->closing && impl->ws.is_open();
        impl->closing = true;
        // async_close sends the close frame and reads until the peer's close arrives, after which
        // ws.reason() holds the peer's code.
        auto [error] = co_await impl->ws.async_close(websocket::close_reason(code), use_tuple);
        if (reading) {
          if (error) {
            impl->push(WsFrame{.kind = WsFrame::Kind::end, .payload = error.message(), .close_code = 0});
          } else {
            impl->push_close();
          }
        }
        co_return !error;
      },
      patience);
}

std::optional<WsFrame> WsClient::next(std::chrono::milliseconds patience) {
  std::unique_lock lock(impl_->mutex);
  // Any kind of frame is returned, control frames included. If nothing arrives within patience,
  // the result is nullopt.
  if (!impl_->arrived.wait_for(lock, patience, [&] { return !impl_->frames.empty(); })) return std::nullopt;
  WsFrame frame = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return frame;
}

std::optional<WsFrame> WsClient::next_message(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::unique_lock lock(impl_->mutex);
  for (;;) {
    if (!impl_->arrived.wait_until(lock, deadline, [&] { return !impl_->frames.empty(); })) return std::nullopt;
    const auto kind = impl_->frames.front().kind;
    // A close or end frame is left in the queue, so closed_within or next can still see it. Pings
    // and pongs ahead of a message are popped and dropped.
    if (kind == WsFrame::Kind::close || kind == WsFrame::Kind::end) return std::nullopt;
    WsFrame frame = std::move(impl_->frames.front());
    impl_->frames.pop_front();
    if (kind == WsFrame::Kind::text || kind == WsFrame::Kind::binary) return frame;
  }
}

std::optional<std::string> WsClient::next_text(std::chrono::milliseconds patience) {
  auto frame = next_message(patience);
  // A binary message is consumed here, yet yields nullopt.
  if (!frame || frame->kind != WsFrame::Kind::text) return std::nullopt;
  return std::move(frame->payload);
}

bool WsClient::closed_within(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Each wait gets only the time left, so the loop keeps to one patience overall. Data frames
    // that come before the close are discarded.
    auto frame = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (!frame) return false;
    if (frame->kind == WsFrame::Kind::close || frame->kind == WsFrame::Kind::end) return true;
  }
}

// The upgrade targets /api/ws and sends the given Host, Origin and Cookie values.
WsUpgrade remote_socket(std::string host, std::string origin, std::string cookie) {
  return WsUpgrade{.target = "/api/ws", .host = std::move(host), .origin = std::move(origin), .cookie = std::move(cookie)};
}

void WsClient::pause_reading() {
  std::promise<void> done;
  // This blocks until the flag is set on the I/O thread. Once it returns, the reader starts no
  // further read, though a read already pending still completes.
  asio::post(impl_->io, [impl = impl_.get(), &done] {
    impl->paused = true;
    done.set_value();
  });
  done.get_future().wait();
}

void WsClient::resume_reading() {
  // This returns without waiting. Cancelling the timer ends the reader's wait with
  // operation_aborted, which use_tuple returns as a value instead of throwing.
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->paused = false;
    impl->resume.cancel();
  });
}

}  // namespace test_support

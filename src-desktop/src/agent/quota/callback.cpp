/*
 * Runs a one-shot loopback HTTP listener for a sign-in redirect and passes the query parameters to
 * an awaiting caller. start binds the acceptor, then queues two coroutines on a single-threaded
 * io_context that a thread of its own runs. listen accepts connections one at a time and serve
 * answers each with an HTML page, while end_after stops the loop when the lifetime runs out.
 * Parameters from a callback or a sender go into the Shared mailbox, which wait_on checks under
 * its mutex and sleeps on a Notify between checks. finish marks the server gone, stops the loop
 * and joins the thread.
 */
#include "agent/quota/callback.hpp"

#include <pthread.h>

#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "os/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace agent::quota::callback {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace detail {

// The mailbox of delivered parameters and the stop flag, shared by the server, its listener thread,
// its senders, its stop flags and every wait.
struct Shared {
  std::mutex mutex;
  std::deque<CallbackParams> mailbox;
  bool stopped = false;
  // Set only by CallbackServer::finish; deliver checks this flag alone, so a set stop flag by
  // itself still lets senders fill the mailbox.
  bool server_gone = false;
  // The listener's event loop while it may run; stopping it ends the listener at once.
  std::weak_ptr<asio::io_context> listener;
  runtime::Notify arrived;

  // Pushes under the mutex but notifies after releasing it, so a woken waiter can take the lock at
  // once. False means the server was dropped and the parameters are discarded.
  bool deliver(CallbackParams params) {
    {
      std::lock_guard lock(mutex);
      if (server_gone) return false;
      mailbox.push_back(std::move(params));
    }
    arrived.notify_one();
    return true;
  }

  // The weak pointer is locked under the mutex and the loop is stopped outside it. Once the
  // listener thread has reset its loop, lock yields null and there is nothing to stop.
  void stop() {
    std::shared_ptr<asio::io_context> loop;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      loop = listener.lock();
    }
    arrived.notify_one();
    if (loop) loop->stop();
  }
};

}  // namespace detail

namespace {

using detail::Shared;

constexpr std::string_view page_style =
    "body{font-family:-apple-system,system-ui,sans-serif;display:grid;place-items:center;min-height:100vh;margin:0;"
    "background:#f5f5f7;color:#1d1d1f}main{text-align:center;padding:2rem}h1{font-size:1.25rem;font-weight:600}"
    "p{color:#6e6e73}";

// Any status other than 200 or 400 gets the reason "Not Found". Content-Length is the page's byte
// count, and Connection: close tells the browser nothing more follows on this socket.
std::string answer(int status, std::string_view title, std::string_view message) {
  const std::string_view reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : "Not Found";
  const std::string page = fmt::format(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>{}</title><style>{}</style></head>"
      "<body><main><h1>{}</h1><p>{}</p></main><script>setTimeout(()=>window.close(),1500)</script></body></html>",
      title, page_style, title, message);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reason, page.size(), page);
}

std::string signed_in() { return answer(200, "Signed in", "You can close this tab and return to Vantrel."); }
std::string cancelled() {
  return answer(200, "Sign-in cancelled", "The provider reported an error. You can close this tab.");
}
std::string not_found() { return answer(404, "Not found", "This address is not used by Vantrel."); }
std::string bad_request() { return answer(400, "Bad request", "The request was not understood."); }

// Either case is accepted, so 'b' and 'B' both give 11. The -1 marks a non-digit for
// percent_decode to reject.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One accepted connection. The deadline cancels whatever the exchange waits for; once it has passed
// nothing more is waited for.
struct Connection {
  explicit Connection(tcp::socket socket) : socket(std::move(socket)) {}
  tcp::socket socket;
  // Set by the deadline handler. cancel only affects operations pending at that moment, so the
  // drain loop also checks this flag before it starts another read.
  bool expired = false;
};

// What one request comes to: the answer to send and, for a callback on the path, its parameters.
struct Reply {
  std::string answer;
  std::optional<CallbackParams> params;
};

// The method must be exactly "GET", and the path is compared without its query: with path "/cb",
// "/cb?x=1" matches but "/cb/" does not. A query carrying an error gets the cancelled page, yet
// its params still return and so still end the listener.
Reply reply_to(const bhttp::request_parser<bhttp::empty_body>& parser, std::string_view path) {
  const auto& request = parser.get();
  if (request.method_string() != "GET") return {bad_request(), std::nullopt};
  const std::string_view target = request.target();
  const std::size_t mark = target.find('?');
  if (target.substr(0, mark) != path) return {not_found(), std::nullopt};
  CallbackParams params =
      params_of_query(mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1));
  return {params.error ? cancelled() : signed_in(), std::move(params)};
}

// Reads the request head (whole, within the limits), answers it and closes the connection. A
// refused request's connection is drained until the client closes it or the deadline passes: closing
// with unread bytes would reset the connection and could take the answer with it.
asio::awaitable<std::optional<CallbackParams>> serve(tcp::socket accepted, std::string_view path,
                                                     const CallbackTimings& timings) {
  // Held in a shared_ptr so the timer's handler can hold it weakly. If serve has returned by the
  // time the handler runs, lock fails and the handler does nothing.
  auto connection = std::make_shared<Connection>(std::move(accepted));
  asio::steady_timer deadline(connection->socket.get_executor(), timings.request_timeout);
  deadline.async_wait([weak = std::weak_ptr<Connection>(connection)](error_code ec) {
    const auto held = weak.lock();
    if (ec || !held) return;
    held->expired = true;
    held->socket.cancel(ec);
  });

  boost::beast::flat_buffer buffer(max_request_bytes);
  bhttp::request_parser<bhttp::empty_body> parser;
  // The buffer and the parser are both capped at max_request_bytes, so a head larger than 8 KiB
  // fails the read.
  parser.header_limit(max_request_bytes);
  error_code ec;
  const std::size_t taken = co_await bhttp::async_read_header(connection->socket, buffer, parser,
                                                              asio::redirect_error(asio::use_awaitable, ec));
  (void)taken;
  // Any read error becomes a 400 without parameters, whether it is the deadline's cancel, an
  // oversized head or a malformed one.
  Reply reply = ec ? Reply{bad_request(), std::nullopt} : reply_to(parser, path);

  const std::size_t written = co_await asio::async_write(connection->socket, asio::buffer(reply.answer),
                                                         asio::redirect_error(asio::use_awaitable, ec));
  (void)written;
  // Closing only the send side marks the end of the answer while the socket can still read what
  // the client sends during the drain.
  connection->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!reply.params) {
    char sink[1024];
    while (!connection->expired) {
      const std::size_t drained = co_await connection->socket.async_read_some(
          asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      (void)drained;
      if (ec) break;
    }
  }
  connection->socket.close(ec);
  co_return std::move(reply.params);
}

// Takes connections one at a time until a callback arrives on the path.
asio::awaitable<void> listen(tcp::acceptor acceptor, std::string path, CallbackTimings timings,
                             std::shared_ptr<Shared> shared) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // A failed accept is retried after accept_retry instead of ending the listener. The pause
    // keeps a lasting failure from spinning the thread.
    if (ec) {
      asio::steady_timer pause(acceptor.get_executor(), timings.accept_retry);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // serve is awaited to the end before the next accept, which is what keeps connections one at a
    // time.
    auto serving = serve(std::move(socket), path, timings);
    std::optional<CallbackParams> params = co_await std::move(serving);
    if (params) {
      // The listener ends after the first callback on the path. If the server is already gone,
      // deliver refuses and the parameters are lost, but the loop still stops through co_spawn's
      // completion handler.
      shared->deliver(std::move(*params));
      co_return;
    }
  }
}

// The wait's error is ignored: whether the timer expired or was cancelled, the loop is stopped.
asio::awaitable<void> end_after(std::chrono::milliseconds lifetime, asio::io_context& loop) {
  asio::steady_timer timer(loop, lifetime);
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  loop.stop();
}

asio::awaitable<std::optional<CallbackParams>> wait_on(std::shared_ptr<Shared> shared,
                                                       std::chrono::steady_clock::duration timeout) {
  // The deadline is fixed, so each pass that finds nothing waits only for the time left. A 10 s
  // timeout woken after 4 s waits at most 6 s more.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(shared->mutex);
      // The stop flag is checked before the mailbox, so once it is set, even a queued callback
      // answers none.
      if (shared->stopped) co_return std::nullopt;
      if (!shared->mailbox.empty()) {
        CallbackParams params = std::move(shared->mailbox.front());
        shared->mailbox.pop_front();
        co_return params;
      }
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
    // Whether it was woken or timed out, the loop rereads the flag and the mailbox under the lock,
    // so the result of the timeout is not needed.
    auto waking = runtime::timeout(shared->arrived.notified(), left);
    const bool woken = co_await std::move(waking);
    (void)woken;
  }
}

// Binds 127.0.0.1:port, retrying while the port is taken, and listens.
std::expected<void, std::string> bind_listener(tcp::acceptor& acceptor, std::uint16_t port,
                                               const CallbackTimings& timings) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  const auto give_up = std::chrono::steady_clock::now() + timings.bind_patience;
  error_code ec;
  for (;;) {
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return std::unexpected(ec.message());
    // A connection of an earlier listener that lingers in TIME_WAIT must not keep the port; another
    // listener still holds it.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) break;
    // Only a failed bind is retried. The acceptor is closed so the next pass opens a fresh socket,
    // and a failed open returns at once.
    acceptor.close(ec);
    // This is checked only after a failed bind, so at least one attempt is made. With the default
    // 100 ms retry and 2 s patience that is about 20 attempts, and the caller's thread sleeps
    // between them.
    if (std::chrono::steady_clock::now() >= give_up)
      return std::unexpected(
          fmt::format("Port {} is busy. Close the other program that uses it, then try again.", port));
    std::this_thread::sleep_for(timings.bind_retry);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace

// For example, "a%2Bb+c" decodes to "a+b c". The UTF-8 check runs on the decoded bytes, so a lone
// "%FF" fails even though its digits are valid.
std::optional<std::string> percent_decode(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    const char c = component[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A "%" needs two characters after it: for "%4" at the end, i + 2 equals the size and
      // decoding fails.
      if (i + 2 >= component.size()) return std::nullopt;
      const int high = hex_digit(component[i + 1]);
      const int low = hex_digit(component[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  if (!base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

CallbackParams params_of_query(std::string_view query) {
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  CallbackParams params;
  // For example, "code=a&&state=b&code=c" gives code "c" and state "b": the empty piece is skipped
  // and the later code replaces the earlier one. Names other than the four below are ignored.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    auto name = percent_decode(piece.substr(0, eq));
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    // A pair whose name or value fails to decode is skipped, so any earlier value of that name
    // stays.
    if (!name || !value) continue;
    if (*name == "code")
      params.code = std::move(value);
    else if (*name == "state")
      params.state = std::move(value);
    else if (*name == "error")
      error = std::move(value);
    else if (*name == "error_description")
      error_description = std::move(value);
  }
  // When both appear, error_description wins: "error=x&error_description=y" gives error "y". The
  // code is kept either way.
  params.error = error_description ? std::move(error_description) : std::move(error);
  return params;
}

bool CallbackSender::send(CallbackParams params) const { return shared_->deliver(std::move(params)); }

void StopFlag::set() const { shared_->stop(); }

bool StopFlag::is_set() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stopped;
}

std::expected<CallbackServer, std::string> CallbackServer::start(std::uint16_t port, std::string path,
                                                                 const CallbackTimings& timings) {
  // The concurrency hint of 1 matches the single thread that runs this loop.
  auto loop = std::make_shared<asio::io_context>(1);
  tcp::acceptor acceptor(*loop);
  if (auto bound = bind_listener(acceptor, port, timings); !bound) return std::unexpected(std::move(bound.error()));

  auto shared = std::make_shared<Shared>();
  // Shared holds the loop only weakly. The listener thread owns it, so stop cannot keep the loop
  // alive after that thread has dropped it.
  shared->listener = loop;
  // Both tasks only queue here; they run, and end the loop, on the listener's thread.
  asio::co_spawn(*loop, listen(std::move(acceptor), std::move(path), timings, shared),
                 [raw = loop.get()](std::exception_ptr failure) {
                   if (failure) os::logger("agent::quota::callback")->warn("the sign-in callback listener failed");
                   // Whether listen returned or threw, the loop stops, and the end_after timer is
                   // abandoned with it.
                   raw->stop();
                 });
  asio::co_spawn(*loop, end_after(timings.lifetime, *loop), [](std::exception_ptr) {});
  // The lambda copies loop, so the thread owns it until the reset below; start's own reference
  // ends when it returns.
  std::thread listener([loop]() mutable {
    pthread_setname_np(pthread_self(), "vantrel-signin");
    try {
      loop->run();
    } catch (const std::exception& e) {
      os::logger("agent::quota::callback")->warn("the sign-in callback listener stopped: {}", e.what());
    }
    // Dropping the loop destroys its suspended tasks, which closes the listening socket.
    loop.reset();
  });
  return CallbackServer(std::move(shared), std::move(listener));
}

CallbackServer::CallbackServer(std::shared_ptr<detail::Shared> shared, std::thread listener) noexcept
    : shared_(std::move(shared)), listener_(std::move(listener)) {}

CallbackServer::CallbackServer(CallbackServer&& other) noexcept = default;

CallbackServer& CallbackServer::operator=(CallbackServer&& other) noexcept {
  if (this != &other) {
    // The current server is finished first, which frees its port and joins its thread before the
    // other's state is taken over.
    finish();
    shared_ = std::move(other.shared_);
    listener_ = std::move(other.listener_);
  }
  return *this;
}

CallbackServer::~CallbackServer() { finish(); }

void CallbackServer::finish() noexcept {
  // A moved-from server has a null shared_ptr and does nothing. server_gone is set before stop, so
  // no sender can queue parameters once the listener has been told to end. The join means the port
  // is free on return.
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->server_gone = true;
  }
  shared_->stop();
  if (listener_.joinable()) listener_.join();
  shared_.reset();
}

boost::asio::awaitable<std::optional<CallbackParams>> CallbackServer::wait(
    std::chrono::steady_clock::duration timeout) const {
  // wait_on gets its own copy of the shared pointer, so the wait outlives a moved or dropped
  // server.
  return wait_on(shared_, timeout);
}

}  // namespace agent::quota::callback

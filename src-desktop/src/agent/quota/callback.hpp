#pragma once

// The loopback listener that receives a provider's sign-in redirect.
//
// A Codex or Claude sign-in tells the provider to send the browser back to
// "http://localhost:{port}{path}" with the authorization code (or an error) in the query.
// CallbackServer listens on 127.0.0.1 at that port, answers every request with a short HTML page, and
// hands the query of the first GET of its path to whoever waits on it; then it stops listening, so the
// port is free again.
//
// Contract:
// - `start` binds 127.0.0.1:port, trying again every `bind_retry` while another socket holds the port;
//   after `bind_patience` it gives up with "Port {port} is busy. ...". It blocks its caller that long
//   at most (a sign-in start is a quick command on the main thread; a busy port is the slow case).
// - The listener runs on a thread of its own ("vantrel-signin") and takes one connection at a time. A
//   request head must arrive whole within `request_timeout` and 8 KiB: one that does not, or that is
//   not a GET (exactly so, upper case) with a target, gets 400; a GET of another path gets 404; both
//   leave the listener going. A GET of the path gets 200 with the "Signed in" page, or the "Sign-in
//   cancelled" page when the query carries an error, and ends the listener. So does the stop flag, and
//   `lifetime` after the start.
// - `wait` is awaited on the caller's executor and holds no thread: it answers the callback, or none
//   once its time-out has passed or the stop flag is set. A callback delivered before the listener
//   ended is answered afterwards as well.
// - A CallbackSender puts parameters into the same mailbox (a code the user pasted); it fails once the
//   server is gone. A StopFlag is a shared handle on the stop flag: setting it ends the listener and
//   every wait, from any thread.
// - Dropping the server sets its stop flag and joins the listener: the port is free when the
//   destructor returns.
// Nothing here logs a request: its query carries the code and the state.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace agent::quota::callback {

// What a callback delivers.
struct CallbackParams {
  std::optional<std::string> code;   // the query parameter "code"
  std::optional<std::string> state;  // "state"
  std::optional<std::string> error;  // "error_description" when present, else "error"
  bool manual = false;               // a code the user pasted, not a redirect
  bool operator==(const CallbackParams&) const = default;
};

struct CallbackTimings {
  std::chrono::milliseconds bind_retry{100};
  std::chrono::milliseconds bind_patience{2'000};
  std::chrono::milliseconds lifetime{330'000};
  std::chrono::milliseconds request_timeout{5'000};  // the whole exchange of one connection
  std::chrono::milliseconds accept_retry{50};        // after a failed accept (no descriptors left)
};

// The most a request head may take; a larger one is refused.
inline constexpr std::size_t max_request_bytes = 8 * 1024;

namespace detail {
struct Shared;
}  // namespace detail

// Delivers parameters to the server's waiter, from any thread. Copies share the server.
class CallbackSender {
 public:
  // False when the server is gone (nobody can receive them any more).
  bool send(CallbackParams params) const;

 private:
  friend class CallbackServer;
  explicit CallbackSender(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::Shared> shared_;
};

// The server's stop flag. Copies share it; it outlives the server harmlessly.
class StopFlag {
 public:
  // Sets the flag: the listener ends (within a moment, also in the middle of a request) and every
  // wait answers none.
  void set() const;
  bool is_set() const;

 private:
  friend class CallbackServer;
  explicit StopFlag(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::Shared> shared_;
};

class CallbackServer {
 public:
  // A listening server, or why there is none: the "busy" text, or the system's text for a listener
  // that cannot be made.
  static std::expected<CallbackServer, std::string> start(std::uint16_t port, std::string path,
                                                          const CallbackTimings& timings = {});

  CallbackServer(CallbackServer&& other) noexcept;
  CallbackServer& operator=(CallbackServer&& other) noexcept;
  ~CallbackServer();

  // The first parameters delivered, or none when `timeout` passed or the stop flag was set. The wait
  // keeps what it needs alive by itself: the server may be moved or dropped while it is awaited (a
  // dropped server sets the flag).
  boost::asio::awaitable<std::optional<CallbackParams>> wait(std::chrono::steady_clock::duration timeout) const;

  CallbackSender sender() const { return CallbackSender(shared_); }
  StopFlag stop_flag() const { return StopFlag(shared_); }

 private:
  CallbackServer(std::shared_ptr<detail::Shared> shared, std::thread listener) noexcept;
  void finish() noexcept;

  std::shared_ptr<detail::Shared> shared_;
  std::thread listener_;
};

// One query component decoded: "+" is a space, "%" and two hexadecimal digits one byte, anything else
// itself. None when a "%" lacks its two digits or the bytes are not UTF-8.
std::optional<std::string> percent_decode(std::string_view component);

// The parameters a query carries: pieces between "&" (empty ones skipped), each split at its first
// "=" (no "=": an empty value) and decoded; a pair that does not decode is skipped, and a later pair
// of a name replaces an earlier one.
CallbackParams params_of_query(std::string_view query);

}  // namespace agent::quota::callback

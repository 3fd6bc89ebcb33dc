#pragma once

// One client connection to a Chromium-family browser's DevTools endpoint, over a WebSocket.
//
// The connection carries commands and their replies, matched by a numeric id, and hands every
// other incoming message to an optional event sink; it knows nothing of pages, targets or
// domains. An open connection is the shared `Cdp` handle plus two tasks on the runtime: a writer
// that sends queued command texts in queue order, and a reader that delivers replies to their
// callers and events to the sink. Neither task is joined: the writer ends when the last handle is
// dropped (it then sends a close message) or a send fails; the reader ends on a close message, a
// read failure, an oversized message, or a sink that can take no more, and then fails every call
// still waiting with "The browser connection closed.". A connection is never reopened.
//
// Every operation may be used from any task at once. Ids come from one atomic counter starting at
// 1, shared by `call`, `call_in` and `post`. An awaited call waits at most 30 seconds (a timings
// value) after its text was queued; its command is queued before its first suspension, so a
// caller that abandons the call early has still sent it.
//
// Texts are the ones the user sees; the connection logs nothing of its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace agent::cdp {

struct Error {
  enum class Kind : std::uint8_t {
    connect_failed,  // "The browser connection failed: {error}"
    closed,          // "The browser connection closed."
    no_answer,       // "The browser did not answer {method}."
    refused,         // the reply's error "message", or "The browser refused the command."
  };
  Kind kind;
  std::string text;  // the display text
};

struct Timings {
  std::chrono::milliseconds call_timeout = std::chrono::seconds(30);
};

// The compact text of one command: {"id","method","params"[,"sessionId"]} in that order.
std::string command(std::uint64_t id, const std::optional<std::string>& session_id, std::string_view method,
                    boost::json::value params);

// The receiving end of an event queue handed out by `connect_with_events` (unbounded) or
// `connect_with_frames` (four frames at most). `next` answers nothing once the connection's
// reader has ended and every queued event was taken. Dropping it makes the reader end at the
// next event it would queue.
class EventQueue {
 public:
  boost::asio::awaitable<std::optional<boost::json::value>> next();
  // A queued event without waiting, if one is there.
  std::optional<boost::json::value> try_next();

  struct State;
  explicit EventQueue(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// The event sink a connection's reader hands its events to: every event, or only
// "Page.screencastFrame" events offered without waiting to a queue of four.
class Events {
 public:
  static std::pair<Events, EventQueue> all(const boost::asio::any_io_executor& executor);
  static std::pair<Events, EventQueue> frames(const boost::asio::any_io_executor& executor);

  bool frames_only() const;
  // Hands one message over; false when the sink is gone or (frames) full: the reader then stops.
  bool send(boost::json::value message);

  struct State;
  explicit Events(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

class Cdp {
 public:
  // Opens a connection to the complete WebSocket address (a page's "ws://127.0.0.1:{port}/
  // devtools/page/{id}" or the browser's own). Messages up to 3 MiB with a frames sink, 64 MiB
  // otherwise. No time limit of its own: callers bound it where they need to.
  static boost::asio::awaitable<std::expected<std::shared_ptr<Cdp>, Error>> open(std::string url,
                                                                                 std::optional<Events> sink,
                                                                                 Timings timings = {});
  static boost::asio::awaitable<std::expected<std::shared_ptr<Cdp>, Error>> connect(std::string url);
  static boost::asio::awaitable<std::expected<std::pair<std::shared_ptr<Cdp>, EventQueue>, Error>>
  connect_with_events(std::string url);
  static boost::asio::awaitable<std::expected<std::pair<std::shared_ptr<Cdp>, EventQueue>, Error>>
  connect_with_frames(std::string url);

  // A browser-level call: the reply's "result" (null when it has none), or the failure.
  boost::asio::awaitable<std::expected<boost::json::value, Error>> call(std::string method,
                                                                        boost::json::value params);
  // A call within a target session (none: browser-level).
  boost::asio::awaitable<std::expected<boost::json::value, Error>> call_in(std::optional<std::string> session_id,
                                                                           std::string method,
                                                                           boost::json::value params);
  // Sends a command without waiting; its reply is dropped. Fails only once the writer has ended.
  std::expected<void, Error> post(std::optional<std::string> session_id, std::string_view method,
                                  boost::json::value params);
  // Gives up the answer slot of `id`, if there is one.
  void forget(std::uint64_t id);

  struct State;
  explicit Cdp(std::shared_ptr<State> state);
  ~Cdp();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace agent::cdp

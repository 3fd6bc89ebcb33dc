#pragma once

// One open remote WebSocket as everything but its session loop reaches it: the calls' answers,
// the channels of streaming commands, the thread subscriptions a browser opened, and the
// repository change notices all go through its connection.
//
//   remote::Connection connection(app, remote::commands::release_subscription);
//   connection.send(ready);                       // never waits
//   connection.forward_repository_changes();      // every "repo:changed" from now on
//   for (;;) {                                    // the session loop, the only consumer
//     auto next = co_await connection.next();
//     if (!next) break;                           // closing was signalled
//     ... write *next as one text frame ...
//   }
//   connection.close();                           // releases what the browser left subscribed
//
// The send rule. Producers (call tasks, command bodies streaming through channels, the event
// listener) run on any thread and never wait: a value goes into a queue of at most 256 values. A
// value that finds the queue full, or the connection closing, is dropped and signals closing: the
// session loop's next wait answers nothing and it ends the session. From then on every send fails,
// so a streaming producer learns from its next send that the browser has gone.
//
// Subscriptions. The table from subscription number to thread id is present while the connection
// is open and taken away by close(); every release of a subscription runs under the table's lock,
// so a subscription tracked after close() took the table is released by track() itself and none
// outlives the socket. No other lock is taken inside it but the release's own.
//
// A Connection is a handle: copies share the one connection (the session loop, call tasks, the
// channels made from it).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace remote {

// Ends one thread subscription in the engine. The connection calls it with its application
// handle; the assembly gives the chat commands' release, which this library cannot reach.
using ReleaseSubscription =
    std::function<void(const shell::App& app, const std::string& thread_id, std::uint64_t subscription)>;

class Connection {
 public:
  // Values that may wait for the session loop.
  static constexpr std::size_t queue_limit = 256;

  Connection(shell::App app, ReleaseSubscription release);

  const shell::App& app() const;

  // The send rule: true when the value was queued.
  bool send(boost::json::value message) const;
  // The session loop's wait: the next queued value in order, or nothing once closing was
  // signalled (values still queued then are never handed out). One waiter at a time.
  boost::asio::awaitable<std::optional<boost::json::value>> next() const;
  // Signals closing: the waiting or next wait of the session loop answers nothing, and later
  // sends fail. Returns at once; repeating it changes nothing.
  void signal_close() const;
  bool closing() const;

  // A streaming channel of the window shell whose messages reach the browser as
  // {"type":"channel","id":id,"data":message}. A send fails (answers false) when its message is not
  // queued, as it does on a page that has gone.
  shell::Channel channel(std::uint64_t id) const;
  // What channel() is made of, for a call that makes its channels from ids in its arguments.
  std::shared_ptr<const shell::Channel::Sink> channel_sink() const;
  std::shared_ptr<const shell::Channel::Open> channel_open() const;

  // Records a subscription a chat command opened for this browser (replacing a thread id tracked
  // under the same number); on a closed connection releases it at once instead.
  void track(std::string thread_id, std::uint64_t subscription) const;
  // Removes and releases a tracked subscription, only when it is tracked under that thread id and
  // the connection is open; otherwise nothing happens.
  void unsubscribe(const std::string& thread_id, std::uint64_t subscription) const;
  // Closes the connection: takes the table away and releases every tracked subscription once,
  // stops the repository forwarding and signals closing. A second call does nothing more.
  void close() const;
  bool closed() const;

  // From now until close(), every "repo:changed" application event is queued as
  // {"type":"repository","data":payload}. Once is enough; a second call changes nothing.
  void forward_repository_changes() const;

  bool operator==(const Connection& other) const { return core_ == other.core_; }

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace remote

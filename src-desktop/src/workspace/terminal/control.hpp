#pragma once

// The control channel of a terminal session: the registry sends its I/O thread input to write and
// new sizes, each with a reply slot, and waits a bounded time for the reply.
//
// The channel holds at most 16 messages; a send never waits (a full channel or an ended thread is
// an answer of its own). Its receiving end belongs to the I/O thread, which takes one message per
// pass; when the thread ends it drops the receiver, discarding the messages still queued, so their
// senders find their reply slots closed without a reply. When every sender is gone (the session
// left the registry) the receiver learns it and the thread ends the session.
//
// A sent message also wakes the thread through an event descriptor that it polls beside the
// terminal, so input is written at once rather than at the next pass.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "os/pty.hpp"

namespace workspace::terminal {

inline constexpr std::size_t control_capacity = 16;

// What the thread answers a message: done, or the text the user sees.
using ControlResult = std::expected<void, std::string>;

namespace detail {
struct ReplyState;
struct ControlState;
}  // namespace detail

// The thread's end of one reply slot. Dropping it without a reply closes the slot.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();

  // Delivers the reply; a slot nobody waits on any more drops it.
  void send(ControlResult result);

 private:
  void close();
  std::shared_ptr<detail::ReplyState> state_;
};

// The sender's end of a reply slot.
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}

  // The reply, or nothing when `deadline` passes or the slot is closed without one.
  std::optional<ControlResult> wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  std::shared_ptr<detail::ReplyState> state_;
};

std::pair<ReplySender, ReplyReceiver> make_reply();

struct Input {
  std::string bytes;
};
struct Resize {
  os::TerminalSize size;
};

struct Control {
  std::variant<Input, Resize> request;
  ReplySender reply;
};

enum class SendOutcome : std::uint8_t {
  sent,
  full,    // 16 messages wait already
  closed,  // the thread has ended
};

// A sending end; copies share the channel and count as senders until dropped.
class ControlSender {
 public:
  explicit ControlSender(std::shared_ptr<detail::ControlState> state);
  ControlSender(const ControlSender& other);
  ControlSender(ControlSender&& other) noexcept = default;
  ControlSender& operator=(const ControlSender&) = delete;
  ControlSender& operator=(ControlSender&& other) noexcept;
  ~ControlSender();

  // Queues the message without waiting. A message not sent is dropped here, closing its reply.
  SendOutcome try_send(Control message) const;

 private:
  void release() noexcept;
  std::shared_ptr<detail::ControlState> state_;
};

// The receiving end, owned by the I/O thread.
class ControlReceiver {
 public:
  struct Empty {};
  struct Disconnected {};
  using Received = std::variant<Control, Empty, Disconnected>;

  explicit ControlReceiver(std::shared_ptr<detail::ControlState> state) : state_(std::move(state)) {}
  ControlReceiver(ControlReceiver&&) noexcept = default;
  ControlReceiver& operator=(ControlReceiver&&) = delete;
  ControlReceiver(const ControlReceiver&) = delete;
  ControlReceiver& operator=(const ControlReceiver&) = delete;
  // Closes the channel and drops the messages still queued.
  ~ControlReceiver();

  // The oldest message; Empty when none waits; Disconnected when none waits and no sender is left.
  Received try_receive();
  // Whether a message waits (the thread then does not sleep before its next pass).
  bool pending() const;
  // Readable while a message may have arrived since the last clear_wake().
  int wake_fd() const;
  void clear_wake() const;

 private:
  std::shared_ptr<detail::ControlState> state_;
};

// A new channel; empty when the event descriptor cannot be made.
std::optional<std::pair<ControlSender, ControlReceiver>> make_control_channel();

}  // namespace workspace::terminal

#pragma once

// What a page sends to the core and how the core answers it: one invocation per call of an own
// command, with a resolver that answers exactly once, and the per-call streaming channels that a
// command may receive among its arguments. Every backend of the window shell (the headless bridge,
// tests driving the shell in process) produces these values; the router and the command families
// consume them. Nothing here depends on Asio.

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {
class Writer;
}

namespace shell {

// A raw byte body sent in place of a JSON argument object.
struct Bytes {
  std::vector<std::uint8_t> data;
  bool operator==(const Bytes&) const = default;
};

// The argument body of a call: normally a JSON object keyed by camelCase argument names.
using InvokeBody = std::variant<boost::json::value, Bytes>;

// One answer: the value written as JSON, or the error value (a message string, or a JSON failure
// object for the families that have one).
using Answer = std::expected<boost::json::value, boost::json::value>;

// Answers one call exactly once. Copies share the same once-flag; the first answer wins and later
// ones are dropped. Safe to use from any thread.
class Resolver {
 public:
  using Sink = std::function<void(Answer)>;

  Resolver() = default;
  explicit Resolver(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void answer(Answer answer) const {
    if (!state_) return;
    Sink sink;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->answered) return;
      state_->answered = true;
      sink = std::move(state_->sink);
    }
    if (sink) sink(std::move(answer));
  }
  void resolve(boost::json::value value) const { answer(Answer(std::move(value))); }
  void reject(boost::json::value error) const { answer(std::unexpected(std::move(error))); }
  void reject(std::string_view message) const { reject(boost::json::value(boost::json::string(message))); }

  bool answered() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->answered;
  }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    std::mutex mutex;
    bool answered = false;
    Sink sink;
  };
  std::shared_ptr<State> state_;
};

// A streaming channel that the page passed as an argument ({"$channel":C}). Messages reach the page
// in the order they are sent. Safe to use from any thread; sending after the page went away is a
// no-op of the sink, and `send` then answers false, so that a producer that would feed the channel
// for ever (a subscription) can stop.
class Channel {
 public:
  using Sink = std::function<void(std::uint64_t channel, boost::json::value message)>;
  // Whether the page still reads its channels; a channel without one counts as read while it has a
  // sink.
  using Open = std::function<bool()>;
  // Writes one message, a single JSON value, into the writer it is given.
  using Message = std::function<void(json::Writer&)>;
  // Takes a message that writes itself straight into the page's output, so that a large message
  // (a thread's snapshot) is neither turned into a value nor held whole as text. Optional: without
  // it such a message is written into a string, parsed and goes to the sink.
  using WriterSink = std::function<void(std::uint64_t channel, const Message& message)>;

  Channel() = default;
  Channel(std::uint64_t id, std::shared_ptr<const Sink> sink, std::shared_ptr<const Open> open = nullptr,
          std::shared_ptr<const WriterSink> writer_sink = nullptr)
      : id_(id), sink_(std::move(sink)), open_(std::move(open)), writer_sink_(std::move(writer_sink)) {}

  std::uint64_t id() const { return id_; }
  // False when the message could not reach the page: no sink, or the page has gone (before or
  // during this send).
  bool send(boost::json::value message) const {
    if (!reaches()) return false;
    (*sink_)(id_, std::move(message));
    return reaches();
  }
  // The same for a message that is already one JSON value as text (the caller wrote it, so it is
  // well formed); text that does not parse is not sent and counts as delivered.
  bool send_json(std::string_view json) const;
  // The same for a message that `message` writes; called once, on this thread. What it throws
  // passes on (see bridge::Output::write_streamed for what the page then sees).
  bool send_streamed(const Message& message) const;
  bool operator==(const Channel& other) const { return id_ == other.id_ && sink_ == other.sink_; }

 private:
  bool reaches() const { return sink_ && *sink_ && (!open_ || !*open_ || (*open_)()); }

  std::uint64_t id_ = 0;
  std::shared_ptr<const Sink> sink_;
  std::shared_ptr<const Open> open_;
  std::shared_ptr<const WriterSink> writer_sink_;
};

// One call of an own command.
struct Invocation {
  std::string command;
  InvokeBody body = boost::json::value(boost::json::object());
  // Label of the window whose web view sent the call.
  std::string window = "main";
  // Current address of the calling web view or frame; absent when it cannot be read.
  std::optional<std::string> url;
  Resolver resolver;
  // Turns a channel id found in the arguments into a channel that writes to the calling page.
  std::shared_ptr<const Channel::Sink> channels;
  // Whether the calling page still reads its channels; absent: as long as `channels` is there.
  std::shared_ptr<const Channel::Open> channels_open;
  // Writes messages that write themselves straight to the page, when the shell offers that.
  std::shared_ptr<const Channel::WriterSink> channels_writer;

  Channel channel(std::uint64_t id) const { return Channel(id, channels, channels_open, channels_writer); }
};

// The invocation handler registered with the shell: true when the call was taken (it is or will be
// answered by the core), false when the name is unknown; the shell then answers
// "Command {} not found" through the invocation's resolver, which the handler left untouched.
using InvokeHandler = std::function<bool(Invocation&)>;

}  // namespace shell

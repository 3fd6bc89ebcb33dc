// The handle's side of a DevTools connection: command texts, the event queues, calls and their
// replies. The socket and its two tasks are in connection.cpp.

#include "agent/cdp/cdp.hpp"

#include <limits>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <boost/asio/this_coro.hpp>

#include "agent/cdp/state.hpp"
#include "base/lenient_json.hpp"
#include "runtime/runtime.hpp"

namespace agent::cdp {

namespace json = boost::json;
namespace lenient = base::lenient;
using boost::asio::awaitable;

namespace {

// Replies nest what the browser holds (a whole DOM tree for some calls): deeper than the parser's
// default of 32 levels. Still bounded, as copying and freeing a value recurse through its depth.
constexpr std::size_t max_json_depth = 1000;

bool is_screencast_frame(const json::value& message) {
  return lenient::is_text(lenient::member(message, "method"), "Page.screencastFrame");
}

std::pair<Events, EventQueue> make_events(std::size_t capacity, bool frames) {
  auto core = std::make_shared<EventCore>(capacity);
  return {Events(std::make_shared<Events::State>(core, frames)), EventQueue(std::make_shared<EventQueue::State>(core))};
}

// The outcome of a reply: its "error" object's message, or its "result" (null when absent).
Reply reply_outcome(json::object& reply) {
  if (const json::object* error = lenient::object_of(reply, "error")) {
    const json::string* message = lenient::text_of(*error, "message");
    return std::unexpected(
        Error{Error::Kind::refused, message != nullptr ? std::string(*message) : "The browser refused the command."});
  }
  if (json::value* result = reply.if_contains("result")) return std::move(*result);
  return json::value();
}

void answer_reply(PendingTable& pending, json::object& reply) {
  // An id that is no unsigned integer (negative, fractional, a text) matches no call.
  const std::optional<std::uint64_t> id = lenient::count(reply.at("id"));
  if (!id) return;
  auto slot = pending.with([&](auto& table) { return table.extract(*id); });
  if (slot.empty()) return;
  slot.mapped().send(reply_outcome(reply));
}

}  // namespace

std::string command(std::uint64_t id, const std::optional<std::string>& session_id, std::string_view method,
                    json::value params) {
  json::object message;
  message.reserve(4);
  message.emplace("id", id);
  message.emplace("method", method);
  message.emplace("params", std::move(params));
  if (session_id) message.emplace("sessionId", *session_id);
  return json::serialize(message);
}

// ---- Events ----

Events::State::~State() {
  {
    std::lock_guard lock(core->mutex);
    core->sender_gone = true;
  }
  core->ready.notify_one();
}

EventQueue::State::~State() {
  std::deque<json::value> dropped;
  std::lock_guard lock(core->mutex);
  core->receiver_gone = true;
  dropped.swap(core->items);
}

Events::Events(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::pair<Events, EventQueue> Events::all(const boost::asio::any_io_executor&) {
  return make_events(std::numeric_limits<std::size_t>::max(), false);
}

std::pair<Events, EventQueue> Events::frames(const boost::asio::any_io_executor&) {
  return make_events(frames_capacity, true);
}

bool Events::frames_only() const { return state_->frames; }

bool Events::send(json::value message) {
  if (state_->frames && !is_screencast_frame(message)) return true;
  EventCore& core = *state_->core;
  {
    std::lock_guard lock(core.mutex);
    if (core.receiver_gone || core.items.size() >= core.capacity) return false;
    core.items.push_back(std::move(message));
  }
  core.ready.notify_one();
  return true;
}

EventQueue::EventQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}

awaitable<std::optional<json::value>> EventQueue::next() {
  const std::shared_ptr<State> state = state_;
  EventCore& core = *state->core;
  for (;;) {
    {
      std::lock_guard lock(core.mutex);
      if (!core.items.empty()) {
        std::optional<json::value> event(std::move(core.items.front()));
        core.items.pop_front();
        co_return event;
      }
      if (core.sender_gone) co_return std::nullopt;
    }
    co_await core.ready.notified();
  }
}

std::optional<json::value> EventQueue::try_next() {
  EventCore& core = *state_->core;
  std::lock_guard lock(core.mutex);
  if (core.items.empty()) return std::nullopt;
  std::optional<json::value> event(std::move(core.items.front()));
  core.items.pop_front();
  return event;
}

// ---- The reader's decisions ----

Error closed_error() { return {Error::Kind::closed, "The browser connection closed."}; }

bool drop_pending(PendingTable& pending, std::uint64_t id) {
  auto slot = pending.with([&](auto& table) { return table.extract(id); });
  return !slot.empty();
}

bool take_incoming(PendingTable& pending, std::optional<Events>& sink, std::string_view text) {
  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = max_json_depth;
  json::value message = json::parse(text, ec, {}, options);
  if (ec) return true;
  if (json::object* object = message.if_object(); object != nullptr && object->contains("id")) {
    answer_reply(pending, *object);
    return true;
  }
  if (!sink) return true;
  return sink->send(std::move(message));
}

void fail_waiting(PendingTable& pending) {
  // The slot of id 0, which no command has, marks the table closed: a later call fails at once
  // instead of waiting out its time for a reply nobody will read.
  auto mark = runtime::make_oneshot<Reply>();
  auto slots = pending.with([&](auto& table) {
    auto waiting = std::move(table);
    table.clear();
    table.emplace(closed_mark, std::move(mark.first));
    return waiting;
  });
  for (auto& [id, slot] : slots) slot.send(std::unexpected(closed_error()));
}

// ---- The handle ----

Cdp::Cdp(std::shared_ptr<State> state) : state_(std::move(state)) {}

Cdp::~Cdp() = default;

awaitable<std::expected<std::shared_ptr<Cdp>, Error>> Cdp::connect(std::string url) {
  return open(std::move(url), std::nullopt);
}

namespace {

// Opens with a new sink of that kind; the caller gets its queue.
awaitable<std::expected<std::pair<std::shared_ptr<Cdp>, EventQueue>, Error>> open_with(std::string url, bool frames) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  std::pair<Events, EventQueue> ends = frames ? Events::frames(executor) : Events::all(executor);
  std::expected<std::shared_ptr<Cdp>, Error> opened = co_await Cdp::open(std::move(url), std::move(ends.first));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::pair(std::move(*opened), std::move(ends.second));
}

}  // namespace

awaitable<std::expected<std::pair<std::shared_ptr<Cdp>, EventQueue>, Error>> Cdp::connect_with_events(
    std::string url) {
  return open_with(std::move(url), false);
}

awaitable<std::expected<std::pair<std::shared_ptr<Cdp>, EventQueue>, Error>> Cdp::connect_with_frames(
    std::string url) {
  return open_with(std::move(url), true);
}

awaitable<std::expected<json::value, Error>> Cdp::call(std::string method, json::value params) {
  return call_in(std::nullopt, std::move(method), std::move(params));
}

awaitable<std::expected<json::value, Error>> Cdp::call_in(std::optional<std::string> session_id, std::string method,
                                                          json::value params) {
  // Everything up to the wait runs before the first suspension: a caller that gives up at once has
  // still sent its command.
  const std::shared_ptr<State> state = state_;
  const std::uint64_t id = state->next_id.fetch_add(1);
  auto slots = runtime::make_oneshot<Reply>();
  const bool reading = state->pending->with([&](auto& table) {
    if (table.contains(closed_mark)) return false;
    table.emplace(id, std::move(slots.first));
    return true;
  });
  if (!reading) co_return std::unexpected(closed_error());
  if (!state->outgoing.send(command(id, session_id, method, std::move(params)))) {
    drop_pending(*state->pending, id);
    co_return std::unexpected(closed_error());
  }
  auto& reply = slots.second;
  std::optional<std::expected<Reply, runtime::Closed>> answer =
      co_await runtime::timeout(reply.receive(), state->timings.call_timeout);
  if (!answer) {
    if (drop_pending(*state->pending, id))
      co_return std::unexpected(Error{Error::Kind::no_answer, "The browser did not answer " + method + "."});
    // The reader took the slot first, so its outcome decides: it is being put there now.
    std::expected<Reply, runtime::Closed> late = co_await reply.receive();
    answer.emplace(std::move(late));
  }
  if (!*answer) co_return std::unexpected(closed_error());
  co_return std::move(**answer);
}

std::expected<void, Error> Cdp::post(std::optional<std::string> session_id, std::string_view method,
                                     json::value params) {
  const std::uint64_t id = state_->next_id.fetch_add(1);
  if (!state_->outgoing.send(command(id, session_id, method, std::move(params))))
    return std::unexpected(closed_error());
  return {};
}

void Cdp::forget(std::uint64_t id) { drop_pending(*state_->pending, id); }

}  // namespace agent::cdp

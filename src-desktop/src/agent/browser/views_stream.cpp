// The streaming task of one page view: a screencast over the page's own DevTools connection whose
// newest picture replaces the view's frame, acknowledged after a pause that caps the rate at about
// eight pictures a second, until the view is dropped, nobody reads it, the page goes or a message
// or command fails. How it ended is not recorded: the view then shows "disconnected".

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <utility>

#include "agent/browser/views_state.hpp"
#include "agent/cdp/cdp.hpp"
#include "base/lenient_json.hpp"
#include "runtime/on_strand.hpp"
#include "runtime/runtime.hpp"

namespace agent::browser_view {

namespace asio = boost::asio;
namespace json = boost::json;
namespace lenient = base::lenient;
using asio::awaitable;
using SteadyClock = std::chrono::steady_clock;

namespace {

json::object screencast_params(bool expanded) {
  return json::object{{"format", "jpeg"},
                      {"quality", 65},
                      {"maxWidth", expanded ? 1440 : 480},
                      {"maxHeight", expanded ? 1000 : 360}};
}

// A frame event's picture and session: the picture text within the limit and a session id that is
// a non-negative integer; none otherwise.
struct Picture {
  std::string data;
  std::uint64_t session;
};
std::optional<Picture> picture_of(json::value& event) {
  json::value* params = event.is_object() ? event.as_object().if_contains("params") : nullptr;
  json::object* fields = params != nullptr ? params->if_object() : nullptr;
  if (fields == nullptr) return std::nullopt;
  json::value* data = fields->if_contains("data");
  if (data == nullptr || !data->is_string() || data->as_string().size() > max_frame_bytes) return std::nullopt;
  const std::optional<std::uint64_t> session = lenient::count(lenient::member(*fields, "sessionId"));
  if (!session) return std::nullopt;
  return Picture{std::string(data->as_string()), *session};
}

void publish(ViewCore& view, std::string data) {
  std::lock_guard lock(view.frame_mutex);
  ++view.frame.sequence;
  view.frame.phase = model::BrowserViewPhase::live;
  view.frame.data = std::move(data);
}

// The screencast on an open connection: started, then pictures and idle checks until one ends it.
awaitable<void> screencast(cdp::Cdp& cdp, cdp::EventQueue& frames, ViewCore& view, bool expanded,
                           const base::Clock& clock, ViewTimings timings) {
  auto started = co_await cdp.call("Page.startScreencast", screencast_params(expanded));
  if (!started) co_return;
  // The first check is due at once.
  auto next_tick = SteadyClock::now();
  for (;;) {
    const auto now = SteadyClock::now();
    if (now >= next_tick) {
      if (idle_at(view, clock.steady_now(), timings.idle)) co_return;  // nobody is watching
      next_tick = now + timings.tick;
      continue;
    }
    std::optional<std::optional<json::value>> event = co_await runtime::timeout(frames.next(), next_tick - now);
    if (!event) continue;       // time for the next check
    if (!*event) co_return;     // the connection ended
    auto picture = picture_of(**event);
    if (!picture) co_return;
    publish(view, std::move(picture->data));
    co_await runtime::sleep(timings.ack_delay);
    json::object ack{{"sessionId", picture->session}};
    auto acknowledged = co_await cdp.call("Page.screencastFrameAck", std::move(ack));
    if (!acknowledged) co_return;
  }
}

// Opens the connection (kept in `cdp` for the stop that follows) and runs the screencast on it.
awaitable<void> watch(std::string socket, std::shared_ptr<cdp::Cdp>& cdp, ViewCore& view, bool expanded,
                      const base::Clock& clock, ViewTimings timings) {
  auto connecting = cdp::Cdp::connect_with_frames(std::move(socket));
  auto connected = co_await runtime::timeout(std::move(connecting), timings.connect_limit);
  if (!connected || !*connected) co_return;
  cdp = std::move((*connected)->first);
  cdp::EventQueue frames = std::move((*connected)->second);
  co_await screencast(*cdp, frames, view, expanded, clock, timings);
}

}  // namespace

awaitable<void> until_stopped(runtime::Watch<bool>::Receiver stop) {
  while (!stop.get()) {
    const bool stopped = co_await stop.changed();
    if (stopped) co_return;
  }
}

awaitable<void> stream(std::string socket, std::shared_ptr<ViewCore> view, runtime::Watch<bool>::Receiver stop,
                       bool expanded, const base::Clock& clock, ViewTimings timings) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<cdp::Cdp> cdp;
  try {
    auto stopping = until_stopped(std::move(stop));
    auto watching = watch(std::move(socket), cdp, *view, expanded, clock, timings);
    co_await runtime::on_strand(std::move(stopping) || std::move(watching));
  } catch (const std::exception&) {
    // Either way the stream is over.
  }
  if (cdp) {
    auto stopping = cdp->call("Page.stopScreencast", json::object());
    auto stopped = co_await runtime::timeout(std::move(stopping), timings.stop_limit);
    (void)stopped;
    cdp.reset();
  }
  std::lock_guard lock(view->frame_mutex);
  view->frame.phase = model::BrowserViewPhase::disconnected;
}

}  // namespace agent::browser_view

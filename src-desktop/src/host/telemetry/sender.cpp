// The sender task: takes the queued events one at a time, oldest first, and posts each to the
// capture endpoint. It never retries; an event it cannot deliver is lost. A new revision (the
// user's choice changed, the stop) abandons the request in flight: the flag the sender gave the
// request is raised under the state lock, and the HTTP client stops the transfer where it is.

#include <boost/asio/awaitable.hpp>

#include "host/telemetry/inner.hpp"
#include "http/client.hpp"
#include "model/json/codec.hpp"
#include "runtime/runtime.hpp"

namespace host::telemetry {

namespace {

struct Taken {
  boost::json::object event;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// Under the state lock: the next event to send, if sending may go on. Ends the loop once stopped.
std::optional<std::optional<Taken>> take(Inner& inner) {
  auto state = inner.state.lock_anyway();
  if (state->stopped) return std::nullopt;
  if (!state->recording() || state->queue.empty()) return std::optional<Taken>();
  Taken taken{std::move(state->queue.front()), std::make_shared<std::atomic<bool>>(false)};
  state->queue.pop_front();
  state->in_flight = taken.cancel;
  return std::optional<Taken>(std::move(taken));
}

void deliver(const http::Client& client, const Inner& inner, const Taken& taken) {
  if (taken.cancel->load()) return;
  http::Request request;
  request.method = http::Method::post;
  request.url = inner.options.endpoint->url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::write_sorted(boost::json::value(taken.event));
  request.cancel = taken.cancel;
  // The answer is not read: whatever comes back (a redirect too) the event counts as sent.
  request.read_body = [](long) { return false; };
  (void)client.send(request);
}

boost::asio::awaitable<void> send_loop(Telemetry service, runtime::Runtime& runtime,
                                       std::shared_ptr<const http::Client> client) {
  auto& inner = *service.inner();
  for (;;) {
    auto next = take(inner);
    if (!next) co_return;
    if (!*next) {
      co_await inner.wake.notified();
      continue;
    }
    auto taken = std::move(**next);
    auto sent = co_await runtime.spawn_blocking([&client, &inner, &taken] { deliver(*client, inner, taken); });
    (void)sent;
    auto state = inner.state.lock_anyway();
    if (state->in_flight == taken.cancel) state->in_flight.reset();
  }
}

}  // namespace

void Telemetry::start(runtime::Runtime& runtime) const {
  if (!inner_->options.endpoint) return;
  std::shared_ptr<const http::Client> client;
  try {
    client = std::make_shared<const http::Client>(http::ClientOptions{.timeout = inner_->options.timings.send_timeout,
                                                                      .extra_ca_file = inner_->options.extra_ca_file,
                                                                      .connect_to = inner_->options.connect_to});
  } catch (...) {
    client.reset();
  }
  // Without a client nothing is sent in this run; events still queue up to their bound.
  if (client) runtime.spawn(send_loop(*this, runtime, std::move(client)));
  capture("app_opened", boost::json::object{});
}

}  // namespace host::telemetry

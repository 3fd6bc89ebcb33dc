// The session reader: one task per live session that applies the session's output to the engine in
// order. Streamed text is gathered and applied in one commit per flush window; every other output
// first flushes the text, then is applied on its own. The agent's exit or the end of the output
// ends the reader through the session end.
//
// Output is written into the thread only while the thread's active provider thread is this
// session's, so a session that has been replaced cannot write into it; a withdrawn request is
// closed whatever the thread serves now.

#include <algorithm>
#include <chrono>

#include "agent/engine/contract/observation.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/request.hpp"
#include "agent/engine/contract/turn_item.hpp"
#include "agent/engine/ingest/ingested.hpp"
#include "agent/engine/ingest/items.hpp"
#include "agent/engine/ingest/translate.hpp"
#include "agent/engine/provider/request_rows.hpp"
#include "agent/engine/provider/state.hpp"
#include "agent/engine/provider/text_batch.hpp"
#include "os/log.hpp"
#include "runtime/runtime.hpp"

namespace agent::engine::provider {

namespace {

using Clock = std::chrono::steady_clock;
using Stored = std::expected<std::vector<contract::StoredEvent>, storage::StorageError>;

// Function-local static: the logger is looked up once on first use and shared by every reader.
const std::shared_ptr<spdlog::logger>& log() {
  static const std::shared_ptr<spdlog::logger> logger = os::logger("agent::engine::provider");
  return logger;
}

// True only when the thread names an active provider thread and it equals this session's. A thread
// with none set is served by no session, so the output is dropped.
bool serves(const contract::ThreadProjection& projection, const Live& live) {
  return projection.thread.active_provider_thread_id &&
         *projection.thread.active_provider_thread_id == live.provider_thread_id();
}

// Keeps the text batch and its flush deadline across iterations of run. runtime_ is declared
// before state_, so it is set first and state_ can be read through it in the initialiser list.
class Reader {
 public:
  Reader(std::shared_ptr<ProviderRuntime> runtime, dispatch::Engine engine, std::string thread_id,
         std::shared_ptr<Live> live)
      : runtime_(std::move(runtime)),
        state_(runtime_->state()),
        engine_(std::move(engine)),
        thread_id_(std::move(thread_id)),
        live_(std::move(live)),
        batch_(state_.timings.text) {}

  // early holds output received before the reader started; it is drained first, so output order is
  // kept. exit_status stays empty when the output ends without an Exited.
  boost::asio::awaitable<void> run(adapter::OutputReceiver output, std::deque<adapter::SessionOutput> early) {
    std::optional<int> exit_status;
    for (;;) {
      // An expired window is flushed before anything else is read, even while output keeps
      // arriving. This commits streamed text at least once per window.
      if (deadline_ && Clock::now() >= *deadline_) {
        co_await flush();
        continue;
      }
      std::optional<adapter::SessionOutput> next;
      if (!early.empty()) {
        next = std::move(early.front());
        early.pop_front();
      } else if (std::optional<adapter::SessionOutput> queued = output.try_receive()) {
        // Output already waiting is taken without arming a timer: a flood of deltas costs no wait.
        next = std::move(queued);
      } else if (!deadline_) {
        boost::asio::awaitable<std::optional<adapter::SessionOutput>> receiving = output.receive();
        next = co_await std::move(receiving);
      } else {
        // Waits only for what is left of the window, clamped at zero so a deadline just passed
        // does not give a negative timeout.
        const Clock::duration left = std::max(*deadline_ - Clock::now(), Clock::duration::zero());
        boost::asio::awaitable<std::optional<adapter::SessionOutput>> receiving = output.receive();
        boost::asio::awaitable<std::optional<std::optional<adapter::SessionOutput>>> bounded =
            runtime::timeout(std::move(receiving), left);
        std::optional<std::optional<adapter::SessionOutput>> received = co_await std::move(bounded);
        // An empty outer value means the timeout fired: flush and loop. An empty inner value means
        // the output has ended.
        if (!received) {
          co_await flush();
          continue;
        }
        next = std::move(*received);
      }
      // An ended output leaves the loop as an exit does, but without an exit status.
      if (!next) break;

      if (auto* event = std::get_if<model::AgentEvent>(&*next)) {
        if (auto* delta = std::get_if<model::agent_event::TextDelta>(event)) {
          // A delta that would overflow the batch first flushes what is gathered, then starts the
          // new batch.
          if (!batch_.fits(delta->delta.size())) co_await flush();
          batch_.add(delta->item_id, delta->kind, delta->delta);
          // The window starts at the first delta of a batch; later deltas do not push it back.
          if (!deadline_) deadline_ = Clock::now() + batch_.window();
          continue;
        }
      }
      // Any other output first commits the text that came before it, so the thread records output
      // in arrival order.
      co_await flush();
      if (const auto* exited = std::get_if<adapter::SessionOutput::Exited>(&*next)) {
        exit_status = exited->status;
        break;
      }
      if (auto* event = std::get_if<model::AgentEvent>(&*next)) {
        co_await apply_event(std::move(*event));
      } else if (auto* request = std::get_if<adapter::IncomingRequest>(&*next)) {
        co_await apply_request(std::move(*request));
      } else if (const auto* withdrawn = std::get_if<adapter::SessionOutput::RequestClosed>(&*next)) {
        co_await apply_withdrawal(withdrawn->id);
      }
    }
    // Text gathered before the exit or the end of output is committed before the session end is
    // recorded.
    co_await flush();
    // Nothing after the exit is read: the output is let go before the end is recorded.
    output.close();
    boost::asio::awaitable<void> ending = closed(runtime_, engine_, thread_id_, live_, exit_status);
    co_await std::move(ending);
  }

 private:
  boost::asio::awaitable<void> flush() {
    // The deadline is cleared even when the batch is empty; the next delta arms a new window.
    deadline_.reset();
    if (batch_.empty()) co_return;
    std::vector<ingest::Delta> deltas = batch_.take();
    std::size_t largest = 0;
    // largest is captured by reference and set inside the callback to the biggest written size
    // among the items this commit produced. It stays 0 when the session no longer serves the
    // thread.
    dispatch::IngestFn apply = [this, deltas = std::move(deltas), &largest](
                                   const contract::ThreadProjection& projection, const ingest::Children& children,
                                   time::DateTimeUtc now) {
      if (!serves(projection, *live_)) return ingest::Ingested{};
      ingest::Ingested out =
          ingest::append_deltas(projection.turn_items, children, live_->provider_thread_id(), deltas, now);
      for (const contract::TurnItem& item : out.items) largest = std::max(largest, contract::write(item).size());
      return out;
    };
    boost::asio::awaitable<Stored> applying = engine_.ingest(thread_id_, std::move(apply));
    Stored applied = co_await std::move(applying);
    // The batch adapts to largest even when the commit failed. The taken deltas are not put back,
    // so a failed commit loses that text.
    batch_.adapt(largest);
    if (!applied) log()->error("agent engine: could not apply streamed text: {}", applied.error().message());
  }

  boost::asio::awaitable<void> apply_event(model::AgentEvent event) {
    // The sign-in mark is set on the session before the serve check, so it is kept even when the
    // thread no longer serves this session.
    if (std::holds_alternative<model::agent_event::SignInRequired>(event)) live_->require_sign_in();
    const ingest::Services& services = *state_.services;
    dispatch::IngestFn apply = [this, event = std::move(event), &services](
                                   const contract::ThreadProjection& projection, const ingest::Children& children,
                                   time::DateTimeUtc now) {
      if (!serves(projection, *live_)) return ingest::Ingested{};
      const ingest::Session session{live_->driver(), live_->provider_thread_id()};
      return ingest::translate(projection, children, session, event, now, services);
    };
    boost::asio::awaitable<Stored> applying = engine_.ingest(thread_id_, std::move(apply));
    Stored applied = co_await std::move(applying);
    if (!applied) log()->error("agent engine: could not record provider output: {}", applied.error().message());
  }

  boost::asio::awaitable<void> apply_request(adapter::IncomingRequest request) {
    // The request's fields are moved into a RequestDetail, which the observe callback captures;
    // request is left moved-from.
    contract::RequestDetail detail;
    detail.body = std::move(request.body);
    detail.options = std::move(request.options);
    detail.native_item_id = std::move(request.item_id);
    detail.blocking = request.blocking;
    dispatch::ObserveFn rows = [this, id = std::move(request.id), detail = std::move(detail)](
                                   const contract::ThreadProjection& projection, time::DateTimeUtc now) {
      if (!serves(projection, *live_)) return std::vector<contract::Observation>{};
      const RequestSession session{live_->provider_session_id(), live_->provider_thread_id(), live_->driver()};
      return request_rows(projection, session, id, detail, now);
    };
    boost::asio::awaitable<Stored> recording = engine_.observe(thread_id_, std::move(rows));
    Stored recorded = co_await std::move(recording);
    if (!recorded) log()->error("agent engine: could not record a request: {}", recorded.error().message());
  }

  boost::asio::awaitable<void> apply_withdrawal(std::string id) {
    dispatch::ObserveFn rows = [this, id = std::move(id)](const contract::ThreadProjection& projection,
                                                          time::DateTimeUtc now) {
      return withdrawn_request_rows(projection, live_->provider_session_id(), id, now);
    };
    boost::asio::awaitable<Stored> recording = engine_.observe(thread_id_, std::move(rows));
    Stored recorded = co_await std::move(recording);
    if (!recorded) log()->error("agent engine: could not close a request: {}", recorded.error().message());
  }

  std::shared_ptr<ProviderRuntime> runtime_;
  detail::State& state_;
  dispatch::Engine engine_;
  std::string thread_id_;
  std::shared_ptr<Live> live_;
  TextBatch batch_;
  std::optional<Clock::time_point> deadline_;
};

// The Reader lives in this coroutine's frame, so its batch and deadline last as long as the
// reading task.
boost::asio::awaitable<void> read(std::shared_ptr<ProviderRuntime> runtime, dispatch::Engine engine,
                                  std::string thread_id, std::shared_ptr<Live> live, adapter::OutputReceiver output,
                                  std::deque<adapter::SessionOutput> early) {
  Reader reader(std::move(runtime), std::move(engine), std::move(thread_id), std::move(live));
  boost::asio::awaitable<void> reading = reader.run(std::move(output), std::move(early));
  co_await std::move(reading);
}

}  // namespace

// Hands the reading task to the runtime's spawn and returns without awaiting it. The task takes
// ownership of the runtime pointer, the session, the output and the early queue passed in.
void spawn_reader(std::shared_ptr<ProviderRuntime> runtime, dispatch::Engine engine, std::string thread_id,
                  std::shared_ptr<Live> live, adapter::OutputReceiver output, std::deque<adapter::SessionOutput> early) {
  runtime::Runtime& async = *runtime->state().runtime;
  async.spawn(read(std::move(runtime), std::move(engine), std::move(thread_id), std::move(live), std::move(output),
                   std::move(early)));
}

}  // namespace agent::engine::provider

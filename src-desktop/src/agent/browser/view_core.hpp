#pragma once

// A live view as its streaming task and its readers share it: a browser page's screencast or a
// simulator's stream. The view's owner (a registry) holds the `View`; dropping it sets the stop
// signal, which is the only way to the task. The task and the readers share the `ViewCore`, whose
// last-read time and frame each have a lock of their own, held for one copy or update.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agent/model/browser.hpp"
#include "runtime/sync.hpp"

namespace agent::browser_view {

// What a view's task and its readers share: the last read and the newest frame, each behind its
// own lock held for one copy or update.
struct ViewCore {
  ViewCore(std::string thread_id, std::chrono::steady_clock::time_point opened)
      : thread_id(std::move(thread_id)), last_read(opened) {}

  const std::string thread_id;
  std::mutex read_mutex;
  std::chrono::steady_clock::time_point last_read;
  std::mutex frame_mutex;
  model::BrowserViewFrame frame;  // no data, sequence 0, "connecting" until the task moves it
};

// One open view. Dropping it tells its task to stop.
class View {
 public:
  explicit View(std::string thread_id,
                std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now())
      : core_(std::make_shared<ViewCore>(std::move(thread_id), opened)) {}
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  ~View() { stop_.set(true); }

  const std::shared_ptr<ViewCore>& core() const { return core_; }
  const std::string& thread_id() const { return core_->thread_id; }
  runtime::Watch<bool>::Receiver stop_signal() const { return stop_.subscribe(); }

 private:
  std::shared_ptr<ViewCore> core_;
  runtime::Watch<bool> stop_;
};

// Whether nobody read the view for `idle` at `now` (a read in the future counts as recent).
bool idle_at(ViewCore& view, std::chrono::steady_clock::time_point now, std::chrono::milliseconds idle);

// A read of the view at `now`: the read time recorded, then the frame copied, with its picture only
// when its sequence is not `after` (a caller that has the picture is not sent it again).
model::BrowserViewFrame read_frame(ViewCore& view, std::chrono::steady_clock::time_point now, std::uint64_t after);

// Completes once the view's stop signal is set.
boost::asio::awaitable<void> until_stopped(runtime::Watch<bool>::Receiver stop);

}  // namespace agent::browser_view

// The registry of live page views: opening one (after pruning), reading and closing it, and
// dropping a thread's views or all of them.

#include <utility>
#include <vector>

#include "agent/browser/views.hpp"
#include "agent/browser/views_state.hpp"
#include "base/uuid.hpp"
#include "runtime/runtime.hpp"

namespace agent::browser_view {

using Kind = ViewError::Kind;

namespace {

using Views = std::map<std::string, std::unique_ptr<View>, std::less<>>;

// Moves the views that match out of the map; the caller drops them (which stops their tasks).
template <class Match>
void take_out(Views& views, Match match, std::vector<std::unique_ptr<View>>& dropped) {
  // `erase` returns the following iterator, so the loop advances by hand only when nothing was
  // taken. The pointer is moved into `dropped` before the erase, so the View outlives its map
  // entry.
  for (auto it = views.begin(); it != views.end();) {
    if (match(*it->second)) {
      dropped.push_back(std::move(it->second));
      it = views.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

// A last read after `now` gives a negative difference, which is below any non-negative `idle`. For
// example, with idle 15 s, a read at 10 s and now 25 s gives 15 s ≥ 15 s, which is idle.
bool idle_at(ViewCore& view, std::chrono::steady_clock::time_point now, std::chrono::milliseconds idle) {
  std::lock_guard lock(view.read_mutex);
  return now - view.last_read >= idle;
}

// The read lock is released before the frame lock is taken, so the two locks are never held
// together. With frame sequence 7, `after` 7 copies the sequence and phase with empty data, while
// `after` 6 also copies the picture.
model::BrowserViewFrame read_frame(ViewCore& view, std::chrono::steady_clock::time_point now, std::uint64_t after) {
  {
    std::lock_guard read(view.read_mutex);
    view.last_read = now;
  }
  std::lock_guard frame(view.frame_mutex);
  model::BrowserViewFrame copy{.sequence = view.frame.sequence, .phase = view.frame.phase};
  if (view.frame.sequence != after) copy.data = view.frame.data;
  return copy;
}

BrowserViews::BrowserViews(runtime::Runtime& runtime, const base::Clock& clock, ViewTimings timings)
    : state_(std::make_shared<State>(runtime, clock, timings)) {}

std::expected<std::string, ViewError> BrowserViews::open(std::string thread_id, std::uint16_t port,
                                                         std::string page_id, bool expanded) const {
  // The id is checked before the socket path is built, so only letters, digits and "-" ever enter
  // it.
  if (!valid_page_id(page_id)) return std::unexpected(ViewError::of(Kind::page_closed));
  std::string socket = "ws://127.0.0.1:" + std::to_string(port) + "/devtools/page/" + page_id;
  // Dropped views end after the lock is released; their tasks never take it either way.
  std::vector<std::unique_ptr<View>> dropped;
  std::lock_guard lock(state_->mutex);
  const auto now = state_->clock.steady_now();
  // Pruning also removes the thread's own earlier view, so a thread keeps at most one view and the
  // cap below counts only the others.
  take_out(
      state_->views,
      [&](View& view) { return view.thread_id() == thread_id || idle_at(*view.core(), now, state_->timings.idle); },
      dropped);
  // With four fresh views of other threads still present, this fails before any task is spawned.
  if (state_->views.size() >= max_views) return std::unexpected(ViewError::of(Kind::view_unavailable));
  auto view = std::make_unique<View>(std::move(thread_id), now);
  // The task receives the shared core and a stop receiver; the Watch stays in the View, so
  // destroying the View is what stops the task.
  state_->runtime.spawn(
      stream(std::move(socket), view->core(), view->stop_signal(), expanded, state_->clock, state_->timings));
  std::string id = base::random_uuid();
  auto& slot = state_->views[id];
  // If a random id is already taken, the old view is moved into `dropped` and ends after the lock
  // is released.
  if (slot) dropped.push_back(std::move(slot));
  slot = std::move(view);
  return id;
}

std::expected<model::BrowserViewFrame, ViewError> BrowserViews::read(std::string_view thread_id,
                                                                     std::string_view view_id,
                                                                     std::uint64_t after) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->views.find(view_id);
  // A foreign thread's id gets the same error as an unknown one and leaves that view's read time
  // untouched.
  if (it == state_->views.end() || it->second->thread_id() != thread_id)
    return std::unexpected(ViewError::of(Kind::view_closed));
  return read_frame(*it->second->core(), state_->clock.steady_now(), after);
}

void BrowserViews::close(std::string_view thread_id, std::string_view view_id) const {
  // `dropped` is declared before the lock, so the View's destructor, which sets the stop signal,
  // runs after the lock is released. Unknown or foreign ids are ignored silently.
  std::unique_ptr<View> dropped;
  std::lock_guard lock(state_->mutex);
  const auto it = state_->views.find(view_id);
  if (it == state_->views.end() || it->second->thread_id() != thread_id) return;
  dropped = std::move(it->second);
  state_->views.erase(it);
}

void BrowserViews::close_thread(std::string_view thread_id) const {
  // This uses the same order as `close`: the taken views are destroyed only after the lock is
  // released.
  std::vector<std::unique_ptr<View>> dropped;
  std::lock_guard lock(state_->mutex);
  take_out(state_->views, [&](View& view) { return view.thread_id() == thread_id; }, dropped);
}

void BrowserViews::close_all() const {
  std::vector<std::unique_ptr<View>> dropped;
  std::lock_guard lock(state_->mutex);
  take_out(state_->views, [](View&) { return true; }, dropped);
}

}  // namespace agent::browser_view

/*
 * Holds path events until every one of their paths has gone quiet: add stamps and counts paths,
 * and take_due releases due events in queue order, dropping their counts.
 */
#include "workspace/watch/debouncer.hpp"

#include <utility>

namespace workspace::watch {

void Debouncer::add(Event event, Clock::time_point now) {
  if (event.empty()) return;
  for (const auto& path : event) seen_[path].last = now;
  // A lone path that is already queued alone only gets a new stamp, so its repeats merge into one
  // event.
  if (event.size() == 1 && alone_.contains(event.front())) return;
  for (const auto& path : event) ++seen_[path].events;
  if (event.size() == 1) alone_.insert(event.front());
  queue_.push_back(std::move(event));
}

bool Debouncer::due(const Event& event, Clock::time_point now) const {
  for (const auto& path : event) {
    // at() finds every path here, because each path of a queued event keeps a count above zero.
    if (now - seen_.at(path).last < quiet_) return false;
  }
  return true;
}

void Debouncer::forget(const Event& event) {
  if (event.size() == 1) alone_.erase(event.front());
  for (const auto& path : event) {
    auto found = seen_.find(path);
    if (--found->second.events == 0) seen_.erase(found);
  }
}

Batch Debouncer::take_due(Clock::time_point now) {
  Batch batch;
  std::deque<Event> waiting;
  for (auto& event : queue_) {
    if (due(event, now)) {
      forget(event);
      batch.push_back(std::move(event));
    } else {
      waiting.push_back(std::move(event));
    }
  }
  queue_ = std::move(waiting);
  return batch;
}

}  // namespace workspace::watch

#pragma once

// The queue between the kernel's events and the repository watcher's filter. An event waits until
// every path it names has been quiet for the quiet time (no further event for that path), so that a
// file being written is announced once, after its last write, and a burst over many files leaves as
// one batch. An event for a path that already waits alone is folded into it; the two halves of a
// rename stay one event. Released events keep their order of arrival.
//
// Not thread-safe: the watcher guards it with its own lock. Times are given by the caller.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <set>

#include "workspace/watch/filter.hpp"

namespace workspace::watch {

class Debouncer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Debouncer(Clock::duration quiet) : quiet_(quiet) {}

  void add(Event event, Clock::time_point now);
  // The events due at `now`, in their order of arrival; they leave the queue.
  Batch take_due(Clock::time_point now);
  bool empty() const { return queue_.empty(); }
  std::size_t size() const { return queue_.size(); }

 private:
  struct Seen {
    Clock::time_point last;
    std::size_t events = 0;  // queued events naming the path
  };

  bool due(const Event& event, Clock::time_point now) const;
  void forget(const Event& event);

  Clock::duration quiet_;
  std::deque<Event> queue_;
  std::map<std::filesystem::path, Seen> seen_;
  // Paths with a queued event of their own.
  std::set<std::filesystem::path> alone_;
};

}  // namespace workspace::watch

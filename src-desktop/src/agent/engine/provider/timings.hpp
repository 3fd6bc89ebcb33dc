#pragma once

// Every wait and limit of the provider runtime, with the real values as defaults; tests shrink them.

#include <chrono>
#include <cstddef>

namespace agent::engine::provider {

// How the session reader gathers streamed text.
struct BatchTimings {
  std::size_t limit = 65'536;                    // bytes of text per flush
  std::chrono::milliseconds minimum_window{50};  // the first window, and the floor
  std::size_t bytes_per_second = 131'072;        // of the largest changed item's JSON
};

struct Timings {
  // wait_closed looks this many times, waiting at most `close_interval` for a slot's removal between
  // looks.
  std::size_t close_tries = 100;
  std::chrono::milliseconds close_interval{100};
  // The turn's before checkpoint, and the after checkpoint with its comparison.
  std::chrono::milliseconds capture_limit = std::chrono::seconds(20);
  // stop_all_blocking: the one wait, for all sessions together, between the terminate signal and
  // the kill. It covers the connections' own grace (3 s), after which they send the kill.
  std::chrono::milliseconds exit_grace = std::chrono::milliseconds(3500);
  // An interrupt the agent has not honoured this long after it was asked (its turn still runs,
  // whether or not it answered the request) stops the session and fails the run with a notice.
  std::chrono::milliseconds interrupt_limit = std::chrono::seconds(60);
  BatchTimings text;
};

}  // namespace agent::engine::provider

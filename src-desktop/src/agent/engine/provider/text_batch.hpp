#pragma once

// Streamed text waiting to be applied. Text deltas are the bulk of an agent's output; the session
// reader gathers them and applies them in one commit when the flush window ends or any other
// output arrives. Deltas of the same item and kind that follow each other join one entry. A batch
// holds at most `limit` bytes, unless a single delta alone is larger.
//
// The window grows with the item it streams into: after each flush it is one second per 128 KiB
// of the largest changed item's JSON, never less than the minimum, so a long message is written
// less often. Pure, without a clock: the reader keeps the deadline.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/ingest/items.hpp"
#include "agent/engine/provider/timings.hpp"

namespace agent::engine::provider {

class TextBatch {
 public:
  explicit TextBatch(BatchTimings timings = {});

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t bytes() const noexcept { return bytes_; }

  // Whether `size` more bytes fit without passing the limit. An empty batch takes any delta, once
  // the caller has flushed.
  bool fits(std::size_t size) const noexcept { return bytes_ + size <= timings_.limit; }

  void add(std::string_view item_id, model::agent_event::TextDelta::Kind kind, std::string_view text);

  // The entries in arrival order; the batch is empty afterwards.
  std::vector<ingest::Delta> take();

  // The window to use from now on, given the largest JSON length of an item the last flush changed.
  void adapt(std::size_t largest_item_bytes);
  std::chrono::milliseconds window() const noexcept { return window_; }

 private:
  BatchTimings timings_;
  std::vector<ingest::Delta> entries_;
  std::size_t bytes_ = 0;
  std::chrono::milliseconds window_;
};

}  // namespace agent::engine::provider

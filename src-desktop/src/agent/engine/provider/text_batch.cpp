/*
 * Gathers streamed text deltas, appending a delta to the last entry when its item and kind match,
 * and counts their bytes. It also resets the flush window from the largest item's size.
 */
#include "agent/engine/provider/text_batch.hpp"

#include <algorithm>

namespace agent::engine::provider {

TextBatch::TextBatch(BatchTimings timings) : timings_(timings), window_(timings.minimum_window) {}

void TextBatch::add(std::string_view item_id, model::agent_event::TextDelta::Kind kind, std::string_view text) {
  // Only the last entry is compared, so deltas of one item that arrive with other items between
  // them stay in separate entries.
  if (!entries_.empty() && entries_.back().native_item_id == item_id && entries_.back().kind == kind) {
    entries_.back().text.append(text);
  } else {
    entries_.push_back(ingest::Delta{std::string(item_id), std::string(text), kind});
  }
  bytes_ += text.size();
}

std::vector<ingest::Delta> TextBatch::take() {
  std::vector<ingest::Delta> out;
  out.swap(entries_);
  bytes_ = 0;
  return out;
}

void TextBatch::adapt(std::size_t largest_item_bytes) {
  const auto scaled = std::chrono::milliseconds(
      static_cast<std::int64_t>(largest_item_bytes * 1000 / std::max<std::size_t>(timings_.bytes_per_second, 1)));
  window_ = std::max(scaled, timings_.minimum_window);
}

}  // namespace agent::engine::provider

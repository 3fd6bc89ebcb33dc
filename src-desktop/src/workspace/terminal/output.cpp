/*
 * Keeps a session's recent output as a ring capped at output_limit and reads it by stream offset.
 * append fills the vector in order until it is full, then overwrites from head_. read finds an
 * offset's ring index through total_ - size_, the oldest offset held. wait_for_exit polls outputs
 * through output_done.
 */
#include "workspace/terminal/output.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

namespace workspace::terminal {

void OutputState::append(std::string_view bytes) {
  total_ += bytes.size();
  // total_ has already counted the whole chunk, so dropped bytes still advance offsets. A
  // 300,000-byte chunk keeps only its last 262,144.
  if (bytes.size() >= output_limit) {
    // Only the tail survives: it replaces everything held.
    bytes.remove_prefix(bytes.size() - output_limit);
    ring_.assign(bytes.begin(), bytes.end());
    head_ = 0;
    size_ = output_limit;
    return;
  }
  if (ring_.size() < output_limit) {
    // Still growing: the bytes are in order from index 0, nothing has been dropped.
    const std::size_t fits = std::min(bytes.size(), output_limit - ring_.size());
    ring_.insert(ring_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(fits));
    size_ = ring_.size();
    bytes.remove_prefix(fits);
    if (bytes.empty()) return;
  }
  // Full: each new byte replaces the oldest.
  while (!bytes.empty()) {
    // Each run stops at the ring's end: with head_ at 262,100 and 100 new bytes, 44 go to the end
    // and 56 to the front.
    const std::size_t run = std::min(bytes.size(), output_limit - head_);
    std::memcpy(ring_.data() + head_, bytes.data(), run);
    head_ = (head_ + run) % output_limit;
    bytes.remove_prefix(run);
  }
}

OutputSlice OutputState::read(std::uint64_t after, std::size_t limit) const {
  const std::uint64_t start = total_ - size_;
  OutputSlice slice;
  slice.truncated = after < start || after > total_;
  const std::uint64_t from = std::clamp(after, start, total_);
  std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(total_ - from, limit));
  slice.next_offset = from + count;
  slice.bytes.resize(count);
  // The offset's distance from the oldest byte is counted from head_. The empty check avoids a
  // modulo by zero when nothing was ever appended.
  std::size_t index = ring_.empty() ? 0 : (head_ + static_cast<std::size_t>(from - start)) % ring_.size();
  char* out = slice.bytes.data();
  while (count > 0) {
    const std::size_t run = std::min(count, ring_.size() - index);
    std::memcpy(out, ring_.data() + index, run);
    out += run;
    count -= run;
    index = 0;
  }
  return slice;
}

void OutputState::mark_exited(std::optional<std::uint32_t> code) {
  if (exited_) return;
  exited_ = true;
  exit_code_ = code;
}

bool output_done(Output& output) {
  auto state = output.lock();
  return !state || (*state)->exited();
}

void wait_for_exit(std::span<const SharedOutput> outputs, std::chrono::milliseconds budget,
                   std::chrono::milliseconds pass) {
  if (outputs.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    const bool all_done =
        std::all_of(outputs.begin(), outputs.end(), [](const SharedOutput& output) { return output_done(*output); });
    // The check comes before the first sleep, so finished outputs return at once. The deadline can
    // be overrun by up to one pass.
    if (all_done || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(pass);
  }
}

}  // namespace workspace::terminal

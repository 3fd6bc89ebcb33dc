#pragma once

// The output of one terminal session, shared between the registry (readers) and the session's I/O
// thread (the one writer).
//
// The output is one byte stream; offset 0 is the first byte the terminal ever produced and `total`
// the offset just past the last byte read so far. Only the most recent 256 KiB are kept: the
// recent bytes are always exactly the stream from `total - held()` up to `total`, so a reader that
// passes back the offset it reached gets every byte once, in order, or learns that some were
// dropped before it came back.
//
// The state sits behind a base::Guarded lock. A holder that failed leaves it broken: the I/O
// thread then drops the chunks it reads and records no exit, and readers report the terminal as
// unavailable.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"

namespace workspace::terminal {

// Bytes of output kept per session.
inline constexpr std::size_t output_limit = 262'144;
// Bytes one read answers at most.
inline constexpr std::size_t read_limit = 32'768;

// What one read of the stream gives.
struct OutputSlice {
  std::string bytes;
  std::uint64_t next_offset = 0;
  // The offset asked for lay before the oldest byte held (bytes were dropped) or past the end.
  bool truncated = false;
};

class OutputState {
 public:
  // Adds bytes the terminal produced; the oldest are dropped past `output_limit`.
  void append(std::string_view bytes);

  // At most `limit` bytes from offset `after`, which is first brought into the range held.
  OutputSlice read(std::uint64_t after, std::size_t limit = read_limit) const;

  // Records the end of the child, once: later calls change nothing.
  void mark_exited(std::optional<std::uint32_t> code);
  void mark_io_error() { io_error_ = true; }

  std::uint64_t total() const { return total_; }
  std::size_t held() const { return size_; }
  bool exited() const { return exited_; }
  std::optional<std::uint32_t> exit_code() const { return exit_code_; }
  bool io_error() const { return io_error_; }

 private:
  // The recent bytes as a ring: it grows up to the limit, then wraps, `head_` being the oldest.
  std::vector<char> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::uint64_t total_ = 0;
  std::optional<std::uint32_t> exit_code_;
  bool exited_ = false;
  bool io_error_ = false;
};

using Output = base::Guarded<OutputState>;
using SharedOutput = std::shared_ptr<Output>;

// Told how a session's child ended, once, on the session's I/O thread, right after the end is
// recorded in the output: its exit code (128 + the signal for a child a signal ended), or nothing
// when no exit status was obtained.
using ExitCallback = std::function<void(std::optional<std::uint32_t>)>;

// Whether the session behind `output` has ended as far as its readers can tell: its exit is
// recorded, or its lock is broken (nothing more will be recorded then).
bool output_done(Output& output);

// Returns when every output is done, or when `budget` has passed (checking every `pass`). With
// no outputs it returns at once.
void wait_for_exit(std::span<const SharedOutput> outputs, std::chrono::milliseconds budget,
                   std::chrono::milliseconds pass);

}  // namespace workspace::terminal

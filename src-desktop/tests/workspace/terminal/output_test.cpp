/*
 * Tests OutputState, the bounded store of a terminal's output, and wait_for_exit, which polls a
 * set of shared outputs. Every producer writes a synthetic stream whose byte at each offset is
 * known, so each read can be compared with the exact stretch of the stream it should return. A
 * read from an offset gives at most 32 KiB of bytes, the offset to continue from, and a truncated
 * flag when the requested offset is no longer held. The exit tests check that only the first
 * recorded exit counts, and that waiting returns at once for ended or broken outputs but spends
 * the budget otherwise.
 */
#include "workspace/terminal/output.hpp"

#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace workspace::terminal {
namespace workspace_terminal_output_test {
namespace {

using namespace std::chrono_literals;

// The stream's byte at `offset`: a pattern that tells any two nearby offsets apart.
char byte_at(std::uint64_t offset) { return static_cast<char>('!' + offset % 89); }

// Builds the stream's bytes for offsets in [from, to). For example, stream(3, 5) holds byte_at(3)
// and byte_at(4), so a slice can be compared with its expected range directly.
std::string stream(std::uint64_t from, std::uint64_t to) {
  std::string out;
  for (std::uint64_t i = from; i < to; ++i) out.push_back(byte_at(i));
  return out;
}

// An output that has been given the stream's first `total` bytes in chunks of `chunk`.
OutputState produced(std::uint64_t total, std::size_t chunk) {
  OutputState state;
  // The last chunk is cut at `total`: with total 10 and chunk 4, the appends are 4, 4 and 2 bytes.
  for (std::uint64_t at = 0; at < total; at += chunk)
    state.append(stream(at, std::min<std::uint64_t>(total, at + chunk)));
  return state;
}

TEST(OutputState, ReadsFromAnOffsetWithinWhatIsHeld) {
  struct Case {
    const char* name;
    std::uint64_t total;
    std::size_t chunk;
    std::uint64_t after;
    std::uint64_t from;  // where the bytes start
    std::uint64_t next;
    bool truncated;
  };
  // Only the newest output_limit bytes (262,144) are held, and a read that starts before them is
  // truncated and starts at the oldest byte held. Across the seam, 1,000,003 - 262,144 = 737,859
  // is the oldest byte held, so a read from 740,000 is in range and stops 32,768 bytes later, at
  // 772,768.
  const Case cases[] = {
      {"ten bytes from the start", 10, 10, 0, 0, 10, false},
      {"caught up", 10, 10, 10, 10, 10, false},
      {"nothing produced yet", 0, 1, 0, 0, 0, false},
      {"past the end", 10, 10, 25, 10, 10, true},
      {"one read answers at most 32 KiB", 100'000, 8'192, 0, 0, 32'768, false},
      {"a read in the middle", 100'000, 8'192, 50'000, 50'000, 82'768, false},
      {"the tail of a long stream", 100'000, 8'192, 90'000, 90'000, 100'000, false},
      // 300,000 - 262,144 = 37,856 is the oldest byte held.
      {"dropped bytes", 300'000, 8'192, 0, 37'856, 70'624, true},
      {"the oldest byte held", 300'000, 8'192, 37'856, 37'856, 70'624, false},
      {"one before the oldest", 300'000, 8'192, 37'855, 37'856, 70'624, true},
      {"a chunk larger than what is held", 300'000, 300'000, 0, 37'856, 70'624, true},
      {"wrapped many times, odd chunks", 1'000'003, 7'919, 999'000, 999'000, 1'000'003, false},
      {"wrapped, read across the seam", 1'000'003, 7'919, 740'000, 740'000, 772'768, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OutputState state = produced(c.total, c.chunk);
    EXPECT_EQ(state.total(), c.total);
    EXPECT_EQ(state.held(), std::min<std::uint64_t>(c.total, output_limit));
    const OutputSlice slice = state.read(c.after);
    EXPECT_EQ(slice.next_offset, c.next);
    EXPECT_EQ(slice.truncated, c.truncated);
    EXPECT_TRUE(slice.bytes == stream(c.from, c.next)) << "the bytes are not the stream's from " << c.from;
  }
}

TEST(OutputState, ReadingAlongNextOffsetGivesTheStreamOnceInOrder) {
  // Chunks of random sizes while a reader follows, sometimes falling behind by more than is held.
  std::mt19937 random(7);
  OutputState state;
  std::uint64_t produced_bytes = 0;
  std::uint64_t after = 0;
  std::string read;
  std::uint64_t gaps = 0;
  for (int round = 0; round < 400; ++round) {
    const std::size_t chunk = std::uniform_int_distribution<std::size_t>(1, 20'000)(random);
    state.append(stream(produced_bytes, produced_bytes + chunk));
    produced_bytes += chunk;
    // Stretches without reading (about 300 KB produced) alternate with stretches of catching up.
    const int reads = (round / 30) % 2 == 0 ? 0 : std::uniform_int_distribution<int>(1, 3)(random);
    for (int r = 0; r < reads; ++r) {
      const OutputSlice slice = state.read(after);
      if (slice.truncated) {
        ++gaps;
        // Where the slice's bytes start, minus where the reader was, is the number of dropped
        // bytes. Filling them with '\0' keeps `read` aligned to stream offsets, and byte_at never
        // yields '\0' ('!' plus 0..88), so the holes can be told apart.
        read += std::string(slice.next_offset - slice.bytes.size() - after, '\0');  // the dropped stretch
      }
      read += slice.bytes;
      after = slice.next_offset;
    }
  }
  // Drains after production stops, asserting that nothing more is dropped. It ends at the first
  // empty read, when the reader has reached the total.
  for (;;) {
    const OutputSlice slice = state.read(after);
    ASSERT_FALSE(slice.truncated);
    if (slice.bytes.empty()) break;
    read += slice.bytes;
    after = slice.next_offset;
  }
  ASSERT_EQ(read.size(), produced_bytes);
  // Every byte the reader got sits at its own offset; the dropped stretches are the only holes.
  std::uint64_t holes = 0;
  for (std::uint64_t i = 0; i < produced_bytes; ++i) {
    if (read[i] == '\0') {
      ++holes;
      continue;
    }
    ASSERT_EQ(read[i], byte_at(i)) << "at offset " << i;
  }
  EXPECT_GT(gaps, 0U) << "the reader never fell behind: the case does not test dropping";
  EXPECT_GT(holes, 0U);
}

TEST(OutputState, TheExitIsRecordedOnce) {
  OutputState state;
  EXPECT_FALSE(state.exited());
  // The second mark is ignored: the first exit, with code 3, stays recorded even though the later
  // mark carries no code.
  state.mark_exited(3);
  state.mark_exited(std::nullopt);
  EXPECT_TRUE(state.exited());
  EXPECT_EQ(state.exit_code(), std::optional<std::uint32_t>(3));
}

SharedOutput exited_output() {
  auto output = std::make_shared<Output>();
  (*output->lock())->mark_exited(0);
  return output;
}

// Throws while the guard from lock() is alive, so the guard is released during unwinding; the case
// below expects such an output to count as done.
void break_lock(Output& output) {
  try {
    auto held = output.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
}

TEST(WaitForExit, ReturnsWhenAllAreDoneOrTheBudgetIsSpent) {
  auto running = std::make_shared<Output>();
  auto broken = std::make_shared<Output>();
  break_lock(*broken);
  struct Case {
    const char* name;
    std::vector<SharedOutput> outputs;
    bool waits_the_budget;
  };
  const Case cases[] = {
      {"no outputs", {}, false},
      {"ended already", {exited_output(), exited_output()}, false},
      {"a broken lock counts as done", {exited_output(), broken}, false},
      {"one still running", {exited_output(), running}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    // A long pass, so that a single needless sleep would show.
    wait_for_exit(c.outputs, 300ms, 200ms);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.waits_the_budget) {
      EXPECT_GE(took, 300ms);
      EXPECT_LT(took, 2s);
    } else {
      EXPECT_LT(took, 100ms);
    }
  }
}

TEST(WaitForExit, NoticesAnExitWhileWaiting) {
  auto output = std::make_shared<Output>();
  std::thread ender([output] {
    std::this_thread::sleep_for(50ms);
    (*output->lock())->mark_exited(1);
  });
  const auto start = std::chrono::steady_clock::now();
  const SharedOutput outputs[] = {output};
  // The exit comes at about 50 ms and checks run every 10 ms, so returning within 1 s of a 5 s
  // budget shows that the wait noticed it.
  wait_for_exit(outputs, 5s, 10ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ender.join();
}

}  // namespace
}  // namespace workspace_terminal_output_test
}  // namespace workspace::terminal

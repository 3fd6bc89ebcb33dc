/*
 * Tests provider::TextBatch, which gathers streamed text deltas. Consecutive deltas with the same
 * item id and kind join into one entry, and take() returns the entries in arrival order and leaves
 * the batch empty. fits() checks a byte limit against what is already held. adapt() sets the flush
 * window from a byte count, with a minimum window.
 */
#include <gtest/gtest.h>

#include "agent/engine/provider/text_batch.hpp"

namespace agent_engine_provider_text_batch_test {

namespace {

namespace provider = agent::engine::provider;
using Kind = agent::model::agent_event::TextDelta::Kind;
using namespace std::chrono_literals;

// Trace: "Hel" and "lo" share i1 and message, so they join into "Hello". The reasoning delta, the
// i2 delta and the later i1 "!" each break the run and start a new entry, which gives 4 entries.
// The byte count is 3+2+2+1+1 = 9.
TEST(TextBatch, FollowingDeltasOfOneItemAndKindJoin) {
  provider::TextBatch batch;
  batch.add("i1", Kind::message, "Hel");
  batch.add("i1", Kind::message, "lo");
  batch.add("i1", Kind::reasoning, "hm");
  batch.add("i2", Kind::message, "x");
  batch.add("i1", Kind::message, "!");
  EXPECT_EQ(batch.bytes(), 9u);
  const auto taken = batch.take();
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken[0].native_item_id, "i1");
  EXPECT_EQ(taken[0].text, "Hello");
  EXPECT_EQ(taken[1].kind, Kind::reasoning);
  EXPECT_EQ(taken[2].native_item_id, "i2");
  EXPECT_EQ(taken[3].text, "!");
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.bytes(), 0u);
}

// With the default limit of 65,536 bytes, holding 65,000 bytes leaves exactly 536 bytes of room.
TEST(TextBatch, TheLimitCountsBytesAndAnEmptyBatchTakesAnyDelta) {
  provider::TextBatch batch;
  EXPECT_TRUE(batch.fits(65'536));
  EXPECT_FALSE(batch.fits(65'537));
  batch.add("i1", Kind::message, std::string(65'000, 'a'));
  EXPECT_TRUE(batch.fits(536));
  EXPECT_FALSE(batch.fits(537));
  // A delta larger than the limit is gathered alone after a flush.
  batch.take();
  batch.add("i1", Kind::message, std::string(65'537, 'b'));
  EXPECT_EQ(batch.bytes(), 65'537u);
  // Once the batch holds more than the limit, not even one more byte fits.
  EXPECT_FALSE(batch.fits(1));
}

TEST(TextBatch, WindowFollowsTheLargestItem) {
  provider::TextBatch batch;
  EXPECT_EQ(batch.window(), 50ms);
  // A larger size raises the window, and a later smaller size lowers it again. adapt does not
  // accumulate, and 1000 bytes or 0 bytes fall back to the 50 ms minimum.
  batch.adapt(262'144);
  EXPECT_EQ(batch.window(), 2000ms);
  batch.adapt(1000);
  EXPECT_EQ(batch.window(), 50ms);
  batch.adapt(0);
  EXPECT_EQ(batch.window(), 50ms);
  provider::TextBatch tuned({.limit = 10, .minimum_window = 5ms, .bytes_per_second = 1000});
  // At 1000 bytes per second, 100 bytes gives 100 ms, which is above the 5 ms minimum. The 10-byte
  // limit rejects 11 bytes.
  tuned.adapt(100);
  EXPECT_EQ(tuned.window(), 100ms);
  EXPECT_FALSE(tuned.fits(11));
}

}  // namespace

}  // namespace agent_engine_provider_text_batch_test

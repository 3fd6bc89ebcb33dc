#include "model/json/writer.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace model_json_writer_test {

namespace {

// A document that uses every call of the writer, with strings that need each kind of escape and
// replacement, and one value far larger than a small piece.
void write_document(json::Writer& w) {
  using namespace std::string_view_literals;
  const std::string long_text(20'000, 'x');
  w.begin_object();
  w.key("plain");
  w.string("text");
  w.key("odd \"key\"\n");
  w.string("quote \" backslash \\ newline \n tab \t nul \0 unit \x1f del \x7f"sv);
  w.key("unicode");
  w.string("é € 😀 \u2028 bad \xff\xfe cut \xe2\x82 end");
  w.key_written(R"(,"prepared":)");
  w.begin_array();
  for (int i = 0; i < 300; ++i) {
    w.i64(-i * 1'000'003);
    w.u64(static_cast<std::uint64_t>(i) << 40);
    w.f64(i / 7.0);
    w.f64(i);
    w.boolean(i % 2 == 0);
    w.null();
    w.raw(R"({"raw":[1,2]})");
    w.begin_object();
    w.end_object();
  }
  w.end_array();
  w.key("long");
  w.string(long_text);
  w.key("after");
  w.begin_array();
  w.string("x");
  w.end_array();
  w.end_object();
}

std::string whole() {
  std::string out;
  json::Writer w(out);
  write_document(w);
  return out;
}

struct Drained {
  std::string text;                 // every piece and the rest, in order
  std::vector<std::size_t> pieces;  // the size of each piece handed over
  std::size_t largest_room = 0;     // the largest string the writer wrote in
};

Drained drained(std::size_t room) {
  Drained d;
  std::string buffer;
  buffer.reserve(room);
  const json::Writer::Drain drain = [&](std::string& text) {
    d.largest_room = std::max(d.largest_room, text.capacity());
    d.pieces.push_back(text.size());
    d.text += text;
    // A fresh buffer, as a consumer that keeps the piece would give back.
    std::string next;
    next.reserve(room);
    text = std::move(next);
  };
  {
    json::Writer w(buffer, drain);
    write_document(w);
  }
  d.largest_room = std::max(d.largest_room, buffer.capacity());
  d.text += buffer;
  return d;
}

TEST(JsonWriterDrain, PiecesPutTogetherAreTheWholeTextAndTheWriterStaysInItsRoom) {
  const std::string expected = whole();
  ASSERT_GT(expected.size(), 30'000u);
  for (std::size_t room : {16u, 300u, 4096u, 1u << 20}) {
    const Drained d = drained(room);
    EXPECT_EQ(d.text, expected) << room;
    if (room >= expected.size()) {
      // Everything fitted: nothing was handed over.
      EXPECT_TRUE(d.pieces.empty()) << room;
      continue;
    }
    EXPECT_GT(d.pieces.size(), 2u) << room;
    EXPECT_TRUE(std::ranges::none_of(d.pieces, [](std::size_t n) { return n == 0; })) << room;
    // Only the single value longer than the room made the writer grow past it.
    EXPECT_LE(d.largest_room, std::max<std::size_t>(room, 20'000 + 64)) << room;
  }
}

}  // namespace

}  // namespace model_json_writer_test

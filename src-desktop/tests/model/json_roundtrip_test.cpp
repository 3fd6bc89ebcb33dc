// Round trips over generated records: what the writer writes reads back to the same record and the
// same text, through text, through a value tree, and with the keys in another order.

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "json_test_types.hpp"
#include "model/json/codec.hpp"

namespace model_json_roundtrip_test {

namespace {

using namespace codec_test;

// Every call draws from one mt19937 seeded once, so the order of calls fixes every later record;
// adding or reordering a draw changes all the records that follow it.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  // Uses only the low bit of one draw.
  bool coin() { return (rng_() & 1) != 0; }
  // Joins two 32-bit draws into one 64-bit value.
  std::uint64_t bits() { return (static_cast<std::uint64_t>(rng_()) << 32) | rng_(); }
  // n must be nonzero; the result is in [0, n).
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  // Favours edge values: 0, the maximum down to maximum minus 2, and 2^53 to 2^53+4, past which a
  // double can no longer hold every integer. Otherwise it returns a full random 64-bit value.
  std::uint64_t u64() {
    switch (below(4)) {
      case 0: return 0;
      case 1: return ~std::uint64_t{0} - below(3);
      case 2: return (std::uint64_t{1} << 53) + below(5);
      default: return bits();
    }
  }

  // Retries until finite, since infinities and NaN can come from case 0. Case 1 gives an integer
  // below 2^44, which a double holds exactly. Case 2 gives multiples of 1/8 up to 999/8 = 124.875
  // in either sign. Case 3 clears the exponent while keeping sign and mantissa.
  double f64() {
    for (;;) {
      double d = 0;
      switch (below(4)) {
        case 0: d = std::bit_cast<double>(bits()); break;
        case 1: d = static_cast<double>(static_cast<std::int64_t>(bits() >> 20)); break;
        case 2: d = (coin() ? -1.0 : 1.0) * static_cast<double>(below(1000)) / 8; break;
        default: d = std::bit_cast<double>(bits() & 0x800fffffffffffffULL); break;  // subnormal or zero
      }
      if (std::isfinite(d)) return d;
    }
  }

  // Valid UTF-8 of every length, with quotes, backslashes and control characters mixed in.
  std::string text() {
    std::string s;
    // Length counts code points, not bytes, and may be 0, so the empty string is covered.
    const std::size_t n = below(24);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t cp = 0;
      switch (below(6)) {
        // Control characters 0x00 to 0x1f, which the writer has to escape.
        case 0: cp = static_cast<std::uint32_t>(below(0x20)); break;
        // Index 0 to 2 picks a quote, backslash or slash, and never the literal's terminating NUL.
        case 1: cp = "\"\\/"[below(3)]; break;
        case 2: cp = static_cast<std::uint32_t>(0x80 + below(0x800 - 0x80)); break;
        case 3:
          // Redraws D800 to DFFF, since surrogates are not valid code points for UTF-8.
          do {
            cp = static_cast<std::uint32_t>(0x800 + below(0x10000 - 0x800));
          } while (cp >= 0xd800 && cp <= 0xdfff);
          break;
        case 4: cp = static_cast<std::uint32_t>(0x10000 + below(0x110000 - 0x10000)); break;
        // Printable ASCII 0x20 to 0x7e.
        default: cp = static_cast<std::uint32_t>(0x20 + below(0x5f)); break;
      }
      append(s, cp);
    }
    return s;
  }

  std::optional<std::string> maybe_text() { return coin() ? std::optional<std::string>(text()) : std::nullopt; }

  std::vector<std::string> texts() {
    std::vector<std::string> v(below(4));
    for (auto& s : v) s = text();
    return v;
  }

  // From depth 3 only cases 0 to 4 can be drawn, so containers appear only at depths 0 to 2, each
  // with at most 3 children. Repeated object keys overwrite, so an object can end with fewer
  // members than drawn.
  boost::json::value any(int depth = 0) {
    switch (below(depth >= 3 ? 5 : 7)) {
      case 0: return nullptr;
      case 1: return coin();
      case 2: return static_cast<std::int64_t>(bits());
      case 3: return f64();
      case 4: return boost::json::string(text());
      case 5: {
        boost::json::array a;
        for (std::size_t i = below(4); i > 0; --i) a.push_back(any(depth + 1));
        return a;
      }
      default: {
        boost::json::object o;
        for (std::size_t i = below(4); i > 0; --i) o[text()] = any(depth + 1);
        return o;
      }
    }
  }

  MergeInput merge_input() {
    // Brace order follows MergeInput's member order: repo_path, number, title, draft, labels.
    return {text(), u64(), maybe_text(), coin(), texts()};
  }
  Forms forms() {
    Forms f;
    f.req = text();
    f.n = maybe_text();
    if (coin()) f.o = static_cast<std::uint32_t>(bits());
    // Any 32-bit value, so d is almost never the default 50 and is written out.
    f.d = static_cast<std::uint32_t>(bits());
    for (std::size_t i = below(3); i > 0; --i) f.e.push_back(static_cast<std::uint8_t>(bits()));
    f.f = coin();
    return f;
  }
  Lists lists() {
    Lists l;
    l.always = texts();
    l.dflt = texts();
    if (coin()) l.maybe = texts();
    if (coin()) {
      l.any = any();
      if (l.any->is_null()) l.any.reset();  // null reads back as absent
    }
    if (coin()) l.marker = Empty{};
    if (coin()) {
      l.extra.emplace();
      // Depth 2 leaves room for one more level of containers inside each value.
      for (std::size_t i = below(3); i > 0; --i) (*l.extra)[text()] = any(2);
    }
    return l;
  }
  Body body() {
    switch (below(3)) {
      case 0: return Text{text()};
      // below(3) covers all three PrState enumerators.
      case 1: return Steps{texts(), maybe_text(), static_cast<PrState>(below(3))};
      default: return std::monostate{};
    }
  }
  Item item() { return {text(), static_cast<std::uint32_t>(bits()), body(), maybe_text()}; }
  Event event() {
    switch (below(3)) {
      case 0: return Created{text()};
      case 1: return Closed{};
      default: return std::monostate{};
    }
  }
  Envelope envelope() { return {text(), event()}; }
  Wrapped wrapped() { return {Common{text(), maybe_text()}, static_cast<std::uint8_t>(bits())}; }
  Task task() {
    if (coin()) return Subagent{text(), maybe_text(), maybe_text()};
    return BackgroundTask{text(), maybe_text()};
  }
  Box<std::vector<double>> doubles() {
    Box<std::vector<double>> b;
    for (std::size_t i = below(6); i > 0; --i) b.v.push_back(f64());
    return b;
  }
  Box<std::map<std::string, std::int64_t>> map() {
    Box<std::map<std::string, std::int64_t>> b;
    // Repeated keys collapse, so the map may hold fewer entries than drawn.
    for (std::size_t i = below(4); i > 0; --i) b.v[text()] = static_cast<std::int64_t>(bits());
    return b;
  }

 private:
  // Standard UTF-8 encoding. cp must be at most 0x10FFFF and not a surrogate; for example, 0xE9
  // becomes 0xC3 0xA9.
  static void append(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      s.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  std::mt19937 rng_;
};

// text -> record -> text gives the same text and record; so do the value tree and the same members
// in sorted key order (tags no longer first).
template <class T>
void check_round_trip(const T& original) {
  // This first write is the reference that every later write must match byte for byte.
  const std::string text = json::write(original);
  SCOPED_TRACE(text);
  auto back = json::read<T>(text);
  ASSERT_TRUE(back) << back.error().message;
  // Compares with the defaulted operator== of the record types, member by member.
  EXPECT_TRUE(*back == original);
  EXPECT_EQ(json::write(*back), text);

  // Builds the record from a value tree directly, without going through text.
  auto from_tree = json::read_value<T>(json::to_value(original));
  ASSERT_TRUE(from_tree) << from_tree.error().message;
  EXPECT_EQ(json::write(*from_tree), text);

  // Sorting the keys moves union tags away from the front, so a reader that needs the tag first
  // fails here.
  const std::string sorted = json::write_sorted(json::to_value(original));
  auto from_sorted = json::read<T>(sorted);
  ASSERT_TRUE(from_sorted) << from_sorted.error().message << " reading " << sorted;
  EXPECT_EQ(json::write(*from_sorted), text);
}

TEST(JsonRoundTrip, GeneratedRecords) {
  // A fixed seed makes every run generate the same 2700 records.
  Gen g(20240611);
  for (int i = 0; i < 300; ++i) {
    check_round_trip(g.merge_input());
    check_round_trip(g.forms());
    check_round_trip(g.lists());
    check_round_trip(g.item());
    check_round_trip(g.envelope());
    check_round_trip(g.wrapped());
    check_round_trip(g.task());
    check_round_trip(g.doubles());
    check_round_trip(g.map());
    // Stops after the first iteration with any failure, so one bug does not repeat 300 times.
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
}

TEST(JsonRoundTrip, StoredTextsReadBackUnchanged) {
  // texts as an earlier write stored them: each reads and writes back byte for byte
  const std::string_view items[] = {
      R"({"id":"i1","ordinal":0,"type":"text","text":"line\none \"quoted\" \\ \u0007","title":null})",
      R"({"id":"i2","ordinal":4294967295,"type":"steps","steps":["a","b"],"explanation":"why","state":"closed","title":"T"})",
      "{\"id\":\"i3\",\"ordinal\":3,\"type\":\"none\",\"title\":\"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\"}",
  };
  // Each stored text must read, then write back to exactly the same bytes.
  for (const auto text : items) {
    auto r = json::read<Item>(text);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(json::write(*r), text);
  }
  // Covers -0.0, the smallest subnormal, the smallest normal, the largest double and
  // 0.30000000000000004. Each spelling, in exponent or positional form, must come back exactly as
  // stored.
  const std::string_view doubles = R"({"v":[0.0,-0.0,1.0,0.1,1e20,1e-7,5e-324,2.2250738585072014e-308,1.7976931348623157e308,123456789012345683968.0,0.30000000000000004]})";
  auto d = json::read<Box<std::vector<double>>>(doubles);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(json::write(*d), doubles);
}

}  // namespace

}  // namespace model_json_roundtrip_test

/*
 * Pins down the id formats the engine builds. join percent-encodes each part but copies the prefix
 * as written; builders such as run, run_attempt and provider_session are checked against exact
 * strings, including ids nested inside ids; observed_event must give "event:" plus a version-4
 * UUID. The detail overload takes the byte source as a function, so tests can feed set bytes or a
 * failing source and check that ids stay distinct across threads.
 */
#include "agent/engine/ids.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace agent::engine::ids {
namespace agent_engine_ids_test {
namespace {

TEST(IdsJoin, EncodesEachPartAndNotThePrefix) {
  struct Case {
    std::string_view prefix;
    std::vector<std::string_view> parts;
    std::string_view want;
  };
  for (const auto& c : {
           // With no parts the prefix stands alone; each part, even an empty one, adds a colon, so
           // two empty parts give "plan::".
           Case{"plan", {}, "plan"},
           Case{"plan", {""}, "plan:"},
           Case{"plan", {"", ""}, "plan::"},
           Case{"turn-item", {"t1", "", "x"}, "turn-item:t1::x"},
           Case{"p", {"a:b c%/"}, "p:a%3Ab%20c%25%2F"},
           Case{"p", {"AZaz09!'()*-._~"}, "p:AZaz09!'()*-._~"},
           Case{"p", {"caf\u00e9"}, "p:caf%C3%A9"},
           Case{"p", {"+&=?#@[]"}, "p:%2B%26%3D%3F%23%40%5B%5D"},
           Case{"p", {std::string_view("a\0b\x7f\xff", 5)}, "p:a%00b%7F%FF"},
           Case{"a b:c", {"d"}, "a b:c:d"},
       }) {
    EXPECT_EQ(join(c.prefix, c.parts), c.want) << c.want;
  }
  EXPECT_EQ(join("message", {"m", "1"}), "message:m:1");
}

// Every byte value: copied exactly when it is in the unreserved set, else "%" and two upper-case hex digits.
TEST(IdsJoin, EncodesEveryByteValue) {
  // The unreserved set: letters, digits and !'()*-._~.
  const std::string_view copied = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!'()*-._~";
  for (int b = 0; b < 256; ++b) {
    const char ch = static_cast<char>(b);
    const std::string got = join("x", {std::string_view(&ch, 1)});
    const std::string want =
        copied.find(ch) != std::string_view::npos ? fmt::format("x:{}", ch) : fmt::format("x:%{:02X}", b);
    EXPECT_EQ(got, want) << "byte " << b;
  }
}

TEST(IdsBuilders, ComposeFixedAndEncodedParts) {
  const std::string run_id = run("abc", 2);
  struct Case {
    std::string got;
    std::string_view want;
  };
  for (const auto& c : {
           // run_id is reused below to show that nesting one id in another encodes the inner
           // colons.
           Case{run("a/b", 10), "run:thread:a%2Fb:ordinal:10"},
           Case{run("", 10), "run:thread::ordinal:10"},
           Case{run_id, "run:thread:abc:ordinal:2"},
           Case{run("t", 0), "run:thread:t:ordinal:0"},
           Case{run("t", std::numeric_limits<std::uint32_t>::max()), "run:thread:t:ordinal:4294967295"},
           // A run id inside another id keeps its colons encoded.
           Case{run_attempt(run_id), "run-attempt:run:run%3Athread%3Aabc%3Aordinal%3A2:attempt:1"},
           Case{root_node(run_id), "node:run:run%3Athread%3Aabc%3Aordinal%3A2:root"},
           Case{provider_thread("th 1", 3), "provider-thread:thread:th%201:ordinal:3"},
           Case{provider_session("t", 0), "provider-session:thread:t:started:0"},
           Case{provider_session("t", 1'719'748'800'123), "provider-session:thread:t:started:1719748800123"},
           Case{provider_session("t", std::numeric_limits<std::uint64_t>::max()),
                "provider-session:thread:t:started:18446744073709551615"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
}

const std::regex event_shape("^event:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

void expect_event_shape(const std::string& id) {
  // "event:" is 6 characters and a UUID 36, hence 42.
  EXPECT_EQ(id.size(), 42u) << id;
  EXPECT_TRUE(std::regex_match(id, event_shape)) << id;
  // Character 21, counting from 1, is the UUID's version digit.
  EXPECT_EQ(id[20], '4') << id;
}

TEST(IdsObservedEvent, IsEventAndARandomUuid) {
  std::set<std::string> seen;
  // 2000 draws, none repeated.
  for (int i = 0; i < 2000; ++i) {
    const std::string id = observed_event();
    expect_event_shape(id);
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

TEST(IdsObservedEvent, UsesTheSourceBytesWithVersionAndVariantSet) {
  const auto all_ones = +[](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0xFF});
    return true;
  };
  // With every byte 0xFF, only the version nibble (forced to 4) and the variant bits (forced to
  // binary 10, so that nibble reads b) differ from f.
  EXPECT_EQ(detail::observed_event(all_ones), "event:ffffffff-ffff-4fff-bfff-ffffffffffff");
}

// Each event id names one stored event, so ids stay distinct even when the random source fails,
// also when several threads make them at once.
TEST(IdsObservedEvent, StayDistinctWithoutRandomSource) {
  // The source fails and leaves the same bytes on every call, so distinct ids cannot come from
  // those bytes.
  const auto failing = +[](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0xAA});  // whatever a failed source left behind
    return false;
  };
  std::mutex m;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < 1000; ++i) mine.push_back(detail::observed_event(failing));
      const std::lock_guard lock(m);
      for (auto& id : mine) seen.insert(std::move(id));
    });
  }
  for (auto& t : threads) t.join();
  // Four threads of 1000 ids each must give 4000 distinct ids, each still shaped as a version-4
  // UUID.
  EXPECT_EQ(seen.size(), 4000u);
  for (const auto& id : seen) expect_event_shape(id);
}

}  // namespace
}  // namespace agent_engine_ids_test
}  // namespace agent::engine::ids

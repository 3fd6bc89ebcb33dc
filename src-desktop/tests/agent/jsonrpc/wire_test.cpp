#include "agent/jsonrpc/wire.hpp"

#include "agent/jsonrpc/nesting.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace agent::jsonrpc::wire {
namespace agent_jsonrpc_wire_test {
namespace {

namespace json = boost::json;

// Feeds `bytes` to the buffer in reads of at most `read` bytes and collects the lines.
std::vector<std::string> lines_of(const std::string& bytes, std::size_t read, bool* overflowed = nullptr) {
  LineBuffer buffer;
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (;;) {
    while (auto line = buffer.next_line()) lines.emplace_back(*line);
    if (buffer.overflowed()) break;
    if (at == bytes.size()) {
      if (auto rest = buffer.take_rest()) lines.emplace_back(*rest);
      break;
    }
    auto room = buffer.prepare();
    const std::size_t n = std::min({read, room.size(), bytes.size() - at});
    std::memcpy(room.data(), bytes.data() + at, n);
    buffer.commit(n);
    at += n;
  }
  if (overflowed) *overflowed = buffer.overflowed();
  return lines;
}

TEST(LineBuffer, CutsLinesWhateverTheReadsAndKeepsALastLineWithoutLineFeed) {
  const std::string bytes = "one\n\ntwo three\n" + std::string(200000, 'x') + "\nlast";
  const std::vector<std::string> expected{"one", "", "two three", std::string(200000, 'x'), "last"};
  for (std::size_t read : {1u, 3u, 4096u, 16384u}) {
    SCOPED_TRACE(read);
    EXPECT_EQ(lines_of(bytes, read), expected);
  }
  EXPECT_EQ(lines_of("ends with a feed\n", 7), (std::vector<std::string>{"ends with a feed"}));
  EXPECT_TRUE(lines_of("", 7).empty());
}

// Compared by size: a failure must not print 64 MiB.
std::vector<std::size_t> sizes(const std::vector<std::string>& lines) {
  std::vector<std::size_t> out;
  for (const auto& line : lines) out.push_back(line.size());
  return out;
}

TEST(LineBuffer, ALineOfExactlyTheLimitPassesAndOneByteMoreEndsTheOutput) {
  const std::size_t limit = LineBuffer::max_line;
  struct Case {
    std::size_t length;
    std::size_t read;
    bool overflows;
  };
  const Case cases[] = {
      {limit, LineBuffer::chunk, false},
      {limit + 1, LineBuffer::chunk, true},  // its line feed comes in the read that passes the limit
      {limit + 3 * LineBuffer::chunk, LineBuffer::chunk, true},  // the limit passes before any line feed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " in reads of " << c.read);
    bool overflowed = false;
    const auto lines = lines_of("before\n" + std::string(c.length, 'a') + "\nnext\n", c.read, &overflowed);
    EXPECT_EQ(overflowed, c.overflows);
    if (c.overflows) {
      EXPECT_EQ(sizes(lines), (std::vector<std::size_t>{6}));
    } else {
      EXPECT_EQ(sizes(lines), (std::vector<std::size_t>{6, c.length, 4}));
    }
  }
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                                    // cut short at the end
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},                        // one replacement for the valid start
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},    // a surrogate is not UTF-8
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // overlong
      // Long ASCII runs are checked eight bytes at a time: faults inside, at and after a word.
      {"0123456789abcdef\xFF", "0123456789abcdef\xEF\xBF\xBD"},
      {"abcdefg\xFF" "hijklmnop", "abcdefg\xEF\xBF\xBD" "hijklmnop"},
      {"0123456\xC3\xA9" "89abcdef", "0123456\xC3\xA9" "89abcdef"},  // a sequence across two words
      {"01234567\xE2\x82" "01234567", "01234567\xEF\xBF\xBD" "01234567"},
  };
  for (const auto& c : cases) {
    std::string scratch;
    EXPECT_EQ(valid_utf8(c.in, scratch), c.out) << c.in;
  }
}

// A request's id goes back exactly as it came, or the request is refused: the parser reads a
// fraction, an exponent or an integer past 64 bits as a double whose text differs from the one
// sent, and objects, lists and booleans are no ids at all.
TEST(ParseLine, RequestsKeepTheirIdsExactlyOrAreRefused) {
  struct Case {
    std::string_view id;
    bool kept;
  };
  const Case cases[] = {
      {R"("text")", true},
      {R"("")", true},
      {"0", true},
      {"-5", true},
      {"-9223372036854775808", true},
      {"18446744073709551615", true},
      {"null", true},
      {"18446744073709551616", false},
      {"1180591620717411303424", false},
      {"-9223372036854775809", false},
      {"1.5", false},
      {"-0.25", false},
      {"1e3", false},
      {"2.0", false},
      {R"({"k":1})", false},
      {"[1]", false},
      {"true", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Line line = parse_line(R"({"jsonrpc":"2.0","id":)" + std::string(c.id) + R"(,"method":"m","params":{}})");
    if (!c.kept) {
      EXPECT_TRUE(std::holds_alternative<Refused>(line));
      continue;
    }
    const auto* incoming = std::get_if<Incoming>(&line);
    ASSERT_TRUE(incoming);
    const auto* request = std::get_if<Incoming::Request>(incoming);
    ASSERT_TRUE(request);
    // Written back, the id reads exactly as it was sent.
    EXPECT_EQ(encode(result(request->id, nullptr)), R"({"id":)" + std::string(c.id) + R"(,"jsonrpc":"2.0","result":null})" "\n");
  }
  EXPECT_EQ(encode(refusal()),
            R"({"error":{"code":-32600,"message":"Invalid Request: an id must be a string or an integer of at most 64 bits."},)"
            R"("id":null,"jsonrpc":"2.0"})" "\n");
  // Notifications carry no id, and answers with odd ids stay skipped as before.
  EXPECT_TRUE(std::holds_alternative<Incoming>(parse_line(R"({"method":"n"})")));
  EXPECT_TRUE(std::holds_alternative<Skipped>(parse_line(R"({"id":1.5,"result":1})")));
}

TEST(ParseLine, SortsEachLineIntoWhatItMeans) {
  const auto incoming = [](std::string_view text) -> const Incoming* {
    static Line line;
    line = parse_line(text);
    return std::get_if<Incoming>(&line);
  };
  const auto skipped = [](std::string_view text) { return std::holds_alternative<Skipped>(parse_line(text)); };

  for (std::string_view text : {"", "   ", "nope", "[1]", "\"text\"", "42", "{\"a\":", "{} trailing",
                                R"({"id":"7","result":1})", R"({"id":-1,"result":1})", R"({"id":1.5,"result":1})",
                                R"({"id":null,"result":1})", R"({"id":18446744073709551616,"result":1})"})
    EXPECT_TRUE(skipped(text)) << text;

  auto* request = incoming(R"({"jsonrpc":"2.0","id":"k-1","method":"fs/read"})");
  ASSERT_TRUE(request);
  const auto& r = std::get<Incoming::Request>(*request);
  EXPECT_EQ(r.method, "fs/read");
  EXPECT_EQ(r.id, "k-1");
  EXPECT_TRUE(r.params.is_null());

  // A method that is not a string does not count: with an id the line is an answer.
  Line answer = parse_line(R"({"id":18446744073709551615,"method":5,"result":{"x":1}})");
  ASSERT_TRUE(std::holds_alternative<Answer>(answer));
  EXPECT_EQ(std::get<Answer>(answer).id, 18446744073709551615u);
  EXPECT_EQ(std::get<Answer>(answer).outcome, Outcome(json::parse(R"({"x":1})")));

  Line big_code = parse_line(R"({"id":3,"error":{"code":9223372036854775808,"message":"m","data":null}})");
  EXPECT_EQ(std::get<Answer>(big_code).outcome, Outcome(std::unexpected(RpcError{-32000, "m", json::value(), true})));

  auto* note = incoming(R"({"method":"n","params":[1,{"deep":true}],"extra":1})");
  ASSERT_TRUE(note);
  EXPECT_EQ(std::get<Incoming::Notification>(*note).params, json::parse(R"([1,{"deep":true}])"));

  // Deeper than Boost.JSON's default limit of 32 levels.
  std::string deep = R"({"method":"deep","params":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(incoming(deep));
}

// Arrays and objects deeper than the store can read back arrive as their JSON text, at the first
// level past the limit; shallower ones stay as they are.
TEST(ParseLine, ValuesNestedDeeperThanTheStoreReadsArriveAsTheirText) {
  const auto nested = [](int n) { return std::string(n, '[') + "1" + std::string(n, ']'); };
  struct Case {
    int arrays;  // inside "params", itself at level 2
    bool kept;
  };
  for (const Case c : {Case{max_agent_nesting - 1, true}, Case{max_agent_nesting, false}, Case{1000, false}}) {
    Line line = parse_line(R"({"method":"deep","params":)" + nested(c.arrays) + "}");
    const auto* note = std::get_if<Incoming>(&line);
    ASSERT_TRUE(note) << c.arrays;
    const json::value* at = &std::get<Incoming::Notification>(*note).params;
    int level = 2;
    int arrays = 0;
    while (at->is_array()) {
      at = &at->get_array().at(0);
      ++level;
      ++arrays;
    }
    if (c.kept) {
      EXPECT_EQ(*at, json::value(1)) << c.arrays;
      EXPECT_EQ(arrays, c.arrays);
    } else {
      EXPECT_EQ(level, max_agent_nesting + 1) << c.arrays;
      ASSERT_TRUE(at->is_string()) << c.arrays;
      EXPECT_EQ(std::string(at->get_string()), nested(c.arrays - arrays)) << c.arrays;
    }
  }

  // An object's members are bounded alike, its keys and order kept in the text.
  std::string text = R"({"method":"m","params":{"a":)";
  for (int i = 0; i < max_agent_nesting; ++i) text += R"({"z":1,"a":)";
  text += "2" + std::string(max_agent_nesting + 2, '}');
  Line line = parse_line(text);
  const json::value* at = &std::get<Incoming::Notification>(std::get<Incoming>(line)).params;
  for (int level = 2; level <= max_agent_nesting; ++level) at = &at->at("a");
  ASSERT_TRUE(at->is_string());
  EXPECT_TRUE(std::string(at->get_string()).starts_with(R"({"z":1,"a":{"z":1,"a":)")) << at->get_string();
}

TEST(Encode, WritesSortedCompactLinesAndRawUnicode) {
  EXPECT_EQ(encode(request(3, "m", json::parse(R"({"b":{"d":1,"c":2},"a":"ü\n"})"))),
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"a\":\"ü\\n\",\"b\":{\"c\":2,\"d\":1}}}\n");
  EXPECT_EQ(encode(notification("n", nullptr)), R"({"jsonrpc":"2.0","method":"n","params":null})" "\n");
  EXPECT_EQ(encode(result("x", nullptr)), R"({"id":"x","jsonrpc":"2.0","result":null})" "\n");
  EXPECT_EQ(encode(error(json::value(nullptr), -32601, "no")),
            R"({"error":{"code":-32601,"message":"no"},"id":null,"jsonrpc":"2.0"})" "\n");
}

}  // namespace
}  // namespace agent_jsonrpc_wire_test
}  // namespace agent::jsonrpc::wire

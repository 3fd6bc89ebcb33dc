#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.hpp"
#include "shell/base64.hpp"
#include "shell/bridge.hpp"
#include "model/json/codec.hpp"

namespace shell_bridge_test {

namespace {

namespace bridge = shell::bridge;

template <class T>
const T& as(const bridge::Incoming& message) {
  EXPECT_TRUE(std::holds_alternative<T>(message)) << "variant index " << message.index();
  static const T empty{};
  return std::holds_alternative<T>(message) ? std::get<T>(message) : empty;
}

TEST(BridgeLines, CommandCallsWithTheirDefaultsBytesAndChannels) {
  const auto plain = as<bridge::CommandCall>(bridge::parse_line(R"({"id":7,"cmd":"get_status"})"));
  EXPECT_EQ(plain.id, bridge::Id{"7"});
  EXPECT_EQ(plain.command, "get_status");
  EXPECT_EQ(std::get<boost::json::value>(plain.body), boost::json::value(boost::json::object()));
  EXPECT_FALSE(plain.window);
  EXPECT_FALSE(plain.url);

  const auto full = as<bridge::CommandCall>(bridge::parse_line(
      R"({"id":"a","cmd":"clone_repository","args":{"url":"u","onProgress":{"$channel":4}},"window":"splash","url":"app://localhost/splash"})"));
  EXPECT_EQ(full.id, bridge::Id{R"("a")"});
  EXPECT_EQ(std::get<boost::json::value>(full.body).at("onProgress").at("$channel"), boost::json::value(4));
  EXPECT_EQ(full.window, "splash");
  EXPECT_EQ(full.url, "app://localhost/splash");

  const auto bytes = as<bridge::CommandCall>(bridge::parse_line(R"({"id":1,"cmd":"save","args":{"$bytes":"AP8Q"}})"));
  EXPECT_EQ(std::get<shell::Bytes>(bytes.body), (shell::Bytes{{0x00, 0xff, 0x10}}));

  // An object that merely contains "$bytes" beside other keys is an ordinary argument object.
  const auto mixed = as<bridge::CommandCall>(bridge::parse_line(R"({"id":1,"cmd":"x","args":{"$bytes":"AA==","b":1}})"));
  EXPECT_TRUE(std::holds_alternative<boost::json::value>(mixed.body));
}

TEST(BridgeLines, OtherMessages) {
  const auto call = as<bridge::ShellCall>(bridge::parse_line(R"({"id":2,"shell":"event:listen","args":{"event":"e"}})"));
  EXPECT_EQ(call.call, "event:listen");
  EXPECT_EQ(call.args.at("event"), boost::json::value("e"));

  const auto scheme = as<bridge::SchemeCall>(bridge::parse_line(
      R"({"id":3,"scheme":"vantrel-render","method":"HEAD","uri":"vantrel-render://localhost/a","headers":{"B":"1","A":"2"},"body":"aGk="})"));
  EXPECT_EQ(scheme.scheme, "vantrel-render");
  EXPECT_EQ(scheme.request.method, "HEAD");
  EXPECT_EQ(scheme.request.uri, "vantrel-render://localhost/a");
  EXPECT_EQ(scheme.request.headers, (std::vector<shell::Header>{{"B", "1"}, {"A", "2"}}));
  EXPECT_EQ(scheme.request.body, (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_EQ(as<bridge::SchemeCall>(bridge::parse_line(R"({"id":3,"scheme":"s","uri":"s://x"})")).request.method, "GET");

  EXPECT_EQ(as<bridge::CloseRequest>(bridge::parse_line(R"({"close":"splash"})")).window, "splash");
  EXPECT_EQ(as<bridge::MenuActivation>(bridge::parse_line(R"({"menu":"torva-quit"})")).id, "torva-quit");
  EXPECT_EQ(as<bridge::DeepLinkOpened>(bridge::parse_line(R"({"deepLink":["vantrel://a","vantrel://b"]})")).links,
            (std::vector<std::string>{"vantrel://a", "vantrel://b"}));
}

TEST(BridgeLines, MalformedLinesKeepTheirIdWhenOneIsReadable) {
  struct Case {
    const char* line;
    bool has_id;
  };
  const Case cases[] = {
      {"not json", false},
      {"[1,2]", false},
      {R"({"id":1,"cmd":"x"} trailing)", true},
      {R"({"cmd":"x"})", false},
      {R"({"id":{"n":1},"cmd":"x"})", false},
      {R"({"id":1,"cmd":5})", true},
      {R"({"id":1,"cmd":"x","args":{"$bytes":"***"}})", true},
      {R"({"id":1,"cmd":"x","window":3})", true},
      {R"({"id":1,"scheme":"s"})", true},
      {R"({"id":1,"scheme":"s","uri":"s://x","headers":{"a":1}})", true},
      {R"({"id":1,"what":"x"})", true},
      {R"({"close":1})", false},
      {R"({"deepLink":"vantrel://a"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto message = bridge::parse_line(c.line);
    ASSERT_TRUE(std::holds_alternative<bridge::Malformed>(message));
    const auto& malformed = std::get<bridge::Malformed>(message);
    EXPECT_EQ(malformed.id.has_value(), c.has_id);
    EXPECT_FALSE(malformed.reason.empty());
  }
}

// The answer carries the id back exactly as the call spelled it, whatever kind of call it was and
// even when the call is refused; what is no number or string is no id.
TEST(BridgeLines, IdsAreEchoedExactlyAsSpelled) {
  const char* const ids[] = {
      "0",
      "7",
      "-1",
      "-0",
      "9223372036854775807",     // the largest int64
      "-9223372036854775808",    // the smallest
      "9223372036854775808",     // one beyond it
      "18446744073709551615",    // the largest uint64
      "18446744073709551616",    // one beyond it
      "123456789012345678901234567890",
      "-123456789012345678901234567890",
      "1.5",
      "1.50",
      "0.1",
      "1e3",
      "1E3",
      "1e+3",
      "2.5e-7",
      "-0.0",
      "12345678901234567890.12345678901234567890",
      R"("abc")",
      R"("")",
      R"("1e3")",
      R"("\u00e9\n\"")",
      R"("é")",
  };
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    const std::string text(id);
    const auto command = as<bridge::CommandCall>(bridge::parse_line(R"({"id":)" + text + R"(,"cmd":"x"})"));
    EXPECT_EQ(command.id.json, text);
    EXPECT_EQ(bridge::answer_line(command.id, shell::Answer(nullptr)), R"({"id":)" + text + R"(,"ok":null})");

    // White space around the id is not part of it; the last of two ids counts.
    const auto shell_call = as<bridge::ShellCall>(bridge::parse_line(R"({ "id" :  )" + text + "\t , \"shell\":\"event:listen\"}"));
    EXPECT_EQ(shell_call.id.json, text);
    const auto scheme = as<bridge::SchemeCall>(bridge::parse_line(R"({"id":0,"scheme":"s","uri":"s://x","id":)" + text + "}"));
    EXPECT_EQ(bridge::scheme_line(scheme.id, {}), R"({"id":)" + text + R"(,"status":200,"headers":{},"body":""})");

    // A refused line is answered under the same id.
    const auto refused = bridge::parse_line(R"({"id":)" + text + R"(,"cmd":5})");
    ASSERT_TRUE(std::holds_alternative<bridge::Malformed>(refused));
    ASSERT_TRUE(std::get<bridge::Malformed>(refused).id);
    EXPECT_EQ(std::get<bridge::Malformed>(refused).id->json, text);
    const auto answer = boost::json::parse(
        bridge::answer_line(*std::get<bridge::Malformed>(refused).id, std::unexpected(boost::json::value("no"))));
    EXPECT_TRUE(answer.at("id").is_number() || answer.at("id").is_string());
  }

  for (const char* not_an_id : {"null", "true", "[1]", R"({"n":1})"}) {
    SCOPED_TRACE(not_an_id);
    const auto message = bridge::parse_line(R"({"id":)" + std::string(not_an_id) + R"(,"cmd":"x"})");
    ASSERT_TRUE(std::holds_alternative<bridge::Malformed>(message));
    EXPECT_FALSE(std::get<bridge::Malformed>(message).id);
  }
  // A later id that is none takes the place of an earlier one.
  const auto replaced = bridge::parse_line(R"({"id":1,"cmd":"x","id":null})");
  ASSERT_TRUE(std::holds_alternative<bridge::Malformed>(replaced));
  EXPECT_FALSE(std::get<bridge::Malformed>(replaced).id);
  // Numbers that are no JSON, or too large for any double, make the line unreadable.
  for (const char* bad : {"01", "1.", ".5", "+1", "1e", "0x10", "1e400", "NaN"}) {
    SCOPED_TRACE(bad);
    const auto message = bridge::parse_line(R"({"id":)" + std::string(bad) + R"(,"cmd":"x"})");
    ASSERT_TRUE(std::holds_alternative<bridge::Malformed>(message));
    EXPECT_FALSE(std::get<bridge::Malformed>(message).id);
    EXPECT_TRUE(std::get<bridge::Malformed>(message).reason.starts_with("invalid JSON: "));
  }
}

// A call whose arguments hold a value the strict reader refuses is still answered: its id is read
// wherever the line has it, before or after the fault.
TEST(BridgeLines, ACallWithAnUnreadableValueIsAnsweredUnderItsId) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    std::string line;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"x","args":{"t":"\ud800"}})", "1"},
      {R"({"cmd":"x","args":{"t":"\ud800"},"id":"k"})", R"("k")"},
      {R"({"id":2,"cmd":"x","args":{"n":1e309}})", "2"},
      {R"({"cmd":"x","args":[1e309],"id":3})", "3"},
      {R"({"id":4,"cmd":"x","args":)" + deep + "}", "4"},
      {R"({"cmd":"x","args":)" + deep + R"(,"id":12345678901234567890.50})", "12345678901234567890.50"},
      {R"({"cmd":"x","args":"\ud800", "id" :	"a\"b" })", R"("a\"b")"},
      // The key spelled with an escape is the same key to the strict reader.
      {R"({"\u0069d":5,"cmd":"x","args":"\ud800"})", "5"},
      // The last id counts, also when it is none.
      {R"({"id":6,"cmd":"x","args":"\ud800","id":7})", "7"},
      {R"({"id":6,"cmd":"x","args":"\ud800","id":null})", std::nullopt},
      {R"({"id":6,"cmd":"x","args":"\ud800","id":[1]})", std::nullopt},
      // Only the line's own member is its id: not one inside the arguments or inside a string.
      {R"({"cmd":"x","args":{"id":8,"t":"\ud800"}})", std::nullopt},
      {R"({"cmd":"x","args":["\",\"id\":9,","\ud800"]})", std::nullopt},
      {R"({"cmd":"x","args":"\ud800"} {"id":10})", std::nullopt},
      // An id the strict reader would refuse is none.
      {R"({"id":01,"cmd":"x","args":"\ud800"})", std::nullopt},
      {R"({"id":1e400,"cmd":"x"})", std::nullopt},
      {R"({"id":"\udc00","cmd":"x"})", std::nullopt},
      {R"({"id":")" + std::string(5000, 'a') + R"(","cmd":"x","args":"\ud800"})", std::nullopt},
      {R"([{"id":11})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 120));
    const auto message = bridge::parse_line(c.line);
    ASSERT_TRUE(std::holds_alternative<bridge::Malformed>(message));
    const auto& malformed = std::get<bridge::Malformed>(message);
    EXPECT_EQ(malformed.id ? std::optional<std::string>(malformed.id->json) : std::nullopt, c.id);
    EXPECT_TRUE(malformed.reason.starts_with("invalid JSON: ")) << malformed.reason;

    // The scan alone, fed in pieces of every size, reads the same id.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}, c.line.size()}) {
      bridge::LineScan scan;
      for (std::size_t at = 0; at < c.line.size(); at += piece) scan.feed(std::string_view(c.line).substr(at, piece));
      EXPECT_EQ(scan.bytes(), c.line.size());
      EXPECT_EQ(scan.id() ? std::optional<std::string>(scan.id()->json) : std::nullopt, c.id) << "pieces of " << piece;
    }
  }
}

// The scan's count of values is never below the values the parsed line holds, so a bound on it
// bounds the tree.
TEST(BridgeLines, TheScanCountsAtLeastTheValuesOfTheLine) {
  const auto count = [](const auto& self, const boost::json::value& v) -> std::size_t {
    std::size_t n = 1;
    if (v.is_array())
      for (const auto& e : v.get_array()) n += self(self, e);
    if (v.is_object())
      for (const auto& kv : v.get_object()) n += self(self, kv.value());
    return n;
  };
  for (const char* line : {R"({})", R"({"id":1})", R"({"id":1,"cmd":"x","args":{"bytes":[1,2,3,4]}})",
                           R"({"a":[],"b":{},"c":[[],[{}]],"d":"x,y,[z]"})", R"({"a":[1,[2,[3,[4]]]],"b":{"c":{"d":1}}})"}) {
    SCOPED_TRACE(line);
    bridge::LineScan scan;
    scan.feed(line);
    const std::size_t values = count(count, boost::json::parse(line));
    EXPECT_GE(scan.values(), values);
    EXPECT_LE(scan.values(), 2 * values);
  }
}

std::vector<bridge::Incoming> read_lines(bridge::LineReader& reader, std::string_view input, std::size_t piece,
                                         std::size_t* most_held = nullptr) {
  std::vector<bridge::Incoming> messages;
  const auto take = [&](bridge::Incoming message) { messages.push_back(std::move(message)); };
  for (std::size_t at = 0; at < input.size(); at += piece) {
    reader.feed(input.substr(at, piece), take);
    if (most_held) *most_held = std::max(*most_held, reader.held());
  }
  reader.finish(take);
  return messages;
}

// A line over the bounds is refused as it streams in, never held whole, and answered under its id;
// the lines around it are read as ever.
TEST(BridgeLineReader, ALineOverTheBoundsIsRefusedUnderItsIdWithoutBeingHeld) {
  const bridge::LineLimits limits{.bytes = 1000, .values = 50};
  const std::string long_text = R"({"id":1,"cmd":"echo","args":{"t":")" + std::string(5000, 'x') + R"("}})";
  std::string many_values = R"({"cmd":"echo","args":{"bytes":[1)";
  for (int i = 1; i < 100; ++i) many_values += ",1";
  many_values += R"(]},"id":"late"})";
  const std::string input = R"({"id":0,"cmd":"before"})"
                            "\n\n  \t\n" +
                            long_text + "\r\n" + many_values + "\n" + R"({"id":2,"cmd":"after","args":[1,2]})" +
                            "\n" + std::string(3000, ' ') + "\n" + R"({"id":3,"cmd":"last"})";
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, input.size()}) {
    SCOPED_TRACE(piece);
    bridge::LineReader reader(limits);
    std::size_t most_held = 0;
    const auto messages = read_lines(reader, input, piece, &most_held);
    EXPECT_LE(most_held, limits.bytes);
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(as<bridge::CommandCall>(messages[0]).command, "before");
    EXPECT_EQ(as<bridge::Malformed>(messages[1]).id, bridge::Id{"1"});
    EXPECT_EQ(as<bridge::Malformed>(messages[1]).reason, "a bridge line takes at most 1000 bytes");
    EXPECT_EQ(as<bridge::Malformed>(messages[2]).id, bridge::Id{R"("late")"});
    EXPECT_EQ(as<bridge::Malformed>(messages[2]).reason, "a bridge line holds at most 50 values");
    EXPECT_EQ(as<bridge::CommandCall>(messages[3]).command, "after");
    // A line of white space over the bound has no id to answer.
    EXPECT_FALSE(as<bridge::Malformed>(messages[4]).id);
    // The last line needs no line feed.
    EXPECT_EQ(as<bridge::CommandCall>(messages[5]).command, "last");
  }

  // Exactly at the bounds a line is read.
  const std::string at_bound = R"({"id":1,"cmd":"x","args":")" + std::string(1000 - 28, 'y') + R"("})";
  ASSERT_EQ(at_bound.size(), 1000u);
  bridge::LineReader reader(limits);
  const auto messages = read_lines(reader, at_bound + "\n" + at_bound + "y\n", 100);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(as<bridge::CommandCall>(messages[0]).command, "x");
  EXPECT_EQ(as<bridge::Malformed>(messages[1]).id, bridge::Id{"1"});
}

// With the real bounds: the largest call the window makes is read, and a write of 50 MiB of terminal
// input is refused after a few MB of it, under its id.
TEST(BridgeLineReader, TheRealBoundsTakeALargeMessageAndRefuseAHugeArray) {
  bridge::LineLimits limits;
  // A chat message with 11,000,000 bytes of attachments in Base64 and 16 MB of context.
  std::string message = R"({"id":1,"cmd":"send_agent_message","args":{"threadId":"t","text":"hi","files":[{"name":"a","data":")";
  message += std::string(14'666'668, 'A');
  message += R"("}],"context":{"version":1,"records":[{"kind":"note","contextId":"c","label":"l","text":")";
  message += std::string(16'000'000, 'b');
  message += R"("}]}}})";
  bridge::LineReader reader(limits);
  auto messages = read_lines(reader, message + "\n", 64 * 1024);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(as<bridge::CommandCall>(messages[0]).command, "send_agent_message");
  messages.clear();

  std::string terminal = R"({"id":"w","cmd":"write_terminal","args":{"path":"/r","id":"s","bytes":[)";
  const std::size_t values = 8 * 1024 * 1024;  // far less than 50 MiB, far more than the bound
  terminal.reserve(terminal.size() + 4 * values + 16);
  for (std::size_t i = 0; i < values; ++i) terminal += i ? ",255" : "255";
  terminal += "]}}\n";
  terminal += R"({"id":2,"cmd":"list_terminals"})";
  terminal += "\n";
  std::size_t most_held = 0;
  messages = read_lines(reader, terminal, 64 * 1024, &most_held);
  EXPECT_LE(most_held, 8u * 1024 * 1024);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(as<bridge::Malformed>(messages[0]).id, bridge::Id{R"("w")"});
  EXPECT_EQ(as<bridge::Malformed>(messages[0]).reason, "a bridge line holds at most 1048576 values");
  EXPECT_EQ(as<bridge::CommandCall>(messages[1]).command, "list_terminals");
  EXPECT_LE(reader.held(), 1024u * 1024);

  // One byte over the byte bound, in one string: refused.
  std::string long_line = R"({"id":3,"cmd":"x","args":")";
  long_line += std::string(limits.bytes - long_line.size() - 1, 'c');
  long_line += R"("})";
  ASSERT_EQ(long_line.size(), limits.bytes + 1);
  most_held = 0;
  messages = read_lines(reader, long_line + "\n", 64 * 1024, &most_held);
  EXPECT_LE(most_held, limits.bytes);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(as<bridge::Malformed>(messages[0]).id, bridge::Id{"3"});
  EXPECT_EQ(as<bridge::Malformed>(messages[0]).reason, "a bridge line takes at most 67108864 bytes");
}

TEST(BridgeLines, OutputLinesAreCompactAndKeepKeyOrder) {
  boost::json::object value;
  value["z"] = 1;
  value["a"] = "é\n";
  EXPECT_EQ(bridge::answer_line(bridge::Id{"5"}, shell::Answer(boost::json::value(value))),
            R"({"id":5,"ok":{"z":1,"a":"é\n"}})");
  EXPECT_EQ(bridge::answer_line(bridge::Id{R"("k")"}, std::unexpected(boost::json::value("no"))),
            R"({"id":"k","error":"no"})");
  EXPECT_EQ(bridge::scheme_line(bridge::Id{"1"},
                                shell::SchemeResponse{200, {{"Z-First", "1"}, {"A-Second", "2"}}, {'<', 'p', '>'}}),
            R"({"id":1,"status":200,"headers":{"Z-First":"1","A-Second":"2"},"body":"PHA+"})");
  EXPECT_EQ(bridge::event_line("editor-close-requested", nullptr), R"({"event":"editor-close-requested","payload":null})");
  EXPECT_EQ(bridge::event_line("pane:loaded", boost::json::value(true), "main"),
            R"({"event":"pane:loaded","target":"main","payload":true})");
  EXPECT_EQ(bridge::channel_line(3, boost::json::value(1.0)), R"({"channel":3,"message":1.0})");
  EXPECT_EQ(bridge::window_line("main", true, false, "app://localhost/index.html", false),
            R"({"window":"main","visible":true,"focused":false,"url":"app://localhost/index.html","closed":false})");
  EXPECT_EQ(bridge::window_line("pane", false, false, "about:blank", false, "main"),
            R"({"window":"pane","visible":false,"focused":false,"url":"about:blank","closed":false,"parent":"main"})");
  EXPECT_EQ(bridge::exit_line(0), R"({"exit":0})");
}

TEST(Base64, RoundTripsAndRefusesWhatIsNotBase64) {
  const std::vector<std::pair<std::string, std::string>> known{
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& [plain, encoded] : known) {
    const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(shell::base64_encode(bytes), encoded);
    EXPECT_EQ(shell::base64_decode(encoded), bytes) << encoded;
  }
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v!", "Zm=v", "Zm9v\n"}) {
    EXPECT_FALSE(shell::base64_decode(bad)) << bad;
  }
}

TEST(BridgeOutput, AReaderThatWentAwayEndsTheOutputWithoutKillingTheProcess) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  bridge::Output output{os::Fd(fds[1])};
  EXPECT_FALSE(output.write_line(R"({"exit":0})"));
  EXPECT_TRUE(output.ended());
  EXPECT_FALSE(output.write_line(R"({"exit":0})"));

  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no SIGPIPE left pending";
}

// Everything written to a pipe, read on a thread of its own; `stop_after` bytes, then the reader
// goes away.
class PipeReader {
 public:
  explicit PipeReader(int fd, std::size_t stop_after = SIZE_MAX)
      : thread_([this, fd, stop_after] {
          char buffer[16 * 1024];
          for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            text_.append(buffer, static_cast<std::size_t>(n));
            if (text_.size() >= stop_after) break;
          }
          ::close(fd);
        }) {}
  // Everything read, once the writing end has closed (or the reader has stopped).
  std::string text() {
    if (thread_.joinable()) thread_.join();
    return text_;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    const std::string all = text();
    std::size_t at = 0;
    for (std::size_t nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(all.substr(at, nl - at));
    if (at != all.size()) out.push_back(all.substr(at) + "(no line feed)");
    return out;
  }

 private:
  std::string text_;
  std::thread thread_;
};

// A message of a few MB whose strings need escapes and replacements.
boost::json::value large_message() {
  boost::json::array items;
  for (int i = 0; i < 40'000; ++i) {
    items.emplace_back("item " + std::to_string(i) + " \"quoted\" back\\slash\n\t\x01 é 😀 \xff");
    items.emplace_back(i * 1.5);
  }
  return items;
}

void write_message(json::Writer& w, const boost::json::value& message) { json::Codec<boost::json::value>::write(w, message); }

TEST(BridgeOutput, AStreamedLineIsTheWholeLineAndNoOtherLineComesBetweenItsPieces) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  PipeReader reader(fds[0]);
  bridge::Output output{os::Fd(fds[1]), {.bytes = 4096, .buffers = 2}};
  const boost::json::value message = large_message();
  const std::string expected = bridge::channel_line(7, message);
  ASSERT_GT(expected.size(), 1'000'000u);

  // Small lines from another thread while the large ones stream; the buffers serve both large lines.
  std::thread small([&] {
    for (int i = 0; i < 200; ++i) output.write_line(bridge::channel_line(8, boost::json::value(i)));
  });
  EXPECT_TRUE(bridge::write_channel_message(output, 7, [&](json::Writer& w) { write_message(w, message); }));
  EXPECT_TRUE(bridge::write_channel_message(output, 7, [&](json::Writer& w) { write_message(w, message); }));
  // A message that fits in one piece.
  EXPECT_TRUE(bridge::write_channel_message(output, 9, [](json::Writer& w) { w.string("small"); }));
  small.join();
  output.end();

  int large = 0;
  int next_small = 0;
  for (const std::string& line : reader.lines()) {
    if (line.size() > 1000) {
      EXPECT_EQ(line, expected);
      ++large;
    } else if (line == R"({"channel":9,"message":"small"})") {
      EXPECT_EQ(large, 2);
    } else {
      EXPECT_EQ(line, bridge::channel_line(8, boost::json::value(next_small++)));
    }
  }
  EXPECT_EQ(large, 2);
  EXPECT_EQ(next_small, 200);
}

TEST(BridgeOutput, AProducerThatThrowsLeavesTheLinesAroundItWhole) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  PipeReader reader(fds[0]);
  bridge::Output output{os::Fd(fds[1]), {.bytes = 1024, .buffers = 2}};
  // Within its first piece: nothing of it goes out.
  EXPECT_THROW(output.write_streamed([](json::Writer& w) {
    w.begin_array();
    w.string("early");
    throw std::runtime_error("broken");
  }),
               std::runtime_error);
  EXPECT_TRUE(output.write_line(R"({"after":1})"));
  // After pieces went out: the line ends where it broke off.
  EXPECT_THROW(output.write_streamed([](json::Writer& w) {
    w.begin_array();
    for (int i = 0; i < 1000; ++i) w.string("piece");
    throw std::runtime_error("broken");
  }),
               std::runtime_error);
  EXPECT_TRUE(output.write_line(R"({"after":2})"));
  EXPECT_FALSE(output.ended());
  output.end();

  const auto lines = reader.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"after":1})");
  EXPECT_TRUE(lines[1].starts_with(R"(["piece","piece",)")) << lines[1].substr(0, 40);
  EXPECT_FALSE(lines[1].ends_with("]"));
  EXPECT_EQ(lines[2], R"({"after":2})");
}

TEST(BridgeOutput, AReaderThatGoesAwayDuringAStreamedLineEndsTheOutput) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The reader takes part of the line and goes away; the producer still comes to its end.
  PipeReader reader(fds[0], 100'000);
  bridge::Output output{os::Fd(fds[1]), {.bytes = 4096, .buffers = 2}};
  const boost::json::value message = large_message();
  EXPECT_FALSE(bridge::write_channel_message(output, 7, [&](json::Writer& w) { write_message(w, message); }));
  EXPECT_TRUE(output.ended());
  EXPECT_FALSE(output.write_line(R"({"exit":0})"));
  EXPECT_FALSE(output.write_streamed([](json::Writer& w) { w.null(); }));
  EXPECT_GE(reader.text().size(), 100'000u);

  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no SIGPIPE left pending";
}

TEST(Display, ReadFromTheEnvironmentText) {
  EXPECT_EQ(shell::parse_display("1440x900@2"), (shell::Display{{1440, 900}, 2.0}));
  EXPECT_EQ(shell::parse_display("2560x1440"), (shell::Display{{2560, 1440}, 1.0}));
  EXPECT_EQ(shell::parse_display("3024x1964@1.5"), (shell::Display{{3024, 1964}, 1.5}));
  for (const char* bad : {"", "1440", "x900", "1440x", "1440x900@", "1440x900@0", "-1x5", "0x900", "1440x900@2x"}) {
    EXPECT_FALSE(shell::parse_display(bad)) << bad;
  }
  EXPECT_EQ(shell::parse_display("2880x1800@2")->logical_size(), (shell::LogicalSize{1440, 900}));
}

}  // namespace

}  // namespace shell_bridge_test

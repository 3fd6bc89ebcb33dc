// What the log gets of an agent's error output when it ends during its start: its last lines, at
// most 4 KiB, without control characters.

#include <gtest/gtest.h>

#include <string>

#include "agent/jsonrpc/connection.hpp"

namespace agent::jsonrpc {
namespace agent_jsonrpc_start_errors_test {
namespace {

TEST(StartErrorTailTest, KeepsTheLastLinesWithoutControlCharacters) {
  struct Case {
    std::string name;
    std::string collected;
    std::string logged;
  };
  const Case cases[] = {
      {"nothing", "", ""},
      {"only blank lines", "\n \r\n\t\n", ""},
      {"one line without its line feed", "cannot be used with root", "cannot be used with root"},
      {"lines joined, blank ones left out", "first\r\n\nsecond\n", "first | second"},
      {"escape and bell removed, tab a space", "\x1b[31mred\x1b[0m\a\tend", "[31mred[0m end"},
      {"non-ASCII kept", "Fehler: \xc3\xbc\n", "Fehler: \xc3\xbc"},
  };
  for (const Case& c : cases) EXPECT_EQ(start_error_tail(c.collected), c.logged) << c.name;
}

TEST(StartErrorTailTest, KeepsAtMostTheLimitFromTheEnd) {
  // Whole lines from the end while they fit: the first line is dropped, not cut.
  const std::string line(1000, 'x');
  std::string collected = "first\n";
  for (int i = 0; i < 5; ++i) collected += line + "\n";
  const std::string tail = start_error_tail(collected);
  EXPECT_LE(tail.size(), start_error_limit);
  EXPECT_EQ(tail.find("first"), std::string::npos);
  EXPECT_EQ(tail, line + " | " + line + " | " + line + " | " + line);

  // One line longer than the limit keeps its end, cut at a character boundary.
  std::string long_line = "start";
  for (int i = 0; i < 3000; ++i) long_line += "\xc3\xa9";  // two bytes each
  long_line += "END";
  const std::string cut = start_error_tail(long_line);
  EXPECT_LE(cut.size(), start_error_limit);
  EXPECT_GE(cut.size(), start_error_limit - 1);
  EXPECT_TRUE(cut.ends_with("END"));
  EXPECT_NE(static_cast<unsigned char>(cut.front()) & 0xc0, 0x80);
}

}  // namespace
}  // namespace agent_jsonrpc_start_errors_test
}  // namespace agent::jsonrpc

#include "agent/adapter/shown_text.hpp"

#include <string>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace agent::adapter {
namespace agent_adapter_shown_text_test {
namespace {

TEST(ShownText, CompactTextKeepsMembersInByteOrder) {
  // Members come out in byte order, whatever order they were written in, so equal values give equal texts.
  EXPECT_EQ(compact(boost::json::parse(R"({"b": 1, "a": {"d": [true, null], "c": "x"}})")),
            R"({"a":{"c":"x","d":[true,null]},"b":1})");
}

TEST(ShownText, BoundedCutsOnACharacterBoundary) {
  EXPECT_EQ(bounded("short"), "short");
  EXPECT_EQ(bounded(""), "");
  const std::string exact(shown_text_limit, 'a');
  EXPECT_EQ(bounded(exact), exact);
  const std::string ascii(70'000, 'a');
  EXPECT_EQ(bounded(ascii), std::string(65'536, 'a') + "\n\u2026");
  // "é" is two bytes: the one that would straddle byte 65,536 is left out whole.
  std::string wide(65'535, 'a');
  wide += "\u00e9\u00e9";
  EXPECT_EQ(bounded(wide), std::string(65'535, 'a') + "\n\u2026");
  // A three-byte character that starts two bytes before the limit goes too.
  std::string euro(65'534, 'a');
  euro += "\u20ac\u20ac";
  EXPECT_EQ(bounded(euro), std::string(65'534, 'a') + "\n\u2026");
}

}  // namespace
}  // namespace agent_adapter_shown_text_test
}  // namespace agent::adapter

// The HTML tools' records as the agent reads them: which keys are left out, the pair form of the
// heights, and the appearances a request may name.

#include "agent/html_render/records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/json/codec.hpp"

namespace agent_html_render_records_test {

using namespace agent::html_render;

// Only the exact lowercase words are read. "Dark" and "system" fail with an error that names both
// valid words.
TEST(Appearance, TheTwoWordsOrAnErrorNamingThem) {
  EXPECT_EQ(::json::read<Appearance>(R"("light")"), Appearance::light);
  EXPECT_EQ(::json::read<Appearance>(R"("dark")"), Appearance::dark);
  // A request body may leave it out or send null.
  auto none = ::json::read<std::optional<Appearance>>("null");
  // null into an optional is a successful read holding an empty optional, so both layers are
  // checked.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  for (const char* other : {R"("system")", R"("Dark")", R"("")"}) {
    auto read = ::json::read<Appearance>(other);
    ASSERT_FALSE(read.has_value()) << other;
    EXPECT_NE(read.error().message.find("expected `light` or `dark`"), std::string::npos) << read.error().message;
  }
}

TEST(HtmlPreview, ConsoleMessagesAlwaysMissingImagesOnlyWhenThere) {
  HtmlPreview preview{.width = 768, .content_height = 0, .captured_height = 1};
  // consoleMessages is written even when empty, and missingImages is left out while it is empty.
  EXPECT_EQ(::json::write(preview), R"({"width":768,"contentHeight":0,"capturedHeight":1,"consoleMessages":[]})");
  preview.console_messages = {{.level = "warning", .text = "careful \"now\""}};
  preview.missing_images = {"/a.png", "/b c.png"};
  // The quotes inside the console text come out escaped as \".
  EXPECT_EQ(::json::write(preview),
            R"({"width":768,"contentHeight":0,"capturedHeight":1,)"
            R"("consoleMessages":[{"level":"warning","text":"careful \"now\""}],"missingImages":["/a.png","/b c.png"]})");
}

TEST(HtmlRenderReference, HeightsArePairsAndOnlyThereWhenMeasured) {
  HtmlRenderReference reference{.attachment_id = "0123456789abcdef0123456789abcdef", .title = "Plan", .height = 80};
  // heights is left out entirely while it is unset.
  EXPECT_EQ(::json::write(reference), R"({"attachmentId":"0123456789abcdef0123456789abcdef","title":"Plan","height":80})");
  // Each MeasuredHeight is written as a [width, height] pair. 4294967295, the largest 32-bit
  // unsigned value, must come out in full.
  reference.heights = std::vector<MeasuredHeight>{{.width = 300, .height = 1700}, {.width = 768, .height = 4294967295u}};
  EXPECT_EQ(::json::write(reference),
            R"({"attachmentId":"0123456789abcdef0123456789abcdef","title":"Plan","height":80,)"
            R"("heights":[[300,1700],[768,4294967295]]})");
}

}  // namespace agent_html_render_records_test

#include "window/main_size.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace window_main_size_test {

namespace {

using window::LogicalSize;

struct SizeCase {
  const char* name;
  std::optional<std::string> state;
  std::optional<LogicalSize> display;
  LogicalSize expected;
};

TEST(MainWindowSize, FollowsSavedStateThenDisplayThenDefault) {
  const SizeCase cases[] = {
      {"saved main entry", R"({"main":{"width":900,"height":700}})", LogicalSize{1440, 900}, {1280, 820}},
      {"saved main entry without display", R"({"main":{}})", std::nullopt, {1280, 820}},
      {"display 1440x900", std::nullopt, LogicalSize{1440, 900}, {1296, 810}},
      {"display 2560x1440", std::nullopt, LogicalSize{2560, 1440}, {1680, 1050}},
      {"display 1024x640", std::nullopt, LogicalSize{1024, 640}, {960, 640}},
      {"display smaller than the minimum", std::nullopt, LogicalSize{800, 600}, {800, 600}},
      {"empty object", "{}", LogicalSize{1440, 900}, {1296, 810}},
      {"other windows only", R"({"splash":{},"browser-pane":{}})", LogicalSize{1440, 900}, {1296, 810}},
      {"invalid JSON", "{\"main\":", LogicalSize{1440, 900}, {1296, 810}},
      {"not an object", R"(["main"])", LogicalSize{1440, 900}, {1296, 810}},
      {"empty file", "", LogicalSize{1440, 900}, {1296, 810}},
      {"no file, no display", std::nullopt, std::nullopt, {1280, 820}},
      {"invalid JSON, no display", "nope", std::nullopt, {1280, 820}},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> state =
        c.state ? std::optional<std::string_view>(*c.state) : std::nullopt;
    EXPECT_EQ(window::main_window_size(state, c.display), c.expected) << c.name;
  }
}

}  // namespace

}  // namespace window_main_size_test

#include "window/app_pages_only.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace window {
namespace window_app_pages_only_test {
namespace {

TEST(AppPagesOnly, JudgesTheCallingFrame) {
  struct Case {
    std::string command;
    std::optional<std::string> url;
    bool router_called;
    bool taken;
    std::optional<std::string> answer;  // the guard's refusal
  };
  const std::string refusal = "Commands are not available to an HTML render.";
  const Case cases[] = {
      // A render page in a frame of the main window: refused, whatever the name.
      {"get_status", "vantrel-render://localhost/t/1/page.html", false, true, refusal},
      {"no_such_command", "vantrel-render://localhost/", false, true, refusal},
      {"get_status", "vantrel-render://other/x", true, true, std::nullopt},
      {"get_status", "app://localhost/index.html", true, true, std::nullopt},
      {"get_status", std::nullopt, true, true, std::nullopt},
      {"no_such_command", "app://localhost/index.html", true, false, std::nullopt},
      {"get_status", "garbage", true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    bool called = false;
    auto guard = app_pages_only([&](shell::Invocation& invocation) {
      called = true;
      return invocation.command != "no_such_command";
    });
    std::optional<shell::Answer> answer;
    shell::Invocation invocation;
    invocation.command = c.command;
    invocation.url = c.url;
    invocation.resolver = shell::Resolver([&](shell::Answer a) { answer = std::move(a); });
    EXPECT_EQ(guard(invocation), c.taken) << c.command << " " << c.url.value_or("-");
    EXPECT_EQ(called, c.router_called) << c.command << " " << c.url.value_or("-");
    if (c.answer) {
      ASSERT_TRUE(answer.has_value());
      ASSERT_FALSE(answer->has_value());
      EXPECT_EQ(std::string(answer->error().as_string()), *c.answer);
    } else {
      EXPECT_FALSE(answer.has_value());
    }
  }
}

}  // namespace
}  // namespace window_app_pages_only_test
}  // namespace window

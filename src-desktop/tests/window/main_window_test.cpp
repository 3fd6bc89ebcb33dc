#include "window/main_window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "os/temp_dir.hpp"
#include "shell/app.hpp"
#include "shell/bridge_client.hpp"
#include "window/window_app.hpp"

namespace window_main_window_test {

namespace {

using namespace std::chrono_literals;

using window_test::RecordingOpener;

TEST(MainWindowRules, NavigationLoadsAppPagesAndRenderFramesAndHandsBrowserLinksOutside) {
  struct Case {
    const char* address;
    bool loads;
    bool opened;
  };
  const Case cases[] = {
      {"app://localhost/index.html", true, false},
      {"app://localhost/", true, false},
      {"about:blank", true, false},
      {"vantrel-render://localhost/t/abc/page.html", true, false},
      {"https://github.com/x/y/pull/1", false, true},
      {"http://localhost:3003/", false, true},
      {"https://user:secret@example.com/", false, false},
      {"https://user@example.com/", false, false},
      {"mailto:someone@example.com", false, false},
      {"file:///etc/passwd", false, false},
      {"about:blank#top", false, false},
      {"app://example.com/index.html", false, false},
      {"vantrel-render://elsewhere/t/abc/page.html", false, false},
  };
  for (const auto& c : cases) {
    RecordingOpener recorder;
    EXPECT_EQ(window::allow_main_navigation(c.address, recorder.opener()), c.loads) << c.address;
    EXPECT_EQ(recorder.take().size(), c.opened ? 1u : 0u) << c.address;
  }
}

TEST(MainWindowRules, NewWindowsAreAlwaysRefused) {
  for (const char* address : {"https://example.com/", "app://localhost/index.html", "mailto:a@b.c"}) {
    RecordingOpener recorder;
    EXPECT_EQ(window::refuse_new_window(address, recorder.opener()), shell::NewWindowResponse::Deny) << address;
    const auto opened = recorder.take();
    EXPECT_EQ(opened.size(), std::string_view(address).starts_with("https:") ? 1u : 0u) << address;
  }
}

TEST(MainWindowRules, AFailingBrowserIsOnlyLogged) {
  RecordingOpener recorder;
  recorder.fail = true;
  EXPECT_FALSE(window::allow_main_navigation("https://example.com/", recorder.opener()));
  EXPECT_EQ(recorder.take(), std::vector<std::string>{"https://example.com/"});
}

using MainWindowApp = window_test::WindowApp;

TEST_F(MainWindowApp, IsCreatedHiddenWithItsSettings) {
  start(shell::Display{{2880, 1800}, 2.0});
  const auto record = app->window("main")->record();
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->visible);
  EXPECT_EQ(record->url, "app://localhost/index.html");
  EXPECT_EQ(record->title, "Vantrel") << "a build without a product name still has a title";
  EXPECT_EQ(record->inner_size, (shell::LogicalSize{1296, 810}));
  EXPECT_EQ(record->min_inner_size, (shell::LogicalSize{960, 640}));
  EXPECT_TRUE(record->resizable);
  EXPECT_TRUE(record->maximizable);
  EXPECT_EQ(record->title_bar_style, shell::TitleBarStyle::Overlay);
  EXPECT_TRUE(record->hidden_title);
  EXPECT_EQ(record->traffic_light_position, (shell::LogicalPosition{20, 22}));
  EXPECT_FALSE(record->drag_drop_enabled);
  EXPECT_FALSE(record->theme);
}

TEST_F(MainWindowApp, WithoutADisplayTheDefaultSize) {
  start(std::nullopt);
  EXPECT_EQ(app->window("main")->record()->inner_size, (shell::LogicalSize{1280, 820}));
}

TEST_F(MainWindowApp, OutsideLinksGoToTheBrowserAndTheWindowStays) {
  start(std::nullopt);
  auto main = *app->window("main");
  ASSERT_TRUE(main.page_navigation("https://example.com/docs"));
  ASSERT_TRUE(main.page_navigation("mailto:a@b.c"));
  ASSERT_TRUE(main.page_new_window("https://example.com/new"));
  ASSERT_TRUE(main.page_navigation("vantrel-render://localhost/t/a/p.html", shell::NavigationTarget::Frame));
  settle();
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"https://example.com/docs", "https://example.com/new"}));
  EXPECT_EQ(*main.url(), "app://localhost/index.html");
  EXPECT_EQ(app->windows().size(), 1u) << "no window is made for a new-window request";
}

// The main window itself starting to show an agent page goes back to the app.
TEST_F(MainWindowApp, RenderPageInTheWindowItselfGoesBackHome) {
  start(std::nullopt);
  auto main = *app->window("main");
  ASSERT_TRUE(main.page_navigation("vantrel-render://localhost/t/a/p.html"));
  bridge.wait_for([](const boost::json::object& line) {
    const auto* url = line.if_contains("url");
    return url && url->is_string() && url->get_string() == "app://localhost/";
  });
  settle();
  EXPECT_EQ(*main.url(), "app://localhost/");
  EXPECT_TRUE(recorder.take().empty());
}

}  // namespace

}  // namespace window_main_window_test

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

namespace window_main_window_test {

namespace {

using namespace std::chrono_literals;

// Records the addresses handed to the default browser instead of starting one.
struct RecordingOpener {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> opened = std::make_shared<std::vector<std::string>>();
  bool fail = false;

  window::Opener opener() const {
    return [mutex = mutex, opened = opened, fail = fail](const std::string& address) -> std::expected<void, std::string> {
      std::lock_guard lock(*mutex);
      opened->push_back(address);
      if (fail) return std::unexpected(std::string("no browser"));
      return {};
    };
  }
  std::vector<std::string> take() const {
    std::lock_guard lock(*mutex);
    return std::exchange(*opened, {});
  }
};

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

class MainWindowApp : public testing::Test {
 protected:
  void TearDown() override {
    if (main_thread) {
      app->exit(0);
      bridge.close_input();
      main_thread->join();
    }
  }

  void start(std::optional<shell::Display> display) {
    shell::Context c;
    c.identifier = "dev.vantrel.window-test";
    c.product_name = "";
    c.folders = os::Folders{dir / "data", dir / "config", dir / "logs"};
    c.assets = [](std::string_view path) -> std::optional<shell::Asset> {
      return shell::Asset{std::string(path), {'<', 'p', '>'}, "text/html", std::nullopt};
    };
    c.capabilities = shell::default_capabilities();
    shell::Builder builder;
    builder.runtime_options({.async_threads = 2, .blocking_threads = 2})
        .display(display)
        .relaunch_on_restart(false)
        .bridge(bridge.app_input(), bridge.app_output())
        .setup([opener = recorder.opener()](shell::App& app) -> std::expected<void, std::string> {
          if (auto main = window::build_window(app, opener); !main) return std::unexpected(main.error().message());
          return {};
        });
    auto built = builder.build(std::move(c));
    ASSERT_TRUE(built) << built.error().message();
    app = *built;
    main_thread = std::make_unique<shell_test::MainThread>(*app);
    bridge.wait_for([](const boost::json::object& line) { return line.contains("window"); });
  }

  // Waits until the main loop has handled everything queued before.
  void settle() {
    std::promise<void> done;
    app->post_main([&] { done.set_value(); });
    done.get_future().wait();
  }

  os_test::TempDir dir;
  RecordingOpener recorder;
  shell_test::BridgeClient bridge;
  std::optional<shell::App> app;
  std::unique_ptr<shell_test::MainThread> main_thread;
};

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

#include "splash/splash.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/bridge_client.hpp"
#include "window/main_window.hpp"

namespace splash_splash_test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SplashHandoverWait, WhatIsLeftOfTheMinimum) {
  const Clock::time_point shown{std::chrono::seconds(100)};
  struct Case {
    const char* name;
    std::optional<Clock::time_point> shown_at;
    Clock::duration since;
    Clock::duration expected;
  };
  const Case cases[] = {
      {"never shown", std::nullopt, 0s, 0s},
      {"just shown", shown, 0s, 3800ms},
      {"one second after", shown, 1s, 2800ms},
      {"exactly the minimum", shown, 3800ms, 0s},
      {"long after", shown, 5s, 0s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(splash::handover_wait(c.shown_at, shown + c.since, 3800ms), c.expected) << c.name;
}

TEST(SplashPlacement, CentredOverTheMainWindowRoundingTowardZero) {
  struct Case {
    shell::PhysicalPosition main_position;
    shell::PhysicalSize main_size;
    shell::PhysicalSize splash_size;
    shell::PhysicalPosition expected;
  };
  const Case cases[] = {
      {{100, 50}, {2592, 1620}, {1040, 640}, {876, 540}},
      {{0, 0}, {1281, 821}, {520, 320}, {380, 250}},
      // A splash larger than the main window: the halves are negative and round toward zero.
      {{10, 10}, {500, 300}, {521, 321}, {0, 0}},
      {{-200, -100}, {960, 640}, {520, 320}, {20, 60}},
  };
  for (const auto& c : cases) {
    const auto placed = splash::centred_over(c.main_position, c.main_size, c.splash_size);
    EXPECT_EQ(placed, c.expected) << c.main_position.x << "," << c.main_position.y;
  }
}

TEST(SplashLaunchState, FirstShowingIsKept) {
  splash::Launch launch;
  EXPECT_FALSE(launch.shown_at());
  const Clock::time_point first{std::chrono::seconds(5)};
  launch.mark_shown(first);
  launch.mark_shown(first + 10s);
  EXPECT_EQ(launch.shown_at(), first);
}

// The splash and main windows of the launch in an application driven over its bridge.
class SplashApp : public testing::Test {
 protected:
  void TearDown() override {
    if (main_thread) {
      app->exit(0);
      bridge.close_input();
      main_thread->join();
    }
  }

  shell::Context context() {
    shell::Context c;
    c.identifier = "dev.vantrel.splash-test";
    c.folders = os::Folders{dir / "data", dir / "config", dir / "logs"};
    c.assets = [](std::string_view path) -> std::optional<shell::Asset> {
      return shell::Asset{std::string(path), {'<', 'p', '>'}, "text/html", std::nullopt};
    };
    c.capabilities = shell::default_capabilities();
    c.deep_link_schemes = {"vantrel"};
    return c;
  }

  // Starts an application whose setup makes both windows with `launch` as its launch state.
  void start(std::shared_ptr<splash::Launch> launch, bool with_splash = true) {
    shell::Builder builder;
    builder.runtime_options({.async_threads = 2, .blocking_threads = 2})
        .display(shell::Display{{2880, 1800}, 2.0})
        .relaunch_on_restart(false)
        .bridge(bridge.app_input(), bridge.app_output())
        .setup([launch, with_splash](shell::App& app) -> std::expected<void, std::string> {
          app.manage(launch);
          if (auto main = window::build_window(app, {}); !main) return std::unexpected(main.error().message());
          if (with_splash) {
            if (auto made = splash::build(app); !made) return std::unexpected(made.error().message());
          }
          return {};
        });
    auto built = builder.build(context());
    ASSERT_TRUE(built) << built.error().message();
    app = *built;
    main_thread = std::make_unique<shell_test::MainThread>(*app);
  }

  // Waits until the main loop has handled everything queued before.
  void settle() {
    std::promise<void> done;
    app->post_main([&] { done.set_value(); });
    done.get_future().wait();
  }

  bool exited() {
    while (bridge.next(std::chrono::milliseconds(50))) {
    }
    for (const auto& line : bridge.seen())
      if (line.contains("exit")) return true;
    return false;
  }

  static std::function<bool(const boost::json::object&)> window_line(std::string label, const char* key,
                                                                    bool value) {
    return [label = std::move(label), key, value](const boost::json::object& line) {
      const auto* window = line.if_contains("window");
      const auto* field = line.if_contains(key);
      return window && window->is_string() && window->get_string() == label && field && field->is_bool() &&
             field->get_bool() == value;
    };
  }

  os_test::TempDir dir;
  shell_test::BridgeClient bridge;
  std::optional<shell::App> app;
  std::unique_ptr<shell_test::MainThread> main_thread;
};

// The splash shows when its page has loaded, is placed over the main window, and keeps the main
// window hidden until a hand-over; the hand-over waits out the minimum, shows and focuses the main
// window, and only then removes the splash.
TEST_F(SplashApp, HandOverWaitsForTheMinimumThenShowsMainThenRemovesSplash) {
  auto launch = std::make_shared<splash::Launch>(
      splash::Timings{.first_show = 10s, .forced_handover = 60s, .minimum_shown = 600ms, .destroy_delay = 150ms});
  start(launch);
  bridge.wait_for(window_line("splash", "visible", true));
  settle();
  const auto shown = launch->shown_at();
  ASSERT_TRUE(shown);

  const auto splash = app->window("splash");
  const auto main = app->window("main");
  ASSERT_TRUE(splash && main);
  const auto main_position = *main->outer_position();
  const auto main_size = *main->outer_size();
  const auto splash_size = *splash->outer_size();
  EXPECT_EQ(*splash->outer_position(), splash::centred_over(main_position, main_size, splash_size));
  EXPECT_TRUE(splash->record()->controls_hidden);
  EXPECT_FALSE(*main->is_visible());

  splash::reveal(*app);
  bridge.wait_for(window_line("main", "focused", true));
  const auto main_shown = Clock::now();
  EXPECT_GE(main_shown - *shown, 600ms);
  ASSERT_TRUE(app->window("splash")) << "the splash stays until the destroy delay has passed";

  bridge.wait_for(window_line("splash", "closed", true));
  EXPECT_GE(Clock::now() - main_shown, 140ms);
  EXPECT_TRUE(*main->is_visible());
  EXPECT_FALSE(app->window("splash"));
  EXPECT_FALSE(exited()) << "removing the splash does not end the application";
}

TEST_F(SplashApp, HandOverWaitsForTheUpdateCheckToSettle) {
  auto settled = std::make_shared<std::atomic<bool>>(false);
  auto check = [settled](shell::App) -> boost::asio::awaitable<void> {
    while (!settled->load()) co_await runtime::sleep(10ms);
  };
  start(std::make_shared<splash::Launch>(splash::Timings{.minimum_shown = 0ms, .destroy_delay = 10ms}, check));
  bridge.wait_for(window_line("splash", "visible", true));
  splash::reveal(*app);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(*app->window("main")->is_visible()) << "the main window waits for the launch check";
  settled->store(true);
  bridge.wait_for(window_line("main", "visible", true));
  bridge.wait_for(window_line("splash", "closed", true));
}

// A launch check that never settles holds the main window back only up to the bound.
TEST_F(SplashApp, UpdateCheckThatNeverSettlesIsBounded) {
  auto never = [](shell::App) -> boost::asio::awaitable<void> { co_await runtime::sleep(std::chrono::hours(1)); };
  start(std::make_shared<splash::Launch>(
      splash::Timings{.minimum_shown = 0ms, .destroy_delay = 10ms, .update_settle_bound = 200ms}, never));
  bridge.wait_for(window_line("splash", "visible", true));
  const auto asked = Clock::now();
  splash::reveal(*app);
  bridge.wait_for(window_line("main", "visible", true));
  EXPECT_GE(Clock::now() - asked, 190ms);
  bridge.wait_for(window_line("splash", "closed", true));
}

// Without launch_ready the launch timer shows the splash and then hands over on its own.
TEST_F(SplashApp, LaunchTimerForcesTheHandOver) {
  start(std::make_shared<splash::Launch>(
      splash::Timings{.first_show = 50ms, .forced_handover = 300ms, .minimum_shown = 100ms, .destroy_delay = 10ms}));
  bridge.wait_for(window_line("splash", "visible", true));
  bridge.wait_for(window_line("main", "visible", true));
  bridge.wait_for(window_line("splash", "closed", true));
}

// A hand-over before the splash ever showed has no minimum, and a splash whose page loads after the
// main window is visible never shows.
TEST_F(SplashApp, SplashNeverShowsOverAVisibleMainWindow) {
  auto launch = std::make_shared<splash::Launch>(
      splash::Timings{.first_show = 10s, .forced_handover = 60s, .minimum_shown = 10s, .destroy_delay = 10s});
  start(launch, /*with_splash=*/false);
  bridge.wait_for(window_line("main", "visible", false));
  splash::reveal(*app);
  bridge.wait_for(window_line("main", "visible", true), 3s);

  // The splash is made now; its page loads after the main window is visible.
  std::expected<shell::Window, shell::ShellError> made = std::unexpected(shell::ShellError{});
  std::promise<void> done;
  app->post_main([&] {
    made = splash::build(*app);
    done.set_value();
  });
  done.get_future().wait();
  ASSERT_TRUE(made) << made.error().message();
  bridge.wait_for(window_line("splash", "visible", false));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(*made->is_visible());
  EXPECT_FALSE(launch->shown_at());
}

// Two hand-overs show the main window twice and remove the splash once.
TEST_F(SplashApp, RepeatedRevealsAreHarmless) {
  start(std::make_shared<splash::Launch>(splash::Timings{.minimum_shown = 0ms, .destroy_delay = 50ms}));
  // The splash takes the focus just after it shows; the hand-overs come once it has.
  bridge.wait_for(window_line("splash", "focused", true));
  splash::reveal(*app);
  splash::reveal(*app);
  bridge.wait_for(window_line("splash", "closed", true));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(*app->window("main")->is_visible());
  EXPECT_TRUE(*app->window("main")->is_focused());
  EXPECT_FALSE(exited());
}

// The splash shows only its own pages.
TEST_F(SplashApp, SplashNavigatesOnlyToAppPages) {
  start(std::make_shared<splash::Launch>(splash::Timings{.first_show = 10s, .forced_handover = 60s}));
  bridge.wait_for(window_line("splash", "visible", true));
  auto splash = *app->window("splash");
  for (const char* outside : {"https://example.com/", "vantrel-render://localhost/t/a/p.html", "about:blank#x"}) {
    ASSERT_TRUE(splash.page_navigation(outside));
  }
  ASSERT_TRUE(splash.page_navigation("about:blank"));
  bridge.wait_for([](const boost::json::object& line) {
    const auto* url = line.if_contains("url");
    return line.contains("window") && url && url->is_string() && url->get_string() == "about:blank";
  });
  for (const auto& line : bridge.seen()) {
    if (const auto* url = line.if_contains("url"); url && url->is_string()) {
      EXPECT_NE(url->get_string(), "https://example.com/");
      EXPECT_NE(url->get_string(), "vantrel-render://localhost/t/a/p.html");
    }
  }
}

}  // namespace

}  // namespace splash_splash_test

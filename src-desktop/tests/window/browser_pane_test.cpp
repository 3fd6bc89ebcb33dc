#include "window/browser_pane.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "model/workspace.hpp"
#include "shell/app.hpp"
#include "shell/bridge_client.hpp"
#include "window/main_window.hpp"
#include "window/window_app.hpp"

namespace window_browser_pane_test {

namespace {

using namespace std::chrono_literals;
namespace pane = window::browser_pane;
using model::BrowserPaneBounds;

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

TEST(BrowserPaneAddress, OnlyWebAddressesOfThisMachineAreLocalPages) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost:3000/", true},
      {"https://app.localhost/path?q=1", true},
      {"http://127.0.0.5:8080/", true},
      {"http://0.0.0.0/", true},
      {"http://[::]:3000/", true},
      {"http://[::1]:3000/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"HTTP://LOCALHOST/", true},
      {"http://App.LocalHost/", true},
      {"http://user:pass@localhost:3000/", false},
      {"http://user@127.0.0.1/", false},
      {"http://192.168.1.2:3000/", false},
      {"http://128.0.0.1/", false},
      {"http://[::2]/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"https://example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://127.0.0.1.example.com:3000/x", false},
      {"http://0.0.0.0.example.com", false},
      {"http://notlocalhost/", false},
      {"ws://localhost:3000/", false},
      {"file:///tmp/page.html", false},
      {"about:blank", false},
      {"http:localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pane::local_page(c.address), c.local) << c.address;
}

TEST(BrowserPaneAddress, AddressesAreReadInTheFormThePaneReports) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"HTTP://LocalHost:3000", "http://localhost:3000/"},
      {"http://127.0.0.1:3000/a/b?c=1#d", "http://127.0.0.1:3000/a/b?c=1#d"},
      {"about:blank", "about:blank"},
      {"localhost:3000", "localhost:3000"},  // an address of the scheme "localhost": read, not local
      {"", std::nullopt},
      {"not an address", std::nullopt},
      {"http://exa mple.com/", std::nullopt},
  };
  for (const auto& [text, read] : cases) EXPECT_EQ(pane::parse_address(text), read) << text;
}

// The application with its main window at physical (200, 100) on a display of scale 2.
class PaneApp : public window_test::WindowApp {
 protected:
  void SetUp() override {
    start(shell::Display{{2880, 1800}, 2.0});
    main = *app->window(window::main_label);
    ASSERT_TRUE(main.set_position({200, 100}));
  }

  shell::Window make_pane(std::string address, BrowserPaneBounds bounds = {10, 20, 300, 200}) {
    auto frame = pane::placement(main, bounds);
    EXPECT_TRUE(frame) << frame.error();
    auto made = pane::build_pane(*app, std::move(address), *frame, recorder.opener());
    EXPECT_TRUE(made) << made.error();
    return *made;
  }

  // The event lines the application writes within `window`, as text.
  std::vector<std::string> events_within(std::chrono::milliseconds window) {
    std::vector<std::string> events;
    const auto end = std::chrono::steady_clock::now() + window;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return events;
      auto line = bridge.next(left);
      if (line && line->contains("event")) events.push_back(boost::json::serialize(*line));
    }
  }

  shell::Window main;
};

TEST_F(PaneApp, PlacementAddsTheBoundsToTheContentOriginInLogicalPixels) {
  // The content is at physical (200, 100) on a display of scale 2: logical (100, 50).
  struct Case {
    const char* name;
    BrowserPaneBounds bounds;
    pane::Frame frame;
  };
  const Case cases[] = {
      {"plain", {10, 20, 300, 200}, {{110, 70}, {300, 200}}},
      {"fractions", {10.5, 0.25, 640.5, 480}, {{110.5, 50.25}, {640.5, 480}}},
      {"negative origin at the corner", {-40, -1, 300, 200}, {{100, 50}, {300, 200}}},
      {"empty size is one pixel", {0, 0, 0, -5}, {{100, 50}, {1, 1}}},
      {"not a number", {not_a_number, not_a_number, not_a_number, not_a_number}, {{100, 50}, {1, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pane::placement(main, c.bounds), c.frame) << c.name;

  auto gone = *app->create_window(shell::WindowBuilder("gone").url("about:blank").visible(false));
  ASSERT_TRUE(gone.destroy());
  EXPECT_EQ(pane::placement(gone, {0, 0, 1, 1}), std::unexpected(std::string("the window `gone` has been closed")));
}

TEST_F(PaneApp, PlaceMovesAndSizesThePane) {
  auto view = make_pane("about:blank");
  EXPECT_EQ(view.outer_position(), (shell::PhysicalPosition{220, 140})) << "built at its placement";

  ASSERT_TRUE(pane::place(view, main, {30, 40, 640, 480}));
  EXPECT_EQ(view.outer_position(), (shell::PhysicalPosition{260, 180}));
  EXPECT_EQ(view.record()->inner_size, (shell::LogicalSize{640, 480}));

  // A negative x and a zero width: at the content's left edge, one pixel wide.
  ASSERT_TRUE(pane::place(view, main, {-10, 40, 0, 480}));
  EXPECT_EQ(view.outer_position(), (shell::PhysicalPosition{200, 180}));
  EXPECT_EQ(view.record()->inner_size, (shell::LogicalSize{1, 480}));

  // The main window moved: the pane follows at the next placing.
  ASSERT_TRUE(main.set_position({-400, 0}));
  ASSERT_TRUE(pane::place(view, main, {10, 20, 300, 200}));
  EXPECT_EQ(view.outer_position(), (shell::PhysicalPosition{-380, 40}));
}

TEST_F(PaneApp, ThePaneIsBuiltHiddenWithItsOwnStoreAndAttachesOnce) {
  ASSERT_TRUE(main.show());
  ASSERT_TRUE(main.set_focus());
  auto view = make_pane("http://127.0.0.1:3000/");
  const auto built = view.record();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->label, "browser-pane");
  EXPECT_EQ(built->url, "http://127.0.0.1:3000/");
  EXPECT_FALSE(built->visible);
  EXPECT_EQ(built->data_store, (shell::DataStoreId{'v', 'a', 'n', 't', 'r', 'e', 'l', '-', 'b', 'r', 'o', 'w', 's', 'e',
                                                   'r', '1'}));

  pane::attach(*app, main, view);
  pane::attach(*app, main, view);
  settle();
  EXPECT_EQ(main.record()->children, std::vector<std::string>{"browser-pane"});
  EXPECT_EQ(view.record()->parent, "main");
  EXPECT_EQ(view.is_visible(), true);
  EXPECT_EQ(main.is_focused(), true) << "the pane comes to the front without the focus";

  pane::detach(*app, main, view);
  settle();
  EXPECT_TRUE(main.record()->children.empty());
  EXPECT_FALSE(view.record()->parent);
  EXPECT_EQ(view.is_visible(), false);

  // Tasks that find the pane gone do nothing.
  ASSERT_TRUE(view.destroy());
  pane::attach(*app, main, view);
  settle();
  EXPECT_TRUE(main.record()->children.empty());
}

TEST_F(PaneApp, OtherSitesOpenOutsideAndThePaneStaysOnItsPage) {
  auto view = make_pane("http://127.0.0.1:3000/");
  struct Case {
    const char* address;
    bool loads;
    bool opened;
  };
  const Case cases[] = {
      {"https://example.com/docs", false, true},
      {"http://127.0.0.1:5173/", true, false},
      {"http://docs.localhost/", true, false},
      {"about:blank", true, false},
      {"about:blank#top", false, false},
      {"https://user:secret@localhost/", false, false},
      {"mailto:someone@example.com", false, false},
      {"http://192.168.1.2/", false, true},
  };
  for (const auto& c : cases) {
    const auto before = *view.url();
    ASSERT_TRUE(view.page_navigation(c.address));
    settle();
    EXPECT_EQ(*view.url(), c.loads ? std::string(c.address) : before) << c.address;
    EXPECT_EQ(recorder.take().size(), c.opened ? 1u : 0u) << c.address;
  }

  ASSERT_TRUE(view.page_new_window("https://example.com/new"));
  ASSERT_TRUE(view.page_new_window("http://127.0.0.1:3000/popup"));
  settle();
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"https://example.com/new", "http://127.0.0.1:3000/popup"}))
      << "a new window is never made, even for a local page";
  EXPECT_EQ(app->windows().size(), 2u);
}

TEST_F(PaneApp, EachLoadIsReportedToTheMainWindowAloneAsItStartsAndEnds) {
  auto view = make_pane("http://127.0.0.1:3000/");
  settle();
  ASSERT_TRUE(view.navigate("about:blank"));
  settle();
  EXPECT_EQ(events_within(300ms),
            (std::vector<std::string>{
                R"({"event":"browser-pane:navigated","target":"main","payload":{"url":"http://127.0.0.1:3000/","loading":true}})",
                R"({"event":"browser-pane:navigated","target":"main","payload":{"url":"http://127.0.0.1:3000/","loading":false}})",
                R"({"event":"browser-pane:navigated","target":"main","payload":{"url":"about:blank","loading":true}})",
                R"({"event":"browser-pane:navigated","target":"main","payload":{"url":"about:blank","loading":false}})",
            }));
}

TEST_F(PaneApp, GoStepsThroughThePanesHistory) {
  EXPECT_TRUE(pane::go(*app, true)) << "without a pane there is nothing to do";
  EXPECT_TRUE(pane::go(*app, false));
  EXPECT_FALSE(app->window(pane::pane_label));

  auto view = make_pane("http://127.0.0.1:3000/a");
  ASSERT_TRUE(view.navigate("http://127.0.0.1:3000/b"));
  settle();
  ASSERT_TRUE(pane::go(*app, false));
  settle();
  EXPECT_EQ(view.url(), "http://127.0.0.1:3000/a");
  ASSERT_TRUE(pane::go(*app, true));
  settle();
  EXPECT_EQ(view.url(), "http://127.0.0.1:3000/b");
  EXPECT_EQ(view.evaluated_scripts(), (std::vector<std::string>{"history.back()", "history.forward()"}));
}

}  // namespace

}  // namespace window_browser_pane_test

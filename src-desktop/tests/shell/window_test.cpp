/*
 * Tests the shell's window layer through the ShellTest fixture: each test configures `builder`,
 * calls start(), and calls barrier() before reading what the bridge client has seen or what
 * handlers recorded, so that work queued on the main loop has been handled first. The tests cover
 * the window status lines sent over the bridge, label and URL checks when a window is created,
 * window events delivered on the main loop, navigation filtering and page-load reports, geometry
 * saved and restored by the WindowStateFeature plugin, and the minimum inner size. Handlers append
 * to vectors under a mutex because they run on the main loop while the assertions run on the test
 * thread.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "os/files.hpp"
#include "shell/app.hpp"
#include "shell/fixture.hpp"
#include "shell/window_state.hpp"

namespace shell_window_test {

namespace {

using boost::json::object;
using boost::json::value;
using shell_test::ShellTest;

// Serializes the bridge lines that carry a "window" key, in arrival order, one per text line, so
// that a whole sequence of window states can be compared against a single literal; lines without
// that key, such as events, are dropped.
std::string window_lines(const std::vector<object>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (line.contains("window")) out += boost::json::serialize(line) + "\n";
  }
  return out;
}

// A call adds a line only when it changes a window's visible, focused or closed state. Focusing
// the hidden main window and unminimizing a window that is not minimized add nothing.
TEST_F(ShellTest, WindowLinesFollowCreationVisibilityFocusAndClosing) {
  builder.setup(two_windows).invoke_handler(ping);
  start();
  barrier();
  auto main_window = *app->window("main");
  auto splash = *app->window("splash");

  ASSERT_TRUE(splash.show());
  EXPECT_EQ(splash.is_focused(), false) << "showing alone does not focus";
  ASSERT_TRUE(splash.set_focus());
  ASSERT_TRUE(main_window.set_focus());  // hidden: stays unfocused
  ASSERT_TRUE(main_window.show());
  ASSERT_TRUE(main_window.unminimize());
  ASSERT_TRUE(main_window.set_focus());  // takes the focus from the splash
  ASSERT_TRUE(splash.destroy());
  ASSERT_TRUE(main_window.minimize());
  ASSERT_TRUE(main_window.unminimize());
  ASSERT_TRUE(main_window.set_focus());
  ASSERT_TRUE(main_window.hide());
  // Waits until every line queued by the calls above has reached the bridge before it is read.
  barrier();

  // Trace of the calls above: focusing main gives main's focused line first, then the splash's
  // line losing focus. Destroying the splash gives closed with visible false. Minimizing drops the
  // focus but keeps visible true, and unminimizing alone adds no line.
  EXPECT_EQ(window_lines(bridge.seen()),
            R"({"window":"main","visible":false,"focused":false,"url":"app://localhost/index.html","closed":false}
{"window":"splash","visible":false,"focused":false,"url":"app://localhost/splash","closed":false}
{"window":"splash","visible":true,"focused":false,"url":"app://localhost/splash","closed":false}
{"window":"splash","visible":true,"focused":true,"url":"app://localhost/splash","closed":false}
{"window":"main","visible":true,"focused":false,"url":"app://localhost/index.html","closed":false}
{"window":"main","visible":true,"focused":true,"url":"app://localhost/index.html","closed":false}
{"window":"splash","visible":true,"focused":false,"url":"app://localhost/splash","closed":false}
{"window":"splash","visible":false,"focused":false,"url":"app://localhost/splash","closed":true}
{"window":"main","visible":true,"focused":false,"url":"app://localhost/index.html","closed":false}
{"window":"main","visible":true,"focused":true,"url":"app://localhost/index.html","closed":false}
{"window":"main","visible":false,"focused":false,"url":"app://localhost/index.html","closed":false}
)");

  // A destroyed window answers that it is gone; its label is free again.
  auto gone = splash.show();
  // A destroyed handle still exists but fails every call with WindowClosed.
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, shell::ShellError::Kind::WindowClosed);
  EXPECT_FALSE(splash.is_visible());
  EXPECT_FALSE(app->window("splash"));
  // Creating a window with the same label succeeds, so the label is released when the window is
  // destroyed.
  EXPECT_TRUE(app->create_window(shell::WindowBuilder("splash").page("splash").visible(false)));
}

TEST_F(ShellTest, WindowCreationRefusesBadAndTakenLabels) {
  builder.setup(two_windows).invoke_handler(ping);
  start();
  barrier();
  struct Case {
    shell::WindowBuilder builder;
    shell::ShellError::Kind kind;
  };
  // The cases are a taken label, an empty label, a label containing a space, and a URL without a
  // scheme. Each must fail with its own error kind.
  const Case cases[] = {
      {shell::WindowBuilder("main"), shell::ShellError::Kind::LabelTaken},
      {shell::WindowBuilder(""), shell::ShellError::Kind::InvalidLabel},
      {shell::WindowBuilder("a b"), shell::ShellError::Kind::InvalidLabel},
      {shell::WindowBuilder("ok").url("no scheme"), shell::ShellError::Kind::InvalidUrl},
  };
  for (const auto& c : cases) {
    auto made = app->create_window(c.builder);
    ASSERT_FALSE(made) << c.builder.config.label;
    EXPECT_EQ(made.error().kind, c.kind);
  }
  // The count of two shows that no failed creation left a window behind.
  EXPECT_EQ(app->windows().size(), 2u);
}

TEST_F(ShellTest, EventsOfWindowChangesReachTheHandlerOnTheMainLoop) {
  std::mutex m;
  std::vector<std::string> events;
  // A display of 2000x1000 at scale factor 2, which fixes the initial placement checked below.
  builder.setup(two_windows).invoke_handler(ping).display(shell::Display{{2000, 1000}, 2.0})
      .on_window_event([&](shell::App& app, shell::Window& window, shell::WindowEvent& event) {
        // Event handlers must run on the main loop, even when the change is requested from the
        // test thread.
        EXPECT_TRUE(app.on_main_thread());
        std::string text = window.label() + " ";
        // Dispatches on the WindowEvent variant. An event kind that has no case here would add
        // only "main " to the list, and no such entry is expected.
        std::visit(
            [&](auto& e) {
              using E = std::decay_t<decltype(e)>;
              if constexpr (std::is_same_v<E, shell::Focused>) text += e.focused ? "focused" : "unfocused";
              if constexpr (std::is_same_v<E, shell::Resized>) text += "resized " + std::to_string(e.size.width) + "x" + std::to_string(e.size.height);
              if constexpr (std::is_same_v<E, shell::Moved>) text += "moved " + std::to_string(e.position.x) + "," + std::to_string(e.position.y);
              if constexpr (std::is_same_v<E, shell::ThemeChanged>) text += e.theme == shell::Theme::Dark ? "dark" : "light";
              if constexpr (std::is_same_v<E, shell::Destroyed>) text += "destroyed";
              if constexpr (std::is_same_v<E, shell::CloseRequested>) text += "close";
            },
            event);
        std::lock_guard lock(m);
        events.push_back(text);
      });
  start();
  barrier();
  auto main_window = *app->window("main");
  // Centred on the 2000x1000 display at scale 2: an 800x600 window is 1600x1200 physical pixels.
  EXPECT_EQ(main_window.outer_position(), (shell::PhysicalPosition{200, -100}));
  EXPECT_EQ(main_window.outer_size(), (shell::PhysicalSize{1600, 1200}));
  EXPECT_EQ(main_window.scale_factor(), 2.0);

  ASSERT_TRUE(main_window.show());
  ASSERT_TRUE(main_window.set_focus());
  // Worked example: the event reports 1000x800, which is 500x400 times the scale of 2.0. The
  // position below is reported as given, 10,20, with no scaling.
  ASSERT_TRUE(main_window.set_size({500, 400}));
  ASSERT_TRUE(main_window.set_position({10, 20}));
  ASSERT_TRUE(main_window.set_theme(shell::Theme::Dark));
  ASSERT_TRUE(main_window.set_theme(shell::Theme::Dark));  // no change, no event
  // Showing adds no event and hiding adds only the loss of focus. Destroying reports "destroyed"
  // without a CloseRequested event.
  ASSERT_TRUE(main_window.hide());
  ASSERT_TRUE(main_window.destroy());
  barrier();

  std::lock_guard lock(m);
  EXPECT_EQ(events, (std::vector<std::string>{"main focused", "main resized 1000x800", "main moved 10,20", "main dark",
                                              "main unfocused", "main destroyed"}));
}

TEST_F(ShellTest, NavigationsPassTheHandlerAndAppPagesLoadThroughTheResolver) {
  std::vector<std::string> asked;
  std::vector<std::string> loads;
  builder.invoke_handler(ping).setup([&](shell::App& app) -> std::expected<void, std::string> {
    auto made = app.create_window(
        shell::WindowBuilder("main")
            .page("index.html")
            .visible(false)
            .on_navigation([&](const std::string& url) {
              std::lock_guard lock(mutex);
              asked.push_back(url);
              return url.starts_with("app://") || url.starts_with("vantrel-render://");
            })
            .on_page_load([&](shell::Window& window, const std::string& url, shell::PageLoadEvent event) {
              {
                std::lock_guard lock(mutex);
                loads.push_back((event == shell::PageLoadEvent::Started ? "started " : "finished ") + url);
              }
              // The main window goes back home when it starts to show a render page itself.
              if (event == shell::PageLoadEvent::Started && url.starts_with("vantrel-render://")) {
                (void)window.navigate("app://localhost/index.html");
              }
            }));
    if (!made) return std::unexpected(made.error().message());
    return {};
  });
  start();
  barrier();
  auto main_window = *app->window("main");
  // Waits until at least `count` load reports have been recorded, because loads finish
  // asynchronously.
  const auto loaded = [&](std::size_t count) {
    EXPECT_TRUE(eventually([&] { return loads.size() >= count; })) << "loads: " << loads.size();
  };
  // The initial page gives two reports, started and finished.
  loaded(2);

  // Refused, and a frame: neither changes the page.
  ASSERT_TRUE(main_window.page_navigation("https://example.com/"));
  ASSERT_TRUE(main_window.page_navigation("vantrel-render://localhost/t/1/a.html", shell::NavigationTarget::Frame));
  barrier();
  EXPECT_EQ(main_window.url(), "app://localhost/index.html");

  ASSERT_TRUE(main_window.navigate("app://localhost/other?x=1#top"));
  loaded(4);
  ASSERT_TRUE(main_window.navigate("app://localhost/missing"));
  // Each accepted navigation adds a started and a finished report, so the count grows 2, 4, 6.
  loaded(6);
  // The page itself goes to a render page: its load-start handler takes it home again.
  ASSERT_TRUE(main_window.page_navigation("vantrel-render://localhost/t/1/a.html"));
  // The render page adds its own pair and the redirect home adds another pair: 6 + 4 = 10.
  loaded(10);
  EXPECT_EQ(main_window.url(), "app://localhost/index.html");
  // A URL without a scheme is refused before the handler is asked; it does not appear in `asked`
  // below.
  EXPECT_FALSE(main_window.navigate("no scheme"));

  {
    std::lock_guard lock(mutex);
    // The handler is asked about every requested page, including the refused one, the frame and
    // the redirect home. It is not asked about the page given at creation.
    EXPECT_EQ(asked, (std::vector<std::string>{"https://example.com/", "vantrel-render://localhost/t/1/a.html",
                                               "app://localhost/other?x=1#top", "app://localhost/missing",
                                               "vantrel-render://localhost/t/1/a.html", "app://localhost/index.html"}));
    EXPECT_EQ(loads, (std::vector<std::string>{
                         "started app://localhost/index.html", "finished app://localhost/index.html",
                         "started app://localhost/other?x=1#top", "finished app://localhost/other?x=1#top",
                         "started app://localhost/missing", "finished app://localhost/missing",
                         "started vantrel-render://localhost/t/1/a.html", "finished vantrel-render://localhost/t/1/a.html",
                         "started app://localhost/index.html", "finished app://localhost/index.html"}));
    EXPECT_EQ(asset_paths, (std::vector<std::string>{"/index.html", "/other", "/missing", "/index.html"}));
    loads.clear();
  }

  // A load that a newer one overtakes never finishes.
  app->post_main([main_window] {
    (void)main_window.navigate("app://localhost/other");
    (void)main_window.navigate("app://localhost/index.html");
  });
  // Expected are both starts and one finish. The barrier below makes sure that a late finish of
  // the overtaken load would already be recorded.
  loaded(3);
  barrier();
  std::lock_guard lock(mutex);
  EXPECT_EQ(loads, (std::vector<std::string>{"started app://localhost/other", "started app://localhost/index.html",
                                             "finished app://localhost/index.html"}));
}

TEST_F(ShellTest, WindowStateIsSavedAndRestoredExceptForDeniedWindows) {
  const auto file = dir / "config" / ".window-state.json";
  {
    builder.plugin(shell::WindowStateFeature{}).setup(two_windows).invoke_handler(ping);
    start();
    barrier();
    ASSERT_TRUE(app->window("main")->set_size({1000, 700}));
    ASSERT_TRUE(app->window("main")->set_position({40, 30}));
    ASSERT_TRUE(app->window("main")->maximize());
    ASSERT_TRUE(app->window("splash")->set_position({5, 5}));
    // Exiting and joining the main thread makes the plugin write the file before it is read.
    app->exit(0);
    EXPECT_EQ(main->join(), 0);
  }
  const auto saved = shell::read_window_states(file);
  // Only main is saved: the splash's moved position is not stored because it is on the deny list.
  ASSERT_EQ(saved.size(), 1u) << os_test::read_text(file);
  // The fields are width, height, x, y and maximized, matching the JSON form checked at the end.
  EXPECT_EQ(saved.at("main"), (shell::SavedWindow{1000, 700, 40, 30, true}));

  // The next run puts the main window back; the splash, on the deny list, is never restored.
  shell_test::BridgeClient second;
  shell::Builder again;
  again.plugin(shell::WindowStateFeature{}).setup(two_windows).display(std::nullopt).bridge(second.app_input(), second.app_output());
  // A splash entry is planted before the second run to show that denied windows ignore saved
  // entries: the splash keeps its 520x320 default.
  ASSERT_TRUE(shell::save_window_states(file, {{"splash", shell::SavedWindow{9, 9, 9, 9, false}}}));
  auto next = again.build(context());
  ASSERT_TRUE(next);
  shell_test::MainThread run(*next);
  // The splash's first line means setup has already made both windows.
  second.wait_for([](const object& l) { return l.contains("window") && l.at("window") == "splash"; });
  auto main_window = *next->window("main");
  // The restored 1000x700 and 40,30 come from the file, not from centring on the display.
  EXPECT_EQ(main_window.inner_size(), (shell::PhysicalSize{1000, 700}));
  EXPECT_EQ(main_window.outer_position(), (shell::PhysicalPosition{40, 30}));
  EXPECT_EQ(main_window.is_maximized(), true);
  EXPECT_EQ(next->window("splash")->inner_size(), (shell::PhysicalSize{520, 320}));

  // A window that goes is saved when it goes; unreadable files are replaced, never fatal.
  ASSERT_TRUE(main_window.set_size({800, 600}));
  ASSERT_TRUE(main_window.destroy());
  // Destroying a window writes its entry at once, merged with the other entries in the file.
  EXPECT_EQ(shell::read_window_states(file).at("main").width, 800u);
  EXPECT_EQ(shell::read_window_states(file).at("splash").width, 9u) << "other entries are kept";
  next->exit(0);
  EXPECT_EQ(run.join(), 0);

  os_test::write_text(file, "{not json");
  // A file that cannot be parsed reads as no saved windows.
  EXPECT_TRUE(shell::read_window_states(file).empty());
  ASSERT_TRUE(shell::save_window_states(file, {{"main", shell::SavedWindow{1, 2, 3, 4, false}}}));
  // Saving replaces the whole file, so the bad content is gone.
  EXPECT_EQ(os_test::read_text(file), R"({"main":{"width":1,"height":2,"x":3,"y":4,"maximized":false}})");
}

TEST_F(ShellTest, MinimumSizeBoundsTheWindow) {
  builder.invoke_handler(ping);
  start();
  auto made = app->create_window(shell::WindowBuilder("main").inner_size(100, 2000).min_inner_size(960, 640).visible(false));
  ASSERT_TRUE(made);
  // Each dimension is clamped on its own: from the requested 100x2000, the width rises to 960 and
  // the height of 2000 is kept.
  EXPECT_EQ(made->inner_size(), (shell::PhysicalSize{960, 2000}));
  ASSERT_TRUE(made->set_size({10, 10}));
  // A resize to 10x10 is raised to the minimum in both dimensions.
  EXPECT_EQ(made->inner_size(), (shell::PhysicalSize{960, 640}));
  ASSERT_TRUE(made->hide_controls());
  // Hiding the controls is kept in the window's record, where the test reads it.
  EXPECT_TRUE(made->record()->controls_hidden);
}

}  // namespace

}  // namespace shell_window_test

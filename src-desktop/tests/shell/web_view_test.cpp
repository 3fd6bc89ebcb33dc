#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "shell/fixture.hpp"

namespace shell_web_view_test {

namespace {

using boost::json::object;
using shell_test::ShellTest;

// The "parent" of the last window line of `label` so far; "-" for a line without one.
std::string last_parent(const std::vector<object>& lines, std::string_view label) {
  std::string parent = "?";
  for (const auto& line : lines) {
    const auto* window = line.if_contains("window");
    if (window == nullptr || !window->is_string() || window->get_string() != label) continue;
    const auto* p = line.if_contains("parent");
    parent = p != nullptr ? std::string(p->as_string()) : "-";
  }
  return parent;
}

std::vector<std::string> children_of(const shell::Window& window) { return window.record()->children; }

TEST_F(ShellTest, ChildWindowsKeepOneRelationEachAndLoseItWithTheirParent) {
  builder.setup(two_windows).invoke_handler(ping);
  start();
  barrier();
  auto main_window = *app->window("main");
  auto splash = *app->window("splash");
  auto other = *app->create_window(shell::WindowBuilder("other").url("about:blank").visible(false));

  ASSERT_TRUE(main_window.add_child(splash));
  ASSERT_TRUE(main_window.add_child(splash));
  EXPECT_EQ(children_of(main_window), std::vector<std::string>{"splash"}) << "adding twice leaves one relation";
  EXPECT_EQ(splash.record()->parent, "main");
  barrier();
  EXPECT_EQ(last_parent(bridge.seen(), "splash"), "main");

  // Re-adding orders the child above its siblings.
  ASSERT_TRUE(main_window.add_child(other));
  ASSERT_TRUE(main_window.add_child(splash));
  EXPECT_EQ(children_of(main_window), (std::vector<std::string>{"other", "splash"}));

  // A window cannot be its own child, nor the child of its child.
  for (const auto& [parent, child] : {std::pair{main_window, main_window}, std::pair{splash, main_window}}) {
    const auto refused = parent.add_child(child);
    ASSERT_FALSE(refused) << parent.label() << " > " << child.label();
    EXPECT_EQ(refused.error().kind, shell::ShellError::Kind::InvalidLabel);
  }

  // A child of another window moves to its new parent.
  ASSERT_TRUE(splash.add_child(other));
  EXPECT_EQ(children_of(main_window), std::vector<std::string>{"splash"});
  EXPECT_EQ(other.record()->parent, "splash");

  ASSERT_TRUE(main_window.remove_child(splash));
  ASSERT_TRUE(main_window.remove_child(splash)) << "removing a window that is no child does nothing";
  ASSERT_TRUE(main_window.remove_child(other)) << "nor does removing another window's child";
  EXPECT_TRUE(children_of(main_window).empty());
  EXPECT_FALSE(splash.record()->parent);
  EXPECT_EQ(other.record()->parent, "splash");
  barrier();
  EXPECT_EQ(last_parent(bridge.seen(), "splash"), "-");

  // A parent that goes leaves its children without a parent.
  ASSERT_TRUE(main_window.add_child(splash));
  ASSERT_TRUE(splash.destroy());
  EXPECT_TRUE(children_of(main_window).empty());
  EXPECT_FALSE(other.record()->parent);
  barrier();
  EXPECT_EQ(last_parent(bridge.seen(), "other"), "-");

  // Ordering a window to the front shows it without taking the focus.
  ASSERT_TRUE(other.order_front());
  EXPECT_EQ(other.is_visible(), true);
  EXPECT_EQ(other.is_focused(), false);
}

TEST_F(ShellTest, HistoryStepsPassTheNavigationHandlerAndReloadsAddNoEntry) {
  std::vector<std::string> loads;
  std::vector<std::string> asked;
  bool refuse_first = false;
  const std::string first = "http://127.0.0.1:3000/a";
  const std::string second = "http://127.0.0.1:3000/b";
  builder.invoke_handler(ping).setup([&](shell::App& app) -> std::expected<void, std::string> {
    auto made = app.create_window(
        shell::WindowBuilder("view")
            .url(first)
            .visible(false)
            .data_store_identifier({'s', 't', 'o', 'r', 'e', '-', 'o', 'f', '-', 's', 'i', 'x', 't', 'e', 'e', 'n'})
            .on_navigation([&](const std::string& url) {
              std::lock_guard lock(mutex);
              asked.push_back(url);
              return !(refuse_first && url == first);
            })
            .on_page_load([&](shell::Window&, const std::string& url, shell::PageLoadEvent event) {
              std::lock_guard lock(mutex);
              loads.push_back((event == shell::PageLoadEvent::Started ? "started " : "finished ") + url);
            }));
    if (!made) return std::unexpected(made.error().message());
    return {};
  });
  start();
  barrier();
  auto view = *app->window("view");
  // Two barriers: the end of a load is queued while its start is handled.
  const auto settled_loads = [&] {
    barrier();
    barrier();
    std::lock_guard lock(mutex);
    return std::exchange(loads, {});
  };
  EXPECT_EQ(settled_loads(), (std::vector<std::string>{"started " + first, "finished " + first}));
  EXPECT_EQ(view.record()->data_store,
            (shell::DataStoreId{'s', 't', 'o', 'r', 'e', '-', 'o', 'f', '-', 's', 'i', 'x', 't', 'e', 'e', 'n'}));

  // At the start of the history "back" does nothing; a reload loads the page again, adding no entry.
  ASSERT_TRUE(view.eval("history.back()"));
  ASSERT_TRUE(view.reload());
  EXPECT_EQ(settled_loads(), (std::vector<std::string>{"started " + first, "finished " + first}));

  // Queued together from the main loop, so that each load starts before the one ahead finishes.
  app->post_main([view, second] {
    (void)view.navigate(second);
    (void)view.eval("history.back()");
    (void)view.eval("history.forward()");
    (void)view.eval("history.forward()");  // at the end: nothing
  });
  EXPECT_EQ(settled_loads(), (std::vector<std::string>{"started " + second, "started " + first, "started " + second,
                                                       "finished " + second}))
      << "a load that the next one overtakes never finishes";
  EXPECT_EQ(view.url(), second);

  // A step that the navigation handler refuses leaves the page and its place in the history.
  {
    std::lock_guard lock(mutex);
    refuse_first = true;
    asked.clear();
  }
  ASSERT_TRUE(view.eval("history.back()"));
  EXPECT_TRUE(settled_loads().empty());
  EXPECT_EQ(view.url(), second);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked, std::vector<std::string>{first});
    refuse_first = false;
  }

  // Back, then a new page: the entry ahead is gone, so "forward" leads nowhere.
  ASSERT_TRUE(view.eval("history.back()"));
  ASSERT_TRUE(view.navigate("http://127.0.0.1:3000/c"));
  ASSERT_TRUE(view.eval("history.forward()"));
  ASSERT_TRUE(view.eval("document.title"));  // recorded, nothing else
  settled_loads();
  EXPECT_EQ(view.url(), "http://127.0.0.1:3000/c");
  ASSERT_TRUE(view.eval("history.back()"));
  settled_loads();
  EXPECT_EQ(view.url(), first);

  EXPECT_EQ(view.evaluated_scripts(),
            (std::vector<std::string>{"history.back()", "history.back()", "history.forward()", "history.forward()",
                                      "history.back()", "history.back()", "history.forward()", "document.title",
                                      "history.back()"}));
  ASSERT_TRUE(view.destroy());
  EXPECT_FALSE(view.eval("history.back()"));
  EXPECT_FALSE(view.reload());
}

TEST_F(ShellTest, AnEventForOneWindowNamesItAndReachesNoneWhenItIsGone) {
  builder.setup(two_windows).invoke_handler(ping);
  start();
  barrier();
  ASSERT_TRUE(app->emit_to("splash", "pane:loaded", boost::json::value(1)));
  ASSERT_TRUE(app->emit_to("nobody", "pane:loaded", boost::json::value(2)));
  const auto refused = app->emit_to("main", "bad name", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, shell::ShellError::Kind::InvalidEventName);
  barrier();

  std::vector<std::string> events;
  for (const auto& line : bridge.seen()) {
    if (line.contains("event")) events.push_back(boost::json::serialize(line));
  }
  EXPECT_EQ(events, std::vector<std::string>{R"({"event":"pane:loaded","target":"splash","payload":1})"});
}

}  // namespace

}  // namespace shell_web_view_test

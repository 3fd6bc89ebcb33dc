/*
 * Checks the shell's permission layer as plain functions, with no running application. The default
 * capabilities are resolved once into a table that maps each call name to the window and origin
 * entries allowed to make it. decide, decide_call, origin_of and scheme_page are then probed with
 * exact inputs and near misses. Every decision reads the resolved table, so resolution comes
 * first. Each refusal is expected to carry one fixed message naming the call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/acl.hpp"

namespace shell_acl_test {

namespace {

using shell::OriginKind;

// Resolves the default capabilities on first use and gives every test the same table, so no test
// resolves them again.
const shell::PermissionTable& table() {
  static const shell::PermissionTable resolved = *shell::resolve_permissions(shell::default_capabilities());
  return resolved;
}

// Pins the table's shape: seven call names in all, three for main alone and four shared. For
// shared calls the main entry comes before the splash entry, so the order of entries is checked
// too.
TEST(Permissions, ResolvedTableGrantsExactlyTheWindowsTheirCalls) {
  const std::vector<std::string> main_only{"window:set_theme", "dialog:open", "deep-link:get_current"};
  const std::vector<std::string> both{"event:listen", "event:unlisten", "window:start_dragging",
                                      "window:toggle_maximize"};
  // Comparing the size makes an extra, unlisted call in the table fail the test, not only a
  // missing one.
  ASSERT_EQ(table().allowed.size(), main_only.size() + both.size());
  for (const auto& call : both) {
    SCOPED_TRACE(call);
    ASSERT_TRUE(table().allowed.contains(call));
    const auto& entries = table().allowed.at(call);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (shell::AclEntry{OriginKind::Local, {"main"}, {}}));
    EXPECT_EQ(entries[1], (shell::AclEntry{OriginKind::Local, {"splash"}, {}}));
  }
  for (const auto& call : main_only) {
    SCOPED_TRACE(call);
    ASSERT_TRUE(table().allowed.contains(call));
    EXPECT_EQ(table().allowed.at(call), (std::vector<shell::AclEntry>{{OriginKind::Local, {"main"}, {}}}));
  }
}

// Each case is one decision with its expected outcome. Window labels and call names match only
// exactly, so "Main", a trailing space or a capital "E" is refused like any unknown name.
TEST(Permissions, DecisionsByWindowOriginAndCall) {
  struct Case {
    const char* call;
    const char* window;
    OriginKind origin;
    bool allowed;
  };
  const Case cases[] = {
      // The main page may make all seven calls.
      {"event:listen", "main", OriginKind::Local, true},
      {"event:unlisten", "main", OriginKind::Local, true},
      {"window:start_dragging", "main", OriginKind::Local, true},
      {"window:toggle_maximize", "main", OriginKind::Local, true},
      {"window:set_theme", "main", OriginKind::Local, true},
      {"dialog:open", "main", OriginKind::Local, true},
      {"deep-link:get_current", "main", OriginKind::Local, true},
      // The splash page four.
      {"event:listen", "splash", OriginKind::Local, true},
      {"event:unlisten", "splash", OriginKind::Local, true},
      {"window:start_dragging", "splash", OriginKind::Local, true},
      {"window:toggle_maximize", "splash", OriginKind::Local, true},
      {"window:set_theme", "splash", OriginKind::Local, false},
      {"dialog:open", "splash", OriginKind::Local, false},
      {"deep-link:get_current", "splash", OriginKind::Local, false},
      // Known calls that nobody is granted.
      {"event:emit", "main", OriginKind::Local, false},
      {"window:set_size", "main", OriginKind::Local, false},
      {"process:exit", "main", OriginKind::Local, false},
      {"updater:check", "main", OriginKind::Local, false},
      {"window-state:save_window_state", "main", OriginKind::Local, false},
      // Outside pages get nothing, even in the main window.
      {"event:listen", "main", OriginKind::Remote, false},
      {"window:start_dragging", "splash", OriginKind::Remote, false},
      // Other windows get nothing.
      {"event:listen", "browser-pane", OriginKind::Local, false},
      {"event:listen", "Main", OriginKind::Local, false},
      // Unknown names and near misses.
      {"event:listen ", "main", OriginKind::Local, false},
      {"Event:listen", "main", OriginKind::Local, false},
      {"launch_ready", "main", OriginKind::Local, false},
  };
  // The trace names the call and window, so a failing row can be found among the many cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " from " + c.window);
    auto decision = shell::decide(table(), c.call, c.window, c.origin);
    EXPECT_EQ(decision.has_value(), c.allowed);
    // error() is read only for refused cases, where decide holds no value; the text always names
    // the refused call.
    if (!c.allowed) {
      EXPECT_EQ(decision.error(), "Command " + std::string(c.call) + " not allowed by ACL");
    }
  }
}

// Only the app scheme with the host exactly localhost is local. The scheme's letter case, a port,
// a path, a query or a fragment leaves the result unchanged. A longer host, another host, a
// missing "//", another scheme, an empty string or text with no scheme gives Remote.
TEST(Permissions, OriginOfTheCallingPage) {
  struct Case {
    const char* address;
    OriginKind origin;
  };
  const Case cases[] = {
      {"app://localhost/index.html", OriginKind::Local},
      {"app://localhost", OriginKind::Local},
      {"app://localhost:8080/x?y#z", OriginKind::Local},
      {"APP://localhost/", OriginKind::Local},
      {"app://localhost.evil.example/", OriginKind::Remote},
      {"app://other/index.html", OriginKind::Remote},
      {"app:localhost/index.html", OriginKind::Remote},
      // Pages of the render scheme are agent-written, never the application's own.
      {"vantrel-render://localhost/t/1/page.html", OriginKind::Remote},
      {"vantrel-render://elsewhere/page.html", OriginKind::Remote},
      {"https://example.com/", OriginKind::Remote},
      {"http://localhost:3003/", OriginKind::Remote},
      {"file:///etc/passwd", OriginKind::Remote},
      {"about:blank", OriginKind::Remote},
      {"", OriginKind::Remote},
      {"no scheme here", OriginKind::Remote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(shell::origin_of(c.address), c.origin);
  }
}

// A page of a registered scheme makes no shell call, whatever the window grants; the same calls
// from the app page of the same window pass.
TEST(Permissions, PagesOfARegisteredSchemeMakeNoShellCall) {
  const std::vector<std::string> registered{"vantrel-render"};
  // All four count as pages of the registered scheme: a different letter case, another host and a
  // form without "//" included.
  const char* const render_pages[] = {
      "vantrel-render://localhost/t/a/p.html",
      "VANTREL-Render://localhost/t/a/p.html",
      "vantrel-render://elsewhere/p.html",
      "vantrel-render:p.html",
  };
  struct Granted {
    const char* call;
    const char* window;
  };
  const Granted granted[] = {
      {"event:listen", "main"},          {"event:unlisten", "main"}, {"window:start_dragging", "main"},
      {"window:toggle_maximize", "main"}, {"window:set_theme", "main"}, {"dialog:open", "main"},
      {"deep-link:get_current", "main"},  {"event:listen", "splash"}, {"event:unlisten", "splash"},
      {"window:start_dragging", "splash"}, {"window:toggle_maximize", "splash"},
  };
  for (const auto& g : granted) {
    SCOPED_TRACE(std::string(g.call) + " from " + g.window);
    // The app page of the same window is allowed the call, so each refusal in the inner loop comes
    // from the page's scheme alone, not from a missing grant.
    EXPECT_TRUE(shell::decide_call(table(), g.call, g.window, "app://localhost/index.html", registered));
    for (const char* page : render_pages) {
      SCOPED_TRACE(page);
      EXPECT_TRUE(shell::scheme_page(page, registered));
      auto decision = shell::decide_call(table(), g.call, g.window, page, registered);
      ASSERT_FALSE(decision);
      EXPECT_EQ(decision.error(), "Command " + std::string(g.call) + " not allowed by ACL");
    }
    // Even a capability that grants outside pages does not reach a render page.
    auto open = shell::resolve_permissions({{"open", {g.window}, {}, OriginKind::Remote, {g.call}}});
    ASSERT_TRUE(open);
    // An ordinary outside page passes under this table, which shows the render-page refusal below
    // is not merely an origin refusal.
    EXPECT_TRUE(shell::decide_call(*open, g.call, g.window, "https://example.com/", registered));
    EXPECT_FALSE(shell::decide_call(*open, g.call, g.window, render_pages[0], registered));
    // An unknown address is an outside page.
    EXPECT_FALSE(shell::decide_call(table(), g.call, g.window, std::nullopt, registered));
  }
  // Near misses that must not count as render pages: a longer scheme name, another scheme, the
  // name used as a host, the bare name without a colon, and an empty string.
  for (const char* other : {"app://localhost/index.html", "vantrel-renderer://localhost/", "vantrel://open",
                            "https://vantrel-render.example/", "vantrel-render", ""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(shell::scheme_page(other, registered));
  }
}

TEST(Permissions, CapabilitiesThatCannotBeResolvedAreRefused) {
  // A capability naming an unknown call fails resolution, and the error text names that call.
  auto unknown = shell::resolve_permissions({{"x", {"main"}, {}, OriginKind::Local, {"window:fly"}}});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("window:fly"), std::string::npos);

  // Two capabilities with the same identifier fail resolution, even with different windows and no
  // calls.
  auto twice = shell::resolve_permissions({{"x", {"main"}, {}, OriginKind::Local, {}}, {"x", {"splash"}, {}, OriginKind::Local, {}}});
  EXPECT_FALSE(twice);

  const auto capabilities = shell::default_capabilities();
  // Every call the first default capability grants must be one the shell knows.
  for (const auto& call : capabilities[0].calls) EXPECT_TRUE(shell::is_known_shell_call(call));
}

}  // namespace

}  // namespace shell_acl_test

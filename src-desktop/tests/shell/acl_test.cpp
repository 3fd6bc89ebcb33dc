#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/acl.hpp"

namespace {

using shell::OriginKind;

const shell::PermissionTable& table() {
  static const shell::PermissionTable resolved = *shell::resolve_permissions(shell::default_capabilities());
  return resolved;
}

TEST(Permissions, ResolvedTableGrantsExactlyTheWindowsTheirCalls) {
  const std::vector<std::string> main_only{"window:set_theme", "dialog:open", "deep-link:get_current"};
  const std::vector<std::string> both{"event:listen", "event:unlisten", "window:start_dragging",
                                      "window:toggle_maximize"};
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
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " from " + c.window);
    auto decision = shell::decide(table(), c.call, c.window, c.origin);
    EXPECT_EQ(decision.has_value(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(decision.error(), "Command " + std::string(c.call) + " not allowed by ACL");
    }
  }
}

TEST(Permissions, OriginOfTheCallingPage) {
  const std::vector<std::string> registered{"vantrel-render"};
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
      {"vantrel-render://localhost/t/1/page.html", OriginKind::Local},
      {"vantrel-render://elsewhere/page.html", OriginKind::Local},
      {"https://example.com/", OriginKind::Remote},
      {"http://localhost:3003/", OriginKind::Remote},
      {"file:///etc/passwd", OriginKind::Remote},
      {"about:blank", OriginKind::Remote},
      {"", OriginKind::Remote},
      {"no scheme here", OriginKind::Remote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(shell::origin_of(c.address, registered), c.origin);
  }
  EXPECT_EQ(shell::origin_of("vantrel-render://localhost/", {}), OriginKind::Remote);
}

TEST(Permissions, CapabilitiesThatCannotBeResolvedAreRefused) {
  auto unknown = shell::resolve_permissions({{"x", {"main"}, {}, OriginKind::Local, {"window:fly"}}});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("window:fly"), std::string::npos);

  auto twice = shell::resolve_permissions({{"x", {"main"}, {}, OriginKind::Local, {}}, {"x", {"splash"}, {}, OriginKind::Local, {}}});
  EXPECT_FALSE(twice);

  const auto capabilities = shell::default_capabilities();
  for (const auto& call : capabilities[0].calls) EXPECT_TRUE(shell::is_known_shell_call(call));
}

}  // namespace

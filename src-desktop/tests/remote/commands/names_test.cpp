// The set of names a remote browser may call, against the desktop's command table.

#include "remote/commands/names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "commands/table.hpp"
#include "remote/commands/route.hpp"

namespace remote_commands_names_test {
namespace {

// The desktop commands a remote browser may not call.
constexpr std::string_view refused[] = {
    // Software updates
    "install_app_update", "download_app_update", "check_app_update", "set_install_at_launch", "set_update_channel",
    "get_update_status",
    // The end of the window's launch
    "launch_ready",
    // Remote access itself
    "rotate_remote_token", "stop_remote_access", "start_remote_access", "remote_status",
    // The browser pane and page automation
    "browser_pane_forward", "browser_pane_back", "browser_pane_reload", "browser_pane_navigate",
    "browser_pane_set_bounds", "browser_pane_hide", "browser_pane_show", "automation_result",
    // Opening outside links and agent links on this machine
    "open_external_url", "open_agent_request_url", "open_agent_link",
    // The GitHub command-line sign-in
    "start_github_cli_login", "finish_github_cli_login", "cancel_github_cli_login",
    // Single git and file commands
    "preview_branch_deletion", "fetch_remotes_quietly", "get_worktree_status", "begin_file_edit",
    "finish_file_edit",
    // The host's power source
    "host_power",
    // Agent browser views and device control
    "capture_browser_page", "close_browser_view", "read_browser_view", "open_browser_view", "agent_browser_pages",
    "capture_device", "close_device_view", "read_device_view", "open_device_view", "set_agent_device_access",
    "run_device_action", "device_settings", "start_device_run", "set_run_profile", "get_run_profile",
    "detect_ios_project", "shutdown_device", "boot_device", "disable_device_previews", "setup_device_previews",
    "device_preview_status",
    // Quota sign-in and tracking
    "start_quota_login", "submit_quota_login_code", "finish_quota_login", "cancel_quota_login",
    "disable_quota_tracking",
    // External editors
    "open_in_external_editor", "list_external_editors",
    // The telemetry setting
    "set_telemetry_enabled",
};

TEST(RemoteNames, RoutedAndRefusedSplitTheDesktopTableAndTheRemoteOnlyNames) {
  using remote::commands::remote_only_names;
  using remote::commands::routed_names;
  const std::set<std::string_view> routed(routed_names.begin(), routed_names.end());
  const std::set<std::string_view> refused_set(std::begin(refused), std::end(refused));
  EXPECT_EQ(routed.size(), routed_names.size()) << "a routed name is listed twice";
  EXPECT_EQ(refused_set.size(), std::size(refused)) << "a refused name is listed twice";

  std::set<std::string_view> expected;
  for (const auto& entry : commands::command_table) expected.insert(entry.name);
  for (const auto& entry : remote_only_names) {
    EXPECT_EQ(commands::find_command(entry.name), nullptr) << entry.name << " is a desktop command";
    expected.insert(entry.name);
  }
  std::set<std::string_view> both;
  std::set_intersection(routed.begin(), routed.end(), refused_set.begin(), refused_set.end(),
                        std::inserter(both, both.end()));
  EXPECT_EQ(both, std::set<std::string_view>{});
  std::set<std::string_view> all = routed;
  all.insert(refused_set.begin(), refused_set.end());
  EXPECT_EQ(all, expected);
}

TEST(RemoteNames, EveryRoutedNameHasAHandlerAndNoRefusedOneHas) {
  for (std::string_view name : remote::commands::routed_names) EXPECT_TRUE(remote::commands::routed(name)) << name;
  for (std::string_view name : refused) EXPECT_FALSE(remote::commands::routed(name)) << name;
}

}  // namespace
}  // namespace remote_commands_names_test

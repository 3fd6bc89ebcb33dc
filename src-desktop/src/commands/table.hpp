/*
 * Holds a compile-time array of command entries, sized 213 and grouped by family, with a constexpr
 * lookup by name. Router::add calls find_command whenever a handler is registered. A name that is
 * absent here and from the router's extra entries, or that is registered with the other mode,
 * throws std::logic_error. So the table decides at start-up which names may have handlers and
 * whether each runs synchronously or as a task. When a call arrives, the router looks only in its
 * own map of registered handlers, and it reads only each entry's name and mode.
 */
#pragma once

// The fixed table of the front end's commands: every name the router knows, with the mode it runs
// in and the family that holds its handler. Nothing here depends on Asio.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace commands {

// Router::add compares the registering call's mode against this value and throws std::logic_error
// when they differ. That mode is add_sync's or add_async's, or the one share reads from the other
// router.
enum class Mode : std::uint8_t {
  // This holds for Router::dispatch. When another router awaits the call through Router::run, a
  // sync handler runs on the blocking pool instead, and its answer is returned to the awaiting
  // task.
  sync,   // runs on the main thread inside the shell's delivery of the call
  // Router::dispatch spawns the task and returns at once; the task answers the shell call when the
  // handler's awaitable completes, or with a fault answer if it throws.
  async,  // runs as one task on the async runtime
};

// The command families, in the table's order. Each family's handlers live in
// commands/<family>.hpp/.cpp (split further by topic where a family is large) and are registered
// by its register_<family>(Router&), which register_all calls.
enum class Family : std::uint8_t {
  // Its only table entry is launch_ready, which is sync.
  app,         // application start-up, windows and command dispatch
  // Two of its names are sync, open_agent_link and close_agent_thread; the rest run as tasks.
  chat,        // chat threads, messages, turns and their changes
  // Eleven sync names, mostly the recent-repository list and the worktree location. Eleven async
  // ones, among them clones, worktree changes and opening or closing a repository.
  projects,    // repositories, recent projects, clones and worktrees
  // Only begin_file_edit and finish_file_edit are sync. The working-file commands for listing,
  // reading, saving, creating, renaming and deleting are all async, as
  // register_repository_working_files declares them.
  repository,  // the repository view and the working-file editor
  // set_branch_archived and list_archived_branches are its only sync names.
  changes,     // changes to a worktree and its branches
  // Three sync names (removing and listing accounts, cancelling the GitHub CLI login); the other
  // names are async.
  forge,       // pull requests, reviews and forge accounts
  // Its table entries are the terminal commands, three of them sync, and list_external_editors;
  // the run-profile names are listed under agents.
  workspace,   // terminals, run profiles and workspace activity
  // Six sync names, among them start_quota_login, whose cancel, code and finish steps are listed
  // under quotas.
  agents,      // agent instances and models, quota refresh, the agent browser, devices, run profiles
  // Three sync names; disable_quota_tracking and finish_quota_login are async.
  quotas,      // usage-quota sign-in
  // All eight names are sync: the browser_pane_* calls and automation_result.
  browser,     // the agent browser and page rendering
  // The two trusted-link-host names are sync; open_external_url is async.
  links,       // outside links and the links server
  // Five sync names (update status, Jira account listing and removal, telemetry capture and
  // status); the other ten are async.
  host,        // updates, telemetry, Jira and the host
  // All four names are sync; their handlers are registered by register_settings_remote in
  // commands/settings/remote_access.
  remote,      // the remote-access server
};

// A literal type, so the whole table is built at compile time; the router reads only `name` and
// `mode` from an entry.
struct CommandEntry {
  // Views string literals with static storage, so an entry pointer from find_command stays valid
  // for the whole program; the router keys its own map by a std::string copy of the registered
  // name.
  std::string_view name;
  // Decides whether the name may be registered with add_sync or with add_async.
  Mode mode;
  // The family that holds the handler.
  Family family;
};

// Grouped by family; within a group the synchronous names first, in the router's order.
inline constexpr std::array<CommandEntry, 213> command_table{{
    // Application start-up, windows and command dispatch
    {"launch_ready", Mode::sync, Family::app},
    // Chat commands
    {"open_agent_link", Mode::sync, Family::chat},
    {"close_agent_thread", Mode::sync, Family::chat},
    {"set_agent_model", Mode::async, Family::chat},
    {"set_agent_mode", Mode::async, Family::chat},
    {"stop_agent_session", Mode::async, Family::chat},
    {"interrupt_agent_turn", Mode::async, Family::chat},
    {"respond_agent_request", Mode::async, Family::chat},
    {"open_agent_request_url", Mode::async, Family::chat},
    {"read_agent_attachment_text", Mode::async, Family::chat},
    {"read_agent_attachment", Mode::async, Family::chat},
    {"agent_checkpoint_file_diff", Mode::async, Family::chat},
    {"agent_turn_changes", Mode::async, Family::chat},
    {"cancel_queued_agent_message", Mode::async, Family::chat},
    {"edit_queued_agent_message", Mode::async, Family::chat},
    {"send_queued_agent_message_now", Mode::async, Family::chat},
    {"resume_agent_queue", Mode::async, Family::chat},
    {"send_agent_message", Mode::async, Family::chat},
    {"open_agent_thread", Mode::async, Family::chat},
    {"remove_agent_thread_pull_request", Mode::async, Family::chat},
    {"add_agent_thread_pull_requests", Mode::async, Family::chat},
    {"set_agent_thread_archived", Mode::async, Family::chat},
    {"set_agent_limit_recovery", Mode::async, Family::chat},
    {"rename_agent_thread", Mode::async, Family::chat},
    {"create_agent_thread", Mode::async, Family::chat},
    {"list_project_agent_threads", Mode::async, Family::chat},
    {"list_agent_threads", Mode::async, Family::chat},
    // Projects and worktrees
    {"take_launch_repositories", Mode::sync, Family::projects},
    {"cancel_clone", Mode::sync, Family::projects},
    {"project_parent", Mode::sync, Family::projects},
    {"reveal_recent_repository", Mode::sync, Family::projects},
    {"restore_recent_repository", Mode::sync, Family::projects},
    {"pin_recent_repository", Mode::sync, Family::projects},
    {"forget_recent_repository", Mode::sync, Family::projects},
    {"list_recent_repositories", Mode::sync, Family::projects},
    {"set_worktree_location", Mode::sync, Family::projects},
    {"get_worktree_location", Mode::sync, Family::projects},
    {"repository_folder_exists", Mode::sync, Family::projects},
    {"create_worktree", Mode::async, Family::projects},
    {"clone_repository", Mode::async, Family::projects},
    {"search_hosted_repositories", Mode::async, Family::projects},
    {"get_project_icon", Mode::async, Family::projects},
    {"list_local_project_remotes", Mode::async, Family::projects},
    {"restore_worktree", Mode::async, Family::projects},
    {"prune_worktrees", Mode::async, Family::projects},
    {"remove_worktree", Mode::async, Family::projects},
    {"preview_worktree_removal", Mode::async, Family::projects},
    {"close_repository", Mode::async, Family::projects},
    {"open_repository", Mode::async, Family::projects},
    // Repository and file commands
    {"finish_file_edit", Mode::sync, Family::repository},
    {"begin_file_edit", Mode::sync, Family::repository},
    {"list_remotes", Mode::async, Family::repository},
    {"get_file_contents", Mode::async, Family::repository},
    {"get_target_diff_stat", Mode::async, Family::repository},
    {"get_base_changes", Mode::async, Family::repository},
    {"get_file_diff", Mode::async, Family::repository},
    {"get_commit_detail", Mode::async, Family::repository},
    {"get_commits", Mode::async, Family::repository},
    {"get_commit_context", Mode::async, Family::repository},
    {"get_worktree_status", Mode::async, Family::repository},
    {"get_status", Mode::async, Family::repository},
    {"get_branches", Mode::async, Family::repository},
    {"get_author_avatars", Mode::async, Family::repository},
    {"get_commit_requests", Mode::async, Family::repository},
    {"get_repository_file", Mode::async, Family::repository},
    {"get_repository_tree", Mode::async, Family::repository},
    {"create_working_directory", Mode::async, Family::repository},
    {"delete_working_path", Mode::async, Family::repository},
    {"rename_working_path", Mode::async, Family::repository},
    {"create_working_file", Mode::async, Family::repository},
    {"list_working_files", Mode::async, Family::repository},
    {"save_working_file", Mode::async, Family::repository},
    {"read_working_file", Mode::async, Family::repository},
    {"get_workspace_activity", Mode::async, Family::repository},
    {"git_version", Mode::async, Family::repository},
    {"open_in_external_editor", Mode::async, Family::repository},
    // Change and branch commands
    {"set_branch_archived", Mode::sync, Family::changes},
    {"list_archived_branches", Mode::sync, Family::changes},
    {"reset_to_commit", Mode::async, Family::changes},
    {"preview_reset", Mode::async, Family::changes},
    {"undo_discard", Mode::async, Family::changes},
    {"discard_all_changes", Mode::async, Family::changes},
    {"discard_changes", Mode::async, Family::changes},
    {"drop_stash", Mode::async, Family::changes},
    {"apply_stash", Mode::async, Family::changes},
    {"save_stash", Mode::async, Family::changes},
    {"create_tag", Mode::async, Family::changes},
    {"push_local_branch", Mode::async, Family::changes},
    {"push_branch", Mode::async, Family::changes},
    {"rebase_branch", Mode::async, Family::changes},
    {"merge_branch", Mode::async, Family::changes},
    {"predict_request_conflicts", Mode::async, Family::changes},
    {"checkout_pull_request", Mode::async, Family::changes},
    {"delete_branches", Mode::async, Family::changes},
    {"preview_branch_deletion", Mode::async, Family::changes},
    {"preview_merged_branches", Mode::async, Family::changes},
    {"delete_branch", Mode::async, Family::changes},
    {"rename_branch", Mode::async, Family::changes},
    {"create_branch", Mode::async, Family::changes},
    {"checkout_commit", Mode::async, Family::changes},
    {"checkout_branch", Mode::async, Family::changes},
    {"track_remote_branch", Mode::async, Family::changes},
    {"push", Mode::async, Family::changes},
    {"pull", Mode::async, Family::changes},
    {"fetch_remotes_quietly", Mode::async, Family::changes},
    {"fetch_remotes", Mode::async, Family::changes},
    {"create_commit", Mode::async, Family::changes},
    {"stage_files", Mode::async, Family::changes},
    // Forge commands
    {"remove_forge_account", Mode::sync, Family::forge},
    {"cancel_github_cli_login", Mode::sync, Family::forge},
    {"list_forge_accounts", Mode::sync, Family::forge},
    {"finish_github_cli_login", Mode::async, Family::forge},
    {"start_github_cli_login", Mode::async, Family::forge},
    {"import_github_cli_account", Mode::async, Family::forge},
    {"get_github_cli_status", Mode::async, Family::forge},
    {"add_forge_account", Mode::async, Family::forge},
    {"refresh_forge_account", Mode::async, Family::forge},
    {"get_pull_request_file", Mode::async, Family::forge},
    {"get_pull_request_tree", Mode::async, Family::forge},
    {"draft_commit_message", Mode::async, Family::forge},
    {"draft_pull_request_text", Mode::async, Family::forge},
    {"check_pull_request_base", Mode::async, Family::forge},
    {"set_request_target", Mode::async, Family::forge},
    {"get_request_targets", Mode::async, Family::forge},
    {"create_pull_request", Mode::async, Family::forge},
    {"set_pull_request_file_viewed", Mode::async, Family::forge},
    {"set_pull_request_thread_resolved", Mode::async, Family::forge},
    {"submit_pull_request_review", Mode::async, Family::forge},
    {"post_pull_request_comment", Mode::async, Family::forge},
    {"set_pull_request_state", Mode::async, Family::forge},
    {"merge_pull_request", Mode::async, Family::forge},
    {"set_pull_request_approval", Mode::async, Family::forge},
    {"get_pull_request", Mode::async, Family::forge},
    {"list_pull_requests", Mode::async, Family::forge},
    {"update_moved_origin", Mode::async, Family::forge},
    {"get_forge", Mode::async, Family::forge},
    // Workspace services
    {"stop_terminal", Mode::sync, Family::workspace},
    {"read_terminal", Mode::sync, Family::workspace},
    {"list_terminals", Mode::sync, Family::workspace},
    {"close_terminal", Mode::async, Family::workspace},
    {"resize_terminal", Mode::async, Family::workspace},
    {"write_terminal", Mode::async, Family::workspace},
    {"list_external_editors", Mode::async, Family::workspace},
    {"start_terminal", Mode::async, Family::workspace},
    // Agent commands
    {"close_browser_view", Mode::sync, Family::agents},
    {"read_browser_view", Mode::sync, Family::agents},
    {"close_device_view", Mode::sync, Family::agents},
    {"read_device_view", Mode::sync, Family::agents},
    {"start_quota_login", Mode::sync, Family::agents},
    {"list_agent_instances", Mode::sync, Family::agents},
    {"list_instance_models", Mode::async, Family::agents},
    {"list_agent_models", Mode::async, Family::agents},
    {"update_agent_instance", Mode::async, Family::agents},
    {"capture_browser_page", Mode::async, Family::agents},
    {"open_browser_view", Mode::async, Family::agents},
    {"agent_browser_pages", Mode::async, Family::agents},
    {"capture_device", Mode::async, Family::agents},
    {"open_device_view", Mode::async, Family::agents},
    {"set_agent_device_access", Mode::async, Family::agents},
    {"run_device_action", Mode::async, Family::agents},
    {"device_settings", Mode::async, Family::agents},
    {"start_device_run", Mode::async, Family::agents},
    {"set_run_profile", Mode::async, Family::agents},
    {"get_run_profile", Mode::async, Family::agents},
    {"detect_ios_project", Mode::async, Family::agents},
    {"shutdown_device", Mode::async, Family::agents},
    {"boot_device", Mode::async, Family::agents},
    {"disable_device_previews", Mode::async, Family::agents},
    {"setup_device_previews", Mode::async, Family::agents},
    {"device_preview_status", Mode::async, Family::agents},
    {"stop_agent_browser", Mode::async, Family::agents},
    {"start_agent_browser", Mode::async, Family::agents},
    {"save_agent_browser", Mode::async, Family::agents},
    {"get_agent_browser", Mode::async, Family::agents},
    {"probe_agent_instance", Mode::async, Family::agents},
    {"refresh_quota", Mode::async, Family::agents},
    {"remove_agent_instance", Mode::async, Family::agents},
    {"save_agent_instance", Mode::async, Family::agents},
    // Usage quotas
    {"cancel_quota_login", Mode::sync, Family::quotas},
    {"submit_quota_login_code", Mode::sync, Family::quotas},
    {"list_quota_accounts", Mode::sync, Family::quotas},
    {"disable_quota_tracking", Mode::async, Family::quotas},
    {"finish_quota_login", Mode::async, Family::quotas},
    // Browser and page rendering
    {"browser_pane_forward", Mode::sync, Family::browser},
    {"browser_pane_back", Mode::sync, Family::browser},
    {"browser_pane_reload", Mode::sync, Family::browser},
    {"browser_pane_navigate", Mode::sync, Family::browser},
    {"browser_pane_set_bounds", Mode::sync, Family::browser},
    {"browser_pane_hide", Mode::sync, Family::browser},
    {"browser_pane_show", Mode::sync, Family::browser},
    {"automation_result", Mode::sync, Family::browser},
    // Links server
    {"remove_trusted_link_host", Mode::sync, Family::links},
    {"list_trusted_link_hosts", Mode::sync, Family::links},
    {"open_external_url", Mode::async, Family::links},
    // Host services
    {"get_update_status", Mode::sync, Family::host},
    {"remove_jira_account", Mode::sync, Family::host},
    {"list_jira_accounts", Mode::sync, Family::host},
    {"capture_telemetry", Mode::sync, Family::host},
    {"get_telemetry_status", Mode::sync, Family::host},
    {"install_app_update", Mode::async, Family::host},
    {"download_app_update", Mode::async, Family::host},
    {"check_app_update", Mode::async, Family::host},
    {"set_install_at_launch", Mode::async, Family::host},
    {"set_update_channel", Mode::async, Family::host},
    {"get_jira_issue", Mode::async, Family::host},
    {"sync_jira_projects", Mode::async, Family::host},
    {"add_jira_account", Mode::async, Family::host},
    {"host_power", Mode::async, Family::host},
    {"set_telemetry_enabled", Mode::async, Family::host},
    // Remote access server
    {"rotate_remote_token", Mode::sync, Family::remote},
    {"stop_remote_access", Mode::sync, Family::remote},
    {"start_remote_access", Mode::sync, Family::remote},
    {"remote_status", Mode::sync, Family::remote},
}};

// The entry whose name equals `name` byte for byte, or null.
constexpr const CommandEntry* find_command(std::string_view name) {
  // A linear scan of the whole table with one comparison per entry. It runs when handlers are
  // registered, while incoming calls are looked up only in the router's hash map. Being constexpr,
  // it can also be evaluated at compile time. Example: "launch_ready" finds the first entry, while
  // "Launch_ready" finds nothing.
  for (const CommandEntry& entry : command_table)
    if (entry.name == name) return &entry;
  // Router::add then looks in the router's extra entries, and throws std::logic_error when the
  // name is not there either.
  return nullptr;
}

}  // namespace commands

#pragma once

// The names a remote browser may call: the desktop commands offered through remote access, and the
// two that exist only for remote callers. Every other desktop command is refused remotely (software
// updates, the remote-access switches, the browser pane and device views, sign-ins that need the
// desktop, outside openers and editors, settings that belong to the desktop's user).

#include <array>
#include <string_view>

#include "commands/table.hpp"

namespace remote::commands {

// Only for remote callers: the link of an agent's request (the desktop opens it instead), and the
// probe that keeps the browser's socket alive.
inline constexpr std::array<::commands::CommandEntry, 2> remote_only_names{{
    {"get_agent_request_url", ::commands::Mode::async, ::commands::Family::chat},
    {"remote_probe", ::commands::Mode::async, ::commands::Family::remote},
}};

inline constexpr std::array<std::string_view, 155> routed_names{{
    // Answered by the routing itself
    "remote_probe", "close_repository", "take_launch_repositories",
    // Projects and worktrees
    "create_worktree", "cancel_clone", "clone_repository", "project_parent", "search_hosted_repositories",
    "get_project_icon", "reveal_recent_repository", "list_local_project_remotes", "restore_recent_repository",
    "pin_recent_repository", "forget_recent_repository", "list_recent_repositories", "set_worktree_location",
    "get_worktree_location", "repository_folder_exists", "restore_worktree", "prune_worktrees", "remove_worktree",
    "preview_worktree_removal", "open_repository",
    // Chat
    "set_agent_model", "set_agent_mode", "stop_agent_session", "interrupt_agent_turn", "respond_agent_request",
    "read_agent_attachment_text", "read_agent_attachment", "agent_checkpoint_file_diff", "agent_turn_changes",
    "cancel_queued_agent_message", "edit_queued_agent_message", "send_queued_agent_message_now",
    "resume_agent_queue", "send_agent_message", "close_agent_thread", "open_agent_thread",
    "remove_agent_thread_pull_request", "add_agent_thread_pull_requests", "set_agent_thread_archived",
    "set_agent_limit_recovery", "rename_agent_thread", "create_agent_thread", "list_project_agent_threads",
    "list_agent_threads", "get_agent_request_url",
    // Forges and pull requests
    "remove_forge_account", "import_github_cli_account", "get_github_cli_status", "add_forge_account",
    "refresh_forge_account", "list_forge_accounts", "get_pull_request_file", "get_pull_request_tree",
    "draft_commit_message", "draft_pull_request_text", "check_pull_request_base", "set_request_target",
    "get_request_targets", "create_pull_request", "set_pull_request_file_viewed",
    "set_pull_request_thread_resolved", "submit_pull_request_review", "post_pull_request_comment",
    "set_pull_request_state", "merge_pull_request", "set_pull_request_approval", "get_pull_request",
    "list_pull_requests", "update_moved_origin", "get_forge",
    // The repository view and working files
    "list_remotes", "get_file_contents", "get_target_diff_stat", "get_base_changes", "get_file_diff",
    "get_commit_detail", "get_commits", "get_commit_context", "get_status", "get_branches", "get_author_avatars",
    "get_commit_requests", "get_repository_file", "get_repository_tree", "create_working_directory",
    "delete_working_path", "rename_working_path", "create_working_file", "list_working_files", "save_working_file",
    "read_working_file", "get_workspace_activity", "git_version",
    // Terminals
    "start_terminal", "close_terminal", "stop_terminal", "resize_terminal", "write_terminal", "read_terminal",
    "list_terminals",
    // Changes
    "reset_to_commit", "preview_reset", "undo_discard", "discard_all_changes", "discard_changes", "drop_stash",
    "apply_stash", "save_stash", "predict_request_conflicts", "checkout_pull_request", "checkout_commit",
    "checkout_branch", "push", "pull", "fetch_remotes", "create_commit", "stage_files",
    // Branches
    "create_tag", "push_local_branch", "push_branch", "rebase_branch", "merge_branch", "delete_branches",
    "preview_merged_branches", "delete_branch", "rename_branch", "create_branch", "track_remote_branch",
    "set_branch_archived", "list_archived_branches",
    // Agents, quotas, links, Jira and telemetry
    "remove_trusted_link_host", "list_trusted_link_hosts", "get_jira_issue", "remove_jira_account",
    "sync_jira_projects", "add_jira_account", "list_jira_accounts", "list_instance_models", "list_agent_models",
    "update_agent_instance", "stop_agent_browser", "start_agent_browser", "save_agent_browser", "get_agent_browser",
    "probe_agent_instance", "refresh_quota", "list_quota_accounts", "remove_agent_instance", "save_agent_instance",
    "list_agent_instances", "capture_telemetry", "get_telemetry_status",
}};

}  // namespace remote::commands

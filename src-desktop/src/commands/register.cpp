/*
 * Holds the single list of command registrations: each register_<family>_<topic> call declares one
 * topic's commands on the router.
 */
#include "commands/register.hpp"

#include "commands/agents/browser.hpp"
#include "commands/agents/browser_views.hpp"
#include "commands/agents/devices.hpp"
#include "commands/agents/instances.hpp"
#include "commands/agents/ios.hpp"
#include "commands/agents/quota.hpp"
#include "commands/agents/quota_login.hpp"
#include "commands/agents/run_profiles.hpp"
#include "commands/browser_pane.hpp"
#include "commands/host/jira.hpp"
#include "commands/host/telemetry.hpp"
#include "commands/changes/archived_branches.hpp"
#include "commands/changes/branch_deletion.hpp"
#include "commands/changes/branch_refs.hpp"
#include "commands/changes/checkout.hpp"
#include "commands/changes/commit.hpp"
#include "commands/changes/discard.hpp"
#include "commands/changes/fetch_pull.hpp"
#include "commands/changes/merge_rebase.hpp"
#include "commands/changes/merged_preview.hpp"
#include "commands/changes/pull_request_heads.hpp"
#include "commands/changes/push.hpp"
#include "commands/changes/push_branch.hpp"
#include "commands/changes/reset.hpp"
#include "commands/changes/stash.hpp"
#include "commands/chat/archive.hpp"
#include "commands/chat/attachments.hpp"
#include "commands/chat/links.hpp"
#include "commands/chat/messages.hpp"
#include "commands/chat/pull_requests.hpp"
#include "commands/chat/threads.hpp"
#include "commands/chat/turn_changes.hpp"
#include "commands/forge/accounts.hpp"
#include "commands/forge/cli_login.hpp"
#include "commands/forge/drafting.hpp"
#include "commands/forge/moved_origin.hpp"
#include "commands/forge/pull_requests.hpp"
#include "commands/forge/resolve.hpp"
#include "commands/forge/reviews.hpp"
#include "commands/forge/state.hpp"
#include "commands/forge/targets.hpp"
#include "commands/host/outside_links.hpp"
#include "commands/host/power.hpp"
#include "commands/host/trusted_links.hpp"
#include "commands/host/updates.hpp"
#include "commands/projects/hosted.hpp"
#include "commands/projects/recents.hpp"
#include "commands/projects/repositories.hpp"
#include "commands/projects/worktrees.hpp"
#include "commands/quotas/accounts.hpp"
#include "commands/quotas/login.hpp"
#include "commands/repository/activity.hpp"
#include "commands/repository/avatars.hpp"
#include "commands/repository/base_changes.hpp"
#include "commands/repository/branch_list.hpp"
#include "commands/repository/commit_requests.hpp"
#include "commands/repository/edit_session.hpp"
#include "commands/repository/external_editor.hpp"
#include "commands/repository/file_contents.hpp"
#include "commands/repository/file_diff.hpp"
#include "commands/repository/history.hpp"
#include "commands/repository/source.hpp"
#include "commands/repository/status.hpp"
#include "commands/repository/working_files.hpp"
#include "commands/settings/remote_access.hpp"
#include "commands/workspace/external_editors.hpp"
#include "commands/workspace/terminals.hpp"

namespace commands {

// Each call runs once, in the order listed; the order follows families loosely, and some families,
// such as repository and agents, appear in more than one place.
void register_all(Router& router) {
  // Host topics open the list; the remaining host registrations come near the end.
  register_host_telemetry(router);
  register_host_jira(router);
  // Chat topics: threads, messages, archive, links, attachments, turn changes and pull requests.
  register_chat_threads(router);
  register_chat_messages(router);
  register_chat_archive(router);
  register_chat_links(router);
  register_chat_attachments(router);
  register_chat_turn_changes(router);
  register_chat_pull_requests(router);
  // Project topics, including the worktree commands defined in commands/projects/worktrees.cpp.
  register_projects_repositories(router);
  register_projects_recents(router);
  register_projects_hosted(router);
  register_projects_worktrees(router);
  // Repository reading topics come first here; the external editor, avatars and commit requests
  // are registered further down.
  register_repository_status(router);
  register_repository_file_diff(router);
  register_repository_base_changes(router);
  register_repository_file_contents(router);
  register_repository_history(router);
  register_repository_branch_list(router);
  register_repository_source(router);
  register_repository_activity(router);
  register_repository_edit_session(router);
  register_repository_working_files(router);
  // Change topics: commits, resets, discards, branches, fetch, pull, push, stash, checkout, merge
  // and rebase, and branch deletion with its previews.
  register_changes_commit(router);
  register_changes_reset(router);
  register_changes_discard(router);
  register_changes_archived_branches(router);
  register_changes_fetch_pull(router);
  register_changes_push(router);
  register_changes_push_branch(router);
  register_changes_stash(router);
  register_changes_checkout(router);
  register_changes_branch_refs(router);
  register_changes_merge_rebase(router);
  register_changes_branch_deletion(router);
  register_changes_merged_preview(router);
  register_changes_pull_request_heads(router);
  // This repository topic sits between the changes and agents groups.
  register_repository_external_editor(router);
  // Agent topics; the quota accounts registration follows right after the agents' quota commands.
  register_agents_instances(router);
  register_agents_run_profiles(router);
  register_agents_ios(router);
  register_agents_quota(router);
  register_quotas_accounts(router);
  register_agents_devices(router);
  register_agents_browser(router);
  register_agents_browser_views(router);
  // Workspace topics: terminals and external editors.
  register_workspace_terminals(router);
  register_workspace_external_editors(router);
  // Forge topics: resolve, moved origin, reviews, targets, pull requests, drafting, state,
  // accounts and CLI login.
  register_forge_resolve(router);
  register_forge_moved_origin(router);
  register_forge_reviews(router);
  register_forge_targets(router);
  register_forge_pull_requests(router);
  register_forge_drafting(router);
  register_forge_state(router);
  register_forge_accounts(router);
  register_forge_cli_login(router);
  // Two further repository topics, registered after the forge group.
  register_repository_avatars(router);
  register_repository_commit_requests(router);
  // Starting a quota sign-in and its follow-up commands (finish, code, cancel) are registered next
  // to each other.
  register_agents_quota_login(router);
  register_quotas_login(router);
  // The browser pane has no family prefix, unlike the registrations around it.
  register_browser_pane(router);
  // Host power, remote-access settings, trusted and outside links, and updates close the list.
  register_host_power(router);
  register_settings_remote(router);
  register_host_trusted_links(router);
  register_host_outside_links(router);
  register_host_updates(router);
}

}  // namespace commands

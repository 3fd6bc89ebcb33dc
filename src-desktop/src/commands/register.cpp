#include "commands/register.hpp"

#include "commands/agents/instances.hpp"
#include "commands/agents/ios.hpp"
#include "commands/agents/run_profiles.hpp"
#include "commands/branches/checkout_commands.hpp"
#include "commands/branches/deletion_commands.hpp"
#include "commands/changes/commit_commands.hpp"
#include "commands/changes/sync_commands.hpp"
#include "commands/chat/archive.hpp"
#include "commands/chat/attachments.hpp"
#include "commands/chat/links.hpp"
#include "commands/chat/messages.hpp"
#include "commands/chat/pull_requests.hpp"
#include "commands/chat/threads.hpp"
#include "commands/chat/turn_changes.hpp"
#include "commands/files/working_commands.hpp"
#include "commands/forge/account_commands.hpp"
#include "commands/forge/avatars.hpp"
#include "commands/forge/cli_login.hpp"
#include "commands/forge/commit_requests.hpp"
#include "commands/forge/drafting.hpp"
#include "commands/forge/moved_origin.hpp"
#include "commands/forge/pull_requests.hpp"
#include "commands/forge/resolve.hpp"
#include "commands/forge/reviews.hpp"
#include "commands/forge/state.hpp"
#include "commands/forge/targets.hpp"
#include "commands/hosted.hpp"
#include "commands/project_settings.hpp"
#include "commands/repositories.hpp"
#include "commands/repository/activity.hpp"
#include "commands/repository/external_editor.hpp"
#include "commands/repository/history_commands.hpp"
#include "commands/repository/status_commands.hpp"
#include "commands/workspace/external_editors.hpp"
#include "commands/workspace/terminals.hpp"
#include "commands/worktrees.hpp"

namespace commands {

void register_all(Router& router) {
  register_chat_threads(router);
  register_chat_messages(router);
  register_chat_archive(router);
  register_chat_links(router);
  register_chat_attachments(router);
  register_chat_turn_changes(router);
  register_chat_pull_requests(router);
  projects::register_repositories(router);
  projects::register_project_settings(router);
  projects::register_hosted(router);
  worktrees::register_worktrees(router);
  repository::register_status(router);
  repository::register_history(router);
  repository::register_activity(router);
  files::register_working(router);
  changes::register_commit(router);
  changes::register_sync(router);
  branches::register_checkout(router);
  branches::register_deletion(router);
  register_repository_external_editor(router);
  register_agents_instances(router);
  register_agents_run_profiles(router);
  register_agents_ios(router);
  register_workspace_terminals(router);
  register_workspace_external_editors(router);
  forge::register_resolve(router);
  forge::register_moved_origin(router);
  forge::register_reviews(router);
  forge::register_targets(router);
  forge::register_pull_requests(router);
  forge::register_drafting(router);
  forge::register_writes(router);
  forge::register_accounts(router);
  forge::register_cli_login(router);
  forge::register_avatars(router);
  forge::register_commit_requests(router);
}

}  // namespace commands

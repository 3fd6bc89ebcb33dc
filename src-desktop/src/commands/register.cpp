#include "commands/register.hpp"

#include "commands/agent.hpp"
#include "commands/branches/checkout_commands.hpp"
#include "commands/branches/deletion_commands.hpp"
#include "commands/changes/commit_commands.hpp"
#include "commands/changes/sync_commands.hpp"
#include "commands/chat_extras.hpp"
#include "commands/chat_messages.hpp"
#include "commands/chat/threads.hpp"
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
#include "commands/ios_commands.hpp"
#include "commands/project_settings.hpp"
#include "commands/repositories.hpp"
#include "commands/repository/activity.hpp"
#include "commands/repository/history_commands.hpp"
#include "commands/repository/status_commands.hpp"
#include "commands/terminal.hpp"
#include "commands/workspace_commands.hpp"
#include "commands/worktrees.hpp"

namespace commands {

void register_all(Router& router) {
  register_chat_threads(router);
  chat::register_chat_messages(router);
  chat::register_chat_extras(router);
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
  agents::register_agents(router);
  workspace::register_workspace(router);
  terminal::register_terminal(router);
  workspace::register_ios(router);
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

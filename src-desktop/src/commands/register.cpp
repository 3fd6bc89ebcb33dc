#include "commands/register.hpp"

#include "commands/chat_extras.hpp"
#include "commands/chat_messages.hpp"
#include "commands/chat_threads.hpp"
#include "commands/hosted.hpp"
#include "commands/project_settings.hpp"
#include "commands/repositories.hpp"
#include "commands/worktrees.hpp"

namespace commands {

void register_all(Router& router) {
  chat::register_chat_threads(router);
  chat::register_chat_messages(router);
  chat::register_chat_extras(router);
  projects::register_repositories(router);
  projects::register_project_settings(router);
  projects::register_hosted(router);
  worktrees::register_worktrees(router);
}

}  // namespace commands

#pragma once

// Chat commands: archive and usage-limit recovery, agent links, attachment reads, turn changes, pull-request links.

#include "commands/router.hpp"

namespace commands::chat {

void register_chat_extras(Router& router);

}  // namespace commands::chat

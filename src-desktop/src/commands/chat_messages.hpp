#pragma once

// Chat commands: sending and queued messages, turn and session control, answers to agent requests.

#include "commands/router.hpp"

namespace commands::chat {

void register_chat_messages(Router& router);

}  // namespace commands::chat

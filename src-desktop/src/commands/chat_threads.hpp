#pragma once

// Chat commands: the thread list, creation, renaming and the thread stream.

#include "commands/router.hpp"

namespace commands::chat {

void register_chat_threads(Router& router);

}  // namespace commands::chat

#include "commands/chat_messages.hpp"

namespace commands::chat {

void register_chat_messages(Router& /*router*/) {}

}  // namespace commands::chat

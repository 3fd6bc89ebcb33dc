#include "commands/chat_extras.hpp"

namespace commands::chat {

void register_chat_extras(Router& /*router*/) {}

}  // namespace commands::chat

#include "commands/chat_threads.hpp"

namespace commands::chat {

void register_chat_threads(Router& /*router*/) {}

}  // namespace commands::chat

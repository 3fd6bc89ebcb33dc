/*
 * Answers two reads on a thread's checkpoints: the files one turn changed, and one file's patch
 * between two checkpoint trees. Both first resolve the thread through chat_thread and only then
 * ask that place's chat, turning an engine error into text; register_chat_turn_changes binds each
 * to its command name and argument keys.
 */
#include "commands/chat/turn_changes.hpp"

#include <utility>

#include "agent/model/uploads.hpp"
#include "commands/chat/on_thread.hpp"
#include "commands/declare.hpp"
#include "model/repository.hpp"

namespace commands {

using boost::asio::awaitable;

awaitable<std::expected<agent::model::TurnChanges, std::string>> agent_turn_changes(const Core& core,
                                                                                    std::string thread_id,
                                                                                    std::string turn_id) {
  return on_thread(core, std::move(thread_id), chat_thread,
                   [turn_id = std::move(turn_id)](const Chat& chat, std::string id) mutable {
                     return chat.turn_changes(std::move(id), std::move(turn_id));
                   });
}

awaitable<std::expected<::model::FileDiff, std::string>> agent_checkpoint_file_diff(
    const Core& core, std::string thread_id, std::string from, std::string to, std::string path,
    std::optional<std::string> original_path) {
  // The thread id is only borrowed here because the diff call below still needs it; moving it
  // earlier would send an empty id.
  auto resolving = chat_thread(core, thread_id);
  auto place = co_await std::move(resolving);
  if (!place) co_return std::unexpected(std::move(place.error()));
  auto diffing = place->chat.checkpoint_file_diff(std::move(thread_id), std::move(from), std::move(to), std::move(path),
                                                  std::move(original_path));
  auto diff = co_await std::move(diffing);
  co_return with_text(std::move(diff));
}

void register_chat_turn_changes(Router& router) {
  declare<&agent_turn_changes>(router, "agent_turn_changes", "threadId", "turnId");
  // The argument keys follow the parameter order after core: thread id, from, to, path, original
  // path.
  declare<&agent_checkpoint_file_diff, RecordAnswer>(router, "agent_checkpoint_file_diff", "threadId", "from", "to",
                                                     "path", "originalPath");
}

}  // namespace commands

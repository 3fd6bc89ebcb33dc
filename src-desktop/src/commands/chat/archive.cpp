/*
 * Changes a chat thread's standing through the chat engine. set_agent_thread_archived first
 * confirms that the thread belongs to the project, then takes the engine. set_agent_limit_recovery
 * skips that check and goes straight to the engine. Each engine call is awaited and its result
 * passed through with_text, so every failure reaches the caller as one text. Archiving with a
 * snapshot time goes to auto_settle rather than set_archived.
 */
#include "commands/chat/archive.hpp"

#include <utility>

#include "agent/engine/contract/thread.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "commands/chat/frame.hpp"
#include "commands/declare.hpp"
#include "commands/helpers.hpp"

namespace commands {

namespace contract = agent::engine::contract;
using boost::asio::awaitable;

awaitable<std::expected<contract::ThreadShell, std::string>> set_agent_thread_archived(
    const Core& core, std::string project, std::string thread_id, bool archived,
    std::optional<agent::engine::time::DateTimeUtc> snapshot_at, Caller caller) {
  // thread_id is passed without a move because the engine call below needs it again.
  auto checking = check_project_thread(core, std::move(project), thread_id);
  auto belongs = co_await std::move(checking);
  // A thread outside the project is refused before the engine is taken.
  if (!belongs) co_return std::unexpected(std::move(belongs.error()));
  // When take_chat fails, its text ends the command before any engine call.
  auto chat = take_chat(core);
  if (!chat) co_return std::unexpected(std::move(chat.error()));

  // Both conditions are needed: a snapshot time on an unarchive request falls through to
  // set_archived.
  if (archived && snapshot_at) {
    // Settling on a snapshot's word is the application's own decision, whoever asked for it.
    auto settling = chat->auto_settle(std::move(thread_id), *snapshot_at);
    auto settled = co_await std::move(settling);
    co_return with_text(std::move(settled));
  }
  // Bringing a thread back ignores a snapshot time.
  auto changing = chat->set_archived(std::move(thread_id), archived, caller);
  auto changed = co_await std::move(changing);
  co_return with_text(std::move(changed));
}

awaitable<std::expected<void, std::string>> set_agent_limit_recovery(const Core& core, std::string thread_id,
                                                                     contract::LimitRecoveryUpdate recovery,
                                                                     Caller caller) {
  auto chat = take_chat(core);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  auto recording = chat->set_limit_recovery(std::move(thread_id), std::move(recovery), caller);
  auto recorded = co_await std::move(recording);
  co_return with_text(std::move(recorded));
}

void register_chat_archive(Router& router) {
  // "path" fills `project`; caller has no argument name and is not among the routed values.
  declare<&set_agent_thread_archived, RecordAnswer>(router, "set_agent_thread_archived", "path", "threadId", "archived",
                                                    "snapshotAt");
  // No "path": this command is never checked against a project.
  declare<&set_agent_limit_recovery>(router, "set_agent_limit_recovery", "threadId", "recovery");
}

}  // namespace commands

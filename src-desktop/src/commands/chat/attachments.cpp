/*
 * Both reads run through on_thread with chat_history_thread. Each hands on_thread the thread id
 * and a lambda that performs the read on the chat, and the lambda receives the id that on_thread
 * passes back. Neither body awaits anything itself: each returns the awaitable from on_thread
 * directly.
 */
#include "commands/chat/attachments.hpp"

#include <utility>

#include "agent/attachments/attachments.hpp"
#include "commands/chat/on_thread.hpp"
#include "commands/declare.hpp"

namespace commands {

using boost::asio::awaitable;

awaitable<std::expected<agent::model::AttachmentContent, std::string>> read_agent_attachment(const Core& core,
                                                                                             std::string thread_id,
                                                                                             std::string path) {
  return on_thread(core, std::move(thread_id), chat_history_thread,
                   [path = std::move(path)](const Chat& chat, std::string id) mutable {
                     return chat.read_attachment(std::move(id), std::move(path));
                   });
}

awaitable<std::expected<agent::model::AttachmentText, std::string>> read_agent_attachment_text(const Core& core,
                                                                                               std::string thread_id,
                                                                                               std::string id) {
  return on_thread(core, std::move(thread_id), chat_history_thread,
                   [id = std::move(id)](const Chat& chat, std::string thread) mutable {
                     return chat.read_attachment_text(std::move(thread), std::move(id));
                   });
}

void register_chat_attachments(Router& router) {
  declare<&read_agent_attachment>(router, "read_agent_attachment", "threadId", "path");
  // "id" is the attachment's id, unlike "path" in read_agent_attachment.
  declare<&read_agent_attachment_text>(router, "read_agent_attachment_text", "threadId", "id");
}

}  // namespace commands

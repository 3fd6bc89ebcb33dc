#include "commands/chat/attachments.hpp"

#include <utility>

#include "agent/attachments/attachments.hpp"
#include "commands/chat/frame.hpp"
#include "commands/declare.hpp"

namespace commands {

using boost::asio::awaitable;

awaitable<std::expected<agent::model::AttachmentContent, std::string>> read_agent_attachment(const Core& core,
                                                                                             std::string thread_id,
                                                                                             std::string path) {
  auto resolving = chat_history_thread(core, thread_id);
  auto place = co_await std::move(resolving);
  if (!place) co_return std::unexpected(std::move(place.error()));
  auto reading = place->chat.read_attachment(std::move(thread_id), std::move(path));
  auto image = co_await std::move(reading);
  co_return image;
}

awaitable<std::expected<agent::model::AttachmentText, std::string>> read_agent_attachment_text(const Core& core,
                                                                                               std::string thread_id,
                                                                                               std::string id) {
  auto resolving = chat_history_thread(core, thread_id);
  auto place = co_await std::move(resolving);
  if (!place) co_return std::unexpected(std::move(place.error()));
  auto reading = place->chat.read_attachment_text(std::move(thread_id), std::move(id));
  auto text = co_await std::move(reading);
  co_return text;
}

void register_chat_attachments(Router& router) {
  declare<&read_agent_attachment>(router, "read_agent_attachment", "threadId", "path");
  declare<&read_agent_attachment_text>(router, "read_agent_attachment_text", "threadId", "id");
}

}  // namespace commands

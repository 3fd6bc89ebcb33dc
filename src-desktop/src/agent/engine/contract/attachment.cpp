/*
 * Builds the JSON readers and writers for the attachment records, wraps them in the plain write,
 * to_value and read functions that other units call, and defines ChatAttachment's copy, move,
 * destroy and compare members together with the one instantiation of its vector.
 */
#include "agent/engine/contract/attachment.hpp"

#include "agent/engine/contract/attachment_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers attachment.hpp declares.
JSON_CODEC_BUILD(agent::engine::contract::PastedTextSource);
JSON_CODEC_BUILD(agent::engine::contract::FileAttachmentSource);
JSON_CODEC_BUILD(agent::engine::contract::ImageAttachment);
JSON_CODEC_BUILD(agent::engine::contract::FileAttachment);
JSON_CODEC_BUILD(agent::engine::contract::ChatAttachment);

namespace agent::engine::contract {

std::string write(const ChatAttachment& attachment) { return json::write(attachment); }

// The list overloads write or read a JSON array whose elements use the same tagged form as a
// single attachment.
std::string write(const std::vector<ChatAttachment>& attachments) { return json::write(attachments); }

boost::json::value to_value(const ChatAttachment& attachment) { return json::to_value(attachment); }

boost::json::value to_value(const std::vector<ChatAttachment>& attachments) { return json::to_value(attachments); }

std::expected<ChatAttachment, json::Error> read_chat_attachment(std::string_view text) {
  return json::read<ChatAttachment>(text);
}

std::expected<std::vector<ChatAttachment>, json::Error> read_chat_attachments(std::string_view text) {
  return json::read<std::vector<ChatAttachment>>(text);
}

}  // namespace agent::engine::contract

// ---- Special members, built here only ----------------------------------------------------------

namespace agent::engine::contract {

ChatAttachment::ChatAttachment() = default;
ChatAttachment::ChatAttachment(const ChatAttachment&) = default;
ChatAttachment::ChatAttachment(ChatAttachment&&) noexcept = default;
ChatAttachment& ChatAttachment::operator=(const ChatAttachment&) = default;
ChatAttachment& ChatAttachment::operator=(ChatAttachment&&) noexcept = default;
ChatAttachment::~ChatAttachment() = default;
// Uses std::variant's comparison, so an image and a file never compare equal, even with the same
// id, name, type and size.
bool ChatAttachment::operator==(const ChatAttachment&) const = default;

}  // namespace agent::engine::contract

// Pairs with the extern template declaration in attachment.hpp, which keeps other units from
// instantiating these vector members themselves.
template class std::vector<agent::engine::contract::ChatAttachment>;

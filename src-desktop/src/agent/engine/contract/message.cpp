/*
 * Builds the conversation message's reader and writer from message_codec.hpp and wraps them in the
 * free functions message.hpp declares. It also defines the message's special members and its
 * vector instantiation once, so units that copy a message link to these instead of compiling the
 * copying of its attachment list and optional context.
 */
#include "agent/engine/contract/message.hpp"

#include "agent/engine/contract/message_codec.hpp"
#include "model/json/codec.hpp"

// The reader and writer message.hpp declares.
JSON_CODEC_BUILD(agent::engine::contract::ConversationMessage);

namespace agent::engine::contract {

void write_to(std::string& out, const ConversationMessage& message) { json::write_to(out, message); }

std::string write(const ConversationMessage& message) { return json::write(message); }

boost::json::value to_value(const ConversationMessage& message) { return json::to_value(message); }

std::expected<ConversationMessage, json::Error> read_conversation_message(std::string_view text) {
  return json::read<ConversationMessage>(text);
}

std::expected<ConversationMessage, json::Error> read_conversation_message_value(const boost::json::value& value) {
  return json::read_value<ConversationMessage>(value);
}

}  // namespace agent::engine::contract

// ---- Special members, built here only ----------------------------------------------------------

namespace agent::engine::contract {

// Defaulted here, each member handles the fields in declaration order, so equality compares the
// attachments element by element and the optional context only when both sides hold one.
ConversationMessage::ConversationMessage() = default;
ConversationMessage::ConversationMessage(const ConversationMessage&) = default;
ConversationMessage::ConversationMessage(ConversationMessage&&) noexcept = default;
ConversationMessage& ConversationMessage::operator=(const ConversationMessage&) = default;
ConversationMessage& ConversationMessage::operator=(ConversationMessage&&) noexcept = default;
ConversationMessage::~ConversationMessage() = default;
bool ConversationMessage::operator==(const ConversationMessage&) const = default;

}  // namespace agent::engine::contract

template class std::vector<agent::engine::contract::ConversationMessage>;

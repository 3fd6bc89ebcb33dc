#include "agent/engine/contract/message.hpp"

#include "model/json/codec.hpp"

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

namespace contract = agent::engine::contract;

// The declared record's reader and writer, as the codec gives them to a record without a codec of
// its own.
void json::Codec<contract::ConversationMessage>::write(json::Writer& w, const contract::ConversationMessage& value) {
  w.begin_object();
  json::detail::write_fields(w, value);
  w.end_object();
}

bool json::Codec<contract::ConversationMessage>::read(json::Reader& r, contract::ConversationMessage& value) {
  return json::detail::read_record(r, json::detail::RecordTable<contract::ConversationMessage>::info, &value);
}

// ---- Special members, built here only ----------------------------------------------------------

namespace agent::engine::contract {

ConversationMessage::ConversationMessage() = default;
ConversationMessage::ConversationMessage(const ConversationMessage&) = default;
ConversationMessage::ConversationMessage(ConversationMessage&&) noexcept = default;
ConversationMessage& ConversationMessage::operator=(const ConversationMessage&) = default;
ConversationMessage& ConversationMessage::operator=(ConversationMessage&&) noexcept = default;
ConversationMessage::~ConversationMessage() = default;
bool ConversationMessage::operator==(const ConversationMessage&) const = default;

}  // namespace agent::engine::contract

template class std::vector<agent::engine::contract::ConversationMessage>;

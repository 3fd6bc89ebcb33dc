#pragma once

// One message of a thread's conversation as the engine keeps it. The actor, creation-source and role
// enumerations (actor.hpp) and the historical messages of a hand-off (historical_message.hpp) come
// with this header; they live apart so that the context-transfer and hand-off records can use them
// without the message and its attachment and context records.
//
// The records here that hold lists, optional records or variants are copied, moved, destroyed and
// compared by functions defined once, in message.cpp, where the lists of them are built too: a unit
// that copies a message calls those functions instead of compiling them again.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/fwd.hpp>

#include "agent/engine/contract/actor.hpp"
#include "agent/engine/contract/attachment.hpp"
#include "agent/engine/contract/historical_message.hpp"
#include "agent/engine/contract/message_context.hpp"
#include "agent/engine/time.hpp"
#include "model/json/declare.hpp"

namespace agent::engine::contract {

struct ConversationMessage {
  Actor created_by = Actor::user;
  CreationSource creation_source = CreationSource::web;
  std::string id;
  std::string thread_id;
  std::optional<std::string> run_id;
  std::optional<std::string> node_id;
  MessageRole role = MessageRole::user;
  std::optional<std::string> sender_thread_id;
  std::string text;
  std::vector<ChatAttachment> attachments;
  std::optional<MessageContext> context;
  bool streaming = false;
  time::DateTimeUtc created_at;
  time::DateTimeUtc updated_at;

  ConversationMessage();
  ConversationMessage(const ConversationMessage&);
  ConversationMessage(ConversationMessage&&) noexcept;
  ConversationMessage& operator=(const ConversationMessage&);
  ConversationMessage& operator=(ConversationMessage&&) noexcept;
  ~ConversationMessage();
  bool operator==(const ConversationMessage&) const;
};

void write_to(std::string& out, const ConversationMessage& message);
std::string write(const ConversationMessage& message);
boost::json::value to_value(const ConversationMessage& message);
std::expected<ConversationMessage, json::Error> read_conversation_message(std::string_view text);
std::expected<ConversationMessage, json::Error> read_conversation_message_value(const boost::json::value& value);

}  // namespace agent::engine::contract

// Built once, in message.cpp.
extern template class std::vector<agent::engine::contract::ConversationMessage>;

// Read and written out of line: the tables live in message_codec.hpp, the reader and
// writer are built once, in message.cpp.
JSON_CODEC(agent::engine::contract::ConversationMessage, record, "ConversationMessage");

#pragma once

// The JSON tables of message.hpp's records: their keys in order, presence rules, spellings and
// tags. Only message.cpp, which builds their readers and writers, and the tests that look at the
// tables include this; every other unit reads and writes these records through the codecs
// message.hpp declares.

#include "agent/engine/contract/message.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Record<agent::engine::contract::ConversationMessage> {
  using T = agent::engine::contract::ConversationMessage;
  static constexpr std::string_view name = "ConversationMessage";
  static constexpr auto fields = std::tuple{
      json::field("createdBy", &T::created_by),
      json::field("creationSource", &T::creation_source),
      json::field("id", &T::id),
      json::field("threadId", &T::thread_id),
      json::field("runId", &T::run_id, json::nullable),
      json::field("nodeId", &T::node_id, json::nullable),
      json::field("role", &T::role),
      json::field("senderThreadId", &T::sender_thread_id, json::omit_absent),
      json::field("text", &T::text),
      json::field("attachments", &T::attachments),
      json::field("context", &T::context, json::omit_absent),
      json::field("streaming", &T::streaming),
      json::field("createdAt", &T::created_at),
      json::field("updatedAt", &T::updated_at),
  };
};

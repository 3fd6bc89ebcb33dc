#pragma once

// The JSON tables of message_context.hpp's records: their keys in order, presence rules, spellings
// and tags. Only message_context.cpp, which builds their readers and writers, and the tests that
// look at the tables include this; every other unit reads and writes these records through the
// codecs message_context.hpp declares.

#include "agent/engine/contract/message_context.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<agent::engine::contract::KnownContextRecord::Kind> {
  static constexpr std::string_view name = "KnownContextRecord";
  static constexpr std::array<std::string_view, 2> words{"image", "file"};
};

template <>
struct json::Record<agent::engine::contract::AttachmentContextRecord> {
  using T = agent::engine::contract::AttachmentContextRecord;
  static constexpr std::string_view name = "AttachmentContextRecord";
  static constexpr auto fields = std::tuple{
      json::field("version", &T::version),
      json::field("contextId", &T::context_id),
      json::field("label", &T::label),
      json::field("attachmentId", &T::attachment_id),
      json::field("name", &T::name),
      json::field("mimeType", &T::mime_type),
      json::field("sizeBytes", &T::size_bytes),
  };
};

template <>
struct json::Record<agent::engine::contract::KnownContextRecord> {
  using T = agent::engine::contract::KnownContextRecord;
  static constexpr std::string_view name = "KnownContextRecord";
  static constexpr auto fields = std::tuple{
      json::field("kind", &T::kind),
      json::flatten(&T::attachment),
  };
};

template <>
struct json::Record<agent::engine::contract::MessageContext> {
  using T = agent::engine::contract::MessageContext;
  static constexpr std::string_view name = "MessageContext";
  static constexpr auto fields = std::tuple{
      json::field("version", &T::version),
      json::field("records", &T::records),
  };
};

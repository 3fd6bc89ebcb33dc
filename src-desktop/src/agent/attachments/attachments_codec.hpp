#pragma once

// The JSON tables of attachments.hpp's records: their keys in order, presence rules, spellings and
// tags. Only attachments.cpp, which builds their readers and writers, and the tests that look at
// the tables include this; every other unit reads and writes these records through the codecs
// attachments.hpp declares.

#include "agent/attachments/attachments.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Record<agent::model::AttachmentContent> {
  using T = agent::model::AttachmentContent;
  static constexpr std::string_view name = "AttachmentContent";
  static constexpr auto fields = std::tuple{
      json::field("mimeType", &T::mime_type),
      json::field("data", &T::data),
  };
};

template <>
struct json::Record<agent::model::AttachmentText> {
  using T = agent::model::AttachmentText;
  static constexpr std::string_view name = "AttachmentText";
  static constexpr auto fields = std::tuple{
      json::field("text", &T::text, json::nullable),
      json::field("truncated", &T::truncated),
  };
};

#pragma once

// The JSON tables of uploads.hpp's records: their keys in order, presence rules, spellings and
// tags. Only uploads.cpp, which builds their readers and writers, and the tests that look at the
// tables include this; every other unit reads and writes these records through the codecs
// uploads.hpp declares.

#include "agent/model/uploads.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Record<agent::model::ImageUpload> {
  using T = agent::model::ImageUpload;
  static constexpr std::string_view name = "ImageUpload";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id, json::omit_absent),
      json::field("name", &T::name),
      json::field("data", &T::data),
  };
};

template <>
struct json::Record<agent::model::FileUpload> {
  using T = agent::model::FileUpload;
  static constexpr std::string_view name = "FileUpload";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id, json::omit_absent),
      json::field("name", &T::name),
      json::field("mimeType", &T::mime_type, json::omit_absent),
      json::field("data", &T::data),
      json::field("pastedText", &T::pasted_text, json::omit_false),
  };
};

template <>
struct json::Enum<agent::model::ThreadPullRequestSource> {
  static constexpr std::string_view name = "ThreadPullRequestSource";
  static constexpr std::array<std::string_view, 4> words{"branch", "created", "agent", "user"};
};

template <>
struct json::Record<agent::model::MessageReceipt> {
  static constexpr std::string_view name = "MessageReceipt";
  static constexpr auto fields = std::tuple{json::field("messageId", &agent::model::MessageReceipt::message_id)};
};

template <>
struct json::Record<agent::model::TurnChanges> {
  using T = agent::model::TurnChanges;
  static constexpr std::string_view name = "TurnChanges";
  static constexpr auto fields = std::tuple{
      json::field("from", &T::from),
      json::field("to", &T::to),
      json::field("files", &T::files),
  };
};

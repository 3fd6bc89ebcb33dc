#pragma once

// The JSON tables of attachment.hpp's records: their keys in order, presence rules, spellings and
// tags. Only attachment.cpp, which builds their readers and writers, and the tests that look at the
// tables include this; every other unit reads and writes these records through the codecs
// attachment.hpp declares.

#include "agent/engine/contract/attachment.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Record<agent::engine::contract::PastedTextSource> {
  static constexpr std::string_view name = "PastedText";
  static constexpr auto fields = std::tuple{};
};

template <>
struct json::Union<agent::engine::contract::FileAttachmentSource> {
  static constexpr std::string_view name = "FileAttachmentSource";
  static constexpr std::string_view tag = "_tag";
  static constexpr std::array<std::string_view, 1> words{"pasted-text"};
  static constexpr std::array<std::string_view, 1> variants{"PastedText"};
};

template <>
struct json::Record<agent::engine::contract::ImageAttachment> {
  using T = agent::engine::contract::ImageAttachment;
  static constexpr std::string_view name = "Image";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("name", &T::name),
      json::field("mimeType", &T::mime_type),
      json::field("sizeBytes", &T::size_bytes),
  };
};

template <>
struct json::Record<agent::engine::contract::FileAttachment> {
  using T = agent::engine::contract::FileAttachment;
  static constexpr std::string_view name = "File";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("name", &T::name),
      json::field("mimeType", &T::mime_type),
      json::field("sizeBytes", &T::size_bytes),
      json::field("source", &T::source, json::omit_absent),
  };
};

template <>
struct json::Union<agent::engine::contract::ChatAttachment> {
  static constexpr std::string_view name = "ChatAttachment";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 2> words{"image", "file"};
  static constexpr std::array<std::string_view, 2> variants{"Image", "File"};
};

#pragma once

// The JSON tables of records.hpp's types: their keys in order, presence rules and spellings. Only
// records.cpp, which builds their readers and writers, and the tests that look at the tables include
// this; every other unit writes these records through the codecs records.hpp declares.

#include "agent/html_render/records.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<agent::html_render::Appearance> {
  static constexpr std::string_view name = "Appearance";
  static constexpr std::array<std::string_view, 2> words{"light", "dark"};
};

template <>
struct json::Record<agent::html_render::chrome::ConsoleMessage> {
  using T = agent::html_render::chrome::ConsoleMessage;
  static constexpr std::string_view name = "ConsoleMessage";
  static constexpr auto fields = std::tuple{json::field("level", &T::level), json::field("text", &T::text)};
};

template <>
struct json::Record<agent::html_render::HtmlPreview> {
  using T = agent::html_render::HtmlPreview;
  static constexpr std::string_view name = "HtmlPreview";
  static constexpr auto fields = std::tuple{
      json::field("width", &T::width),
      json::field("contentHeight", &T::content_height),
      json::field("capturedHeight", &T::captured_height),
      json::field("consoleMessages", &T::console_messages),
      json::field("missingImages", &T::missing_images, json::omit_empty),
  };
};

template <>
struct json::Record<agent::html_render::HtmlRenderReference> {
  using T = agent::html_render::HtmlRenderReference;
  static constexpr std::string_view name = "HtmlRenderReference";
  static constexpr auto fields = std::tuple{
      json::field("attachmentId", &T::attachment_id),
      json::field("title", &T::title),
      json::field("height", &T::height),
      json::field("heights", &T::heights, json::omit_absent),
  };
};

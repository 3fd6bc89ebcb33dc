#pragma once

// What the HTML tools exchange with the agent: the appearance a preview asks for, the preview's
// answer beside its PNG, and the reference by which the chat finds a stored page again. The
// answers are only ever written; the appearance is only read (from a request body, where it may be
// absent or null). Their tables live in records_codec.hpp, built once in records.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/html_render/chrome.hpp"
#include "model/json/declare.hpp"

namespace agent::html_render {

enum class Appearance : std::uint8_t { light, dark };

// The content height of a page laid out at one viewport width; written as [width, height].
struct MeasuredHeight {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const MeasuredHeight&, const MeasuredHeight&) = default;
};

struct HtmlPreview {
  std::uint32_t width = 0;
  std::uint32_t content_height = 0;
  std::uint32_t captured_height = 0;
  std::vector<chrome::ConsoleMessage> console_messages;
  // Local images that could not be inlined; the key is left out when there are none.
  std::vector<std::string> missing_images;

  friend bool operator==(const HtmlPreview&, const HtmlPreview&) = default;
};

struct HtmlRenderReference {
  std::string attachment_id;  // 32 lower-case hexadecimal digits
  std::string title;
  std::uint32_t height = 0;
  // One pair per measuring width, narrowest first; none when the page was not measured.
  std::optional<std::vector<MeasuredHeight>> heights;

  friend bool operator==(const HtmlRenderReference&, const HtmlRenderReference&) = default;
};

}  // namespace agent::html_render

JSON_CODEC(agent::html_render::Appearance, enumeration, "Appearance");
JSON_CODEC_WRITER(agent::html_render::chrome::ConsoleMessage, record, "ConsoleMessage");
JSON_CODEC_WRITER(agent::html_render::HtmlPreview, record, "HtmlPreview");
JSON_CODEC_WRITER(agent::html_render::HtmlRenderReference, record, "HtmlRenderReference");

// A pair, not an object: written by hand in records.cpp.
template <>
struct json::Codec<agent::html_render::MeasuredHeight> {
  static constexpr json::Kinds kinds = json::kind_bit(json::Kind::array);
  static std::string expected() { return "a pair of u32"; }
  static void write(json::Writer& w, const agent::html_render::MeasuredHeight& pair);
};

/*
 * Builds the JSON the client sends an Agent Client Protocol agent: the initialize parameters, the
 * content blocks of a prompt and the block that carries the standing context, and repairs text
 * that is not valid UTF-8.
 */
#include "agent/acp/wire.hpp"

#include <cstdint>

#include <boost/json/value.hpp>

namespace agent::acp {

boost::json::object initialize_params(std::string_view app_version) {
  return {
      {"protocolVersion", protocol_version},
      {"clientCapabilities",
       boost::json::object{{"fs", boost::json::object{{"readTextFile", false}, {"writeTextFile", false}}},
                           {"terminal", false}}},
      {"clientInfo", boost::json::object{{"name", "vantrel"}, {"version", app_version}}},
  };
}

boost::json::array prompt_blocks(std::string_view text, std::span<const attachments::TurnImage> images) {
  boost::json::array blocks;
  // An empty text adds no block, so a prompt made only of images holds image blocks alone.
  if (!text.empty()) blocks.push_back(boost::json::object{{"type", "text"}, {"text", text}});
  for (const auto& image : images) {
    blocks.push_back(boost::json::object{
        {"type", "image"},
        {"mimeType", image.attachment.media_type.value_or("image/png")},
        {"data", image.data},
    });
  }
  return blocks;
}

boost::json::object standing_context_block(std::string_view context) {
  std::string text = "<vantrel_context>\n";
  text += context;
  text += "\n</vantrel_context>";
  return {{"type", "text"}, {"text", std::move(text)}};
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length; bytes 0x80 to 0xC1 and 0xF5 to 0xFF cannot start a
    // sequence and get length 0.
    std::size_t length = byte < 0x80 ? 1 : byte >= 0xC2 && byte <= 0xDF ? 2 : byte >= 0xE0 && byte <= 0xEF ? 3
                                     : byte >= 0xF0 && byte <= 0xF4   ? 4 : 0;
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (valid && length >= 3) {
      // no overlong forms, no surrogates, nothing past U+10FFFF
      const auto second = static_cast<unsigned char>(text[i + 1]);
      if (byte == 0xE0 && second < 0xA0) valid = false;
      if (byte == 0xED && second > 0x9F) valid = false;
      if (byte == 0xF0 && second < 0x90) valid = false;
      if (byte == 0xF4 && second > 0x8F) valid = false;
    }
    // Only the lead byte is replaced and skipped, so each remaining byte of a broken sequence is
    // judged on its own; for example, a truncated "\xE2\x82" at the end becomes two U+FFFD.
    if (!valid) {
      out += "\uFFFD";
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace agent::acp

#pragma once

// The messages the client side of the Agent Client Protocol (version 1) sends that carry more than
// a session id: the initialize parameters and the content blocks of a prompt.

#include <span>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/attachments/attachments.hpp"

namespace agent::acp {

inline constexpr std::int64_t protocol_version = 1;

// {"protocolVersion": 1, "clientCapabilities": {no file system, no terminal},
//  "clientInfo": {"name": "vantrel", "version": app_version}}
boost::json::object initialize_params(std::string_view app_version);

// A text block for a non-empty text, then one image block per image (its media type, "image/png"
// when it has none, and its Base64 data).
boost::json::array prompt_blocks(std::string_view text, std::span<const attachments::TurnImage> images);

// The block that carries the session's standing context with every turn.
boost::json::object standing_context_block(std::string_view context);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD (a folder path from the system).
std::string valid_utf8(std::string_view text);

}  // namespace agent::acp

#pragma once

// Helpers shared by the files of the attachment store, not part of its interface.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace agent::attachments::detail {

// The media type a file upload declares, trimmed and lower-cased, when it is a plain "type/subtype".
std::optional<std::string> declared_media_type(std::string_view mime_type);

// The extension a file is stored with: the display name's own when it is short and plain, else "bin".
std::string extension_of(const std::optional<std::string>& display);

// The length of the longest valid UTF-8 start of `bytes`, and whether what follows it is only a
// character cut short by the end.
std::pair<std::size_t, bool> utf8_prefix(std::string_view bytes);

}  // namespace agent::attachments::detail

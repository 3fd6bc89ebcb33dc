#pragma once

// Decompression of the embedded front end's files.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace context {

// The content of one complete Brotli stream. Nothing when the stream is invalid, ends early, or is
// followed by further bytes: a stored file is exactly one stream, so anything else is damage. The
// output buffer starts at the compressed size and grows as needed; nothing is cached.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace context

#pragma once

// The front end's files as the build embeds them: each file's bytes compressed with Brotli (files
// with identical content point at one stored copy), the hashes of every script file, and the hashes
// of each page's inline scripts. The build-time generator (tools/embed_frontend) writes the one
// definition of `embedded_frontend()`; tests build their own tables of the same shape.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace context {

struct EmbeddedFile {
  std::string_view key;        // "/index.html": the path from the export's root with a leading "/"
  const std::uint8_t* data;    // Brotli-compressed content
  std::size_t size;            // compressed size
};

struct EmbeddedPage {
  std::string_view key;                      // a ".html" file's key
  std::span<const std::string_view> hashes;  // "'sha256-…'" of its non-empty inline scripts, in order
};

struct EmbeddedFrontend {
  std::span<const EmbeddedFile> files;              // sorted by key, byte-wise
  std::span<const std::string_view> global_hashes;  // "'sha256-…'" of every ".js" file
  std::span<const EmbeddedPage> pages;              // sorted by key, byte-wise
};

// The front end embedded into this executable. Read-only data; no file is read at run time.
const EmbeddedFrontend& embedded_frontend();

}  // namespace context

#pragma once

// The one failure type of page preparation, storing and headless rendering. Its display text is what
// the HTML tools answer the agent, so each says what to change.

#include <cstdint>
#include <string>
#include <vector>

namespace agent::html_render {

// The page limits the texts name.
inline constexpr std::size_t max_page_characters = 512'000;
inline constexpr std::uint64_t max_image_bytes = 8ull << 20;
inline constexpr std::uint64_t max_page_bytes = 16ull << 20;

struct RenderError {
  enum class Kind : std::uint8_t {
    Empty,              // "The page is empty. Send a complete HTML document."
    TooManyCharacters,  // `count` characters
    MissingImages,      // `paths` could not be read
    ImageTooLarge,      // `path` is `count` bytes
    PageTooLarge,       // `count` bytes with the images inlined
    SaveFailed,         // "The page could not be saved."
    NoBrowser,          // no Chromium-family browser for a preview
    Chrome,             // the headless browser's own failure, `detail`
  };

  Kind kind = Kind::Empty;
  std::uint64_t count = 0;
  std::string path;
  std::vector<std::string> paths;
  std::string detail;

  static RenderError too_many_characters(std::uint64_t count);
  static RenderError missing_images(std::vector<std::string> paths);
  static RenderError image_too_large(std::string path, std::uint64_t bytes);
  static RenderError page_too_large(std::uint64_t bytes);
  static RenderError chrome(std::string message);

  // The text the agent reads.
  std::string message() const;

  friend bool operator==(const RenderError&, const RenderError&) = default;
};

// A size as the texts write it: mebibytes with one decimal, "11.4 MiB".
std::string mebibytes(std::uint64_t bytes);

}  // namespace agent::html_render

/*
 * Builds the single error value of page preparation and rendering and turns it into the text the
 * agent reads. Each factory sets `kind` and only the field that kind's message uses (`count`,
 * `path`, `paths` or `detail`). The other fields keep their defaults, so equality compares like
 * with like. `message` then formats the text by kind, writing byte sizes through `mebibytes` and
 * the limits from the header.
 */
#include "agent/html_render/error.hpp"

#include <fmt/format.h>

#include <utility>

namespace agent::html_render {

RenderError RenderError::too_many_characters(std::uint64_t count) {
  return RenderError{.kind = Kind::TooManyCharacters, .count = count};
}
RenderError RenderError::missing_images(std::vector<std::string> paths) {
  return RenderError{.kind = Kind::MissingImages, .paths = std::move(paths)};
}
RenderError RenderError::image_too_large(std::string path, std::uint64_t bytes) {
  return RenderError{.kind = Kind::ImageTooLarge, .count = bytes, .path = std::move(path)};
}
RenderError RenderError::page_too_large(std::uint64_t bytes) {
  return RenderError{.kind = Kind::PageTooLarge, .count = bytes};
}
RenderError RenderError::chrome(std::string message) { return RenderError{.kind = Kind::Chrome, .detail = std::move(message)}; }

// Divides by 1048576, two to the twentieth, and rounds to one decimal: 12,000,000 bytes gives
// "11.4 MiB", and the 8 << 20 image limit gives "8.0 MiB".
std::string mebibytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / 1048576.0);
}

std::string RenderError::message() const {
  switch (kind) {
    case Kind::Empty:
      return "The page is empty. Send a complete HTML document.";
    case Kind::TooManyCharacters:
      return fmt::format("The page has {} characters; the limit is {}. Make it smaller.", count, max_page_characters);
    case Kind::MissingImages:
      return fmt::format(
          "These local images could not be read: {}. Use absolute paths to existing image files, or remove them.",
          fmt::join(paths, ", "));
    case Kind::ImageTooLarge:
      return fmt::format("{} is {}; each local image must be at most {}.", path, mebibytes(count),
                         mebibytes(max_image_bytes));
    case Kind::PageTooLarge:
      return fmt::format("With its images inlined the page is {}; the limit is {}. Use smaller images.",
                         mebibytes(count), mebibytes(max_page_bytes));
    case Kind::SaveFailed:
      return "The page could not be saved.";
    case Kind::NoBrowser:
      return "No Chromium browser was found for the preview. Install Google Chrome or set the browser path in "
             "Settings. html_render still works without a preview.";
    case Kind::Chrome:
      return fmt::format("Headless Chrome could not render the page: {}.", detail);
  }
  // Reached only for a `kind` outside the enumerators, which gives an empty text.
  return {};
}

}  // namespace agent::html_render

#pragma once

// Making an agent's page self-contained before it is rendered or stored: its size is limited, the
// bootstrap goes into its head, and every image it names by an absolute local path is read and
// written into the page as a Base64 data URL, so that showing the page later (headless, in a render
// frame, in a remote browser) needs none of the user's files.
//
// The image scan does not parse HTML: a quoted absolute path with an image extension counts wherever
// it stands (attribute, style sheet, script string), and so does an unquoted CSS url(). Paths are
// taken literally. Reading blocks on the file system: asynchronous callers run these functions on the
// blocking pool. Each image is opened without blocking and must be a regular file, so a FIFO named
// like an image is only a missing image.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/html_render/error.hpp"

namespace agent::html_render {

// One local image reference: the path as written, and its byte range in the page.
struct ImageReference {
  std::string path;
  std::size_t start = 0;
  std::size_t end = 0;

  friend bool operator==(const ImageReference&, const ImageReference&) = default;
};

// The page with its images inlined, and the paths that could not be read as images.
struct InlinedPage {
  std::string page;
  std::vector<std::string> missing;
};

// The local image references of a page, in page order.
std::vector<ImageReference> find_image_references(std::string_view page);

// The checks a page passes before anything else: not blank, at most 512,000 characters (counted as
// characters, not bytes).
std::expected<void, RenderError> check_page(std::string_view page);

// The full preparation of a page to render: `check_page`, the bootstrap inserted, every local image
// inlined (a missing one fails with the list of all missing ones).
std::expected<std::string, RenderError> prepare(std::string_view page);

// The inlining step alone. Fails only on an image above 8 MiB or a page that would pass 16 MiB.
std::expected<InlinedPage, RenderError> inline_local_images(std::string_view page);

// The MIME type of a path by its extension (any letter case), or nothing.
std::optional<std::string_view> image_type(std::string_view path);

// Whether the bytes are a PNG, JPEG, GIF, icon, bitmap, WebP, AVIF or SVG image.
bool looks_like_image(std::string_view bytes);

// A title to show: without control characters, trimmed, at most 200 characters; "HTML" when empty.
std::string clean_title(std::string_view title);

}  // namespace agent::html_render

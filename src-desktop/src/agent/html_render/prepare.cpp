/*
 * Checks a page's size, inserts the bootstrap and replaces each local image path with a data URL.
 * `find_image_references` scans the raw text for quoted absolute paths and CSS url( tokens that
 * have an image extension, and records the byte range of each. `inline_local_images` reads each
 * distinct path once through `read_image`, which checks the file's size and its leading bytes with
 * `looks_like_image`, then splices the data URLs into those ranges. The page's projected size is
 * tracked while reading, so an oversize page fails before it is assembled. Unreadable paths are
 * collected instead of failing at once.
 */
#include "agent/html_render/prepare.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "agent/html_render/bootstrap.hpp"
#include "agent/html_render/regular_file.hpp"
#include "base/text.hpp"
#include "os/base64.hpp"
#include "os/fd.hpp"

namespace agent::html_render {
namespace {

// Longer paths are not taken as references; the length is measured in characters by `characters`.
constexpr std::size_t max_path_characters = 2048;

// Code points of valid UTF-8 (bytes that do not continue a character).
std::size_t characters(std::string_view text) {
  // Counts every byte that is not a continuation byte (10xxxxxx), so "héllo", six bytes, is five
  // characters.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

bool is_reference(std::string_view value) {
  // A leading "//" is rejected, so a protocol-relative URL such as "//host/a.png" is not read as a
  // local file.
  return !value.empty() && value.front() == '/' && !value.starts_with("//") &&
         characters(value) <= max_path_characters && image_type(value).has_value();
}

// The value of a quoted reference that opens at `quote`, ending at its closing quote.
std::optional<ImageReference> quoted_reference(std::string_view page, std::size_t quote) {
  const std::size_t start = quote + 1;
  // Only a value that begins right after the quote with "/" can be a reference; anything else lets
  // the scan move on.
  if (start >= page.size() || page[start] != '/') return std::nullopt;
  for (std::size_t at = start; at < page.size(); ++at) {
    const char c = page[at];
    // Paths do not span lines, so an unclosed quote ends at the line break instead of swallowing
    // the rest of the page.
    if (c == '\r' || c == '\n') return std::nullopt;
    // Only the same quote character closes the value. For src="/a.png" the range runs from the "/"
    // up to the closing quote, so the replacement keeps the quotes.
    if (c == page[quote]) {
      const std::string_view value = page.substr(start, at - start);
      if (!is_reference(value)) return std::nullopt;
      return ImageReference{std::string(value), start, at};
    }
  }
  return std::nullopt;
}

std::size_t skip_white_space(std::string_view page, std::size_t at) {
  while (at < page.size()) {
    const std::size_t length = base::white_space_at(page.substr(at));
    if (length == 0) break;
    at += length;
  }
  return at;
}

// An unquoted CSS url( reference that opens at `at` ("url(" in any case); also the position just
// after its ")".
std::optional<std::pair<ImageReference, std::size_t>> url_reference(std::string_view page, std::size_t at) {
  // Skips "url(" and any white space after it; the token then stops at white space, a quote or a
  // parenthesis. For "url( /b.gif )" the token is "/b.gif" and the returned position is just after
  // ")".
  const std::size_t start = skip_white_space(page, at + 4);
  std::size_t end = start;
  while (end < page.size() && base::white_space_at(page.substr(end)) == 0 &&
         std::string_view("\"'`()").find(page[end]) == std::string_view::npos) {
    ++end;
  }
  const std::string_view token = page.substr(start, end - start);
  const std::size_t close = skip_white_space(page, end);
  // A quoted url('/a.png') fails here because its token is empty; the main scan then finds the
  // quote as an ordinary quoted reference.
  if (close >= page.size() || page[close] != ')') return std::nullopt;
  if (!is_reference(token)) return std::nullopt;
  return std::pair{ImageReference{std::string(token), start, end}, close + 1};
}

// --- Content checks ------------------------------------------------------------------------------

bool starts(std::string_view bytes, std::size_t at, std::string_view magic) {
  // Checks the length first, so a short buffer is never compared past its end.
  return bytes.size() >= at + magic.size() && bytes.compare(at, magic.size(), magic) == 0;
}

// Skips past the next `terminator` after `at`; nothing when there is none.
std::optional<std::size_t> past(std::string_view text, std::size_t at, std::string_view terminator) {
  const std::size_t found = text.find(terminator, at);
  if (found == std::string_view::npos) return std::nullopt;
  return found + terminator.size();
}

// Past the ">" that ends a document type declaration starting at `at`.
std::optional<std::size_t> past_doctype(std::string_view text, std::size_t at) {
  // Inside the bracketed internal subset a ">" does not end the declaration, and comments and
  // processing instructions there are skipped whole. A quoted string is skipped anywhere. Any of
  // these left unterminated gives nothing.
  bool subset = false;
  while (at < text.size()) {
    const char c = text[at];
    std::optional<std::size_t> next = at + 1;
    if (c == '"' || c == '\'') {
      const std::size_t close = text.find(c, at + 1);
      if (close == std::string_view::npos) return std::nullopt;
      next = close + 1;
    } else if (subset && starts(text, at, "<!--")) {
      next = past(text, at + 4, "-->");
    } else if (subset && starts(text, at, "<?")) {
      next = past(text, at + 2, "?>");
    } else if (c == '[') {
      subset = true;
    } else if (c == ']') {
      subset = false;
    } else if (c == '>' && !subset) {
      return at + 1;
    }
    if (!next) return std::nullopt;
    at = *next;
  }
  return std::nullopt;
}

bool looks_like_svg(std::string_view bytes) {
  // Only the first 4096 bytes are examined, converted leniently so that invalid UTF-8 does not
  // stop the check.
  const std::string text = base::lossy_utf8(bytes.substr(0, 4096));
  std::string_view rest = base::trim_start(text);
  // Leading XML declarations, processing instructions, comments and a document type declaration
  // are skipped in any order. An unterminated one means the bytes are not SVG.
  for (;;) {
    std::optional<std::size_t> next;
    if (rest.starts_with("<?")) {
      next = past(rest, 2, "?>");
    } else if (rest.starts_with("<!--")) {
      next = past(rest, 4, "-->");
    } else if (rest.size() >= 9 && base::equals_ascii_nocase(rest.substr(0, 9), "<!doctype")) {
      next = past_doctype(rest, 9);
    } else {
      break;
    }
    if (!next) return false;
    rest = base::trim_start(rest.substr(*next));
  }
  // The root must be "<svg" followed by white space, "/" or ">". So "<svgx", or text that ends
  // right after "<svg", is rejected.
  if (!rest.starts_with("<svg") || rest.size() == 4) return false;
  return std::string_view("\t\n\r />").find(rest[4]) != std::string_view::npos;
}

// --- Reading -------------------------------------------------------------------------------------

// The bytes of an image file; nothing for a file that cannot be read as one, RenderError for one
// that is too large.
std::expected<std::optional<std::string>, RenderError> read_image(const std::string& path) {
  // Opened without blocking, so opening a FIFO or device named like an image does not wait. Any
  // failure to open counts as an unreadable image.
  const os::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  const auto size = regular_file_size(fd.get());
  if (!size) return std::nullopt;
  // The size is checked before reading and again after. Reading at most one byte over the limit is
  // enough to tell that a file which grew meanwhile is too large, without reading all of it.
  if (*size > max_image_bytes) return std::unexpected(RenderError::image_too_large(path, *size));
  auto bytes = read_at_most(fd.get(), max_image_bytes + 1);
  if (!bytes) return std::nullopt;
  if (bytes->size() > max_image_bytes) return std::unexpected(RenderError::image_too_large(path, bytes->size()));
  // A file with an image extension but other contents counts as missing, not as an error.
  if (!looks_like_image(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

std::vector<ImageReference> find_image_references(std::string_view page) {
  std::vector<ImageReference> found;
  std::size_t at = 0;
  while (at < page.size()) {
    if (is_quote(page[at])) {
      if (auto reference = quoted_reference(page, at)) {
        // Resumes after the closing quote so the path's own characters are not scanned again. When
        // no reference opens here, the scan advances one byte.
        at = reference->end + 1;
        found.push_back(std::move(*reference));
        continue;
      }
    } else if (page.size() - at >= 4 && base::equals_ascii_nocase(page.substr(at, 4), "url(")) {
      if (auto reference = url_reference(page, at)) {
        at = reference->second;
        found.push_back(std::move(reference->first));
        continue;
      }
    }
    ++at;
  }
  return found;
}

std::optional<std::string_view> image_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> types = {{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
  }};
  // The extension is whatever follows the last dot, so "/x/photo.JPG" gives image/jpeg while
  // "/x.png/file" matches nothing. An extension over 15 characters is rejected before comparing.
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view extension = path.substr(dot + 1);
  if (extension.size() > 15) return std::nullopt;
  for (const auto& [known, type] : types) {
    if (base::equals_ascii_nocase(extension, known)) return type;
  }
  return std::nullopt;
}

bool looks_like_image(std::string_view bytes) {
  // Fixed signatures at offset 0 for PNG, JPEG, GIF and icon files. The check below accepts a file
  // that is exactly the three-byte JPEG signature, which the four-byte minimum here excludes.
  if (bytes.size() >= 4 && (starts(bytes, 0, "\x89PNG") || starts(bytes, 0, "\xFF\xD8\xFF") ||
                            starts(bytes, 0, "GIF8") || starts(bytes, 0, std::string_view("\0\0\1\0", 4)))) {
    return true;
  }
  if (bytes == "\xFF\xD8\xFF") return true;
  // A bitmap needs "BM" and four zero bytes at offset 6. WebP and AVIF need twelve bytes for their
  // container tags at offsets 0, 4 and 8.
  if (bytes.size() >= 10 && starts(bytes, 0, "BM") && bytes.compare(6, 4, std::string_view("\0\0\0\0", 4)) == 0) {
    return true;
  }
  if (bytes.size() >= 12 &&
      ((starts(bytes, 0, "RIFF") && starts(bytes, 8, "WEBP")) ||
       (starts(bytes, 4, "ftyp") && (starts(bytes, 8, "mif1") || starts(bytes, 8, "avif") || starts(bytes, 8, "avis"))))) {
    return true;
  }
  // Anything else is accepted only as SVG text.
  return looks_like_svg(bytes);
}

std::expected<InlinedPage, RenderError> inline_local_images(std::string_view page) {
  const std::vector<ImageReference> references = find_image_references(page);

  // Each distinct path once, in order of first appearance, with its number of references.
  std::vector<std::pair<std::string, std::size_t>> paths;
  for (const ImageReference& reference : references) {
    // The linear search keeps first-appearance order, which decides the order of `missing`.
    auto same = std::find_if(paths.begin(), paths.end(), [&](const auto& p) { return p.first == reference.path; });
    if (same == paths.end()) {
      paths.emplace_back(reference.path, 1);
    } else {
      ++same->second;
    }
  }

  InlinedPage out;
  std::map<std::string, std::string, std::less<>> urls;
  // Starts from the page size and adds each image's growth before the page is built. A
  // six-character path "/a.png" used twice, whose data URL is 1,000 bytes, adds 2 × 994. The
  // function fails as soon as the running total passes 16 MiB.
  std::uint64_t total = page.size();
  for (const auto& [path, uses] : paths) {
    auto bytes = read_image(path);
    // Only an oversize image fails outright; an unreadable one is recorded and the remaining paths
    // are still read.
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) {
      out.missing.push_back(path);
      continue;
    }
    std::string url = "data:";
    url.append(*image_type(path)).append(";base64,").append(os::base64_encode(**bytes));
    if (url.size() > path.size()) total += uses * (url.size() - path.size());
    if (total > max_page_bytes) return std::unexpected(RenderError::page_too_large(total));
    urls.emplace(path, std::move(url));
  }

  out.page.reserve(static_cast<std::size_t>(total));
  std::size_t copied = 0;
  for (const ImageReference& reference : references) {
    const auto url = urls.find(reference.path);
    // References to missing paths keep their text as written; the text between replaced ranges is
    // copied unchanged.
    if (url == urls.end()) continue;
    out.page.append(page.substr(copied, reference.start - copied)).append(url->second);
    copied = reference.end;
  }
  out.page.append(page.substr(copied));
  if (out.page.size() > max_page_bytes) return std::unexpected(RenderError::page_too_large(out.page.size()));
  return out;
}

std::expected<void, RenderError> check_page(std::string_view page) {
  // A blank page fails before counting, so an all-space page reports Empty rather than its length.
  if (base::is_blank(page)) return std::unexpected(RenderError{.kind = RenderError::Kind::Empty});
  if (const std::size_t count = characters(page); count > max_page_characters) {
    return std::unexpected(RenderError::too_many_characters(count));
  }
  return {};
}

std::expected<std::string, RenderError> prepare(std::string_view page) {
  // The character limit applies to the page as sent, before the bootstrap is added.
  if (auto checked = check_page(page); !checked) return std::unexpected(std::move(checked.error()));
  auto inlined = inline_local_images(inject_bootstrap(page));
  if (!inlined) return std::unexpected(std::move(inlined.error()));
  // All missing paths are reported together, in first-appearance order.
  if (!inlined->missing.empty()) return std::unexpected(RenderError::missing_images(std::move(inlined->missing)));
  return std::move(inlined->page);
}

std::string clean_title(std::string_view title) {
  // Trims the title and repairs invalid UTF-8, then keeps up to 200 code points. Control
  // characters are dropped without counting toward that limit. The result is trimmed again because
  // dropping them can leave spaces at the ends, and an empty result becomes "HTML".
  const std::string text = base::lossy_utf8(base::trim(title));
  std::string kept;
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size() && count < 200;) {
    const std::size_t start = at;
    const char32_t c = base::next_code_point(text, at);
    if (base::is_control(c)) continue;
    kept.append(text, start, at - start);
    ++count;
  }
  const std::string_view trimmed = base::trim(kept);
  return trimmed.empty() ? std::string("HTML") : std::string(trimmed);
}

}  // namespace agent::html_render

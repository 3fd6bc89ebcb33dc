/*
 * Parses a multipart MJPEG body into JPEG pictures, one chunk at a time. push appends bytes to
 * buffer_ and calls step repeatedly. step alternates between parsing a part header, which sets
 * body_length_, and taking that many bytes as a picture. Any violation sets failed_, and from then
 * on every push is refused.
 */
#include "agent/devices/mjpeg.hpp"

#include <charconv>

#include "base/text.hpp"

namespace agent::devices::mjpeg {

namespace {

constexpr std::string_view blank_line = "\r\n\r\n";

std::unexpected<DeviceError> invalid() { return std::unexpected(DeviceError::stream_invalid); }

// An unsigned decimal with an optional "+", nothing else.
std::optional<std::size_t> decimal(std::string_view text) {
  // For example "+12" reads as 12, while "-1", " 12" and "12a" are refused, because from_chars
  // must consume the whole text.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The lines of a header block: ended by line feeds, a carriage return before one removed.
std::vector<std::string_view> lines(std::string_view block) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t feed = block.find('\n');
    std::string_view line = block.substr(0, feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (feed == std::string_view::npos) return out;
    block.remove_prefix(feed + 1);
  }
}

// The body length a part header announces; none when it names none, more than one, or an
// unacceptable one.
std::optional<std::size_t> content_length(const std::vector<std::string_view>& header) {
  std::optional<std::size_t> length;
  bool seen = false;
  for (const auto line : header) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !base::equals_ascii_nocase(line.substr(0, colon), "content-length"))
      continue;
    // A second Content-Length refuses the part even when both values agree.
    if (seen) return std::nullopt;
    seen = true;
    length = decimal(base::trim(line.substr(colon + 1)));
  }
  // A zero length, or one above max_picture_bytes, is refused like a missing one.
  if (!length || *length < 1 || *length > max_picture_bytes) return std::nullopt;
  return length;
}

bool is_jpeg(std::string_view picture) {
  return picture.size() >= 2 && picture.starts_with("\xff\xd8") && picture.ends_with("\xff\xd9");
}

}  // namespace

std::expected<bool, DeviceError> Decoder::step(std::string& newest, bool& completed) {
  if (body_length_) {
    // Still waiting for the whole body; false tells push to wait for more bytes.
    if (buffer_.size() < *body_length_) return false;
    if (!is_jpeg(std::string_view(buffer_).substr(0, *body_length_))) return invalid();
    // The picture leaves by a swap, not a copy: what followed it moves into the storage of the
    // picture it replaces, which the next one then fills.
    newest.assign(buffer_, *body_length_);
    buffer_.resize(*body_length_);
    newest.swap(buffer_);
    completed = true;
    body_length_.reset();
    return true;
  }
  const std::size_t end = buffer_.find(blank_line);
  if (end == std::string::npos) {
    // A header with no blank line yet is waited for only up to max_header_bytes; beyond that the
    // stream is refused.
    if (buffer_.size() > max_header_bytes) return invalid();
    return false;
  }
  if (end > max_header_bytes) return invalid();
  const std::string_view block = std::string_view(buffer_).substr(0, end);
  if (!base::is_valid_utf8(block)) return invalid();
  const auto header = lines(block);
  const auto length = content_length(header);
  if (!length) return invalid();
  // The part must begin with the "--frame" boundary line, after any leading whitespace such as the
  // CRLF that ended the previous body.
  if (!base::trim_start(block).starts_with("--frame\r\n")) return invalid();
  bool jpeg = false;
  // The match is on a whole line, case-insensitive: "Content-Type: image/jpeg" passes, while
  // "Content-Type:image/jpeg" or a line with parameters does not.
  for (const auto line : header) jpeg = jpeg || base::equals_ascii_nocase(line, "content-type: image/jpeg");
  if (!jpeg) return invalid();
  buffer_.erase(0, end + blank_line.size());
  body_length_ = length;
  return true;
}

std::expected<std::optional<std::string>, DeviceError> Decoder::push(std::string_view bytes) {
  std::string newest;
  auto completed = push(bytes, newest);
  if (!completed) return std::unexpected(completed.error());
  if (!*completed) return std::nullopt;
  return newest;
}

std::expected<bool, DeviceError> Decoder::push(std::string_view bytes, std::string& newest) {
  if (failed_) return invalid();
  bool completed = false;
  while (!bytes.empty()) {
    // Bytes go in at most max_header_bytes at a time and are parsed after each piece, so a header
    // that never ends is refused before a large push is all buffered.
    const std::size_t piece = std::min(bytes.size(), max_header_bytes);
    buffer_.append(bytes.substr(0, piece));
    bytes.remove_prefix(piece);
    for (;;) {
      // step runs until it needs more bytes. When one push completes several pictures, each
      // overwrites newest, and the last one is kept.
      auto progress = step(newest, completed);
      if (!progress) {
        failed_ = true;
        return std::unexpected(progress.error());
      }
      if (!*progress) break;
    }
  }
  return completed;
}

}  // namespace agent::devices::mjpeg

// The text side of the attachment store: thread folder names, Base64, display names, UTF-8 and the
// lines that tell the agent program where each file was saved.

#include <fmt/format.h>

#include <array>

#include "agent/attachments/attachments.hpp"
#include "agent/attachments/internal.hpp"
#include "base/text.hpp"
#include "model/json/codec.hpp"
#include "os/base64.hpp"

namespace agent::model {

// Both overloads hand the model type to the shared JSON codec and return its text unchanged.
std::string write(const AttachmentContent& content) { return json::write(content); }
std::string write(const AttachmentText& text) { return json::write(text); }

}  // namespace agent::model

namespace agent::attachments {

namespace {

// The three UTF-8 bytes of U+FFFD, appended by lossy and display_name in place of each invalid
// sequence.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Only ASCII letters and digits pass, whatever the locale, so UTF-8 bytes above 0x7F are never
// alphanumeric here.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Lowercases only 'A' to 'Z'; every other byte, including each byte of a multibyte character,
// passes through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One character of UTF-8 text: its code point and its bytes. An invalid sequence is one U+FFFD
// standing for the bytes it replaces.
struct Char {
  char32_t code = 0;
  std::string_view bytes;
  // False marks an invalid run, so callers can write the replacement instead of the original bytes
  // while still counting it as one character.
  bool valid = true;
};

// Walks the text once and calls f for each ASCII byte or multibyte sequence; base::utf8_sequence
// decides validity and reports in len how far to advance.
template <class F>
void each_char(std::string_view text, F&& f) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const auto* start = p;
    // ASCII needs no decoding: the byte is its own code point.
    if (*p < 0x80) {
      ++p;
      f(Char{*start, {reinterpret_cast<const char*>(start), 1}, true});
      continue;
    }
    std::size_t len = 1;
    const bool ok = base::utf8_sequence(p, end, len);
    p += len;
    const std::string_view bytes(reinterpret_cast<const char*>(start), len);
    if (!ok) {
      f(Char{0xFFFD, bytes, false});
      continue;
    }
    char32_t code = 0;
    // The lead byte keeps 5, 4 or 3 payload bits and each continuation byte adds 6; for "é" (C3
    // A9) that is 0x03 << 6 | 0x29 = 0xE9.
    if (len == 2) code = start[0] & 0x1F;
    if (len == 3) code = start[0] & 0x0F;
    if (len == 4) code = start[0] & 0x07;
    for (std::size_t i = 1; i < len; ++i) code = (code << 6) | (start[i] & 0x3F);
    f(Char{code, bytes, true});
  }
}

// Valid sequences are copied as they are and each invalid run becomes U+FFFD, so the output can be
// longer than the reserved input size.
std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_char(text, [&](const Char& c) { out.append(c.valid ? c.bytes : replacement); });
  return out;
}

// Counts characters, not bytes: "aé" is 3 bytes but 2 characters, and an invalid run counts once,
// like the U+FFFD that replaces it.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  each_char(text, [&](const Char&) { ++n; });
  return n;
}


}  // namespace

// --- Thread folders -------------------------------------------------------------------------------

bool valid_thread_id(std::string_view thread_id) noexcept {
  // At most 80 bytes of ASCII letters, digits and '-', so an id such as "../x" or one with a slash
  // is refused.
  if (thread_id.empty() || thread_id.size() > 80) return false;
  for (const char c : thread_id)
    if (!ascii_alnum(c) && c != '-') return false;
  return true;
}

// Maps each character other than an ASCII letter, digit or '-' to one '_', a multibyte character
// included; for an id that passed valid_thread_id the output equals the input.
std::string safe_id(std::string_view thread_id) {
  std::string out;
  out.reserve(thread_id.size());
  each_char(thread_id, [&](const Char& c) {
    const bool keep = c.bytes.size() == 1 && (ascii_alnum(c.bytes[0]) || c.bytes[0] == '-');
    out.push_back(keep ? c.bytes[0] : '_');
  });
  return out;
}

// An invalid id gives no folder at all, so no separator or ".." can reach the paths built from
// this name.
std::optional<std::string> folder_name(std::string_view thread_id) {
  if (!valid_thread_id(thread_id)) return std::nullopt;
  return safe_id(thread_id);
}

// Shares folder_name with artifact_dir, so one thread id names the same folder under "attachments"
// and under "artifacts".
std::optional<fs::path> thread_dir(const fs::path& root, std::string_view thread_id) {
  auto name = folder_name(thread_id);
  if (!name) return std::nullopt;
  return root / "attachments" / *name;
}

std::optional<fs::path> artifact_dir(const fs::path& root, std::string_view thread_id) {
  auto name = folder_name(thread_id);
  if (!name) return std::nullopt;
  return root / "artifacts" / *name;
}

// --- Helpers --------------------------------------------------------------------------------------

std::expected<std::string, std::string> decode(std::string_view base64, std::size_t limit, std::string_view label) {
  // Refuse a text that cannot fit before spending memory on it.
  if (base64.size() / 4 * 3 > limit + 3) return std::unexpected(fmt::format("{} is too large.", label));
  std::optional<std::string> bytes = os::base64_decode_text(base64);
  if (!bytes) return std::unexpected(fmt::format("{} could not be read.", label));
  // The size check before decoding is only an estimate with 3 bytes of slack for padding, so the
  // exact limit is applied here to the decoded bytes.
  if (bytes->size() > limit) return std::unexpected(fmt::format("{} is too large.", label));
  return std::move(*bytes);
}

std::string base64_encode(std::string_view bytes) { return os::base64_encode(bytes); }

// Keeps what follows the last '/' or '\\', so "C:\\docs\\report.pdf" becomes "report.pdf"; an
// empty result after trimming gives nullopt.
std::optional<std::string> display_name(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string kept;
  std::size_t chars = 0;
  each_char(name, [&](const Char& c) {
    // Control characters are dropped without counting toward the limit, and characters past
    // max_display_name_chars are dropped whole, never cut mid-sequence.
    if (chars >= max_display_name_chars || base::is_control(c.code)) return;
    kept.append(c.valid ? c.bytes : replacement);
    ++chars;
  });
  std::string trimmed(base::trim(kept));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The type comes from the leading bytes alone; a file whose signature is not one of these four
// gives nullopt.
std::optional<ImageType> image_type(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8))) return ImageType{"image/png", "png"};
  if (bytes.starts_with("\xFF\xD8\xFF")) return ImageType{"image/jpeg", "jpg"};
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return ImageType{"image/gif", "gif"};
  // The size check keeps the WEBP tag at offsets 8 to 11 inside the bytes.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
    return ImageType{"image/webp", "webp"};
  return std::nullopt;
}

// The native path bytes, with each invalid UTF-8 sequence replaced, for text that must be UTF-8.
std::string path_text(const fs::path& path) { return lossy(path.native()); }

// Normalizes to lowercase "type/subtype": " Image/PNG " gives "image/png", while "text/plain;
// charset=utf-8" gives nullopt because ';' and ' ' are not token characters.
std::optional<std::string> detail::declared_media_type(std::string_view mime_type) {
  std::string text(base::trim(lossy(mime_type)));
  for (char& c : text) c = ascii_lower(c);
  // The limit is applied after replacement and trimming, so it counts the bytes that would be
  // returned.
  if (text.size() > max_media_type_bytes) return std::nullopt;
  const auto token = [](std::string_view part) {
    if (part.empty()) return false;
    for (const char c : part)
      if (!ascii_alnum(c) && std::string_view("!#$&-^_.+").find(c) == std::string_view::npos) return false;
    return true;
  };
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  // Each side must be a non-empty token, so "a/b/c" fails on its second '/', as do "/png" and
  // "image/".
  if (!token(std::string_view(text).substr(0, slash)) || !token(std::string_view(text).substr(slash + 1)))
    return std::nullopt;
  return text;
}

// The text after the last '.', lowercased, when it is 1 to max_extension_chars ASCII letters or
// digits: "photo.JPG" gives "jpg", "a.tar.gz" gives "gz", "notes." and "a.b-c" give "bin".
std::string detail::extension_of(const std::optional<std::string>& display) {
  if (!display) return "bin";
  const std::size_t dot = display->rfind('.');
  if (dot == std::string::npos) return "bin";
  std::string ext = display->substr(dot + 1);
  if (ext.empty() || ext.size() > max_extension_chars) return "bin";
  for (char& c : ext) {
    if (!ascii_alnum(c)) return "bin";
    c = ascii_lower(c);
  }
  return ext;
}

// Answers how many leading bytes are valid UTF-8 and whether the first bad sequence may only be
// cut off by the end of the buffer; all-valid or empty input gives {size, false}.
std::pair<std::size_t, bool> detail::utf8_prefix(std::string_view bytes) {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  const auto* p = begin;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t len = 1;
    if (!base::utf8_sequence(p, end, len)) {
      // Only 0xC2 to 0xF4 can begin a valid multibyte sequence, so any other byte is broken rather
      // than merely cut short.
      const bool lead = *p >= 0xC2 && *p <= 0xF4;
      return {static_cast<std::size_t>(p - begin), lead && p + len == end};
    }
    p += len;
  }
  return {bytes.size(), false};
}

// --- The provider text ----------------------------------------------------------------------------

std::string TurnAttachments::provider_text_without(std::string_view text,
                                                   const std::set<std::string, std::less<>>& skip) const {
  // Appends one bracketed line per attachment after the text, separated by blank lines, keeping
  // the total within max_provider_text_chars characters.
  std::string out(text);
  std::size_t chars = char_count(out);
  for (const model::Attachment& a : attachments) {
    // Attachments are skipped by their stored file's name alone, not by the full path.
    if (skip.contains(fs::path(a.stored_path).filename().native())) continue;
    std::string name = a.display_name.value_or("attachment");
    // Swapping quotes and brackets keeps a name from ending the quoted name or the bracketed line
    // early.
    for (char& c : name) {
      if (c == '"') c = '\'';
      if (c == '[') c = '(';
      if (c == ']') c = ')';
    }
    const std::string line = fmt::format("[Attached {} \"{}\" is saved at: {}]",
                                         a.kind == model::Attachment::Kind::file ? "file" : "image", name,
                                         a.stored_path);
    const std::size_t line_chars = char_count(line);
    // The 2 counts the "\n\n" separator, needed only after existing text: 100 characters plus a
    // 40-character line gives 142.
    const std::size_t candidate = out.empty() ? line_chars : chars + 2 + line_chars;
    // A line that would overflow is left out, but later, shorter lines can still fit.
    if (candidate > max_provider_text_chars) continue;
    if (!out.empty()) out += "\n\n";
    out += line;
    chars = candidate;
  }
  return out;
}

}  // namespace agent::attachments

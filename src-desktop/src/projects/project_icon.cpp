/*
 * Looks through a project's folder for a picture the project uses as its icon and answers it as a
 * base64 data URL. find resolves the folder to a canonical root and runs find_in on the root, then
 * on sorted sub-folders of "apps"; find_in tries fixed picture paths, then markup files whose icon
 * link is pulled out by icon_link, reduced to a relative path by link_target and loaded by
 * read_image. Every file is opened through inside, beneath the root and only if it is a regular
 * file, and read_image answers only bytes that mime_type recognises. The first hit in this order
 * wins; each failure just moves on.
 */
#include "projects/project_icon.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "base/text.hpp"
#include "os/base64.hpp"
#include "os/files.hpp"

namespace projects::project_icon {

namespace fs = std::filesystem;

namespace {

// Picture files tried in each folder, in order.
constexpr std::array<std::string_view, 38> candidates{
    ".idea/icon.svg",
    ".idea/icon.png",
    "favicon.svg",
    "favicon.ico",
    "favicon.png",
    "public/favicon.svg",
    "public/favicon.ico",
    "public/favicon.png",
    "public/icon.svg",
    "public/icon.png",
    "static/favicon.svg",
    "static/favicon.ico",
    "static/favicon.png",
    "app/favicon.ico",
    "app/favicon.png",
    "app/icon.svg",
    "app/icon.png",
    "app/icon.ico",
    "src/favicon.ico",
    "src/favicon.svg",
    "src/favicon.png",
    "src/app/favicon.ico",
    "src/app/icon.svg",
    "src/app/icon.png",
    "assets/icon.svg",
    "assets/icon.png",
    "assets/logo.svg",
    "assets/logo.png",
    // The native part of desktop projects built like this one.
    "src-desktop/icons/icon.png",
    "src-desktop/icons/128x128.png",
    "src-desktop/icons/icon.png",
    "icon.svg",
    "icon.png",
    "logo.svg",
    "logo.png",
    ".github/icon.png",
    ".github/logo.svg",
    ".github/logo.png",
};

// Markup files whose text may link to an icon, in order.
constexpr std::array<std::string_view, 7> markup_files{
    "index.html",   "public/index.html",     "src/index.html",        "app/root.tsx",
    "src/root.tsx", "app/routes/__root.tsx", "src/routes/__root.tsx",
};

// Folds ASCII only, so every byte keeps its position; attribute and icon_link search the folded
// copy but cut values from the original text at the same offsets.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Used to reject a match that ends a longer name, such as "rel" inside "data-rel".
bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Up to `limit` bytes from the descriptor's start; none when reading fails.
std::optional<std::string> read_up_to(int fd, std::size_t limit) {
  // read may return fewer bytes than asked, so it loops; EINTR retries, 0 means end of file, and
  // the string is cut to what was filled.
  std::string bytes(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const ssize_t n = ::read(fd, bytes.data() + filled, limit - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

// The folders directly in "apps" beneath the root (not links to folders), in byte order.
std::vector<std::string> app_folders(const fs::path& root) {
  auto opened = os::open_beneath(root, "apps", O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!opened) return {};
  DIR* dir = ::fdopendir(opened->get());
  if (dir == nullptr) return {};
  // The descriptor now belongs to dir and is closed once, by closedir.
  const int dir_fd = opened->release();  // closed with `dir`
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // AT_SYMLINK_NOFOLLOW keeps a link to a folder from counting as a folder.
    struct ::stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      names.emplace_back(name);
  }
  ::closedir(dir);
  // Sorted before cutting, so the kept folders are the first in byte order whatever order readdir
  // gave.
  std::ranges::sort(names);
  if (names.size() > max_app_folders) names.resize(max_app_folders);
  return names;
}

// The icon linked from one markup file, tried under "public" first.
std::optional<std::string> linked_icon(const fs::path& root, const fs::path& folder, std::string_view markup) {
  // The link is resolved against the markup's folder: for href "/favicon.ico",
  // folder/public/favicon.ico is tried, then folder/favicon.ico.
  auto opened = inside(root, folder / markup);
  if (!opened) return std::nullopt;
  auto text = read_up_to(opened->fd.get(), max_markup_bytes);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  auto link = icon_link(*text);
  if (!link) return std::nullopt;
  auto target = link_target(*link);
  if (!target) return std::nullopt;
  if (auto icon = read_image(root, folder / "public" / *target)) return icon;
  return read_image(root, folder / *target);
}

}  // namespace

std::optional<std::string> find(const fs::path& folder) {
  std::error_code error;
  // A folder that does not exist or cannot be resolved gives no icon.
  const fs::path root = fs::canonical(folder, error);
  if (error) return std::nullopt;
  if (auto icon = find_in(root, {})) return icon;
  for (const auto& name : app_folders(root)) {
    if (auto icon = find_in(root, fs::path("apps") / name)) return icon;
  }
  return std::nullopt;
}

std::optional<std::string> find_in(const fs::path& root, const fs::path& folder) {
  for (const auto candidate : candidates) {
    if (auto icon = read_image(root, folder / candidate)) return icon;
  }
  for (const auto markup : markup_files) {
    if (auto icon = linked_icon(root, folder, markup)) return icon;
  }
  return std::nullopt;
}

std::optional<Opened> inside(const fs::path& root, const fs::path& relative) {
  // Non-blocking, so that opening a FIFO returns at once instead of waiting for a writer.
  auto opened = os::open_beneath(root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return std::nullopt;
  struct ::stat st {};
  // The type and size come from the opened descriptor, so the file checked is the file read.
  if (::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Opened{std::move(*opened), static_cast<std::uint64_t>(st.st_size)};
}

std::optional<std::string> read_image(const fs::path& root, const fs::path& relative) {
  auto opened = inside(root, relative);
  if (!opened || opened->size == 0 || opened->size > max_image_bytes) return std::nullopt;
  // One byte past the limit tells a file that grew since it was measured.
  auto bytes = read_up_to(opened->fd.get(), max_image_bytes + 1);
  // The empty check covers a file that shrank to nothing after it was measured.
  if (!bytes || bytes->empty() || bytes->size() > max_image_bytes) return std::nullopt;
  const auto type = mime_type(*bytes);
  if (!type) return std::nullopt;
  std::string url = "data:";
  url += *type;
  url += ";base64,";
  url += os::base64_encode(*bytes);
  return url;
}

std::optional<std::string_view> mime_type(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (bytes.starts_with(std::string_view("\0\0\1\0", 4))) return "image/x-icon";
  if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
  // The length check keeps substr(8, 4) inside the bytes.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  // SVG is text, so it is recognised only as valid UTF-8 holding "<svg" anywhere, matched
  // case-sensitively.
  if (base::is_valid_utf8(bytes) && bytes.find("<svg") != std::string_view::npos) return "image/svg+xml";
  return std::nullopt;
}

std::optional<std::string> attribute(std::string_view text, std::string_view name, char separator) {
  // name must be lower case, since it is searched in the folded copy; for text `REL = "Icon"` and
  // name "rel" the answer is "Icon".
  const std::string folded = lowered(text);
  std::size_t from = 0;
  for (;;) {
    const std::size_t found = folded.find(name, from);
    if (found == std::string::npos) return std::nullopt;
    from = found + name.size();
    if (found > 0 && is_word(text[found - 1])) continue;
    std::size_t at = from;
    while (at < text.size() && is_space(text[at])) ++at;
    // A match not followed by the separator, or below by a quote, is skipped and the search
    // resumes after it.
    if (at == text.size() || text[at] != separator) continue;
    ++at;
    while (at < text.size() && is_space(text[at])) ++at;
    if (at == text.size() || (text[at] != '"' && text[at] != '\'')) continue;
    const std::size_t close = text.find(text[at], at + 1);
    // An unclosed quote ends the search with none; later matches are not tried.
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(at + 1, close - at - 1));
  }
}

bool is_icon_rel(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string folded = lowered(*value);
  return folded == "icon" || folded == "shortcut icon";
}

std::optional<std::string> icon_link(std::string_view text) {
  // Link tags: from "<link" to the next ">".
  const std::string folded = lowered(text);
  for (std::size_t from = 0;;) {
    const std::size_t start = folded.find("<link", from);
    if (start == std::string::npos) break;
    // A tag with no closing ">" runs to the end of the text.
    const std::size_t end = std::min(folded.find('>', start), text.size());
    const std::string_view tag = text.substr(start, end - start);
    if (is_icon_rel(attribute(tag, "rel", '='))) {
      if (auto href = attribute(tag, "href", '=')) return href;
    }
    from = end;
  }
  // Entries of a script's object literals: the text between braces.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find_first_of("{}", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (is_icon_rel(attribute(piece, "rel", ':'))) {
      if (auto href = attribute(piece, "href", ':')) return href;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> link_target(std::string_view link) {
  // Query and fragment go first, then surrounding spaces: " /img/logo.svg?v=2 " becomes
  // "/img/logo.svg", and the leading slashes are stripped below.
  link = link.substr(0, link.find_first_of("?#"));
  while (!link.empty() && is_space(link.front())) link.remove_prefix(1);
  while (!link.empty() && is_space(link.back())) link.remove_suffix(1);
  // Any colon refuses an address with a scheme such as "data:" or "https:".
  if (link.find(':') != std::string_view::npos || link.starts_with("//")) return std::nullopt;
  while (link.starts_with('/')) link.remove_prefix(1);
  if (link.empty() || link.find('\0') != std::string_view::npos) return std::nullopt;
  // Each slash-separated segment is compared whole, so "a/../b" is refused while "a/..b" is kept.
  for (std::size_t start = 0; start <= link.size();) {
    std::size_t end = link.find('/', start);
    if (end == std::string_view::npos) end = link.size();
    if (link.substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }
  return std::string(link);
}

}  // namespace projects::project_icon

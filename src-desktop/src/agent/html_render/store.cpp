/*
 * Maps thread ids to folders under renders, writes pages there and reads them back. Reading opens
 * renders itself, then resolves the rest with openat2 so the kernel refuses symbolic links and any
 * step outside it, and it accepts only a regular file of at most max_page_bytes.
 */
#include "agent/html_render/store.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "agent/html_render/error.hpp"
#include "agent/html_render/regular_file.hpp"
#include "base/text.hpp"
#include "os/fd.hpp"

namespace agent::html_render {

namespace fs = std::filesystem;

namespace {

// Keeps ASCII letters, digits and '-', and turns any other byte, or each whole multi-byte
// character, into one '_': "a/b é" becomes "a_b__".
std::string thread_folder(std::string_view thread_id) {
  std::string folder;
  folder.reserve(thread_id.size());
  const auto* p = reinterpret_cast<const unsigned char*>(thread_id.data());
  const auto* end = p + thread_id.size();
  while (p != end) {
    const unsigned char c = *p;
    std::size_t length = 1;
    if (c >= 0x80) {
      base::utf8_sequence(p, end, length);  // one "_" for a whole character (or one broken byte run)
      folder += '_';
    } else {
      const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      folder += kept ? static_cast<char>(c) : '_';
    }
    p += length;
  }
  return folder;
}

}  // namespace

fs::path render_dir(const fs::path& root, std::string_view thread_id) {
  return root / "renders" / thread_folder(thread_id);
}

bool is_page_id(std::string_view id) {
  // Only the shape that new_attachment_id builds from random bytes passes; an id with a dot or a
  // slash cannot.
  if (id.size() != 32) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<void, os::FileError> write_page(const fs::path& folder, const fs::path& file, std::string_view page) {
  std::error_code error;
  // An existing folder is no error here; only a real failure is reported, as a "create" error on
  // the folder.
  fs::create_directories(folder, error);
  if (error) return std::unexpected(os::FileError{.path = folder, .code = error.value(), .operation = "create"});
  return os::write_atomic(file, page);
}

std::optional<std::vector<std::uint8_t>> read_page(const fs::path& root, std::string_view thread_id,
                                                   std::string_view page_id) {
  const std::string folder = thread_folder(thread_id);
  // An empty thread id gives an empty folder name and is refused before anything is opened.
  if (!is_page_id(page_id) || folder.empty()) return std::nullopt;
  // The renders folder itself may be reached through links (the data folder may live anywhere);
  // below it no link is followed and nothing leads out, enforced by the kernel during the lookup.
  const os::Fd renders(::open((root / "renders").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!renders) return std::nullopt;
  const fs::path relative = fs::path(folder) / (std::string(page_id) + ".html");
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long opened = -1;
  do {
    opened = ::syscall(SYS_openat2, renders.get(), relative.c_str(), &how, sizeof how);
  } while (opened < 0 && (errno == EINTR || errno == EAGAIN));
  if (opened < 0) return std::nullopt;
  const os::Fd page(static_cast<int>(opened));
  if (!regular_file_size(page.get())) return std::nullopt;
  // Reading one byte past the cap lets a page of exactly max_page_bytes through but refuses a
  // longer one, even one that has grown since the size check.
  auto bytes = read_at_most(page.get(), max_page_bytes + 1);
  if (!bytes || bytes->size() > max_page_bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace agent::html_render

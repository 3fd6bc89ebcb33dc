// The file side of the attachment store: checking and writing the uploads of one message, and the
// confined reads that give stored files back.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "agent/attachments/attachments.hpp"
#include "agent/attachments/internal.hpp"
#include "base/uuid.hpp"
#include "os/fd.hpp"
#include "os/files.hpp"

namespace agent::attachments {

namespace {

// 32 lower-case hex digits of a fresh random 128-bit number; none when the kernel gives no randomness.
std::optional<std::string> random_name() {
  // Sixteen random bytes give 128 bits, and each byte becomes two digits, high nibble first: byte
  // 0x3F gives "3f", so the name is always 32 characters long.
  std::array<std::uint8_t, 16> bytes{};
  if (!base::random_bytes(bytes)) return std::nullopt;
  static constexpr char digits[] = "0123456789abcdef";
  std::string name;
  name.reserve(32);
  for (const std::uint8_t b : bytes) {
    name.push_back(digits[b >> 4]);
    name.push_back(digits[b & 0x0F]);
  }
  return name;
}

// Writes one new read-only file. `created` is set once the file exists, so that a failure after
// that point still removes it.
bool write_new_file(const fs::path& path, std::string_view bytes, bool& created) {
  // O_EXCL: a stored file is never rewritten, not even one that happens to carry the same name.
  os::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444));
  // Fails when the name already exists (O_EXCL) or is a link (O_NOFOLLOW); created then stays
  // false, so the caller removes nothing that is not its own.
  if (!fd) return false;
  // From here on, the path is this call's own file, so any later failure leaves it for the caller
  // to unlink.
  created = true;
  if (!os::write_all(fd.get(), bytes)) return false;
  // The creation mask may have taken bits away; the file is readable by everyone.
  if (::fchmod(fd.get(), 0444) != 0) return false;
  // The descriptor is closed here instead of being left to fd, so a failing close counts as a
  // failed write.
  return ::close(fd.release()) == 0;
}

// Decodes and checks every upload before anything touches the disk, answering the first failure's
// message; images come first, then files, and save writes them in that same order.
std::expected<std::vector<Decoded>, std::string> check(const Uploads& uploads) {
  std::vector<Decoded> decoded;
  decoded.reserve(uploads.images.size() + uploads.files.size());
  for (const model::ImageUpload& image : uploads.images) {
    // The image's type comes from its leading bytes, never from its name or any declared type.
    auto bytes = decode(image.data, max_image_bytes, "An image");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const auto type = image_type(*bytes);
    if (!type) return std::unexpected(std::string("Only PNG, JPEG, GIF, and WebP images can be attached."));
    // base64 keeps the text as received; its presence is what later marks the record as an image.
    decoded.push_back(Decoded{.bytes = std::move(*bytes),
                              .extension = std::string(type->extension),
                              .media_type = std::string(type->media_type),
                              .display_name = display_name(image.name),
                              .byte_size = std::nullopt,
                              .pasted_text = false,
                              .base64 = image.data});
  }
  for (const model::FileUpload& file : uploads.files) {
    auto bytes = decode(file.data, max_file_bytes, "A file");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (bytes->empty()) return std::unexpected(std::string("An empty file cannot be attached."));
    Decoded d{.display_name = display_name(file.name), .pasted_text = file.pasted_text};
    // Pasted text is always stored as text/plain with extension txt, whatever the upload declared
    // or was named.
    if (file.pasted_text) {
      d.media_type = "text/plain";
      d.extension = "txt";
    } else {
      std::optional<std::string> declared;
      // A declared type that is not a plain type/subtype gives none, and the file falls back to
      // application/octet-stream.
      if (file.mime_type) declared = detail::declared_media_type(*file.mime_type);
      d.media_type = declared.value_or("application/octet-stream");
      d.extension = detail::extension_of(d.display_name);
    }
    // The size is taken before the bytes are moved out.
    d.byte_size = bytes->size();
    d.bytes = std::move(*bytes);
    decoded.push_back(std::move(d));
  }
  // Two files of 6,000,000 bytes each pass their own 10,000,000 limit, but together they make
  // 12,000,000, over max_message_bytes, so the whole message is refused.
  std::size_t total = 0;
  for (const Decoded& d : decoded) total += d.bytes.size();
  if (total > max_message_bytes)
    return std::unexpected(std::string("The attachments of one message are too large together."));
  return decoded;
}

}  // namespace

std::expected<TurnAttachments, std::string> save(const fs::path& root, std::string_view thread_id,
                                                 const Uploads& uploads) {
  // Counts are checked before any decoding: eight images and twelve files (20 uploads) pass, but a
  // ninth image fails.
  if (uploads.images.size() > max_images)
    return std::unexpected(fmt::format("A message takes at most {} images.", max_images));
  if (uploads.images.size() + uploads.files.size() > max_uploads)
    return std::unexpected(fmt::format("A message takes at most {} attachments.", max_uploads));
  // A message without uploads gives an empty result without checking the thread id or creating any
  // folder.
  if (uploads.empty()) return TurnAttachments{};

  auto decoded = check(uploads);
  if (!decoded) return std::unexpected(std::move(decoded.error()));

  // An invalid thread id yields no folder and is reported only as the generic save failure.
  const auto dir = thread_dir(root, thread_id);
  if (!dir) return std::unexpected(std::string(save_failed));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(std::string(save_failed));

  TurnAttachments out;
  std::vector<fs::path> written;
  // Unlinks every file this call created and gives the generic failure; written holds only the
  // paths whose creation succeeded.
  const auto roll_back = [&] {
    for (const fs::path& path : written) ::unlink(path.c_str());
    return std::unexpected(std::string(save_failed));
  };
  for (Decoded& d : *decoded) {
    const auto name = random_name();
    // Without randomness no file can be named, so the files already written for this message are
    // removed.
    if (!name) return roll_back();
    const fs::path path = *dir / fmt::format("{}.{}", *name, d.extension);
    bool created = false;
    const bool ok = write_new_file(path, d.bytes, created);
    // The path is recorded even when the write then fails, so a partly written file is removed
    // too.
    if (created) written.push_back(path);
    if (!ok) return roll_back();

    // Images carry no byte_size, since check leaves it empty for them; the kind follows from
    // whether the Base64 text was kept.
    model::Attachment record{.byte_size = d.byte_size,
                             .stored_path = path_text(path),
                             .media_type = d.media_type,
                             .display_name = d.display_name,
                             .pasted_text = d.pasted_text,
                             .kind = d.base64 ? model::Attachment::Kind::image : model::Attachment::Kind::file};
    // Images go out with their received Base64 text; files go to attachments, to be named in the
    // message text.
    if (d.base64) {
      out.images.push_back(TurnImage{std::move(record), std::move(*d.base64)});
    } else {
      out.attachments.push_back(std::move(record));
    }
  }
  return out;
}

// Tries each folder in turn; the first folder that passes the checks decides the answer.
std::optional<std::string> read_confined(const fs::path& path, std::span<const AllowedFolder> folders, bool partial) {
  std::error_code ec;
  // canonical resolves every link and fails when the path does not exist, so a missing file gives
  // nothing.
  const fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;

  for (const AllowedFolder& allowed : folders) {
    const fs::path folder_real = fs::canonical(allowed.folder, ec);
    // A folder that does not exist yet is skipped.
    if (ec) continue;
    // The folder itself must not be a link that leads elsewhere.
    const fs::path parent_real = fs::canonical(allowed.folder.parent_path(), ec);
    // For folder /d/attachments/t1, the canonical parent /d/attachments joined with t1 must equal
    // the folder's own canonical path; if t1 is a link to /tmp/x, the two differ and the folder is
    // skipped.
    if (ec || parent_real / allowed.folder.filename() != folder_real) continue;
    // Only files directly inside the folder.
    if (real.parent_path() != folder_real) continue;

    // Opened beneath the folder without following a link, so a file swapped for a link after the
    // check above still cannot lead out; non-blocking, so a FIFO put there cannot hold the thread.
    auto fd = os::open_beneath(folder_real, real.filename(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    // The file's parent already matched this folder, so a failed open ends the search instead of
    // trying another folder.
    if (!fd) return std::nullopt;
    struct stat st {};
    // Only a regular file with a single link passes, so a hard link to a file kept elsewhere is
    // refused.
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return std::nullopt;
    // Without partial, a file whose stated size is already over the limit is refused before any
    // read.
    if (static_cast<std::uintmax_t>(st.st_size) > allowed.limit && !partial) return std::nullopt;

    // At most limit + 1 bytes, whatever the size said: the file may have grown since.
    const std::size_t cap = allowed.limit + 1;
    std::string bytes;
    bytes.reserve(std::min<std::uintmax_t>(static_cast<std::uintmax_t>(st.st_size), allowed.limit) + 1);
    std::array<char, 65536> chunk;
    while (bytes.size() < cap) {
      const ssize_t n = ::read(fd->get(), chunk.data(), std::min(chunk.size(), cap - bytes.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) break;
      bytes.append(chunk.data(), static_cast<std::size_t>(n));
    }
    const std::size_t have = bytes.size();
    // A file that grew past the limit after fstat is still refused when partial is off.
    if (!partial && have > allowed.limit) return std::nullopt;
    return bytes;
  }
  // No folder held the file.
  return std::nullopt;
}

std::expected<model::AttachmentContent, std::string> read(const fs::path& root, std::string_view thread_id,
                                                          std::string_view path) {
  const auto attachments = thread_dir(root, thread_id);
  const auto artifacts = artifact_dir(root, thread_id);
  // Both folders come from the same id, so either one missing means the thread id is invalid.
  if (!attachments || !artifacts) return std::unexpected(std::string(image_unavailable));
  // Images from attachments may be up to max_image_bytes; artifacts may be up to
  // max_artifact_bytes.
  const std::array folders{AllowedFolder{*attachments, max_image_bytes}, AllowedFolder{*artifacts, max_artifact_bytes}};
  const auto bytes = read_confined(fs::path(std::string(path)), folders, false);
  if (!bytes) return std::unexpected(std::string(image_unavailable));
  const auto type = image_type(*bytes);
  // Bytes of an unknown image type are reported the same way as a missing file.
  if (!type) return std::unexpected(std::string(image_unavailable));
  return model::AttachmentContent{std::string(type->media_type), base64_encode(*bytes)};
}

std::expected<model::AttachmentText, std::string> read_text(const fs::path& root, std::string_view thread_id,
                                                            std::string_view path) {
  const auto attachments = thread_dir(root, thread_id);
  if (!attachments) return std::unexpected(std::string(file_unavailable));
  const std::array folders{AllowedFolder{*attachments, max_text_bytes}};
  // With partial set, a long file still yields its first max_text_bytes + 1 bytes instead of
  // nothing.
  const auto bytes = read_confined(fs::path(std::string(path)), folders, true);
  if (!bytes) return std::unexpected(std::string(file_unavailable));

  // A 300,000-byte file reads as 262,145 bytes, so longer is true and head keeps 262,144; if a
  // multi-byte character straddles the cut, utf8_prefix reports cut_at_end and the text stops
  // before it. An exactly 262,144-byte file with invalid bytes gives no text.
  const bool longer = bytes->size() > max_text_bytes;
  const std::string_view head = std::string_view(*bytes).substr(0, max_text_bytes);
  const auto [valid, cut_at_end] = detail::utf8_prefix(head);
  std::optional<std::string> text;
  if (valid == head.size()) {
    text.emplace(head);
  } else if (longer && cut_at_end) {
    text.emplace(head.substr(0, valid));
  }
  // Text containing a NUL byte is treated as not text.
  if (text && text->find('\0') != std::string::npos) text.reset();
  // truncated is set only when some text is given back.
  return model::AttachmentText{text, longer && text.has_value()};
}

}  // namespace agent::attachments

#pragma once

// The files a user sends with a chat message, kept per thread under a root folder the caller gives
// (the "agent" folder of the data folder):
//
//   <root>/attachments/<thread>/   files saved with messages
//   <root>/artifacts/<thread>/     images that tools wrote for the thread (screenshots)
//
// Every stored file has a fresh random name (32 hex digits and an extension) and is read-only; it is
// never rewritten. Everything here is synchronous file-system work: callers run it on the blocking
// pool.
//
// The thread id names a folder, so it is checked before any path is built from it: only ids of 1 to
// 80 ASCII letters, digits and hyphens name a folder at all. Every path of a thread's folders goes
// through folder_name(), so no value from outside can lead out of the root.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/uploads.hpp"
#include "model/json/declare.hpp"

namespace agent::model {

// An image given back to the front end.
struct AttachmentContent {
  std::string mime_type;
  std::string data;  // standard Base64 with padding
  bool operator==(const AttachmentContent&) const = default;
};

// The beginning of a stored text file given back to the front end. No text when the file is not
// UTF-8 text.
struct AttachmentText {
  std::optional<std::string> text;
  bool truncated = false;  // the file was longer and `text` holds its first part
  bool operator==(const AttachmentText&) const = default;
};

std::string write(const AttachmentContent& content);
std::string write(const AttachmentText& text);

}  // namespace agent::model

namespace agent::attachments {

namespace fs = std::filesystem;

// --- Limits (bytes after decoding unless said otherwise) -----------------------------------------

inline constexpr std::size_t max_images = 8;
inline constexpr std::size_t max_uploads = 20;  // images and files together
inline constexpr std::size_t max_image_bytes = 3'900'000;
inline constexpr std::size_t max_file_bytes = 10'000'000;
inline constexpr std::size_t max_message_bytes = 11'000'000;
inline constexpr std::size_t max_artifact_bytes = 8'388'608;
inline constexpr std::size_t max_text_bytes = 262'144;
inline constexpr std::size_t max_display_name_chars = 120;
inline constexpr std::size_t max_media_type_bytes = 100;
inline constexpr std::size_t max_extension_chars = 10;
inline constexpr std::size_t max_provider_text_chars = 120'000;

inline constexpr std::string_view save_failed = "The attachment could not be saved.";
inline constexpr std::string_view image_unavailable = "The image is no longer available.";
inline constexpr std::string_view file_unavailable = "The file is no longer available.";

// --- Records --------------------------------------------------------------------------------------

// The uploads of one message.
struct Uploads {
  std::vector<model::ImageUpload> images;
  std::vector<model::FileUpload> files;
  bool empty() const { return images.empty() && files.empty(); }
};

// One upload after decoding and checking, waiting to be written.
struct Decoded {
  std::string bytes;
  std::string extension;
  std::string media_type;
  std::optional<std::string> display_name;
  std::optional<std::uint64_t> byte_size;  // files only
  bool pasted_text = false;                // files only
  std::optional<std::string> base64;       // images only: the text as received
};

// A stored image with its Base64 text as it was received.
struct TurnImage {
  model::Attachment attachment;
  std::string data;
  bool operator==(const TurnImage&) const = default;
};

// The stored attachments of one message: its images, and the records that the agent program is told
// about in the message text (the saved files; when a turn is loaded again, every attachment).
struct TurnAttachments {
  std::vector<TurnImage> images;
  std::vector<model::Attachment> attachments;
  bool operator==(const TurnAttachments&) const = default;

  // The message text with one line per record naming where it was saved, leaving out the records
  // whose stored file name is in `skip` and every line that would take the text past
  // max_provider_text_chars characters.
  std::string provider_text_without(std::string_view text, const std::set<std::string, std::less<>>& skip) const;
};

// --- Thread folders -------------------------------------------------------------------------------

// 1 to 80 ASCII letters, digits or hyphens.
bool valid_thread_id(std::string_view thread_id) noexcept;

// The id with every character other than an ASCII letter, digit or "-" replaced by "_" (one "_" per
// character, not per byte).
std::string safe_id(std::string_view thread_id);

// The name of the thread's folders; none for an id that fails valid_thread_id.
std::optional<std::string> folder_name(std::string_view thread_id);

// <root>/attachments/<thread> and <root>/artifacts/<thread>; none for an invalid thread id. Nothing
// is created.
std::optional<fs::path> thread_dir(const fs::path& root, std::string_view thread_id);
std::optional<fs::path> artifact_dir(const fs::path& root, std::string_view thread_id);

// --- Helpers --------------------------------------------------------------------------------------

// Decodes standard Base64 (padding required, canonical) of at most `limit` bytes. Fails with
// `label` + " is too large." or `label` + " could not be read.".
std::expected<std::string, std::string> decode(std::string_view base64, std::size_t limit, std::string_view label);

std::string base64_encode(std::string_view bytes);

// The name to show: after the last slash or backslash, without control characters, at most 120
// characters, trimmed. None when nothing is left.
std::optional<std::string> display_name(std::string_view name);

struct ImageType {
  std::string_view media_type;
  std::string_view extension;
};
// PNG, JPEG, GIF or WebP by their leading bytes.
std::optional<ImageType> image_type(std::string_view bytes);

// A path as text; invalid UTF-8 becomes U+FFFD.
std::string path_text(const fs::path& path);

// A folder that confined reads may read from, and how many bytes a file there may have.
struct AllowedFolder {
  fs::path folder;
  std::size_t limit = 0;
};

// Reads a regular file with a single link that lies directly in one of the folders (after every
// symbolic link is resolved, and the folder itself not a link). A file over the folder's limit gives
// nothing, unless `partial`: then at most limit + 1 bytes are answered, so the caller can tell that
// the file was longer.
std::optional<std::string> read_confined(const fs::path& path, std::span<const AllowedFolder> folders, bool partial);

// --- Operations -----------------------------------------------------------------------------------

// Checks and stores the uploads of one message. Nothing is written before every check has passed;
// a failed write removes what this call wrote.
std::expected<TurnAttachments, std::string> save(const fs::path& root, std::string_view thread_id,
                                                 const Uploads& uploads);

// A stored image of the thread (from its attachments or its artifacts folder).
std::expected<model::AttachmentContent, std::string> read(const fs::path& root, std::string_view thread_id,
                                                          std::string_view path);

// The beginning of a stored file of the thread's attachments folder.
std::expected<model::AttachmentText, std::string> read_text(const fs::path& root, std::string_view thread_id,
                                                            std::string_view path);

}  // namespace agent::attachments

// Read and written out of line: the tables live in attachments_codec.hpp, the reader and
// writer are built once, in attachments.cpp.
JSON_CODEC(agent::model::AttachmentContent, record, "AttachmentContent");
JSON_CODEC(agent::model::AttachmentText, record, "AttachmentText");


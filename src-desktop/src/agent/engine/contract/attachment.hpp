#pragma once

// The description of one image or file that the user sent with a message and that is stored in the
// thread's attachment folder. The content stays in that file; the record carries what the engine,
// the stream and the provider input need to name it.
//
// The records here that hold lists, optional records or variants are copied, moved, destroyed and
// compared by functions defined once, in attachment.cpp, where the lists of them are built too: a
// unit that copies an attachment calls those functions instead of compiling them again.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "model/json/declare.hpp"

namespace agent::engine::contract {

// A file the system made from text the user pasted into the message.
struct PastedTextSource {
  bool operator==(const PastedTextSource&) const = default;
};

// Where a file attachment came from, when it did not come from the user's own file.
struct FileAttachmentSource : std::variant<PastedTextSource> {
  using variant::variant;
  using PastedText = PastedTextSource;
};

struct ImageAttachment {
  std::string id;  // the stored file's name in the thread's attachment folder
  std::string name;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  bool operator==(const ImageAttachment&) const = default;
};

struct FileAttachment {
  std::string id;
  std::string name;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::optional<FileAttachmentSource> source;  // absent for a file the user attached
  bool operator==(const FileAttachment&) const = default;
};

struct ChatAttachment : std::variant<ImageAttachment, FileAttachment> {
  using variant::variant;
  using Image = ImageAttachment;
  using File = FileAttachment;

  ChatAttachment();
  ChatAttachment(const ChatAttachment&);
  ChatAttachment(ChatAttachment&&) noexcept;
  ChatAttachment& operator=(const ChatAttachment&);
  ChatAttachment& operator=(ChatAttachment&&) noexcept;
  ~ChatAttachment();
  bool operator==(const ChatAttachment&) const;
};

// Compact text ("type" first) and the same keys as a value tree.
std::string write(const ChatAttachment& attachment);
std::string write(const std::vector<ChatAttachment>& attachments);
boost::json::value to_value(const ChatAttachment& attachment);
boost::json::value to_value(const std::vector<ChatAttachment>& attachments);

std::expected<ChatAttachment, json::Error> read_chat_attachment(std::string_view text);
// The first element that does not read fails the whole list.
std::expected<std::vector<ChatAttachment>, json::Error> read_chat_attachments(std::string_view text);

}  // namespace agent::engine::contract

// Built once, in attachment.cpp.
extern template class std::vector<agent::engine::contract::ChatAttachment>;

// Read and written out of line: the tables live in attachment_codec.hpp, the reader and
// writer are built once, in attachment.cpp.
JSON_CODEC(agent::engine::contract::PastedTextSource, unit_record, "PastedText");
JSON_CODEC(agent::engine::contract::FileAttachmentSource, internal_union, "FileAttachmentSource");
JSON_CODEC(agent::engine::contract::ImageAttachment, record, "Image");
JSON_CODEC(agent::engine::contract::FileAttachment, record, "File");
JSON_CODEC(agent::engine::contract::ChatAttachment, internal_union, "ChatAttachment");


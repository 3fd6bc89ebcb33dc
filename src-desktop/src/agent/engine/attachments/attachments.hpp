#pragma once

// The engine's handle on the saved attachments of chat messages: the files under
// <agent folder>/attachments/<thread id>, each named by the id of the ChatAttachment that refers to
// it. Formats, limits and type checks belong to the attachment store; this decides names, paths,
// the records each saved file yields and the texts the callers see. File work runs on the runtime's
// blocking pool, one task per operation.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/attachments/attachments.hpp"
#include "agent/engine/contract/attachment.hpp"

namespace runtime {
class Runtime;
}

namespace agent::engine::attachments {

inline constexpr std::string_view images_save_failed = "agent_queue_images_save";
inline constexpr std::string_view image_missing = "agent_queue_image_missing";

// Not empty, not starting with ".", only ASCII letters, digits and ".".
bool valid_name(std::string_view name) noexcept;

class Attachments {
 public:
  // `root` is the agent folder of the data folder.
  Attachments(std::filesystem::path root, runtime::Runtime& runtime);

  const std::filesystem::path& root() const { return root_; }

  // The saved file of `name` in the thread's folder; none when the name or the thread id is not
  // valid. The file system is not consulted.
  std::optional<std::filesystem::path> path(std::string_view thread_id, std::string_view name) const;

  // Stores the uploads of a message and answers the records the message carries: the images, then
  // the files, each in upload order. Fails with the store's text.
  boost::asio::awaitable<std::expected<std::vector<contract::ChatAttachment>, std::string>> save(
      std::string thread_id, agent::attachments::Uploads uploads) const;

  // The attachments of a message that becomes a turn: every image with its data, and one record per
  // attachment. Fails with "agent_queue_image_missing" when one of them is gone.
  boost::asio::awaitable<std::expected<agent::attachments::TurnAttachments, std::string>> load(
      std::string thread_id, std::vector<contract::ChatAttachment> attachments) const;

  // One image for the front end. A name that is not valid is handed to the store as a path, which
  // confines it to the thread's folders.
  boost::asio::awaitable<std::expected<agent::model::AttachmentContent, std::string>> read(std::string thread_id,
                                                                                         std::string name) const;

  // The beginning of one saved text file for the front end.
  boost::asio::awaitable<std::expected<agent::model::AttachmentText, std::string>> read_text(std::string thread_id,
                                                                                           std::string name) const;

  // Deletes the saved files of a message whose sending failed, on the calling thread. Never fails.
  void discard(std::string_view thread_id, const std::vector<contract::ChatAttachment>& attachments) const;

 private:
  std::filesystem::path root_;
  runtime::Runtime* runtime_;
};

}  // namespace agent::engine::attachments

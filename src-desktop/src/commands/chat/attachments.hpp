#pragma once

// Chat commands that read what a thread's messages saved: an image by attachment name or path, and
// the beginning of a text file by attachment name.
//
// The reads are confined: an attachment is read only when it lies directly in the thread's own
// attachments or artifacts folder. A thread resolves by its history, so a remembered worktree of an
// open project, or one being removed, still serves its files.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "commands/router.hpp"

namespace agent::model {
struct AttachmentContent;
struct AttachmentText;
}  // namespace agent::model

namespace commands {

// An image of the thread by attachment name or path: its media type and Base64 data.
boost::asio::awaitable<std::expected<agent::model::AttachmentContent, std::string>> read_agent_attachment(
    const Core& core, std::string thread_id, std::string path);

// The beginning of a text file saved with one of the thread's messages, by attachment name.
boost::asio::awaitable<std::expected<agent::model::AttachmentText, std::string>> read_agent_attachment_text(
    const Core& core, std::string thread_id, std::string id);

void register_chat_attachments(Router& router);

}  // namespace commands

// The facade's reads of what a thread left on disk: the files a turn changed, and the images and
// text files saved with its messages or written by its tools. Each hands the work to the service
// that owns the files; none holds an engine lock while files or git are read.

#include <utility>

#include "agent/attachments/attachments.hpp"

#include "agent/error/error.hpp"
#include "agent/engine/attachments/attachments.hpp"
#include "agent/engine/checkpoints/service.hpp"
#include "agent/engine/host/chat.hpp"
#include "agent/engine/host/rules.hpp"
#include "agent/model/uploads.hpp"

namespace agent::engine::host {

boost::asio::awaitable<std::expected<model::TurnChanges, AgentError>> Chat::turn_changes(std::string thread_id,
                                                                                          std::string turn_id) const {
  std::shared_ptr<checkpoints::Checkpoints> store = checkpoints_;
  auto comparing = store->turn_changes(std::move(thread_id), std::move(turn_id));
  auto changes = co_await std::move(comparing);
  if (!changes) co_return agent::fail(error(std::move(changes.error())));
  co_return std::move(*changes);
}

boost::asio::awaitable<std::expected<model::AttachmentContent, AgentError>> Chat::read_attachment(
    std::string thread_id, std::string path) const {
  std::shared_ptr<attachments::Attachments> files = attachments_;
  auto reading = files->read(std::move(thread_id), std::move(path));
  auto image = co_await std::move(reading);
  if (!image) co_return agent::fail(error(std::move(image.error())));
  co_return std::move(*image);
}

boost::asio::awaitable<std::expected<model::AttachmentText, AgentError>> Chat::read_attachment_text(
    std::string thread_id, std::string name) const {
  std::shared_ptr<attachments::Attachments> files = attachments_;
  auto reading = files->read_text(std::move(thread_id), std::move(name));
  auto text = co_await std::move(reading);
  if (!text) co_return agent::fail(error(std::move(text.error())));
  co_return std::move(*text);
}

}  // namespace agent::engine::host

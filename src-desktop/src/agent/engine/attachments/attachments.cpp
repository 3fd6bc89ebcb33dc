/*
 * Maps chat attachments to files in a thread's attachment folder and back. save stores uploads
 * through the store on the blocking pool, measures each saved image on disk, and turns the store's
 * records into ChatAttachment values whose id is the saved file name. load reverses that: each id
 * goes through path, files are only checked and images are read. read and read_text resolve a name
 * the same way before the store reads it, and discard unlinks on the calling thread; every other
 * file operation is one spawn_blocking task, and a task that fails yields a fixed error text.
 */
#include "agent/engine/attachments/attachments.hpp"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "runtime/runtime.hpp"

namespace agent::engine::attachments {

namespace fs = std::filesystem;
namespace store = agent::attachments;

namespace {

using contract::ChatAttachment;

// Every alternative of the variant has an `id`; the visit returns a reference into `attachment`,
// so the result lives only as long as it does.
const std::string& id_of(const ChatAttachment& attachment) {
  return std::visit([](const auto& a) -> const std::string& { return a.id; }, attachment);
}

// The saved file's name as the attachment's id; none when the path ends in no plain name.
std::optional<std::string> saved_name(const std::string& stored_path) {
  // For "/a/b/" filename() is empty, and for "/a/.." it is ".."; these and "." give no id, and
  // save then drops the record.
  const fs::path name = fs::path(stored_path).filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name.string();
}

// What the save task hands back: the store's answer and the on-disk size of each image.
struct Saved {
  store::TurnAttachments turn;
  // One size per element of `turn.images`, in the same order, since save reads it by the image's
  // index.
  std::vector<std::uint64_t> image_sizes;
};

}  // namespace

bool valid_name(std::string_view name) noexcept {
  // The leading-dot test refuses "", ".", ".." and hidden names; with only letters, digits and
  // dots allowed, no "/" can get in, so the name is always one path component ("a.png" passes,
  // "../x" fails).
  if (name.empty() || name.front() == '.') return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
    if (!ok) return false;
  }
  return true;
}

Attachments::Attachments(fs::path root, runtime::Runtime& runtime) : root_(std::move(root)), runtime_(&runtime) {}

std::optional<fs::path> Attachments::path(std::string_view thread_id, std::string_view name) const {
  if (!valid_name(name)) return std::nullopt;
  // The same folder the store writes to, which refuses a thread id that could lead out of it.
  auto dir = store::thread_dir(root_, thread_id);
  if (!dir) return std::nullopt;
  return *dir / name;
}

boost::asio::awaitable<std::expected<std::vector<ChatAttachment>, std::string>> Attachments::save(
    std::string thread_id, store::Uploads uploads) const {
  // Nothing to store: an empty list comes back without starting a blocking task.
  if (uploads.empty()) co_return std::vector<ChatAttachment>{};

  // The job owns copies of everything it uses, since it runs on the blocking pool while this
  // coroutine is suspended.
  auto job = [root = root_, thread_id = std::move(thread_id),
              uploads = std::move(uploads)]() -> std::expected<Saved, std::string> {
    auto saved = store::save(root, thread_id, uploads);
    if (!saved) return std::unexpected(std::move(saved.error()));
    Saved out{std::move(*saved), {}};
    for (const store::TurnImage& image : out.turn.images) {
      std::error_code ec;
      const auto size = fs::file_size(fs::path(image.attachment.stored_path), ec);
      // A size that cannot be read is recorded as 0 rather than failing the whole save.
      out.image_sizes.push_back(ec ? 0 : static_cast<std::uint64_t>(size));
    }
    return out;
  };
  auto op = runtime_->spawn_blocking(std::move(job));
  auto done = co_await std::move(op);
  // An empty outer result means the blocking task gave nothing back and becomes
  // images_save_failed; a store error inside it is passed on with its own text.
  if (!done) co_return std::unexpected(std::string(images_save_failed));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  Saved& saved = **done;

  std::vector<ChatAttachment> out;
  for (std::size_t i = 0; i < saved.turn.images.size(); ++i) {
    const agent::model::Attachment& a = saved.turn.images[i].attachment;
    auto id = saved_name(a.stored_path);
    // A record with no plain name is skipped silently, so `out` can hold fewer entries than the
    // store saved.
    if (!id) continue;
    contract::ImageAttachment image{.id = *id,
                                    .name = a.display_name.value_or(*id),
                                    .mime_type = a.media_type.value_or("image/png"),
                                    .size_bytes = saved.image_sizes[i]};
    out.emplace_back(std::move(image));
  }
  for (const agent::model::Attachment& a : saved.turn.attachments) {
    auto id = saved_name(a.stored_path);
    if (!id) continue;
    contract::FileAttachment file{.id = *id,
                                  .name = a.display_name.value_or(*id),
                                  .mime_type = a.media_type.value_or("application/octet-stream"),
                                  .size_bytes = a.byte_size.value_or(0),
                                  .source = std::nullopt};
    // The source marks pasted text; load turns any present source back into `pasted_text`.
    if (a.pasted_text) file.source = contract::FileAttachmentSource{contract::PastedTextSource{}};
    out.emplace_back(std::move(file));
  }
  co_return out;
}

boost::asio::awaitable<std::expected<store::TurnAttachments, std::string>> Attachments::load(
    std::string thread_id, std::vector<ChatAttachment> attachments) const {
  if (attachments.empty()) co_return store::TurnAttachments{};

  std::vector<std::pair<fs::path, agent::model::Attachment>> records;
  records.reserve(attachments.size());
  for (const ChatAttachment& attachment : attachments) {
    // An id that fails valid_name, or a thread id the store refuses, fails the whole load before
    // any file is touched.
    auto file_path = path(thread_id, id_of(attachment));
    if (!file_path) co_return std::unexpected(std::string(image_missing));
    agent::model::Attachment record;
    record.stored_path = store::path_text(*file_path);
    if (const auto* image = std::get_if<contract::ImageAttachment>(&attachment)) {
      record.display_name = image->name;
      record.media_type = image->mime_type;
      record.kind = agent::model::Attachment::Kind::image;
    } else {
      const auto& file = std::get<contract::FileAttachment>(attachment);
      record.display_name = file.name;
      record.media_type = file.mime_type;
      record.byte_size = file.size_bytes;
      record.pasted_text = file.source.has_value();
      record.kind = agent::model::Attachment::Kind::file;
    }
    records.emplace_back(std::move(*file_path), std::move(record));
  }

  auto job = [root = root_, thread_id = std::move(thread_id),
              records = std::move(records)]() -> std::optional<store::TurnAttachments> {
    store::TurnAttachments turn;
    for (const auto& [file_path, record] : records) {
      if (record.kind == agent::model::Attachment::Kind::file) {
        // Only that it is still there as a regular file of its own; the agent program reads it.
        std::error_code ec;
        // symlink_status does not follow links, so a symlink fails this check even when it points
        // at a regular file; on an error the status is not a regular file either, so it also
        // fails.
        if (!fs::is_regular_file(fs::symlink_status(file_path, ec))) return std::nullopt;
      } else {
        auto content = store::read(root, thread_id, record.stored_path);
        if (!content) return std::nullopt;
        turn.images.push_back(store::TurnImage{record, std::move(content->data)});
      }
      // Images are appended here as well, so `turn.images` holds a subset of `turn.attachments`,
      // in the same order.
      turn.attachments.push_back(record);
    }
    return turn;
  };
  auto op = runtime_->spawn_blocking(std::move(job));
  auto done = co_await std::move(op);
  // A failed task and a missing or unreadable file both come back as image_missing.
  if (!done || !*done) co_return std::unexpected(std::string(image_missing));
  co_return std::move(**done);
}

boost::asio::awaitable<std::expected<agent::model::AttachmentContent, std::string>> Attachments::read(
    std::string thread_id, std::string name) const {
  const auto file_path = path(thread_id, name);
  // An invalid name is not refused here: the raw name goes to the store as its path text, and the
  // store decides.
  std::string path_text = file_path ? store::path_text(*file_path) : std::move(name);
  auto job = [root = root_, thread_id = std::move(thread_id), path_text = std::move(path_text)] {
    return store::read(root, thread_id, path_text);
  };
  auto op = runtime_->spawn_blocking(std::move(job));
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(std::string(store::image_unavailable));
  co_return std::move(*done);
}

boost::asio::awaitable<std::expected<agent::model::AttachmentText, std::string>> Attachments::read_text(
    std::string thread_id, std::string name) const {
  const auto file_path = path(thread_id, name);
  // Unlike read, an invalid name or thread id fails at once, without a blocking task.
  if (!file_path) co_return std::unexpected(std::string(store::file_unavailable));
  auto job = [root = root_, thread_id = std::move(thread_id), path_text = store::path_text(*file_path)] {
    return store::read_text(root, thread_id, path_text);
  };
  auto op = runtime_->spawn_blocking(std::move(job));
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(std::string(store::file_unavailable));
  co_return std::move(*done);
}

void Attachments::discard(std::string_view thread_id, const std::vector<ChatAttachment>& attachments) const {
  for (const ChatAttachment& attachment : attachments) {
    const auto file_path = path(thread_id, id_of(attachment));
    // Invalid ids are skipped, and unlink's result is ignored, so discard never reports an error.
    if (!file_path) continue;
    ::unlink(file_path->c_str());  // a file already gone is fine
  }
}

}  // namespace agent::engine::attachments

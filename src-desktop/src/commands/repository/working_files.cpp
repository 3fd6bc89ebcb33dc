/*
 * Answers the working-file editor's commands for an open repository or worktree. Each command
 * resolves the path with check_open, then runs one workspace::working_file operation on the
 * blocking pool. The operations that change the tree go through under_write_lock, which takes the
 * worktree's git write lock first and holds it until that work has finished. The file commands
 * turn a path that is not open, or a failed task, into WorkingFileError::io and answer through
 * FileAnswer. The folder, rename and delete commands share change_tree and answer with message
 * text.
 */
#include "commands/repository/working_files.hpp"

#include <type_traits>
#include <utility>

#include "commands/declare.hpp"
#include "commands/core.hpp"
#include "commands/helpers.hpp"
#include "git/blocking.hpp"
#include "git/locks.hpp"
#include "git/source.hpp"
#include "runtime/runtime.hpp"
#include "workspace/working_file.hpp"

namespace commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace working_file = workspace::working_file;
using model::WorkingFile;
using model::WorkingFileError;

namespace {

using FileOutcome = std::expected<WorkingFile, WorkingFileError>;
using TextOutcome = std::expected<void, std::string>;

// Runs `work` on the blocking pool while holding the worktree's write lock.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, runtime::TaskFailed>> under_write_lock(fs::path worktree,
                                                                                             F work) {
  // The guard lives until this coroutine returns, which is after the task has been awaited, so the
  // lock spans all of `work`. It is taken before the task starts, so the work never begins while
  // another holder has the lock.
  auto guard = co_await git::write_lock(std::move(worktree));
  auto running = git::blocking::run(std::move(work));
  // An error here is the task's own failure (runtime::TaskFailed); otherwise the value is whatever
  // `work` returned, passed on unchanged.
  auto done = co_await std::move(running);
  co_return done;
}

// A file, or its failure as the bare JSON string of the reason.
struct FileAnswer {
  shell::Answer operator()(const FileOutcome& outcome) const {
    if (!outcome) return std::unexpected(model::to_json_value(outcome.error()));
    return model::to_json_value(*outcome);
  }
};

}  // namespace

asio::awaitable<std::expected<model::WorkingFileTree, std::string>> list_working_files(const Core& core,
                                                                                      std::string path) {
  // A path that is not open fails here with check_open's own message, not with io as in the file
  // commands.
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto listing = co_await git::source::working_tree(std::move(*open));
  if (!listing) co_return std::unexpected(err(std::move(listing.error())));
  co_return model::WorkingFileTree{std::move(listing->paths), listing->truncated};
}

asio::awaitable<FileOutcome> read_working_file(const Core& core, std::string path, std::string file_path) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(WorkingFileError::io);
  fs::path root = std::move(*open);
  // root and file_path are captured by reference; they live in this coroutine's frame, which stays
  // suspended at the next co_await until the task ends. A read takes no write lock.
  auto running = git::blocking::run([&] { return working_file::read(root, file_path); });
  auto done = co_await std::move(running);
  // Only a failed task becomes io; otherwise read's own outcome, a file or its reason, is returned
  // as it is.
  if (!done) co_return std::unexpected(WorkingFileError::io);
  co_return std::move(*done);
}

asio::awaitable<FileOutcome> save_working_file(const Core& core, std::string path, WorkingFile original,
                                               std::string content) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(WorkingFileError::io);
  fs::path root = std::move(*open);
  // `original` is the revision the editor read; save checks it and writes while the write lock is
  // held, so no other lock holder can change the worktree in between.
  auto saving = under_write_lock(root, [&] { return working_file::save(root, original, content); });
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(WorkingFileError::io);
  co_return std::move(*saved);
}

asio::awaitable<FileOutcome> create_working_file(const Core& core, std::string path, std::string file_path,
                                                 std::string content) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(WorkingFileError::io);
  fs::path root = std::move(*open);
  auto creating = under_write_lock(root, [&] { return working_file::create(root, file_path, content); });
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(WorkingFileError::io);
  co_return std::move(*created);
}

namespace {

// The text commands' shared shape: the open check's message, then `work` under the lock; a failed
// background task answers its own text.
template <class F>
asio::awaitable<TextOutcome> change_tree(const Core& core, fs::path path, F work) {
  // Unlike the file commands, check_open's message and a failed task's text (through err) reach
  // the caller as messages.
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  fs::path root = std::move(*open);
  auto changing = under_write_lock(root, [&] { return work(root); });
  auto changed = co_await std::move(changing);
  if (!changed) co_return std::unexpected(err(std::move(changed.error())));
  co_return std::move(*changed);
}

}  // namespace

asio::awaitable<TextOutcome> create_working_directory(const Core& core, std::string path, std::string target) {
  // The std::string path converts to fs::path; target is captured by reference from this frame,
  // which waits below until the work ends.
  auto creating = change_tree(core, path, [&](const fs::path& root) {
    return working_file::create_directory(root, target);
  });
  auto created = co_await std::move(creating);
  co_return created;
}

asio::awaitable<TextOutcome> rename_working_path(const Core& core, std::string path, std::string from,
                                                 std::string to) {
  auto renaming = change_tree(core, path, [&](const fs::path& root) { return working_file::rename(root, from, to); });
  auto renamed = co_await std::move(renaming);
  co_return renamed;
}

asio::awaitable<TextOutcome> delete_working_path(const Core& core, std::string path, std::string target) {
  auto trashing = change_tree(core, path, [&](const fs::path& root) {
    return working_file::delete_path(root, target);
  });
  auto trashed = co_await std::move(trashing);
  co_return trashed;
}

// All seven names are async in the command table, which these coroutines need; otherwise
// Router::add throws std::logic_error at start-up. The quoted keys follow the parameters after
// Core.
void register_repository_working_files(Router& router) {
  declare<&list_working_files, RecordAnswer>(router, "list_working_files", "path");
  declare<&read_working_file, FileAnswer>(router, "read_working_file", "path", "filePath");
  declare<&save_working_file, FileAnswer>(router, "save_working_file", "path", "original", "content");
  declare<&create_working_file, FileAnswer>(router, "create_working_file", "path", "filePath", "content");
  declare<&create_working_directory>(router, "create_working_directory", "path", "target");
  declare<&rename_working_path>(router, "rename_working_path", "path", "from", "to");
  declare<&delete_working_path>(router, "delete_working_path", "path", "target");
}

}  // namespace commands

#pragma once

// The working-file editor's commands over an open repository or worktree: the list of files it may
// open, reading one with its revision, saving an edit against that revision, and changing the tree
// (a new file, a new folder, a rename, a move to the Trash).
//
// Each body resolves the open repository, then runs the file work of workspace/working_file.hpp on
// the blocking pool. Everything that changes the tree (saves included) holds the worktree's git
// write lock for the whole file work, so it never overlaps a git write, another save or another
// change of the same worktree; reads and the listing take no write lock.
//
// Reads, saves and creations fail with a working-file reason (answered as a bare JSON string): a
// repository that is not open and a failed background task are "io". The other commands fail with
// a message text.

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "model/history.hpp"
#include "model/repository.hpp"
#include "commands/router.hpp"

namespace commands {

struct Core;

// The worktree's tracked and not-ignored untracked files that exist on disk as something other than
// a folder (a symbolic link stays, whatever it points to), sorted, without anything inside a ".git"
// folder; `truncated` when git's listing was cut or held more than the layer's cap.
boost::asio::awaitable<std::expected<model::WorkingFileTree, std::string>> list_working_files(
    const Core& core, std::string path);

boost::asio::awaitable<std::expected<model::WorkingFile, model::WorkingFileError>> read_working_file(
    const Core& core, std::string path, std::string file_path);

// Writes `content` over the file that `original` was read from, unless it changed since.
boost::asio::awaitable<std::expected<model::WorkingFile, model::WorkingFileError>> save_working_file(
    const Core& core, std::string path, model::WorkingFile original, std::string content);

// A new file that did not exist under any form.
boost::asio::awaitable<std::expected<model::WorkingFile, model::WorkingFileError>> create_working_file(
    const Core& core, std::string path, std::string file_path, std::string content);

boost::asio::awaitable<std::expected<void, std::string>> create_working_directory(const Core& core,
                                                                                  std::string path,
                                                                                  std::string target);

boost::asio::awaitable<std::expected<void, std::string>> rename_working_path(const Core& core,
                                                                             std::string path,
                                                                             std::string from, std::string to);

// Moves the entry to the user's Trash; nothing is deleted outright.
boost::asio::awaitable<std::expected<void, std::string>> delete_working_path(const Core& core,
                                                                             std::string path,
                                                                             std::string target);

// The working-file commands: list_working_files ("path"), read_working_file ("path", "filePath"),
// save_working_file ("path", "original", "content"), create_working_file ("path", "filePath",
// "content"), create_working_directory ("path", "target"), rename_working_path ("path", "from",
// "to") and delete_working_path ("path", "target").
void register_repository_working_files(Router& router);

}  // namespace commands

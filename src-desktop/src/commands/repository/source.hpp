#pragma once

// The source browser of a local repository: every file path of a commit's tree, and one file's text
// at that commit, in the same records the forge commands answer for a pull request's files. Both
// take a full commit id (40 or 64 hexadecimal digits), read through the git layer's bounded runner
// (16 MiB of listing, 1 MiB of file) without fetching objects a partial clone lacks, take no lock
// and change nothing.

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "model/forge.hpp"
#include "commands/router.hpp"

namespace commands {

// At most 100,000 paths of the commit's whole tree, whatever folder of the worktree `path` names.
boost::asio::awaitable<std::expected<model::ForgeFileTree, std::string>> get_repository_tree(
    const Core& core, std::string path, std::string oid);

// The file `file_path` (a repository-relative path of plain names) at the commit `oid`.
boost::asio::awaitable<std::expected<model::ForgeFileContent, std::string>> get_repository_file(
    const Core& core, std::string path, std::string oid, std::string file_path);

// get_repository_tree ("path", "oid") and get_repository_file ("path", "oid", "filePath").
void register_repository_source(Router& router);

}  // namespace commands

/*
 * Serves the source browser's two reads. Each checks through check_open that `path` names an open
 * repository, hands the commit id (and, for a file, its path) to the git source layer, and turns a
 * git failure into text with err. A successful record is answered as the git layer returned it.
 */
#include "commands/repository/source.hpp"

#include <utility>

#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "git/source.hpp"

namespace commands {

namespace fs = std::filesystem;

boost::asio::awaitable<std::expected<model::ForgeFileTree, std::string>> get_repository_tree(const Core& core,
                                                                                             std::string path,
                                                                                             std::string oid) {
  // check_open's error text is passed on unchanged, and no git command runs when the repository is
  // not open.
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto tree = co_await git::source::tree(*open, std::move(oid));
  if (!tree) co_return std::unexpected(err(std::move(tree.error())));
  co_return std::move(*tree);
}

boost::asio::awaitable<std::expected<model::ForgeFileContent, std::string>> get_repository_file(
    const Core& core, std::string path, std::string oid, std::string file_path) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // Both the id and the file path are moved into the git layer without any check here.
  auto file = co_await git::source::file(*open, std::move(oid), std::move(file_path));
  if (!file) co_return std::unexpected(err(std::move(file.error())));
  co_return std::move(*file);
}

// The argument names are the wire names: the file path travels as "filePath".
void register_repository_source(Router& router) {
  declare<&get_repository_tree, RecordAnswer>(router, "get_repository_tree", "path", "oid");
  declare<&get_repository_file, RecordAnswer>(router, "get_repository_file", "path", "oid", "filePath");
}

}  // namespace commands

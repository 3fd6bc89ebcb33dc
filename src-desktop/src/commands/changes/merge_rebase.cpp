/*
 * Holds the merge and rebase bodies. Each resolves the open repository, awaits
 * `git::branches::merge` or `git::branches::rebase`, and turns a failure into display text with
 * `err`. Git's text on success, including any abort note, is returned unchanged.
 */
#include "commands/changes/merge_rebase.hpp"

#include <memory>
#include <tuple>
#include <utility>

#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "git/branches.hpp"

namespace commands {

using boost::asio::awaitable;
namespace fs = std::filesystem;
using Text = std::expected<std::string, std::string>;

awaitable<Text> merge_branch(const Core& core, std::string path, std::string name) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto merged = co_await git::branches::merge(std::move(*repository), std::move(name));
  if (!merged) co_return std::unexpected(err(std::move(merged.error())));
  co_return std::move(*merged);
}

awaitable<Text> rebase_branch(const Core& core, std::string path, std::string name, std::string onto) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  // `name` is the branch being rebased and `onto` its new base; the order of the two matters here.
  auto rebased = co_await git::branches::rebase(std::move(*repository), std::move(name), std::move(onto));
  if (!rebased) co_return std::unexpected(err(std::move(rebased.error())));
  co_return std::move(*rebased);
}

void register_changes_merge_rebase(Router& router) {
  // The keys follow the body's parameters after `core`: "name", then "onto" for the rebase.
  declare<&merge_branch>(router, "merge_branch", "path", "name");
  declare<&rebase_branch>(router, "rebase_branch", "path", "name", "onto");
}

}  // namespace commands

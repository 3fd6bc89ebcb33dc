/*
 * Answers the status reads, the remote list and the git version. Each repository read first checks
 * through check_open that `path` names an open repository and passes its error text unchanged; git
 * failures become text through err. get_worktree_status adds two checks before any status runs:
 * the removal guard, then a lookup in git's own worktree listing. Only a folder git lists with a
 * HEAD and not marked prunable gets a status.
 */
#include "commands/repository/status.hpp"

#include <filesystem>
#include <utility>

#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "git/remotes.hpp"
#include "git/runner.hpp"
#include "git/status.hpp"
#include "git/worktree_list.hpp"

namespace commands {

namespace {

// The answer when `worktree` matches no usable entry of the listing.
inline constexpr std::string_view not_a_worktree_text = "This worktree is not part of the open repository.";

}  // namespace

boost::asio::awaitable<std::expected<model::WorkingCopyStatus, std::string>> get_status(const Core& core,
                                                                                        std::string path) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto status = co_await git::status::working_copy(std::move(*open));
  if (!status) co_return std::unexpected(err(std::move(status.error())));
  co_return std::move(*status);
}

boost::asio::awaitable<std::expected<model::WorkingCopyStatus, std::string>> get_worktree_status(const Core& core,
                                                                                                 std::string path,
                                                                                                 std::string worktree) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // The guard runs before the listing, so a worktree being removed is refused without starting
  // git.
  if (auto removing = ensure_not_removing(core, worktree); !removing)
    co_return std::unexpected(std::move(removing.error()));
  auto listed = co_await git::worktree::list(std::move(*open));
  if (!listed) co_return std::unexpected(err(std::move(listed.error())));
  // Exactly as git spells it: another spelling of the same folder is not taken. A listing that
  // gave a HEAD line gave a commit or an unborn branch; the bare main entry gives neither.
  const model::Worktree* found = nullptr;
  for (const model::Worktree& entry : *listed) {
    // An entry with neither oid nor branch had no HEAD line, as with the bare main entry. A
    // prunable entry is skipped even when its path matches.
    if (entry.path == worktree && (entry.oid || entry.branch) && !entry.prunable) {
      found = &entry;
      break;
    }
  }
  // This refusal is the same whether the path is unknown, bare or prunable.
  if (found == nullptr) co_return std::unexpected(std::string(not_a_worktree_text));
  // The status runs on the listed path, which equals the argument character for character.
  auto status = co_await git::status::working_copy(found->path);
  if (!status) co_return std::unexpected(err(std::move(status.error())));
  co_return std::move(*status);
}

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> list_remotes(const Core& core,
                                                                                          std::string path) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto names = co_await git::remotes::remotes(std::move(*open));
  if (!names) co_return std::unexpected(err(std::move(names.error())));
  co_return std::move(*names);
}

boost::asio::awaitable<std::expected<std::string, std::string>> git_version() {
  // Runs in the current folder, since "--version" needs no repository.
  auto output = co_await git::read(".", {"--version"});
  if (!output) co_return std::unexpected(err(std::move(output.error())));
  co_return version_text(std::move(*output));
}

std::string version_text(std::string output) {
  constexpr std::string_view prefix = "git version ";
  std::string text = git::text(std::move(output));
  // Output of "git version " plus a number and a newline loses its trailing white space in
  // git::text and its prefix here, leaving just the number; text without the prefix is kept whole.
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

void register_repository_status(Router& router) {
  // list_remotes and git_version are declared without RecordAnswer, unlike the two status records.
  declare<&get_status, RecordAnswer>(router, "get_status", "path");
  declare<&get_worktree_status, RecordAnswer>(router, "get_worktree_status", "path", "worktree");
  declare<&list_remotes>(router, "list_remotes", "path");
  declare<&git_version>(router, "git_version");
}

}  // namespace commands

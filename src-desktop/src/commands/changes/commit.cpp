/*
 * Holds the staging and commit bodies. Each resolves the open repository and hands the work to
 * `git::commit`, turning a git failure into display text with `err`. Only the commit is timed and
 * reported to telemetry, with the error passed only on failure.
 */
#include "commands/changes/commit.hpp"

#include <chrono>

#include "commands/declare.hpp"
#include "commands/git_report.hpp"
#include "commands/helpers.hpp"
#include "git/staging.hpp"

namespace commands {

boost::asio::awaitable<std::expected<void, std::string>> stage_files(const Core& core, std::string path,
                                                                     std::vector<std::string> paths, bool stage) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // `stage` true stages the listed files and false unstages them; `paths` is handed over as the
  // caller sent it.
  auto staged = co_await git::commit::stage(*open, std::move(paths), stage);
  if (!staged) co_return std::unexpected(err(std::move(staged.error())));
  // Success carries no value; the front end only learns that the staging happened.
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> create_commit(const Core& core, std::string path,
                                                                       model::CommitInput input) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  const auto started = std::chrono::steady_clock::now();
  auto committed = co_await git::commit::create(*open, std::move(input));
  // Reported once the worktree's lock is released.
  report_git_operation(core, GitOperation::commit, started, committed ? nullptr : &committed.error());
  // The report must come before this line, because `err` takes the error by move and the report
  // reads it through a pointer.
  if (!committed) co_return std::unexpected(err(std::move(committed.error())));
  co_return std::expected<void, std::string>{};
}

void register_changes_commit(Router& router) {
  declare<&stage_files>(router, "stage_files", "path", "paths", "stage");
  declare<&create_commit>(router, "create_commit", "path", "input");
}

}  // namespace commands

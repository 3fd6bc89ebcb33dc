/*
 * Implements the worktree commands the router declares by name: a check that an open repository's
 * folder is still on disk, then creation, removal preview and removal, restore and prune of that
 * repository's linked worktrees. Each command first resolves `path` with check_open and ends at
 * once when the repository is not open. The preview and the removal share
 * worktree_removal_refusal, which checks live terminals, live helper agents, queued chat messages
 * and working chats, in that order. The removal then records the listing, stops agents and chat,
 * lets git remove the worktree, closes its terminals and drops its open-repository entry, while
 * restore rebuilds a worktree that git or the history knows on the branch known_branch finds.
 */
#include "commands/projects/worktrees.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/host/provider_sessions.hpp"
#include "agent/services/agent_services.hpp"
#include "base/text.hpp"
#include "commands/chat/frame.hpp"
#include "commands/declare.hpp"
#include "commands/forge/resolve.hpp"
#include "commands/helpers.hpp"
#include "git/blocking.hpp"
#include "git/error.hpp"
#include "git/worktree_list.hpp"
#include "git/worktree_removal.hpp"
#include "os/folders.hpp"
#include "projects/worktree_location.hpp"
#include "projects/worktree_projects.hpp"

namespace commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace history = projects::worktree_projects;
using agent::engine::contract::ShellThreadStatus;
using agent::engine::contract::ThreadShell;
using git::projects::ProjectError;

namespace {

// A row of a chat that is doing something: a run under way or waiting, an open request of its
// agent, or background work.
bool working(const ThreadShell& row) {
  // Any live run, open runtime request or background task counts as work, whatever the status
  // says; only when none is present does the status decide.
  if (row.active_run_id || row.pending_runtime_request || !row.pending_background_tasks.empty()) return true;
  // Five statuses mean the chat is busy; any other status reaches the default branch and counts as
  // idle.
  switch (row.status) {
    case ShellThreadStatus::preparing:
    case ShellThreadStatus::queued:
    case ShellThreadStatus::starting:
    case ShellThreadStatus::running:
    case ShellThreadStatus::waiting:
      return true;
    default:
      return false;
  }
}

// Creates the parent folder of a worktree where the location setting allows it, off the async
// threads. Without a home folder nothing is prepared.
asio::awaitable<std::expected<void, std::string>> prepare_parent(const Core& core, const fs::path& home,
                                                                 fs::path parent) {
  // The lambda captures `core`, `home` and `parent` by reference, so they must stay alive until
  // this co_await returns its result.
  auto prepared = co_await git::blocking::run(
      [&] { return projects::worktree_location::prepare_parent(core.data_dir, home, parent); });
  // Only the error's message text is kept; create_worktree and restore_worktree drop even that and
  // answer invalid_destination.
  if (!prepared) co_return std::unexpected(prepared.error().message());
  co_return *prepared;
}

// Every kind other than gitlab maps to github, so a new ForgeKind would be treated as github here.
git::projects::Forge forge_of(model::ForgeKind kind) {
  return kind == model::ForgeKind::gitlab ? git::projects::Forge::gitlab : git::projects::Forge::github;
}

// The branch a worktree had: git's entry, else the worktree history, else the first of its chats
// that names one.
asio::awaitable<std::optional<std::string>> known_branch(const Core& core, const ProjectListing& listing,
                                                         const std::string& worktree) {
  // Matching compares path strings exactly, so "/r/wt" and "/r/wt/" are different worktrees here.
  const auto listed = std::find_if(listing.worktrees.begin(), listing.worktrees.end(),
                                   [&](const model::Worktree& w) { return w.path == worktree; });
  // Git's entry decides only when git lists the worktree with a branch; a listed entry without a
  // branch falls through to the history.
  if (listed != listing.worktrees.end() && listed->branch) co_return listed->branch;
  // The history is read on the blocking pool and keyed by the repository's common dir, so every
  // worktree of one repository shares it.
  auto remembered = co_await git::blocking::run(
      [&] { return history::branch(core.data_dir, fs::path(listing.common_dir), worktree); });
  // The first check skips a failed history read and the second skips a worktree with no remembered
  // branch; neither is a failure, and both go on to the chats.
  if (remembered && *remembered) co_return **remembered;
  // Without a chat engine, or when its threads cannot be read, the answer is "no branch" rather
  // than an error, and restore then reports invalid_branch.
  auto chat = take_chat(core);
  if (!chat) co_return std::nullopt;
  std::vector<std::string> folders{worktree};
  auto rows = co_await chat->threads_in(std::move(folders));
  if (!rows) co_return std::nullopt;
  // The first row that names a branch wins, in the order threads_in returns the rows.
  for (const ThreadShell& row : *rows)
    if (row.branch) co_return row.branch;
  co_return std::nullopt;
}

}  // namespace

// check_open returns the repository's path when it is open, and that path is what stat looks at.
std::expected<bool, std::string> repository_folder_exists(const Core& core, const std::string& path) {
  auto open = check_open(core, path);
  if (!open) return std::unexpected(std::move(open.error()));
  struct ::stat entry {};
  // stat follows symlinks, so a link whose target is gone gives ENOENT and reads as a missing
  // folder.
  if (::stat(open->c_str(), &entry) == 0) return true;
  // errno is saved at once, before any other call can overwrite it.
  const int error = errno;
  // Only ENOENT means the folder is gone; EACCES, for example, becomes a failure text rather than
  // false.
  if (error == ENOENT) return false;
  return std::unexpected(err(std::error_code(error, std::system_category())));
}

// ---- Creation ----------------------------------------------------------------------------------

asio::awaitable<std::expected<std::string, ProjectError>> create_worktree(const Core& core, std::string path,
                                                                          model::CreateWorktreeInput input) {
  // Every failure in creation is a ProjectError, so check_open's text is dropped and only `failed`
  // remains.
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(ProjectError::failed);
  // Without a home folder the parent is not prepared and creation still goes on; restore_worktree
  // instead fails without one.
  if (auto home = os::home_dir()) {
    auto prepared = co_await prepare_parent(core, *home, fs::path(input.parent));
    // Any failure to prepare the parent folder becomes invalid_destination, and its message is
    // dropped.
    if (!prepared) co_return std::unexpected(ProjectError::invalid_destination);
  }

  std::expected<std::string, ProjectError> created;
  // Without a request number the worktree is made from `input` alone, with an empty request
  // source.
  if (!input.request_number) {
    std::optional<git::projects::RequestSource> no_request;
    auto made = co_await git::projects::create_worktree_from(std::move(no_request), *repository, std::move(input));
    created = std::move(made);
  } else {
    // A request worktree needs the repository's forge remote: a status read that fails answers
    // `failed`, and a repository with no forge answers invalid_base.
    auto status = co_await forge_status(core, *repository);
    if (!status) co_return std::unexpected(ProjectError::failed);
    if (!status->forge) co_return std::unexpected(ProjectError::invalid_base);
    const git::projects::Forge forge = forge_of(status->forge->kind);
    auto made =
        co_await git::projects::create_request_worktree(*repository, std::move(input), status->forge->remote, forge);
    created = std::move(made);
  }
  // A failed creation returns here, before anything is recorded.
  if (!created) co_return std::unexpected(created.error());
  // Records the new worktree and its branch; the worktree stands whether or not that succeeds.
  auto recorded = co_await project_worktrees(core, *repository);
  (void)recorded;
  co_return created;
}

// ---- Removal -----------------------------------------------------------------------------------

asio::awaitable<std::expected<std::optional<std::string>, std::string>> worktree_removal_refusal(const Core& core,
                                                                                                fs::path worktree) {
  using Answer = std::expected<std::optional<std::string>, std::string>;
  // Terminals are checked first, so their text wins over every other reason; helper agents are
  // checked only when agent services exist.
  if (core.terminals.has_live_worktree(worktree)) co_return Answer(std::string(terminals_running_text));
  if (core.agents && core.agents->helpers.has_live_worktree(worktree)) co_return Answer(std::string(agent_running_text));
  auto chat = take_chat(core);
  // Unlike known_branch, a chat engine that cannot be taken is a failure here, not an absence of
  // chats.
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  // The folder goes to the chat engine as lossy UTF-8 text of its native path.
  std::vector<std::string> folders{base::lossy_utf8(worktree.native())};
  auto listing = chat->threads_in(std::move(folders));
  auto rows = co_await std::move(listing);
  if (!rows) co_return std::unexpected(err(std::move(rows.error())));
  // Working rows are found first but reported last, after the queued-message check below.
  const bool any_working = std::any_of(rows->begin(), rows->end(), working);
  // Queued messages are the more specific reason: they would be lost, not only interrupted.
  for (const ThreadShell& row : *rows) {
    // Each row's queue is asked in turn; the first failed query ends the whole answer with its
    // text.
    auto asking = chat->has_queued_messages(row.id);
    auto queued = co_await std::move(asking);
    if (!queued) co_return std::unexpected(err(std::move(queued.error())));
    if (*queued) co_return Answer(std::string(queued_messages_text));
  }
  if (any_working) co_return Answer(std::string(chat_working_text));
  // An empty optional means nothing forbids the removal.
  co_return Answer(std::nullopt);
}

std::optional<std::string> worktree_session_refusal(const Core& core, const model::BranchDeleteTarget& target) {
  // Only a local branch deletion that also removes a known worktree is checked; any other target
  // passes with no refusal.
  if (!target.remove_worktree || target.remote || !target.worktree_path) return std::nullopt;
  const fs::path worktree(*target.worktree_path);
  // The checks run in this order, so live terminals win over live agents and sessions, and each
  // text speaks of deleting rather than removing.
  if (core.terminals.has_live_worktree(worktree)) return std::string(terminals_running_on_delete_text);
  if (core.agents && core.agents->helpers.has_live_worktree(worktree)) return std::string(sessions_running_text);
  // Without a chat engine this check passes, whereas worktree_removal_refusal fails in that case.
  if (!core.chat) return std::nullopt;
  // Only live sessions are checked here, synchronously; queued messages and working chats are not.
  if (core.chat->sessions().has_live_worktree(worktree)) return std::string(sessions_running_text);
  return std::nullopt;
}

asio::awaitable<std::expected<model::WorktreeRemovalPreview, std::string>> preview_worktree_removal(
    const Core& core, std::string path, std::string worktree) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  // Git's own preview comes first; when it cannot be read, the answer is its error text.
  auto preview = co_await git::worktree_removal::preview_worktree_removal(*repository, worktree);
  if (!preview) co_return std::unexpected(err(std::move(preview.error())));
  // A block from git wins, and the terminal, agent and chat checks are skipped.
  if (preview->blocked) co_return std::move(*preview);
  fs::path folder(std::move(worktree));
  auto refusal = co_await worktree_removal_refusal(core, std::move(folder));
  if (!refusal) co_return std::unexpected(std::move(refusal.error()));
  // `blocked` is empty at this point; the refusal fills it, or leaves it empty when nothing
  // forbids the removal.
  preview->blocked = std::move(*refusal);
  co_return std::move(*preview);
}

asio::awaitable<std::expected<void, std::string>> remove_worktree(const Core& core, std::string path,
                                                                  std::string worktree,
                                                                  model::WorktreeRemoval accepted) {
  using Done = std::expected<void, std::string>;
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  const fs::path folder(worktree);
  // Held until the answer, whatever it is.
  WorktreeRemovals removal(core);
  // The reservation is released when `removal` goes out of scope, so every return below frees the
  // path; a failed reservation answers its text at once.
  if (auto reserved = removal.reserve(folder); !reserved) co_return std::unexpected(std::move(reserved.error()));

  // The refusal is asked again because the preview took no lock and can be out of date.
  auto refusal = co_await worktree_removal_refusal(core, folder);
  if (!refusal) co_return std::unexpected(std::move(refusal.error()));
  // A refusal is answered as a failure with its text, and nothing has been stopped or removed yet.
  if (*refusal) co_return std::unexpected(std::move(**refusal));
  // Saved before anything is stopped, so that the worktree can be restored on its branch.
  auto listing = co_await project_worktrees(core, *repository);
  // A listing that cannot be recorded stops the removal before any process is stopped.
  if (!listing) co_return std::unexpected(std::move(listing.error()));

  // Agent processes stop before chat, and both stop before git touches the folder; each step runs
  // only when its service exists.
  if (core.agents) co_await core.agents->launcher.stop_worktree(folder);
  if (auto chat = take_chat(core)) co_await chat->stop_worktree(folder);

  // `accepted` carries the user's consent; git removes the worktree but leaves its branch.
  auto removed = co_await git::worktree_removal::remove_worktree(*repository, worktree, accepted);
  // A git failure here returns after agents and chat were stopped; the terminals and the
  // open-repository entry stay.
  if (!removed) co_return std::unexpected(err(std::move(removed.error())));

  // Closing waits up to two seconds for the shells: on the blocking pool, before the entry goes.
  co_await git::blocking::run([&] { core.terminals.close(folder); });
  // When the open-repository table cannot be locked, the worktree is already gone but its entry
  // stays, and the lock's error text is answered.
  auto repositories = core.repositories->lock();
  if (!repositories) co_return std::unexpected(err(repositories.error()));
  (*repositories)->erase(folder);
  co_return Done{};
}

// ---- Restore and prune -------------------------------------------------------------------------

asio::awaitable<std::expected<std::string, ProjectError>> restore_worktree(const Core& core, std::string path,
                                                                           std::string worktree) {
  auto repository = check_open(core, path);
  // As in creation, a repository that is not open maps to `failed`.
  if (!repository) co_return std::unexpected(ProjectError::failed);
  // The listing also records the worktrees, so a worktree git still lists is saved before the
  // restore.
  auto listing = co_await project_worktrees(core, *repository);
  if (!listing) co_return std::unexpected(ProjectError::failed);

  // The worktree must be known either to git, as an exact path string, or to the history.
  const bool listed = std::any_of(listing->worktrees.begin(), listing->worktrees.end(),
                                  [&](const model::Worktree& w) { return w.path == worktree; });
  if (!listed) {
    auto remembered = co_await git::blocking::run(
        [&] { return history::worktrees(core.data_dir, fs::path(listing->common_dir)); });
    // A failed history read is treated like an unknown worktree: invalid_destination.
    if (!remembered || std::find(remembered->begin(), remembered->end(), worktree) == remembered->end())
      co_return std::unexpected(ProjectError::invalid_destination);
  }
  auto branch = co_await known_branch(core, *listing, worktree);
  // When git, the history and the chats all lack a branch, the restore answers invalid_branch.
  if (!branch) co_return std::unexpected(ProjectError::invalid_branch);

  auto home = os::home_dir();
  // Unlike creation, a restore fails outright when there is no home folder.
  if (!home) co_return std::unexpected(ProjectError::failed);
  const fs::path place(worktree);
  const fs::path name = place.filename();
  // A path such as "/r/wt/" has an empty filename, and its parent_path would be "/r/wt" itself, so
  // no parent is prepared for it, nor for a name of "." or "..".
  if (!name.empty() && name != "." && name != "..") {
    auto prepared = co_await prepare_parent(core, *home, place.parent_path());
    if (!prepared) co_return std::unexpected(ProjectError::invalid_destination);
  }
  // The worktree goes back at exactly `place`, on the branch found above.
  auto restored = co_await git::projects::restore_worktree(*repository, place, std::move(*branch));
  co_return restored;
}

asio::awaitable<std::expected<std::uint32_t, std::string>> prune_worktrees(const Core& core, std::string path) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  // Recorded first: a worktree git forgets stays restorable.
  auto listing = co_await project_worktrees(core, *repository);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  // The count comes from git's prune, and a failed prune answers its error text.
  auto pruned = co_await git::worktree::prune(*repository);
  if (!pruned) co_return std::unexpected(err(std::move(pruned.error())));
  co_return *pruned;
}

void register_projects_worktrees(Router& router) {
  // The strings after each command name match the function's parameters after `core`, in the same
  // order.
  declare<&repository_folder_exists>(router, "repository_folder_exists", "path");
  declare<&create_worktree>(router, "create_worktree", "path", "input");
  declare<&preview_worktree_removal>(router, "preview_worktree_removal", "path", "worktree");
  declare<&remove_worktree>(router, "remove_worktree", "path", "worktree", "accepted");
  declare<&restore_worktree>(router, "restore_worktree", "path", "worktree");
  declare<&prune_worktrees>(router, "prune_worktrees", "path");
}

}  // namespace commands

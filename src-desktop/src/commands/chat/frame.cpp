/*
 * Resolves chat threads to their worktree folders and lists a project's worktrees and thread rows,
 * the steps the chat commands share. Each resolution starts from a copy of the chat facade taken
 * by take_chat, then asks the facade for the thread's worktree. chat_thread requires that folder
 * to pass check_open, while chat_history_thread accepts any open repository path or any worktree
 * remembered for an open repository. project_worktrees asks git for the common folder and the
 * worktree list together, then records the listed worktrees into the history under the data
 * folder, which the history lookups read afterwards. check_project_thread builds on the full
 * thread listing of list_project_agent_threads.
 */
#include "commands/chat/frame.hpp"

#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/host/rules.hpp"
#include "commands/helpers.hpp"
#include "commands/paths.hpp"
#include "git/runner.hpp"
#include "git/worktree_list.hpp"
#include "projects/worktree_projects.hpp"
#include "runtime/on_strand.hpp"

namespace commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace history = projects::worktree_projects;
using agent::engine::contract::ThreadShell;

namespace {

// The paths of every open repository, copied under the map's lock.
std::expected<std::vector<fs::path>, std::string> open_paths(const Core& core) {
  // The lock can fail; its error becomes the command's text through err. Only the keys are copied
  // out, so callers iterate and await over this vector rather than over the locked map.
  auto repositories = core.repositories->lock();
  if (!repositories) return std::unexpected(err(repositories.error()));
  std::vector<fs::path> paths;
  paths.reserve((*repositories)->size());
  for (const auto& [path, _] : **repositories) paths.push_back(path);
  return paths;
}

}  // namespace

std::expected<Chat, std::string> take_chat(const Core& core) {
  // When the engine failed to open, core.chat holds that failure's text, returned as is; otherwise
  // each caller gets its own copy of the facade, which ThreadPlace then carries.
  if (!core.chat) return std::unexpected(core.chat.error());
  return core.chat->clone();
}

asio::awaitable<std::expected<ThreadPlace, std::string>> chat_thread(const Core& core, std::string thread_id) {
  auto chat = take_chat(core);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  // An unknown thread fails here, with the facade's error turned into text by err.
  auto worktree = co_await chat->worktree_of(std::move(thread_id));
  if (!worktree) co_return std::unexpected(err(std::move(worktree.error())));
  fs::path folder(std::move(*worktree));
  // Unlike chat_history_thread, only the worktree's own folder is checked, so another worktree of
  // an open project fails here.
  if (auto open = check_open(core, folder); !open) co_return std::unexpected(std::move(open.error()));
  co_return ThreadPlace{std::move(*chat), std::move(folder)};
}

asio::awaitable<std::expected<ThreadPlace, std::string>> chat_history_thread(const Core& core,
                                                                            std::string thread_id) {
  auto chat = take_chat(core);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  auto worktree = co_await chat->worktree_of(std::move(thread_id));
  if (!worktree) co_return std::unexpected(err(std::move(worktree.error())));
  auto open = open_paths(core);
  if (!open) co_return std::unexpected(std::move(open.error()));

  // A match against the open repository paths by same_path comes first, before any git call.
  for (const fs::path& path : *open) {
    if (same_path(path, *worktree)) co_return ThreadPlace{std::move(*chat), fs::path(std::move(*worktree))};
  }
  // A worktree of an open project, listed by git now or remembered from before; the listing records
  // what git lists, so the remembered ones cover both. One repository after the other.
  for (const fs::path& path : *open) {
    auto listing = co_await project_worktrees(core, path);
    // A repository whose git listing or history save fails is skipped, so one failing repository
    // does not hide a thread that lies in another.
    if (!listing) continue;
    for (const std::string& remembered : history::worktrees(core.data_dir, listing->common_dir)) {
      // This comparison is exact text equality, unlike the same_path check above, so a remembered
      // path spelled differently from the facade's worktree does not match.
      if (remembered == *worktree) co_return ThreadPlace{std::move(*chat), fs::path(std::move(*worktree))};
    }
  }
  // Reached when no open path matches and every listing either failed or did not remember the
  // worktree.
  co_return std::unexpected(std::string(not_in_open_project_text));
}

asio::awaitable<std::expected<ProjectListing, std::string>> project_worktrees(const Core& core, fs::path project) {
  using namespace asio::experimental::awaitable_operators;
  // Both at once, on one strand.
  auto asking = [](git::Task<std::string> common, git::Task<std::vector<model::Worktree>> worktrees)
      -> asio::awaitable<std::tuple<git::Result<std::string>, git::Result<std::vector<model::Worktree>>>> {
    // The && operator waits for both git tasks and yields both results in one tuple.
    co_return co_await (std::move(common) && std::move(worktrees));
  };
  auto both = co_await runtime::on_strand(asking(git::common_dir(project), git::worktree::list(project)));
  auto& [common_dir, worktrees] = both;
  // With both failed, the repository's own folder is the more telling error.
  if (!common_dir) co_return std::unexpected(err(std::move(common_dir.error())));
  if (!worktrees) co_return std::unexpected(err(std::move(worktrees.error())));

  // repository_key turns the common folder into the key the history is stored under;
  // list_project_agent_threads and chat_history_thread read the history with this same key.
  ProjectListing listing{history::repository_key(*common_dir), std::move(*worktrees)};
  std::vector<history::Listed> listed;
  listed.reserve(listing.worktrees.size());
  for (const model::Worktree& worktree : listing.worktrees) {
    // An entry without a HEAD (a bare repository's own) is no worktree to come back to; a worktree
    // on a branch without commits yet has a HEAD but no commit.
    if (worktree.oid || worktree.branch) listed.emplace_back(worktree.path, worktree.branch);
  }
  // A failed save fails the whole listing even though git answered, so callers such as
  // list_project_agent_threads fail with it.
  if (auto recorded = history::remember(core.data_dir, listing.common_dir, listed); !recorded)
    co_return std::unexpected(std::string(history_not_saved_text));
  co_return listing;
}

asio::awaitable<std::expected<std::vector<ThreadShell>, std::string>> list_project_agent_threads(const Core& core,
                                                                                                std::string project) {
  auto chat = take_chat(core);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  // The value check_open answers, not the caller's text, is what project_worktrees asks git about.
  auto open = check_open(core, project);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto listing = co_await project_worktrees(core, *open);
  if (!listing) co_return std::unexpected(std::move(listing.error()));

  std::vector<std::string> folders;
  // git's current worktrees come first, then every remembered one; since the listing was just
  // recorded, a folder may appear in both, and threads_in gets them as they are.
  for (model::Worktree& worktree : listing->worktrees) folders.push_back(std::move(worktree.path));
  for (std::string& remembered : history::worktrees(core.data_dir, listing->common_dir))
    folders.push_back(std::move(remembered));
  auto rows = co_await chat->threads_in(std::move(folders));
  co_return with_text(std::move(rows));
}

asio::awaitable<std::expected<void, std::string>> check_project_thread(const Core& core, std::string project,
                                                                      std::string thread_id) {
  // Checking membership runs the full listing, so it also records the project's worktrees into the
  // history.
  auto rows = co_await list_project_agent_threads(core, std::move(project));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  for (const ThreadShell& row : *rows) {
    // The id must match exactly; a match answers an empty success.
    if (row.id == thread_id) co_return std::expected<void, std::string>{};
  }
  co_return std::unexpected(std::string(not_in_this_project_text));
}

std::string command_id() { return agent::engine::host::fresh_id(); }

agent::engine::contract::RuntimeMode engine_mode(agent::model::RuntimeMode mode) {
  using Engine = agent::engine::contract::RuntimeMode;
  using Window = agent::model::RuntimeMode;
  // Each of the four window modes maps to the engine mode of the same name.
  switch (mode) {
    case Window::approval_required:
      return Engine::approval_required;
    case Window::auto_accept_edits:
      return Engine::auto_accept_edits;
    case Window::auto_:
      return Engine::auto_;
    case Window::full_access:
      return Engine::full_access;
  }
  // Reached only for a value outside the four enumerators, which falls back to approval_required.
  return Engine::approval_required;
}

}  // namespace commands

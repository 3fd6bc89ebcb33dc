#pragma once

// Commands of the worktree family: whether an open repository's folder is still there, and the
// life of a repository's linked worktrees: created (on a new or existing branch, or at the head of a
// pull request), reviewed and removed, restored at their old place, pruned from git's list.
//
// Every body takes the application state and plain values, so that the desktop router and the
// remote routing call the same code; `core` must outlive the awaited call. None of them dispatches
// to the chat engine.
//
// A removal protects what works in the worktree. It is refused, in this order, while an agent
// process of the agent services runs there, while a chat there has queued messages, and while a
// chat there is working. The worktree's path is reserved from the start of the removal to its
// answer, so that no other command works in it and a second removal is refused at once. The
// history of the repository's worktrees is saved before anything is stopped (a worktree removed
// can then be restored on its branch); the agent processes and provider sessions in the worktree
// are stopped before git removes it, and its open-repository entry goes only after git did.
//
// Git work (creation, removal, restore, prune) runs under the repository's exclusive write lock;
// the worktree history and the worktree-location setting are read and written before that lock is
// taken, never while it is held.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/context.hpp"
#include "commands/core.hpp"
#include "commands/router.hpp"
#include "git/projects.hpp"
#include "model/branches.hpp"

namespace commands {

inline constexpr std::string_view terminals_running_text = "Stop the terminals in this worktree before removing it.";
inline constexpr std::string_view terminals_running_on_delete_text =
    "Stop the terminals in this worktree before deleting it.";
inline constexpr std::string_view agent_running_text =
    "Wait for the agent operation in this worktree to finish before removing it.";
inline constexpr std::string_view queued_messages_text =
    "This worktree has queued messages. Send or remove them before removing it.";
inline constexpr std::string_view chat_working_text =
    "A chat is working in this worktree. Interrupt it or wait for it to finish.";
inline constexpr std::string_view sessions_running_text = "Stop the agent sessions in this worktree before deleting it.";

// Whether the folder of an open repository is still on disk: true when its entry can be read,
// false when it does not exist; a path that is not open, or any other failure, gives its text.
std::expected<bool, std::string> repository_folder_exists(const Core& core, const std::string& path);

// A new worktree of the open repository at `path`; answers its folder. Every failure is a kind of
// ProjectError (a repository that is not open is `failed`). The new worktree is recorded in the
// worktree history; a history that cannot be saved does not undo it.
boost::asio::awaitable<std::expected<std::string, git::projects::ProjectError>> create_worktree(
    const Core& core, std::string path, model::CreateWorktreeInput input);

// What forbids removing the worktree now: nothing, a refusal (the answer's value), or the text of a
// failure to find out (the engine did not open, a thread could not be read).
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> worktree_removal_refusal(
    const Core& core, std::filesystem::path worktree);

// For a branch deletion that removes the branch's local worktree: why it must wait (agent
// processes or live chat sessions run there); nothing for any other target.
std::optional<std::string> worktree_session_refusal(const Core& core, const model::BranchDeleteTarget& target);

// What removing `worktree` of the open repository at `path` would lose, and what forbids it now
// ("blocked"). Takes no git write lock, so it can be out of date by the time of the removal.
boost::asio::awaitable<std::expected<model::WorktreeRemovalPreview, std::string>> preview_worktree_removal(
    const Core& core, std::string path, std::string worktree);

// Removes the worktree with the user's consent to lose its changes and ignored files; the branch
// stays. Answers nothing, or the text of the refusal or failure.
boost::asio::awaitable<std::expected<void, std::string>> remove_worktree(const Core& core, std::string path,
                                                                         std::string worktree,
                                                                         model::WorktreeRemoval accepted);

// Re-creates a worktree whose folder is gone at exactly its old path, on the branch git, the
// worktree history or a chat of the worktree knows for it; answers the path.
boost::asio::awaitable<std::expected<std::string, git::projects::ProjectError>> restore_worktree(
    const Core& core, std::string path, std::string worktree);

// Lets git forget the worktrees whose folders are gone (they stay in the worktree history) and
// answers how many entries went away.
boost::asio::awaitable<std::expected<std::uint32_t, std::string>> prune_worktrees(const Core& core,
                                                                                 std::string path);

// Registers the worktree commands.
void register_projects_worktrees(Router& router);

}  // namespace commands

#pragma once

// The steps every chat command shares: taking the chat facade from the application state,
// resolving a thread to its worktree (for work on a live thread, or for reading its history),
// checking that a thread belongs to an open project, listing a project's worktrees (recorded into
// the worktree history) and its thread rows, and the ids of dispatched commands.
//
// Each body takes the application state and its caller as plain values, so that the desktop router
// and the remote routing call the same code. `core` must outlive the awaited call.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/engine/contract/mode.hpp"
#include "agent/engine/host/chat.hpp"
#include "agent/model/models.hpp"
#include "commands/core.hpp"
#include "model/branches.hpp"

namespace commands {

using agent::engine::host::Chat;

inline constexpr std::string_view unknown_thread_text = "Unknown thread.";
inline constexpr std::string_view not_in_open_project_text = "The chat does not belong to an open project.";
inline constexpr std::string_view not_in_this_project_text = "The chat does not belong to this open project.";
inline constexpr std::string_view history_not_saved_text =
    "The worktree history could not be saved. Try again before removing it.";

// A copy of the facade, or the text that kept the engine from opening.
std::expected<Chat, std::string> take_chat(const Core& core);

// A resolved thread: a copy of the facade and the thread's worktree folder.
struct ThreadPlace {
  Chat chat;
  std::filesystem::path worktree;
};

// For commands that act on a live thread: the worktree must itself be open and not being removed.
boost::asio::awaitable<std::expected<ThreadPlace, std::string>> chat_thread(const Core& core, std::string thread_id);

// For commands that read a thread's history: the worktree may also be a current or remembered
// worktree of an open project; a removal in progress does not matter.
boost::asio::awaitable<std::expected<ThreadPlace, std::string>> chat_history_thread(const Core& core,
                                                                                   std::string thread_id);

// A project's common git folder (as text, the repository key) and git's worktree list.
struct ProjectListing {
  std::string common_dir;
  std::vector<model::Worktree> worktrees;
};

// Lists the project's worktrees and records those with a HEAD commit in the worktree history.
boost::asio::awaitable<std::expected<ProjectListing, std::string>> project_worktrees(const Core& core,
                                                                                    std::filesystem::path project);

// The thread rows of every current and remembered worktree of an open project, newest first.
boost::asio::awaitable<std::expected<std::vector<agent::engine::contract::ThreadShell>, std::string>>
list_project_agent_threads(const Core& core, std::string project);

// Refuses a thread that is not among the project's rows.
boost::asio::awaitable<std::expected<void, std::string>> check_project_thread(const Core& core, std::string project,
                                                                             std::string thread_id);

// A fresh command id: a random version-4 UUID in its 36-character lower-case form.
std::string command_id();

// The window's runtime mode as the engine's (the same four, one to one).
agent::engine::contract::RuntimeMode engine_mode(agent::model::RuntimeMode mode);

}  // namespace commands

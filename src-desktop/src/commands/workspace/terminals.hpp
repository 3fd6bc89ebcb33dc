#pragma once

// Commands of the terminal family: start a terminal in an open repository or worktree (the user's
// shell, or an agent tool), send it keystrokes, resize it, read its output from an offset, stop
// it, close it, list a repository's terminals. They are thin over the terminal registry in `Core`.
//
// Every body takes the application state and plain values; `core` (and `app`) must outlive an
// awaited call. The asynchronous bodies run the registry's blocking work as one task on the blocking
// pool of the application's runtime; the synchronous ones only take locks briefly.
//
// `start_terminal` holds the open-repository lock across the whole start, so the repository cannot
// be closed while its terminal starts; the terminal registry's lock is taken inside it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "commands/router.hpp"
#include "model/workspace.hpp"

namespace shell {
class App;
}

namespace commands {

// The program an agent tool runs: the agent services' instance of that tool ("claude" or
// "codex") with its program resolved as the services resolve it, and the environment its
// configuration folder adds; the bare program name without agent services.
boost::asio::awaitable<workspace::terminal::AgentProgram> agent_program(const Core& core, model::TerminalTool tool);

// The start itself, blocking: the checks of an open repository and the registry's start, under the
// open-repository lock.
std::expected<model::TerminalInfo, std::string> start_terminal_blocking(const Core& core,
                                                                        const std::filesystem::path& path,
                                                                        std::uint16_t cols, std::uint16_t rows,
                                                                        std::optional<model::TerminalTool> tool,
                                                                        workspace::terminal::AgentProgram program);

boost::asio::awaitable<std::expected<model::TerminalInfo, std::string>> start_terminal(
    const Core& core, const shell::App& app, std::string path, std::uint16_t cols, std::uint16_t rows,
    std::optional<model::TerminalTool> tool);

// Queues the bytes at the terminal; they reach it within its thread's next passes.
boost::asio::awaitable<std::expected<void, std::string>> write_terminal(const Core& core, const shell::App& app,
                                                                        std::string path, std::string id,
                                                                        std::vector<std::uint8_t> bytes);

boost::asio::awaitable<std::expected<void, std::string>> resize_terminal(const Core& core, const shell::App& app,
                                                                         std::string path, std::string id,
                                                                         std::uint16_t cols, std::uint16_t rows);

// Ends the terminal, waits up to 2 s, and removes it.
boost::asio::awaitable<std::expected<void, std::string>> close_terminal(const Core& core, const shell::App& app,
                                                                        std::string path, std::string id);

// At most 32,768 bytes of output from offset `after`; nothing when the repository has no terminal
// with this id.
std::expected<std::optional<model::TerminalOutput>, std::string> read_terminal(const Core& core, std::string path,
                                                                               std::string id, std::uint64_t after);

// Asks the terminal to end, without waiting; it stays listed and readable until closed.
std::expected<void, std::string> stop_terminal(const Core& core, std::string path, std::string id);

std::expected<std::vector<model::TerminalInfo>, std::string> list_terminals(const Core& core, std::string path);

void register_workspace_terminals(Router& router);

}  // namespace commands

#pragma once

// The registry of the application's terminal sessions, grouped by the path of the repository or
// worktree they belong to (the path exactly as the caller gives it, compared byte for byte).
//
// A session runs one child on the slave side of its own pseudo-terminal: the user's shell as a
// login shell, an agent tool started through that shell, or a run script. Each has a detached I/O
// thread (worker.hpp) that owns the terminal and the child; the registry keeps, per session, the
// sending end of the thread's control channel, the shared output, the stop flag and its info.
// A session that ended stays registered (listed, readable) until it is closed, or pruned by a
// start that finds the registry full.
//
// Every operation blocks (locks, opening terminals, spawning, waits of up to the close or reply
// budget of 2 s): callers on the async runtime run them on its blocking pool.
//
// Locks: one mutex around the map; a session's output lock may be taken while it is held, never
// the reverse; the I/O threads take only output locks. Callers that also hold the lock of the
// open-repository map take it first. The registry lock is released before any wait for sessions
// to end, and before a control message is sent. A lock left broken by a failed holder answers
// "The terminal is unavailable." except to close, close_all and has_live_worktree (see each).
//
// Destroying the registry closes every session (close_all).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "model/workspace.hpp"
#include "workspace/terminal/control.hpp"
#include "workspace/terminal/output.hpp"

namespace workspace::terminal {

inline constexpr std::size_t max_sessions = 16;
inline constexpr std::size_t max_input_bytes = 16'384;

inline constexpr std::string_view unavailable_text = "The terminal is unavailable.";
inline constexpr std::string_view closed_text = "This terminal has closed.";
inline constexpr std::string_view invalid_size_text = "The terminal size is invalid.";
inline constexpr std::string_view busy_text = "The terminal is busy or closed.";
inline constexpr std::string_view no_response_text = "The terminal did not respond.";
inline constexpr std::string_view still_closing_text = "The terminal is still closing. Try again in a moment.";
inline constexpr std::string_view input_too_large_text = "Terminal input is too large.";

// The sequence numbers of session ids, process-wide; the first session is numbered 1.
inline std::atomic<std::uint64_t> next_id{1};

struct TerminalTimings {
  // How long closing waits for sessions to end, all of a call's sessions together.
  std::chrono::milliseconds close_wait{2000};
  // How long input and resizes wait for the I/O thread's reply.
  std::chrono::milliseconds reply_wait{2000};
  // The I/O thread's longest wait between two passes of its loop.
  std::chrono::milliseconds pass{10};
};

struct TerminalsOptions {
  TerminalTimings timings;
  // Wall time for session ids and "startedAt"; must outlive the terminals.
  const base::Clock& clock = base::SystemClock::instance();
};

using EnvironmentEntries = std::vector<std::pair<std::string, std::string>>;

// The agent program an agent-tool terminal runs, and what it adds to the environment.
struct AgentProgram {
  std::string program;  // a path, or a name the login shell looks up
  EnvironmentEntries environment;
};

// The program a tool runs when nothing better is known: "claude" or "codex".
AgentProgram default_agent_program(model::TerminalTool tool);

// A script run in a terminal.
struct TerminalRun {
  std::string title;   // shown as the session's shell
  std::string script;  // a shell command line
  EnvironmentEntries environment;  // set in order; a later entry of a name wins
  ExitCallback on_exit;            // optional
};

// What start_command spawns.
struct PreparedCommand {
  std::string program;
  std::vector<std::string> arguments;
  EnvironmentEntries environment;
};

class Terminals {
 public:
  explicit Terminals(TerminalsOptions options = {});
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;
  ~Terminals();

  // --- Starts (rows 2-300, columns 2-500; at most 16 sessions in the registry) ------------------

  // The user's shell as a login shell.
  std::expected<model::TerminalInfo, std::string> start(const std::filesystem::path& path, std::uint16_t cols,
                                                        std::uint16_t rows) const;
  // An agent tool, run by the shell in the folder: shown as "Claude Code" or "Codex".
  std::expected<model::TerminalInfo, std::string> start_tool(const std::filesystem::path& path,
                                                             model::TerminalTool tool, std::uint16_t cols,
                                                             std::uint16_t rows, AgentProgram program) const;
  // A run script in the shell, shown under its title; its exit callback is called once.
  std::expected<model::TerminalInfo, std::string> start_run(const std::filesystem::path& path, TerminalRun run,
                                                            std::uint16_t cols, std::uint16_t rows) const;
  // The common core of the starts: `display` gives the shown shell (its last component).
  std::expected<model::TerminalInfo, std::string> start_command(const std::filesystem::path& path,
                                                                const std::filesystem::path& display,
                                                                PreparedCommand command, std::uint16_t cols,
                                                                std::uint16_t rows, ExitCallback on_exit) const;

  // --- Ending sessions ----------------------------------------------------------------------------

  // Stops the session and waits up to the close budget; removes it once it has ended. No such
  // session: done.
  std::expected<void, std::string> close_terminal(const std::filesystem::path& path, std::string_view id) const;
  // Stops every session of the path, waits up to the close budget for all together, and removes
  // those that ended. Works on a broken lock too.
  void close(const std::filesystem::path& path) const;
  // Takes every session out of the registry, stops them and waits up to the close budget; the
  // threads of those still running end them by themselves. A broken lock closes nothing.
  void close_all() const;
  // Asks the session to end without waiting or removing it.
  std::expected<void, std::string> stop(const std::filesystem::path& path, std::string_view id) const;

  // --- Questions and control ----------------------------------------------------------------------

  // Whether a session registered under exactly this path runs. Works on a broken lock too.
  bool has_live_worktree(const std::filesystem::path& path) const;
  // The path's sessions by start time, then start order, with their current exit state.
  std::expected<std::vector<model::TerminalInfo>, std::string> list(const std::filesystem::path& path) const;
  // A copy of the session's control sender.
  std::expected<ControlSender, std::string> control(const std::filesystem::path& path, std::string_view id) const;
  // Queues input (at most 16,384 bytes) at the session's thread.
  std::expected<void, std::string> input(const std::filesystem::path& path, std::string_view id,
                                         std::string bytes) const;
  // Gives the session's terminal a new size.
  std::expected<void, std::string> resize(const std::filesystem::path& path, std::string_view id,
                                          std::uint16_t cols, std::uint16_t rows) const;
  // At most 32,768 bytes of the session's output from offset `after`; nothing when the path has no
  // session with this id.
  std::expected<std::optional<model::TerminalOutput>, std::string> read(const std::filesystem::path& path,
                                                                        std::string_view id,
                                                                        std::uint64_t after) const;

  struct Inner;

 private:
  std::unique_ptr<Inner> inner_;
};

}  // namespace workspace::terminal

/*
 * Implements the session registry over a locked map from path text to sessions. start_command
 * checks the size, prunes ended sessions only when full and builds the child's environment. It
 * then opens the pseudo-terminal and control channel, spawns the child and gives it to a Worker on
 * an I/O thread before registering the Session. Closing sets stop flags under the lock, waits
 * unlocked, then relocks and removes sessions that ended. Input and resize send through a copied
 * ControlSender and wait for the reply unlocked; read and list take output locks under the map
 * lock.
 */
#include "workspace/terminal/terminals.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <span>

#include <fmt/format.h>

#include "base/epoch.hpp"
#include "base/text.hpp"
#include "git/error.hpp"
#include "os/base64.hpp"
#include "os/process.hpp"
#include "os/pty.hpp"
#include "base/guarded.hpp"
#include "workspace/terminal/shell.hpp"
#include "workspace/terminal/worker.hpp"

namespace workspace::terminal {

namespace fs = std::filesystem;
using model::TerminalInfo;

namespace {

using Failure = std::unexpected<std::string>;

Failure failure(std::string_view text) { return Failure(std::string(text)); }

struct Session {
  ControlSender control;
  TerminalInfo info;  // as made at the start: its exit fields are never updated
  SharedOutput output;
  // Shared with the session's Worker; storing true asks its thread to end the session.
  std::shared_ptr<std::atomic<bool>> stop;
  // Breaks ties in list when two sessions have the same started_at millisecond.
  std::uint64_t sequence = 0;

  bool running() const {
    auto state = output->lock();
    // A broken output lock counts as not running, so pruning and closing remove such a session.
    return state && !(*state)->exited();
  }

  // The info with the exit state the output holds now.
  TerminalInfo current() const {
    TerminalInfo now = info;
    if (auto state = output->lock()) {
      now.exited = (*state)->exited();
      now.exit_code = (*state)->exit_code();
    } else {
      // A broken lock records nothing more, so the session is shown as ended with no code.
      now.exited = true;
      now.exit_code = std::nullopt;
    }
    return now;
  }
};

using SessionMap = std::map<std::string, std::vector<Session>>;

// Both bounds are inclusive: 80 columns by 24 rows passes, and a single row fails.
bool valid_size(std::uint16_t cols, std::uint16_t rows) { return rows >= 2 && rows <= 300 && cols >= 2 && cols <= 500; }

// The last component of a path as text: trailing separators do not count, and "." or ".." is no
// component ("" then).
std::string last_component(const std::string& path) {
  // Examples: "/bin/zsh/" gives "zsh". "/" keeps its one character and yields "" after the slash.
  // "Claude Code" has no slash and stays whole.
  std::string_view text(path);
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.rfind('/');
  std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name == "." || name == "..") name = {};
  return base::lossy_utf8(name);
}

std::size_t session_count(const SessionMap& map) {
  std::size_t count = 0;
  for (const auto& [path, sessions] : map) count += sessions.size();
  return count;
}

void prune_ended(SessionMap& map) {
  for (auto it = map.begin(); it != map.end();) {
    std::erase_if(it->second, [](const Session& s) { return !s.running(); });
    // Iteration stays valid because erase returns the next entry. A path left without sessions
    // loses its key.
    it = it->second.empty() ? map.erase(it) : std::next(it);
  }
}

std::vector<Session>* sessions_of(SessionMap& map, const fs::path& path) {
  // The key is the native path text, so paths differing in any byte, such as a trailing slash, are
  // separate entries.
  auto it = map.find(path.native());
  return it == map.end() ? nullptr : &it->second;
}

Session* find_session(SessionMap& map, const fs::path& path, std::string_view id) {
  auto* sessions = sessions_of(map, path);
  if (sessions == nullptr) return nullptr;
  auto it = std::find_if(sessions->begin(), sessions->end(), [&](const Session& s) { return s.info.id == id; });
  // The pointer is into the path's vector. It is usable only while the map lock is held and
  // nothing is added or erased there.
  return it == sessions->end() ? nullptr : &*it;
}

void stop_all(std::span<Session> sessions, std::vector<SharedOutput>& outputs) {
  for (Session& session : sessions) {
    session.stop->store(true);
    outputs.push_back(session.output);
  }
}

}  // namespace

struct Terminals::Inner {
  explicit Inner(TerminalsOptions given) : options(std::move(given)) {}

  TerminalsOptions options;
  base::Guarded<SessionMap> sessions;

  std::uint64_t now_ms() const { return base::epoch_ms(options.clock.system_now()); }
};

AgentProgram default_agent_program(model::TerminalTool tool) {
  return AgentProgram{tool == model::TerminalTool::claude ? "claude" : "codex", {}};
}

Terminals::Terminals(TerminalsOptions options) : inner_(std::make_unique<Inner>(std::move(options))) {}

Terminals::~Terminals() { close_all(); }

// ---- Starts -------------------------------------------------------------------------------------

std::expected<TerminalInfo, std::string> Terminals::start(const fs::path& path, std::uint16_t cols,
                                                          std::uint16_t rows) const {
  const fs::path shell = user_shell();
  // The shell's own path is the display, so the shown shell is its last component; -l makes it a
  // login shell.
  PreparedCommand command{shell.native(), {"-l"}, {}};
  return start_command(path, shell, std::move(command), cols, rows, nullptr);
}

std::expected<TerminalInfo, std::string> Terminals::start_tool(const fs::path& path, model::TerminalTool tool,
                                                               std::uint16_t cols, std::uint16_t rows,
                                                               AgentProgram program) const {
  const fs::path shell = user_shell();
  // TORVA_WORKTREE is set by start_command. The -- lets a folder name begin with a dash, and exec
  // replaces the shell with the program, whose word shell_word quotes.
  std::string script = "cd -- \"$TORVA_WORKTREE\" && exec " + os::shell_word(program.program);
  PreparedCommand command{shell.native(), {"-l", "-i", "-c", std::move(script)}, std::move(program.environment)};
  const fs::path display = tool == model::TerminalTool::claude ? "Claude Code" : "Codex";
  return start_command(path, display, std::move(command), cols, rows, nullptr);
}

std::expected<TerminalInfo, std::string> Terminals::start_run(const fs::path& path, TerminalRun run,
                                                              std::uint16_t cols, std::uint16_t rows) const {
  const fs::path shell = user_shell();
  PreparedCommand command{shell.native(), {"-l", "-i", "-c", std::move(run.script)}, std::move(run.environment)};
  return start_command(path, fs::path(run.title), std::move(command), cols, rows, std::move(run.on_exit));
}

std::expected<TerminalInfo, std::string> Terminals::start_command(const fs::path& path, const fs::path& display,
                                                                  PreparedCommand prepared, std::uint16_t cols,
                                                                  std::uint16_t rows, ExitCallback on_exit) const {
  if (!valid_size(cols, rows)) return failure(invalid_size_text);
  auto map = inner_->sessions.lock();
  if (!map) return failure(unavailable_text);

  if (session_count(**map) >= max_sessions) {
    // Pruning happens only when the registry is full: with 16 registered and 3 ended, 13 remain
    // and the start goes on.
    prune_ended(**map);
    if (session_count(**map) >= max_sessions)
      return Failure(fmt::format("Close a terminal before opening another (limit: {}).", max_sessions));
  }

  // next_id is process-wide, so sequences stay unique across registries, and a failed start still
  // uses one up. Ids read like "<ms>-5".
  const std::uint64_t sequence = next_id.fetch_add(1);
  const std::string id = fmt::format("{}-{}", inner_->now_ms(), sequence);
  // Converted by lossy_utf8 once; that text serves both as the child's TORVA_WORKTREE and as the
  // info's path.
  const std::string path_text = base::lossy_utf8(path.native());

  os::Command command(std::move(prepared.program));
  command.args(prepared.arguments).current_dir(path);
  for (auto& [name, value] : prepared.environment) command.env(std::move(name), std::move(value));
  // These are set after the caller's entries, so under the later-wins rule they take precedence
  // over them.
  command.env("TERM", "xterm-256color")
      .env("COLORTERM", "truecolor")
      .env("TORVA_TERMINAL_ID", id)
      .env("TORVA_WORKTREE", path_text);
  // Git consults these before the working folder, so removing them keeps the child's git commands
  // on the repository of its folder.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
                           "GIT_ALTERNATE_OBJECT_DIRECTORIES"})
    command.env_remove(name);

  auto pty = os::open_pty(os::TerminalSize{rows, cols});
  if (!pty) return failure("Could not open a terminal.");
  auto channel = make_control_channel();
  if (!channel) return failure("Could not open terminal I/O.");
  command.controlling_terminal(pty->slave_path);
  auto child = command.spawn();
  // Each failure here returns before anything is registered, with the map lock still held.
  if (!child) return failure("Could not start the shell.");

  TerminalInfo info{
      .id = id,
      .path = path_text,
      .shell = last_component(display.native()),
      .pid = child->pid() > 0 ? std::optional(static_cast<std::uint32_t>(child->pid())) : std::nullopt,
      .started_at = inner_->now_ms(),
  };
  auto output = std::make_shared<Output>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto worker = std::make_unique<Worker>(std::move(pty->master), std::move(*child), output, stop,
                                         std::move(on_exit), inner_->options.timings.pass);
  // The thread takes the receiving end; the sending end stays with the Session below.
  if (!start_io_thread(std::move(channel->second), std::move(worker))) return failure("Could not start terminal I/O.");

  (**map)[path.native()].push_back(
      Session{std::move(channel->first), info, std::move(output), std::move(stop), sequence});
  return info;
}

// ---- Ending sessions ----------------------------------------------------------------------------

std::expected<void, std::string> Terminals::close_terminal(const fs::path& path, std::string_view id) const {
  SharedOutput output;
  {
    // In the first phase the code only sets the stop flag and copies the output under the lock.
    // Waiting while holding the lock would block every other call.
    auto map = inner_->sessions.lock();
    if (!map) return failure(unavailable_text);
    Session* session = find_session(**map, path, id);
    if (session == nullptr) return {};
    session->stop->store(true);
    output = session->output;
  }
  // The wait covers just this session, up to close_wait, checking every pass.
  const SharedOutput waited[] = {output};
  wait_for_exit(waited, inner_->options.timings.close_wait, inner_->options.timings.pass);

  auto map = inner_->sessions.lock();
  if (!map) return failure(unavailable_text);
  // The session is looked up again because the map may have changed while unlocked; the pointer
  // from the first phase is not reused.
  auto* sessions = sessions_of(**map, path);
  if (sessions == nullptr) return {};
  auto it = std::find_if(sessions->begin(), sessions->end(), [&](const Session& s) { return s.info.id == id; });
  if (it == sessions->end()) return {};
  // If the session is still running after the budget, it stays registered and the caller is told
  // to retry.
  if (it->running()) return failure(still_closing_text);
  sessions->erase(it);
  if (sessions->empty()) (*map)->erase(path.native());
  return {};
}

void Terminals::close(const fs::path& path) const {
  std::vector<SharedOutput> outputs;
  {
    // lock_anyway proceeds even on a broken lock, so a path can be closed after a holder failed.
    auto map = inner_->sessions.lock_anyway();
    auto* sessions = sessions_of(*map, path);
    if (sessions == nullptr) return;
    stop_all(*sessions, outputs);
  }
  wait_for_exit(outputs, inner_->options.timings.close_wait, inner_->options.timings.pass);
  auto map = inner_->sessions.lock_anyway();
  auto* sessions = sessions_of(*map, path);
  if (sessions == nullptr) return;
  // Only sessions that ended are removed; those still running stay registered under the path.
  std::erase_if(*sessions, [](const Session& s) { return !s.running(); });
  if (sessions->empty()) map->erase(path.native());
}

void Terminals::close_all() const {
  std::vector<Session> taken;
  {
    auto map = inner_->sessions.lock();
    if (!map) return;
    // The registry is emptied at once, so new starts and lookups see no old session while this
    // call waits.
    for (auto& [path, sessions] : **map)
      for (Session& session : sessions) taken.push_back(std::move(session));
    (*map)->clear();
  }
  std::vector<SharedOutput> outputs;
  stop_all(taken, outputs);
  // One wait covers all taken sessions together, so close_wait bounds the whole call.
  wait_for_exit(outputs, inner_->options.timings.close_wait, inner_->options.timings.pass);
  // Dropped whether they ended or not; a thread still ending its child finishes by itself.
}

std::expected<void, std::string> Terminals::stop(const fs::path& path, std::string_view id) const {
  auto map = inner_->sessions.lock();
  if (!map) return failure(unavailable_text);
  Session* session = find_session(**map, path, id);
  if (session == nullptr) return failure(closed_text);
  session->stop->store(true);
  return {};
}

// ---- Questions and control ----------------------------------------------------------------------

bool Terminals::has_live_worktree(const fs::path& path) const {
  auto map = inner_->sessions.lock_anyway();
  auto* sessions = sessions_of(*map, path);
  return sessions != nullptr && std::any_of(sessions->begin(), sessions->end(), [](const Session& s) {
           return s.running();
         });
}

std::expected<std::vector<TerminalInfo>, std::string> Terminals::list(const fs::path& path) const {
  auto map = inner_->sessions.lock();
  if (!map) return failure(unavailable_text);
  std::vector<TerminalInfo> listed;
  auto* sessions = sessions_of(**map, path);
  if (sessions == nullptr) return listed;
  std::vector<const Session*> ordered;
  for (const Session& session : *sessions) ordered.push_back(&session);
  // Pointers are sorted so the sessions are not copied; sequence orders sessions started in the
  // same millisecond.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Session* a, const Session* b) {
    return std::pair(a->info.started_at, a->sequence) < std::pair(b->info.started_at, b->sequence);
  });
  for (const Session* session : ordered) listed.push_back(session->current());
  return listed;
}

std::expected<ControlSender, std::string> Terminals::control(const fs::path& path, std::string_view id) const {
  auto map = inner_->sessions.lock();
  if (!map) return failure(unavailable_text);
  Session* session = find_session(**map, path, id);
  if (session == nullptr) return failure(closed_text);
  return session->control;
}

namespace {

// Sends one message to the session's thread without waiting, then waits for its reply up to the
// reply budget. The registry lock is not held meanwhile.
std::expected<void, std::string> send(std::expected<ControlSender, std::string> sender, Control message,
                                      const ReplyReceiver& reply, std::chrono::milliseconds budget) {
  if (!sender) return Failure(std::move(sender.error()));
  // A full channel and an ended thread both give busy_text.
  if (sender->try_send(std::move(message)) != SendOutcome::sent) return failure(busy_text);
  auto answer = reply.wait_until(std::chrono::steady_clock::now() + budget);
  // No answer covers both a passed deadline and a slot closed without a reply, as when the thread
  // ended with the message still queued.
  if (!answer) return failure(no_response_text);
  return *answer;
}

}  // namespace

std::expected<void, std::string> Terminals::input(const fs::path& path, std::string_view id, std::string bytes) const {
  // The size is checked before the registry is locked or a reply slot is made.
  if (bytes.size() > max_input_bytes) return failure(input_too_large_text);
  // The sender half travels inside the message; the receiver stays here to wait.
  auto [reply_sender, reply] = make_reply();
  // control() locks and releases the registry before send runs, so the wait holds no registry
  // lock.
  return send(control(path, id), Control{Input{std::move(bytes)}, std::move(reply_sender)}, reply,
              inner_->options.timings.reply_wait);
}

std::expected<void, std::string> Terminals::resize(const fs::path& path, std::string_view id, std::uint16_t cols,
                                                   std::uint16_t rows) const {
  if (!valid_size(cols, rows)) return failure(invalid_size_text);
  auto [reply_sender, reply] = make_reply();
  return send(control(path, id), Control{Resize{os::TerminalSize{rows, cols}}, std::move(reply_sender)}, reply,
              inner_->options.timings.reply_wait);
}

std::expected<std::optional<model::TerminalOutput>, std::string> Terminals::read(const fs::path& path,
                                                                                 std::string_view id,
                                                                                 std::uint64_t after) const {
  auto map = inner_->sessions.lock();
  if (!map) return failure(unavailable_text);
  Session* session = find_session(**map, path, id);
  if (session == nullptr) return std::optional<model::TerminalOutput>();
  // Taking the output lock under the map lock follows the permitted lock order.
  auto state = session->output->lock();
  if (!state) return failure(unavailable_text);
  OutputSlice slice = (*state)->read(after);
  model::TerminalOutput output{
      .terminal = session->info,
      .bytes = os::base64_encode(slice.bytes),
      .next_offset = slice.next_offset,
      .truncated = slice.truncated,
      .io_error = (*state)->io_error(),
  };
  // info is never updated after the start, so the exit state is taken from the output now.
  output.terminal.exited = (*state)->exited();
  output.terminal.exit_code = (*state)->exit_code();
  return output;
}

}  // namespace workspace::terminal

/*
 * Implements the terminal commands over the terminal registry in Core, each first resolving the
 * given path to an open repository. A tool terminal is started in two steps: agent_program
 * resolves the program asynchronously, then start_terminal_blocking checks the repository again
 * and calls the registry while holding the open-repository lock. Write, resize and close send
 * their registry call as one blocking-pool task through on_pool, while read, stop and list call
 * the registry on the calling thread. register_workspace_terminals binds each body to its command
 * name and argument names.
 */
#include "commands/workspace/terminals.hpp"

#include <utility>

#include "agent/instances/instances.hpp"
#include "agent/services/agent_services.hpp"
#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "runtime/runtime.hpp"

namespace commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using model::TerminalInfo;
using model::TerminalTool;
using workspace::terminal::AgentProgram;

namespace {

// Runs a registry operation on the blocking pool; a task that did not complete answers its text.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(runtime::Runtime& runtime, F work) {
  auto running = runtime.spawn_blocking(std::move(work));
  auto done = co_await std::move(running);
  // F must return a std::expected with a string error, since a pool failure is converted into that
  // same type; the work's own result, success or error, passes through unchanged.
  if (!done) co_return std::unexpected(err(std::move(done.error())));
  co_return std::move(*done);
}

}  // namespace

asio::awaitable<AgentProgram> agent_program(const Core& core, TerminalTool tool) {
  // This default is the answer whenever agent services are absent or hold no instance under the
  // default program's name.
  AgentProgram program = workspace::terminal::default_agent_program(tool);
  if (!core.agents) co_return program;
  // The registry is looked up by the default program's name.
  auto instance = core.agents->registry.instance(program.program);
  if (!instance) co_return program;
  // The callback holds its own copy of helpers, so it does not refer back to core once it is
  // handed to the launcher.
  agent::services::SpawnCallback register_helper = [helpers = core.agents->helpers](std::uint32_t group) {
    helpers.register_helper(group);
  };
  // The launcher is copied into this coroutine's frame before the resolution is awaited on it.
  const agent::services::SessionLauncher launcher = core.agents->launcher;
  auto resolving = launcher.resolved_instance(std::move(*instance), std::move(register_helper));
  auto resolved = co_await std::move(resolving);
  // Only the program and the environment are replaced from the resolved instance; the rest of the
  // default is kept.
  program.program = agent::instances::program(resolved);
  program.environment = agent::instances::environment(resolved);
  co_return program;
}

std::expected<TerminalInfo, std::string> start_terminal_blocking(const Core& core, const fs::path& path,
                                                                 std::uint16_t cols, std::uint16_t rows,
                                                                 std::optional<TerminalTool> tool,
                                                                 AgentProgram program) {
  // The checks of check_open, under a lock held until the terminal runs.
  auto repositories = core.repositories->lock();
  // The lock lives in repositories until this function returns, so the registry start below runs
  // while the repository cannot be closed.
  if (!repositories) return std::unexpected(err(repositories.error()));
  // A repository that is being removed is refused before it is looked up.
  if (auto removing = ensure_not_removing(core, path); !removing) return std::unexpected(std::move(removing.error()));
  auto open = (*repositories)->find(path);
  if (open == (*repositories)->end()) return std::unexpected(std::string(not_open_text));
  // The registry is keyed by the path as stored in the open-repository map, not by the caller's
  // path object.
  const fs::path& key = open->first;
  // Without a tool the user's shell is started and program goes unused.
  if (!tool) return core.terminals.start(key, cols, rows);
  return core.terminals.start_tool(key, *tool, cols, rows, std::move(program));
}

asio::awaitable<std::expected<TerminalInfo, std::string>> start_terminal(const Core& core, const shell::App& app,
                                                                         std::string path, std::uint16_t cols,
                                                                         std::uint16_t rows,
                                                                         std::optional<TerminalTool> tool) {
  // The agent program is looked up first, outside every lock: the look-up may start a login shell.
  std::optional<AgentProgram> program;
  if (tool) {
    // Checked before the look-up so that a path that is not open fails without a login shell being
    // started; the check is repeated under the lock, since the repository may close in between.
    if (auto open = check_open(core, path); !open) co_return std::unexpected(std::move(open.error()));
    auto finding = agent_program(core, *tool);
    auto found = co_await std::move(finding);
    program = std::move(found);
  }
  // Built outside the co_await expression: g++ 12 may destroy a lambda temporary there twice.
  auto work = [&core, path = fs::path(std::move(path)), cols, rows, tool, program = std::move(program)]() mutable {
    // Without a tool program is empty, and value_or supplies a default AgentProgram that the shell
    // path ignores.
    return start_terminal_blocking(core, path, cols, rows, tool, program.value_or(AgentProgram{}));
  };
  auto starting = on_pool(app.runtime(), std::move(work));
  auto started = co_await std::move(starting);
  co_return started;
}

asio::awaitable<std::expected<void, std::string>> write_terminal(const Core& core, const shell::App& app,
                                                                 std::string path, std::string id,
                                                                 std::vector<std::uint8_t> bytes) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // The bytes are passed on unchanged, one char per byte, as a std::string.
  auto work = [&core, key = std::move(*open), id = std::move(id),
               text = std::string(bytes.begin(), bytes.end())]() mutable {
    return core.terminals.input(key, id, std::move(text));
  };
  auto writing = on_pool(app.runtime(), std::move(work));
  auto written = co_await std::move(writing);
  co_return written;
}

asio::awaitable<std::expected<void, std::string>> resize_terminal(const Core& core, const shell::App& app,
                                                                  std::string path, std::string id, std::uint16_t cols,
                                                                  std::uint16_t rows) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // cols and rows go to the registry as given, with no range check here.
  auto work = [&core, key = std::move(*open), id = std::move(id), cols, rows] {
    return core.terminals.resize(key, id, cols, rows);
  };
  auto resizing = on_pool(app.runtime(), std::move(work));
  auto resized = co_await std::move(resizing);
  co_return resized;
}

asio::awaitable<std::expected<void, std::string>> close_terminal(const Core& core, const shell::App& app,
                                                                 std::string path, std::string id) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto work = [&core, key = std::move(*open), id = std::move(id)] { return core.terminals.close_terminal(key, id); };
  auto closing = on_pool(app.runtime(), std::move(work));
  auto closed = co_await std::move(closing);
  co_return closed;
}

std::expected<std::optional<model::TerminalOutput>, std::string> read_terminal(const Core& core, std::string path,
                                                                               std::string id, std::uint64_t after) {
  // Runs on the calling thread with no pool task; an unknown id is an empty optional, not an
  // error.
  auto open = check_open(core, path);
  if (!open) return std::unexpected(std::move(open.error()));
  return core.terminals.read(*open, id, after);
}

std::expected<void, std::string> stop_terminal(const Core& core, std::string path, std::string id) {
  auto open = check_open(core, path);
  if (!open) return std::unexpected(std::move(open.error()));
  return core.terminals.stop(*open, id);
}

std::expected<std::vector<TerminalInfo>, std::string> list_terminals(const Core& core, std::string path) {
  auto open = check_open(core, path);
  if (!open) return std::unexpected(std::move(open.error()));
  return core.terminals.list(*open);
}

void register_workspace_terminals(Router& router) {
  declare<&start_terminal>(router, "start_terminal", "path", "cols", "rows", "tool");
  declare<&write_terminal>(router, "write_terminal", "path", "id", "bytes");
  declare<&resize_terminal>(router, "resize_terminal", "path", "id", "cols", "rows");
  declare<&close_terminal>(router, "close_terminal", "path", "id");
  // read_terminal alone is declared with RecordAnswer.
  declare<&read_terminal, RecordAnswer>(router, "read_terminal", "path", "id", "after");
  declare<&stop_terminal>(router, "stop_terminal", "path", "id");
  declare<&list_terminals>(router, "list_terminals", "path");
}

}  // namespace commands

#include "agent/names/run.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <system_error>
#include <vector>

#include "agent/instances/instances.hpp"
#include "agent/names/programs.hpp"
#include "base/text.hpp"
#include "git/error.hpp"
#include "os/fd.hpp"
#include "os/files.hpp"
#include "os/process.hpp"

namespace agent::names {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

namespace {

// Kept of a program's standard output; the rest is read and dropped (the answer is then no JSON).
constexpr std::size_t output_limit = 16 * 1024 * 1024;

// Where run folders go: the user's runtime folder of the desktop session when there is one (a
// private in-memory folder: the request's files never reach a disk, and its folder costs
// microseconds instead of a journaled create and remove), else the system's temporary folder.
std::optional<fs::path> temporary_folder() {
  if (const char* runtime_dir = ::getenv("XDG_RUNTIME_DIR"); runtime_dir && runtime_dir[0] == '/') {
    std::error_code ec;
    if (fs::is_directory(runtime_dir, ec) && ::access(runtime_dir, W_OK | X_OK) == 0) return fs::path(runtime_dir);
  }
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  return base;
}

// The run's own folder in the temporary folder, removed with everything in it when the
// run ends, however it ends.
class WorkFolder {
 public:
  static std::optional<WorkFolder> make() {
    auto base = temporary_folder();
    if (!base) return std::nullopt;
    std::string pattern = (*base / "torva-name-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return WorkFolder(fs::path(pattern));
  }
  WorkFolder(WorkFolder&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}
  WorkFolder& operator=(WorkFolder&&) = delete;
  ~WorkFolder() {
    if (path_.empty()) return;
    // Mostly nothing was written into it (Claude); one call then removes it.
    if (::rmdir(path_.c_str()) == 0) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

bool write_new_file(const fs::path& path, std::string_view bytes) {
  os::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  return fd && os::write_all(fd.get(), bytes);
}

// What the program answered, read once it exited successfully.
std::optional<boost::json::object> answer_of(model::AgentHarness harness, const os::Output& ending,
                                             const fs::path& answer_file) {
  if (!ending.status.success()) return std::nullopt;
  if (harness == model::AgentHarness::codex) {
    auto text = os::read_file(answer_file);
    if (!text || !*text) return std::nullopt;
    return parse_codex_answer(**text);
  }
  return parse_claude_answer(base::lossy_utf8(ending.out));
}

}  // namespace

awaitable<std::optional<boost::json::object>> run(std::optional<std::string> model, Call call,
                                                  model::AgentInstance instance,
                                                  std::function<void(std::uint32_t)> on_spawn) {
  const std::string program = instances::program(instance);
  if (program.empty()) co_return std::nullopt;
  auto folder = WorkFolder::make();
  if (!folder) co_return std::nullopt;

  std::vector<std::string> args;
  const fs::path answer_file = folder->path() / "answer.json";
  switch (instance.harness) {
    case model::AgentHarness::acp:
      co_return std::nullopt;
    case model::AgentHarness::codex: {
      const fs::path schema_file = folder->path() / "schema.json";
      if (!write_new_file(schema_file, call.schema)) co_return std::nullopt;
      args = codex_args(model, schema_file, answer_file);
      break;
    }
    case model::AgentHarness::claude:
      args = claude_args(call, model);
      break;
  }

  os::Command command(program);
  command.args(args)
      .current_dir(folder->path())
      .std_err(os::Stdio::Null)
      .own_process_group()
      .parent_death_signal(SIGKILL)  // an agent run must not outlive the application
      .kill_on_drop();
  for (auto& [name, value] : instances::environment(instance)) command.env(std::move(name), std::move(value));

  // The prompt is fed while the answer is read; a program that does not take all of it, one past
  // the time limit, or a run its caller abandons, ends with its whole group.
  os::RunLimits limits;
  limits.max_output_bytes = output_limit;
  limits.timeout = call.timeout;
  limits.input = std::move(call.prompt);
  limits.input_required = true;
  limits.end_group = true;
  limits.on_start = [&on_spawn](pid_t pid) {
    if (on_spawn) on_spawn(pid > 0 ? static_cast<std::uint32_t>(pid) : 0);
  };
  auto ending = co_await os::run(std::move(command), std::move(limits));
  if (!ending) co_return std::nullopt;
  co_return answer_of(instance.harness, *ending, answer_file);
}

}  // namespace agent::names

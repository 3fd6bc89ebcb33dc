#include "agent/names/run.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agent/instances/instances.hpp"
#include "agent/names/programs.hpp"
#include "git/error.hpp"
#include "os/fd.hpp"
#include "os/files.hpp"
#include "os/process.hpp"
#include "runtime/on_strand.hpp"
#include "runtime/runtime.hpp"

namespace agent::names {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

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

// The prompt could not be written (the program closed its input or the pipe broke).
struct InputFailed : std::runtime_error {
  InputFailed() : std::runtime_error("the prompt could not be written") {}
};

awaitable<void> feed(os::Fd fd, const std::string& prompt) {
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(prompt), use_tuple);
  if (ec) throw InputFailed();
  // Dropping the stream closes it: the program sees the end of its input.
}

awaitable<void> drain(os::Fd fd, std::string& out) {
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), use_tuple);
    if (n > 0 && out.size() < output_limit) out.append(buffer.data(), std::min(n, output_limit - out.size()));
    if (ec) co_return;
  }
}

// Kills the program's process group unless the run got to its end: a run abandoned by its caller
// (or by a failed write) leaves nothing running that it started.
class GroupGuard {
 public:
  explicit GroupGuard(std::uint32_t group) : group_(group) {}
  GroupGuard(const GroupGuard&) = delete;
  GroupGuard& operator=(const GroupGuard&) = delete;
  ~GroupGuard() {
    if (group_ != 0) (void)os::kill_process_group(static_cast<pid_t>(group_), SIGKILL);
  }
  void disarm() { group_ = 0; }

 private:
  std::uint32_t group_;
};

struct Ending {
  std::string out;
  std::optional<os::ExitStatus> status;
};

// Feeds the prompt and drains the output at the same time (on one strand), then reaps the program.
awaitable<Ending> talk(os::Child& child, const std::string& prompt) {
  using namespace asio::experimental::awaitable_operators;
  Ending ending;
  auto both = [](os::Fd in, os::Fd out, const std::string& prompt, std::string& into) -> awaitable<void> {
    co_await (feed(std::move(in), prompt) && drain(std::move(out), into));
  };
  co_await runtime::on_strand(both(std::move(child.std_in()), std::move(child.std_out()), prompt, ending.out));
  auto status = co_await child.wait();
  if (status) ending.status = *status;
  co_return ending;
}

// What the program answered, read once it exited successfully.
std::optional<boost::json::object> answer_of(model::AgentHarness harness, const Ending& ending,
                                             const fs::path& answer_file) {
  if (!ending.status || !ending.status->success()) return std::nullopt;
  if (harness == model::AgentHarness::codex) {
    auto text = os::read_file(answer_file);
    if (!text || !*text) return std::nullopt;
    return parse_codex_answer(**text);
  }
  return parse_claude_answer(git::lossy_utf8(ending.out));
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
      .std_in(os::Stdio::Piped)
      .std_out(os::Stdio::Piped)
      .std_err(os::Stdio::Null)
      .own_process_group()
      .parent_death_signal(SIGKILL)  // an agent run must not outlive the application
      .kill_on_drop();
  for (auto& [name, value] : instances::environment(instance)) command.env(std::move(name), std::move(value));
  auto child = command.spawn();
  if (!child) co_return std::nullopt;
  const std::uint32_t group = child->pid() > 0 ? static_cast<std::uint32_t>(child->pid()) : 0;
  GroupGuard guard(group);
  if (on_spawn) on_spawn(group);

  std::optional<Ending> ending;
  try {
    ending = co_await runtime::timeout(talk(*child, call.prompt), call.timeout);
  } catch (const InputFailed&) {
    co_return std::nullopt;  // the guard kills the group
  }
  if (!ending) co_return std::nullopt;  // past the time limit: the guard kills the group
  guard.disarm();
  co_return answer_of(instance.harness, *ending, answer_file);
}

}  // namespace agent::names

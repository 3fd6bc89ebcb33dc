#include "commands/projects/repositories.hpp"

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/services/agent_services.hpp"
#include "base/text.hpp"
#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "git/blocking.hpp"
#include "git/error.hpp"
#include "git/runner.hpp"
#include "git/status.hpp"
#include "os/folders.hpp"
#include "projects/recents.hpp"
#include "remote/mod/controller.hpp"
#include "runtime/on_strand.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "workspace/watch/watcher.hpp"

namespace commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

namespace {

// ---- Opening ----

// What git says about an opened working tree.
struct RepositoryFacts {
  std::string git_dir;
  fs::path main;
  std::string common;
  model::HeadState head;
};

// Stops a group of git queries at the first one that fails, by its error value or by an exception.
struct FirstFailure {
  template <class R>
  asio::cancellation_type_t operator()(const std::exception_ptr& thrown, const R& result) const {
    return thrown || !result ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

// The failure of one finished query, if it failed; an exception is rethrown (it is a fault, not a
// git answer).
template <class R>
std::optional<git::GitError> failure_of(const std::exception_ptr& thrown, const R& result) {
  if (thrown) std::rethrow_exception(thrown);
  if (!result) return result.error();
  return std::nullopt;
}

// The four queries at once, launched from the strand they run on. As soon as one fails the others
// are abandoned, and the first failure to arrive is the answer (the abandoned ones finish after
// it, by cancellation).
awaitable<std::expected<RepositoryFacts, git::GitError>> read_facts_on_strand(fs::path top) {
  auto strand = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(strand, git::git_dir(top), asio::deferred),
      asio::co_spawn(strand, git::main_worktree(top), asio::deferred),
      asio::co_spawn(strand, git::common_dir(top), asio::deferred),
      asio::co_spawn(strand, git::status::working_copy(top), asio::deferred));
  auto done = co_await group.async_wait(FirstFailure{}, asio::use_awaitable);
  auto& [order, e0, dir, e1, main, e2, common, e3, status] = done;
  for (const std::size_t index : order) {
    std::optional<git::GitError> failed;
    switch (index) {
      case 0:
        failed = failure_of(e0, dir);
        break;
      case 1:
        failed = failure_of(e1, main);
        break;
      case 2:
        failed = failure_of(e2, common);
        break;
      default:
        failed = failure_of(e3, status);
        break;
    }
    if (failed) co_return std::unexpected(std::move(*failed));
  }
  co_return RepositoryFacts{std::move(*dir), std::move(*main), std::move(*common), std::move(status->head)};
}

awaitable<std::expected<RepositoryFacts, git::GitError>> read_facts(fs::path top) {
  auto facts = co_await runtime::on_strand(read_facts_on_strand(std::move(top)));
  co_return facts;
}

// Whether `top` is open already; refused while its removal runs.
std::expected<bool, std::string> already_open(const Core& core, const fs::path& top) {
  auto map = core.repositories->lock();
  if (!map) return std::unexpected(err(map.error()));
  if (auto free = ensure_not_removing(core, top); !free) return std::unexpected(std::move(free.error()));
  return (*map)->contains(top);
}

// Registers `top` unless an entry arrived meanwhile, which then stays as it is.
std::expected<void, std::string> register_open(const Core& core, const fs::path& top, OpenRepository entry) {
  auto map = core.repositories->lock();
  if (!map) return std::unexpected(err(map.error()));
  if (auto free = ensure_not_removing(core, top); !free) return std::unexpected(std::move(free.error()));
  std::error_code ec;
  if (!fs::is_directory(top, ec)) return std::unexpected(std::string(worktree_gone_text));
  (*map)->try_emplace(top, std::move(entry));
  return {};
}

// ---- Closing ----

// The stops of a closing, in order: the agent services' work in the folder, then the chats'
// provider sessions there.
awaitable<void> stop_work_in(std::optional<agent::services::SessionLauncher> launcher,
                             std::optional<agent::engine::host::Chat> chat, fs::path folder) {
  if (launcher) {
    auto stopping = launcher->stop_worktree(folder);
    co_await std::move(stopping);
  }
  if (chat) {
    auto stopping = chat->stop_worktree(folder);
    co_await std::move(stopping);
  }
}

}  // namespace

// ---- Bodies ----

// Openings leave the recent list's file to be written after their answer.
Core::~Core() { projects::recents::flush(); }

awaitable<std::expected<model::RepositoryInfo, std::string>> open_repository(const Core& core, const shell::App& app,
                                                                              std::string path, std::optional<bool> restore) {
  runtime::Runtime& runtime = app.runtime();
  auto top_level = co_await git::toplevel(std::move(path));
  if (!top_level) co_return std::unexpected(err(std::move(top_level.error())));
  const fs::path top(*top_level);

  auto reading = read_facts(top);
  auto facts = co_await std::move(reading);
  if (!facts) co_return std::unexpected(err(std::move(facts.error())));

  auto open = already_open(core, top);
  if (!open) co_return std::unexpected(std::move(open.error()));
  if (!*open) {
    // The repository's file watcher, started on the blocking pool (it walks the trees and asks git
    // which folders it ignores). A refused or lost registration drops it, which stops it.
    auto starting = runtime.spawn_blocking([&app, &top, &facts] {
      return workspace::watch::RepositoryWatcher::start(app, top, fs::path(facts->git_dir), fs::path(facts->common));
    });
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(started.error().message());
    if (!*started) {
      // A working tree that went while git was read cannot be watched; say what happened to it.
      std::error_code ec;
      if (!fs::is_directory(top, ec)) co_return std::unexpected(std::string(worktree_gone_text));
      co_return std::unexpected(err(std::move(started->error())));
    }
    if (auto registered = register_open(core, top, OpenRepository{std::move(**started)}); !registered)
      co_return std::unexpected(std::move(registered.error()));
  }

  model::RepositoryInfo info{
      .path = *top_level,
      .main_path = base::lossy_utf8(facts->main.string()),
      .common_path = facts->common,
      .name = repo_name(top),
      .head = std::move(facts->head),
  };
  if (!restore.value_or(false)) {
    // The list is changed before the answer, its file written after it: the opening does not wait
    // for the disk, and the exit sequence waits for the write.
    auto recording = runtime.spawn_blocking(
        [&core, &info] { return projects::recents::record_in_background(core.data_dir, info); });
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return std::unexpected(recorded.error().message());
    if (!*recorded) co_return std::unexpected(std::move(recorded->error()));
  }
  co_return info;
}

awaitable<std::expected<void, std::string>> close_repository(const Core& core, const shell::App& app,
                                                             std::string path) {
  // While remote access serves a browser, a folder that still exists stays open for it.
  if (const auto remote = app.try_state<remote::RemoteAccess>(); remote && remote->running()) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) co_return std::expected<void, std::string>{};
  }
  {
    // Taken out under the lock, dropped (its watcher stopped) after it. Terminals are registered
    // under the entry's own key.
    std::optional<RepositoryMap::node_type> entry;
    auto map = core.repositories->lock();
    if (!map) co_return std::unexpected(err(map.error()));
    entry.emplace((*map)->extract(path));
    if (!entry->empty()) path = entry->key().string();
  }
  std::optional<agent::engine::host::Chat> chat;
  if (core.chat) chat.emplace(core.chat->clone());
  std::optional<agent::services::SessionLauncher> launcher;
  if (core.agents) launcher.emplace(core.agents->launcher);
  app.runtime().spawn(stop_work_in(std::move(launcher), std::move(chat), path));
  // The folder's terminals close on the blocking pool: closing waits up to two seconds for them.
  co_await git::blocking::run([&] { core.terminals.close(path); });
  co_return std::expected<void, std::string>{};
}

std::vector<std::string> take_launch_repositories(const Core& core) {
  // Taking the list cannot leave it half-changed, so a lock whose holder failed still serves.
  // The application's Core is never const: only the command's view of it is.
  auto paths = core.launch_paths.lock_anyway();
  return std::exchange(*paths, {});
}

awaitable<std::expected<std::string, git::projects::ProjectError>> clone_repository(const shell::App& app,
                                                                                     model::CloneInput input,
                                                                                     shell::Channel progress) {
  // Managed before the first window exists; its lack is a fault of the application's start.
  git::projects::CloneJobs& jobs = app.state<git::projects::CloneJobs>();
  git::projects::ProgressSink send = [progress = std::move(progress)](const model::CloneProgress& message) {
    try {
      progress.send(model::to_json_value(message));
    } catch (const std::exception&) {
      // Undeliverable: dropped, the clone goes on.
    }
  };
  auto cloning = git::projects::clone_repository(jobs, std::move(input.id), std::move(input.url),
                                                 fs::path(input.parent), std::move(input.name), std::move(send));
  auto cloned = co_await std::move(cloning);
  co_return cloned;
}

void cancel_clone(const shell::App& app, std::string id) { app.state<git::projects::CloneJobs>().cancel(id); }

std::expected<std::string, std::string> project_parent() {
  auto home = os::home_dir();
  if (!home) return std::unexpected(err(std::move(home.error())));
  const fs::path code = *home / "Code";
  std::error_code ec;
  if (fs::is_directory(code, ec)) return base::lossy_utf8(code.string());
  return base::lossy_utf8(home->string());
}

void register_projects_repositories(Router& router) {
  declare<&open_repository, RecordAnswer>(router, "open_repository", "path", "restore");
  declare<&close_repository>(router, "close_repository", "path");
  declare<&take_launch_repositories>(router, "take_launch_repositories");
  declare<&clone_repository>(router, "clone_repository", "input", "progress");
  declare<&cancel_clone>(router, "cancel_clone", "id");
  declare<&project_parent>(router, "project_parent");
}

}  // namespace commands

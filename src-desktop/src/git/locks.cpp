#include "git/locks.hpp"

#include <stdlib.h>

#include <fmt/format.h>

#include "git/runner.hpp"
#include "runtime/runtime.hpp"

namespace git {

namespace fs = std::filesystem;
using boost::asio::awaitable;

runtime::AsyncRwLock WRITE_GATE;

std::string path_key(const fs::path& path) {
  // Component by component: empty pieces (repeated or trailing separators) and "." pieces vanish.
  const std::string& text = path.native();
  std::string key;
  key.reserve(text.size());
  if (!text.empty() && text.front() == '/') key.push_back('/');
  std::size_t pos = 0;
  bool first = true;
  while (pos <= text.size()) {
    std::size_t slash = text.find('/', pos);
    if (slash == std::string::npos) slash = text.size();
    const std::string_view piece(text.data() + pos, slash - pos);
    if (!piece.empty() && piece != ".") {
      if (!first) key.push_back('/');
      key.append(piece);
      first = false;
    }
    pos = slash + 1;
  }
  if (key.empty() && !text.empty() && text.front() != '/') key = ".";
  return key;
}

std::pair<RepoLockHandle, WorktreeLockHandle> WriteLocks::get(const LockKeys& keys) {
  // An entry that only the table references has no holder and no waiter: forget it. The one a task
  // still holds or waits on stays, so two writers of one key always meet the same lock.
  std::erase_if(repositories_, [](const auto& entry) { return entry.second.use_count() == 1; });
  std::erase_if(worktrees_, [](const auto& entry) { return entry.second.use_count() == 1; });

  auto& repo = repositories_[path_key(keys.repository)];
  if (!repo) repo = std::make_shared<runtime::AsyncRwLock>();
  auto& worktree = worktrees_[path_key(keys.worktree)];
  if (!worktree) worktree = std::make_shared<runtime::AsyncMutex>();
  return {repo, worktree};
}

std::optional<fs::path> WriteLocks::cached_repository(const fs::path& worktree) const {
  const auto it = common_dirs_.find(path_key(worktree));
  if (it == common_dirs_.end()) return std::nullopt;
  return it->second.second;
}

void WriteLocks::cache_repository(const fs::path& worktree, fs::path repository) {
  std::erase_if(common_dirs_, [](const auto& entry) {
    std::error_code ec;
    (void)fs::status(entry.second.first, ec);
    return static_cast<bool>(ec);
  });
  common_dirs_[path_key(worktree)] = {worktree, std::move(repository)};
}

void WriteLocks::forget(const fs::path& worktree) { common_dirs_.erase(path_key(worktree)); }

WriteLocksCell& write_locks() {
  static WriteLocksCell cell;
  return cell;
}

namespace {

// Canonicalising touches the file system only briefly (no git, no network), so it runs in place.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

std::pair<RepoLockHandle, WorktreeLockHandle> table_get(const LockKeys& keys) {
  auto& cell = write_locks();
  std::lock_guard lock(cell.mutex);
  return cell.table.get(keys);
}

}  // namespace

awaitable<LockKeys> lock_keys(fs::path path) {
  const auto real = canonical_or_none(path);
  if (!real) {
    // Not there (yet): a worktree about to be created keys as its canonical parent joined with its
    // name, the same for every request, without asking git.
    fs::path key = path_key(path);
    const fs::path name = key.filename();
    if (!name.empty() && name != "." && name != ".." && key.has_parent_path() && key.parent_path() != key) {
      if (auto parent = canonical_or_none(key.parent_path())) key = *parent / name;
    }
    co_return LockKeys{key, key};
  }

  {
    auto& cell = write_locks();
    std::lock_guard lock(cell.mutex);
    if (auto cached = cell.table.cached_repository(*real)) co_return LockKeys{*cached, *real};
  }

  auto common = co_await common_dir(*real);
  // Not inside a repository (or git cannot tell): the folder serialises its own writes.
  if (!common) co_return LockKeys{*real, *real};
  fs::path repository = canonical_or_none(*common).value_or(fs::path(*common));

  auto& cell = write_locks();
  std::lock_guard lock(cell.mutex);
  cell.table.cache_repository(*real, repository);
  co_return LockKeys{repository, *real};
}

awaitable<WriteGuard> write_lock(fs::path path) {
  const LockKeys keys = co_await lock_keys(std::move(path));
  auto gate = co_await WRITE_GATE.read();
  auto [repo, worktree] = table_get(keys);
  auto shared = co_await repo->read();
  auto held = co_await worktree->lock();
  co_return WriteGuard(std::move(gate), RepoGuard(std::move(repo), std::move(shared)), std::move(worktree),
                       std::move(held));
}

awaitable<WriteGuard> write_lock_repo(fs::path path) {
  const LockKeys keys = co_await lock_keys(std::move(path));
  auto gate = co_await WRITE_GATE.read();
  RepoLockHandle repo = table_get(keys).first;  // the worktree's handle is dropped at once
  auto exclusive = co_await repo->write();
  co_return WriteGuard(std::move(gate), RepoGuard(std::move(repo), std::move(exclusive)), nullptr, std::nullopt);
}

void forget_common_dir(const fs::path& path) {
  const auto real = canonical_or_none(path);
  auto& cell = write_locks();
  std::lock_guard lock(cell.mutex);
  cell.table.forget(path);
  if (real) cell.table.forget(*real);
}

awaitable<std::expected<std::optional<std::string>, GitError>> write_unattended(fs::path path,
                                                                                 std::vector<std::string> args,
                                                                                 std::chrono::seconds limit) {
  // Never let ssh ask for a password, unless the user or the repository chose an ssh command.
  bool batch_ssh = false;
  if (::getenv("GIT_SSH_COMMAND") == nullptr && ::getenv("GIT_SSH") == nullptr) {
    Args question{"config", "--get", "core.sshCommand"};
    auto configured = co_await read(path, std::move(question));
    batch_ssh = !configured.has_value();
  }

  const LockKeys keys = co_await lock_keys(path);
  auto gate = WRITE_GATE.try_read();
  if (!gate) co_return std::optional<std::string>();
  RepoLockHandle repo = table_get(keys).first;
  auto exclusive = repo->try_write();
  if (!exclusive) co_return std::optional<std::string>();
  WriteGuard guard(std::move(*gate), RepoGuard(repo, std::move(*exclusive)), nullptr, std::nullopt);

  Args full{"-c", "core.askPass=", "-c", "credential.interactive=false"};
  full.insert(full.end(), args.begin(), args.end());
  // In a process group of its own, so that at the limit the fetch of every remote, the transport
  // helpers and ssh stop with git, before the locks are let go.
  os::Command command = write_command(path, full, false);
  command.own_process_group();
  command.env_remove("GIT_ASKPASS").env_remove("SSH_ASKPASS");
  command.env("SSH_ASKPASS_REQUIRE", "never").env("GCM_INTERACTIVE", "never");
  if (batch_ssh) command.env("GIT_SSH_COMMAND", "ssh -o BatchMode=yes");

  auto result = co_await runtime::timeout(run_write(std::move(command)), limit);
  if (!result) co_return std::unexpected(GitError::failed(fmt::format("No answer after {} seconds.", limit.count())));
  if (!*result) co_return std::unexpected(std::move(result->error()));
  co_return std::optional<std::string>(std::move(**result));
}

}  // namespace git

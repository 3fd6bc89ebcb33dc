#pragma once

// Write serialisation for git: one process-wide gate, a read/write lock per repository (keyed by its
// canonical common git folder) and a mutex per worktree (keyed by its canonical folder), handed to a
// writer as one guard. Readers take none of them; they share the 16 permits of `READS`.
//
// Lock order, the same for every writer: the gate (shared), the table's mutex (briefly, never across
// a wait), the repository lock, the worktree mutex. A task that holds a guard must not ask for a
// second guard of the same repository.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "git/error.hpp"
#include "runtime/sync.hpp"

namespace git {

// At most 16 git reads at once in the whole process.
inline constexpr std::size_t max_reads = 16;
extern runtime::Semaphore READS;
// Held shared by every write; the updater takes it exclusively to be sure no git write runs.
extern runtime::AsyncRwLock WRITE_GATE;

// Path keys compare component by component: repeated separators, a trailing separator and "."
// components make no difference.
std::string path_key(const std::filesystem::path& path);

// (repository key, worktree key).
struct LockKeys {
  std::filesystem::path repository;
  std::filesystem::path worktree;
  friend bool operator==(const LockKeys&, const LockKeys&) = default;
};

using RepoLockHandle = std::shared_ptr<runtime::AsyncRwLock>;
using WorktreeLockHandle = std::shared_ptr<runtime::AsyncMutex>;

// The table of write locks and the worktree-to-common-folder cache. Used only under its mutex
// (`write_locks()`), which is never held across a wait.
class WriteLocks {
 public:
  // Drops every lock that nobody but the table references, then answers the locks of `keys`,
  // creating the missing ones. Never waits.
  std::pair<RepoLockHandle, WorktreeLockHandle> get(const LockKeys& keys);

  // The common-folder cache, keyed by canonical worktree path.
  std::optional<std::filesystem::path> cached_repository(const std::filesystem::path& worktree) const;
  // Drops entries whose worktree folder has gone, then stores `worktree` -> `repository`.
  void cache_repository(const std::filesystem::path& worktree, std::filesystem::path repository);
  void forget(const std::filesystem::path& worktree);

  std::size_t repository_locks() const { return repositories_.size(); }
  std::size_t worktree_locks() const { return worktrees_.size(); }
  std::size_t cached_folders() const { return common_dirs_.size(); }

 private:
  std::unordered_map<std::string, RepoLockHandle> repositories_;
  std::unordered_map<std::string, WorktreeLockHandle> worktrees_;
  std::unordered_map<std::string, std::pair<std::filesystem::path, std::filesystem::path>> common_dirs_;
};

// The process-wide table with its mutex (`WRITE_LOCKS`), created at first use.
struct WriteLocksCell {
  std::mutex mutex;
  WriteLocks table;
};
WriteLocksCell& write_locks();

// The repository lock as a writer holds it.
class RepoGuard {
 public:
  RepoGuard() = default;
  RepoGuard(RepoLockHandle lock, runtime::AsyncRwLock::ReadGuard shared)
      : lock_(std::move(lock)), held_(std::move(shared)) {}
  RepoGuard(RepoLockHandle lock, runtime::AsyncRwLock::WriteGuard exclusive)
      : lock_(std::move(lock)), held_(std::move(exclusive)) {}
  bool exclusive() const { return std::holds_alternative<runtime::AsyncRwLock::WriteGuard>(held_); }

 private:
  RepoLockHandle lock_;  // keeps the table entry alive while held
  std::variant<runtime::AsyncRwLock::ReadGuard, runtime::AsyncRwLock::WriteGuard> held_;
};

// What a writer holds. Released in the reverse order of taking: the worktree mutex, the repository
// lock, the gate.
class WriteGuard {
 public:
  // Holds nothing (a placeholder to move a real guard into).
  WriteGuard() = default;
  WriteGuard(runtime::AsyncRwLock::ReadGuard gate, RepoGuard repo, WorktreeLockHandle worktree_lock,
             std::optional<runtime::AsyncMutex::Guard> worktree)
      : gate_(std::move(gate)),
        repo_(std::move(repo)),
        worktree_lock_(std::move(worktree_lock)),
        worktree_(std::move(worktree)) {}
  WriteGuard(WriteGuard&&) noexcept = default;
  WriteGuard& operator=(WriteGuard&&) noexcept = default;

  bool repository_exclusive() const { return repo_.exclusive(); }
  bool holds_worktree() const { return worktree_.has_value(); }

 private:
  // Members are destroyed bottom-up, which is the release order.
  runtime::AsyncRwLock::ReadGuard gate_;
  RepoGuard repo_;
  WorktreeLockHandle worktree_lock_;
  std::optional<runtime::AsyncMutex::Guard> worktree_;
};

// (canonical common git folder, canonical worktree folder) of `path`. A path that cannot be
// canonicalised (a worktree about to be created) keys as its canonical parent joined with its name,
// twice; a folder outside any repository keys as itself, twice. Never fails.
boost::asio::awaitable<LockKeys> lock_keys(std::filesystem::path path);

// The worktree's mutex with the repository lock shared.
boost::asio::awaitable<WriteGuard> write_lock(std::filesystem::path path);
// The repository lock exclusively (every worktree of the repository waits).
boost::asio::awaitable<WriteGuard> write_lock_repo(std::filesystem::path path);

// Removes the cache entries of `path` as given and of its canonical form. Call after a worktree
// folder comes into being or goes away.
void forget_common_dir(const std::filesystem::path& path);

// One git write that never waits for a lock and never asks for credentials: empty ("busy") when the
// gate or the repository lock is not free at once; Failed "No answer after {} seconds." when git
// does not finish within `limit`: git and every process it started (it runs in a process group of
// its own) are stopped, and the locks are let go only once they have gone.
boost::asio::awaitable<std::expected<std::optional<std::string>, GitError>> write_unattended(
    std::filesystem::path path, std::vector<std::string> args, std::chrono::seconds limit);

}  // namespace git

#include "storage/database.hpp"

#include "base/fault.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>

#include "os/log.hpp"
#include "storage/migrations.hpp"

namespace storage {
namespace detail {

// The bounded job queue between the posting threads and the storage thread.
class Channel {
 public:
  // Takes the job only when it is accepted; a refused job stays with the caller, who destroys it
  // outside the lock.
  std::expected<void, StorageError> push(Database::Job& job) {
    {
      std::unique_lock lock(mutex_);
      not_full_.wait(lock, [&] { return stopped_ || jobs_.size() < Database::queue_capacity; });
      if (stopped_) return std::unexpected(StorageError::stopped());
      jobs_.push_back(std::move(job));
    }
    not_empty_.notify_one();
    return {};
  }

  // The last handle is gone: the receiver drains what is queued and then stops.
  void close_sending() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    not_empty_.notify_one();
  }

  // The next job, waiting while the queue is empty; nothing once it is closed and drained.
  std::optional<Database::Job> pop() {
    std::optional<Database::Job> job;
    {
      std::unique_lock lock(mutex_);
      not_empty_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
      if (jobs_.empty()) return job;
      job.emplace(std::move(jobs_.front()));
      jobs_.pop_front();
    }
    not_full_.notify_one();
    return job;
  }

  // The receiver has ended. Posters blocked on a full queue wake up and fail; the jobs still queued
  // are handed back to be destroyed outside the lock, which answers their callers.
  std::deque<Database::Job> stop() {
    std::deque<Database::Job> left;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      left.swap(jobs_);
    }
    not_full_.notify_all();
    return left;
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<Database::Job> jobs_;
  bool closed_ = false;
  bool stopped_ = false;
};

// The sending side, shared by all copies of one Database.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { channel_->close_sending(); }

  std::expected<void, StorageError> send(Database::Job& job) { return channel_->push(job); }

 private:
  std::shared_ptr<Channel> channel_;
};

StorageError job_failed(Connection& conn, std::string_view what) {
  const auto log = os::logger("storage::database");
  if (conn.in_transaction()) {
    if (auto undone = conn.exec("ROLLBACK"); !undone) {
      log->error("rolling back after a failed job: {}", undone.error().message());
    }
  }
  log->error("a job failed: {}", what);
  base::report_fault(what);
  return StorageError::database(fmt::format("the storage job failed: {}", what));
}

}  // namespace detail

namespace {

// What the storage thread owns for its whole life.
struct ThreadState {
  Connection conn;
  std::shared_ptr<detail::Channel> channel;
};

void run_jobs(ThreadState& state) {
  // However the loop ends, drained or unwound by the thread's own end, the channel is marked
  // stopped before the connection closes, so later posts fail instead of waiting for an answer.
  struct StopOnExit {
    detail::Channel& channel;
    ~StopOnExit() { (void)channel.stop(); }
  } stop_on_exit{*state.channel};

  while (auto job = state.channel->pop()) {
    try {
      (*job)(state.conn);
    } catch (const std::exception& e) {
      (void)detail::job_failed(state.conn, e.what());
    } catch (...) {
      if (detail::is_foreign_exception()) throw;
      (void)detail::job_failed(state.conn, "an exception of unknown type");
    }
  }
}

void* thread_main(void* arg) {
  std::unique_ptr<ThreadState> state(static_cast<ThreadState*>(arg));
  pthread_setname_np(pthread_self(), "vantrel-storage");
  run_jobs(*state);
  return nullptr;
}

// Returns 0 or the errno of the first folder that could not be made.
int make_folders(const std::filesystem::path& dir) {
  auto made = [&] {
    if (::mkdir(dir.c_str(), 0700) == 0) return 0;
    const int error = errno;
    if (error != EEXIST) return error;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return ENOTDIR;
  };
  const int error = made();
  if (error != ENOENT) return error;
  const std::filesystem::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return error;
  if (const int up = make_folders(parent); up != 0) return up;
  return made();
}

}  // namespace

std::expected<Database, StorageError> Database::open(const std::filesystem::path& path) {
  // Checked before the folders are made: the system calls would stop at the NUL and create a folder
  // of the cut name.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(StorageError::database("the path contains a NUL byte"));
  }
  if (const std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    if (const int error = make_folders(parent); error != 0) {
      return std::unexpected(StorageError::io(error));
    }
  }

  auto conn = Connection::open(path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The journal mode SQLite reports back is not checked: a file system without shared memory keeps
  // its old mode and still works.
  if (auto set = conn->exec("PRAGMA journal_mode = WAL;\n"
                            "PRAGMA synchronous = FULL;\n"
                            "PRAGMA foreign_keys = ON;");
      !set) {
    return std::unexpected(std::move(set.error()));
  }
  if (auto migrated = migrations::apply(*conn); !migrated) {
    return std::unexpected(std::move(migrated.error()));
  }

  auto channel = std::make_shared<detail::Channel>();
  auto sender = std::make_shared<detail::Sender>(channel);
  auto state = std::make_unique<ThreadState>(ThreadState{std::move(*conn), std::move(channel)});

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int error = pthread_create(&thread, &attr, thread_main, state.get());
  pthread_attr_destroy(&attr);
  if (error != 0) return std::unexpected(StorageError::io(error));
  state.release();  // now the thread's
  return Database(std::move(sender));
}

std::expected<void, StorageError> Database::send(Job job) const {
  if (!sender_) return std::unexpected(StorageError::stopped());
  return sender_->send(job);
}

}  // namespace storage

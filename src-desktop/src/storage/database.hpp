#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "storage/connection.hpp"
#include "storage/error.hpp"

namespace storage {

namespace detail {
class Sender;
}

// The handle of the engine database. The connection belongs to one thread, "vantrel-storage"; every
// other thread reaches it by posting jobs, which run one at a time in the order they were posted.
// Copies share the one job queue; when the last copy is dropped the thread runs the jobs still
// queued, closes the connection and ends.
class Database {
 public:
  // A job: one-shot work with exclusive use of the connection.
  using Job = std::move_only_function<void(Connection&)>;

  // How many jobs may wait; a poster blocks while that many do, so a runaway producer is held back.
  static constexpr std::size_t queue_capacity = 1024;

  // Creates the missing folders of the path (0700: the data folder is private), opens the file with
  // the write-ahead log, synchronous FULL and foreign keys on, applies the pending migrations and
  // starts the storage thread. Whatever fails closes what was opened and starts no thread.
  static std::expected<Database, StorageError> open(const std::filesystem::path& path);

  // Puts the job in the queue, blocking while the queue is full. Once the thread has ended the job
  // is destroyed unrun and the result is StorageError::Stopped.
  std::expected<void, StorageError> send(Job job) const;

  // Runs `fn(Connection&) -> std::expected<T, StorageError>` on the storage thread; the awaitable
  // yields its result without blocking the awaiting thread, and resumes the coroutine on its own
  // executor. A reply that can no longer come (the thread ended first) is StorageError::Stopped. A
  // function that throws is answered with StorageError::Database after any transaction it left open
  // has been rolled back. Terminal cancellation of the wait (a time-out race) ends the wait with
  // boost::asio::error::operation_aborted, but the job, once posted, still runs to its end.
  // Defined in "storage/call.hpp", which brings in Asio; include it where the call is awaited.
  template <class F>
  auto call(F fn) const;

  // The same, waiting on the calling thread: for start-up and tests. Never call it from a job.
  template <class F>
  auto call_blocking(F fn) const -> std::invoke_result_t<F&&, Connection&>;

 private:
  explicit Database(std::shared_ptr<detail::Sender> sender) : sender_(std::move(sender)) {}

  std::shared_ptr<detail::Sender> sender_;
};

namespace detail {

template <class R>
struct is_storage_result : std::false_type {};
template <class T>
struct is_storage_result<std::expected<T, StorageError>> : std::true_type {};

// Rolls back the transaction a failed job left open and builds the error its caller receives.
StorageError job_failed(Connection& conn, std::string_view what);

// Inside a catch-all handler: whether the exception is not a C++ one, which current_exception
// cannot hold. The unwinding of a thread that is being ended (pthread_exit) is such an exception
// and must be let through. (Catching abi::__forced_unwind by type would bind a reference to a null
// object.)
inline bool is_foreign_exception() noexcept { return !std::current_exception(); }

// Runs a call's function; an exception becomes an error value so that one faulty job neither ends
// the thread nor leaves a transaction open for the next job.
template <class R, class F>
R run_guarded(F& fn, Connection& conn) {
  try {
    return std::move(fn)(conn);
  } catch (const std::exception& e) {
    return R(std::unexpect, job_failed(conn, e.what()));
  } catch (...) {
    if (is_foreign_exception()) throw;
    return R(std::unexpect, job_failed(conn, "an exception of unknown type"));
  }
}

// The job's hold on its reply. A job destroyed before it delivered (never run because the thread
// ended, or ended while running it) answers StorageError::Stopped, so no caller waits forever.
template <class Sink>
class ReplyFuse {
 public:
  explicit ReplyFuse(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  ReplyFuse(ReplyFuse&&) noexcept = default;
  ReplyFuse& operator=(ReplyFuse&&) = delete;
  ~ReplyFuse() {
    if (sink_) sink_->lost();
  }

  template <class R>
  void deliver(R&& result) {
    std::exchange(sink_, nullptr)->deliver(std::forward<R>(result));
  }

 private:
  std::shared_ptr<Sink> sink_;
};

template <class R, class F, class Sink>
Database::Job make_call_job(F fn, std::shared_ptr<Sink> sink) {
  return [fn = std::move(fn), fuse = ReplyFuse<Sink>(std::move(sink))](Connection& conn) mutable {
    R result = run_guarded<R>(fn, conn);
    fuse.deliver(std::move(result));
  };
}

template <class R>
class BlockingReply {
 public:
  void deliver(R result) {
    {
      std::lock_guard lock(mutex_);
      if (!value_) value_.emplace(std::move(result));
    }
    ready_.notify_all();
  }
  void lost() { deliver(R(std::unexpect, StorageError::stopped())); }

  R wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<R> value_;
};

}  // namespace detail

template <class F>
auto Database::call_blocking(F fn) const -> std::invoke_result_t<F&&, Connection&> {
  using R = std::invoke_result_t<F&&, Connection&>;
  static_assert(detail::is_storage_result<R>::value,
                "a storage call returns std::expected<T, storage::StorageError>");
  auto reply = std::make_shared<detail::BlockingReply<R>>();
  // A refused post destroys the job, whose fuse answers Stopped.
  (void)send(detail::make_call_job<R>(std::move(fn), reply));
  return reply->wait();
}

}  // namespace storage

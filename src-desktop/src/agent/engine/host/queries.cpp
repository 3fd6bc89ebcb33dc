// The facade's read-only operations: each reads one thread's projection under the thread's lock
// (or the thread-list rows in one storage job) and answers a copy of what it found.

#include <set>
#include <utility>

#include "agent/engine/contract/projection.hpp"

#include "agent/error/error.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/host/chat.hpp"
#include "agent/engine/host/provider_sessions.hpp"
#include "agent/engine/host/records.hpp"
#include "agent/engine/host/rules.hpp"
#include "agent/engine/projection/projection.hpp"

namespace agent::engine::host {

namespace {

// Reads the thread under its lock: `fn(projection)` answers the result; a thread without events
// answers `missing`, and a storage failure its text.
template <class T, class F>
boost::asio::awaitable<std::expected<T, AgentError>> read_thread(dispatch::Engine engine, std::string thread_id,
                                                                 F fn, std::string_view missing) {
  // The callback fills `answer` with either the `missing` failure or `fn`'s result. It is read
  // below only after the read succeeded.
  std::optional<std::expected<T, AgentError>> answer;
  // `fn` is captured by reference and `missing` by value. `missing` is a string_view, so the text
  // it points to must outlive the read.
  dispatch::ReadFn read = [&answer, &fn, missing](const std::optional<contract::ThreadProjection>& projection) {
    if (!projection)
      answer.emplace(agent::fail(std::string(missing)));
    else
      answer.emplace(fn(*projection));
  };
  // The thread id is moved into the read, which runs the callback under that thread's lock.
  auto reading = engine.read(std::move(thread_id), std::move(read));
  auto read_done = co_await std::move(reading);
  // A failed read answers the storage error, whatever the callback may have stored.
  if (!read_done) co_return agent::fail(error(read_done.error()));
  co_return std::move(*answer);
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<contract::ThreadShell>, AgentError>> Chat::threads_in(
    std::vector<std::string> worktrees) const {
  // The wanted worktrees become a set, so duplicates collapse. The transparent comparator lets
  // `contains` take each row's path text directly.
  const std::set<std::string, std::less<>> wanted(std::make_move_iterator(worktrees.begin()),
                                                  std::make_move_iterator(worktrees.end()));
  dispatch::Engine engine = engine_;
  // One snapshot of every thread row is taken in a single storage job, rather than one read per
  // thread.
  auto snapshot = co_await engine.shell_snapshot();
  if (!snapshot) co_return agent::fail(error(snapshot.error()));
  std::vector<contract::ThreadShell> rows;
  // Rows are moved out of the snapshot, which is not used after this loop.
  for (auto& row : snapshot->rows) {
    // Exactly the stored text: a path written differently is another worktree here.
    if (wanted.contains(row.worktree_path)) rows.push_back(std::move(row));
  }
  // Sorting happens after filtering, so only the matching rows are ordered.
  projection::sort_newest_first(rows);
  co_return rows;
}

boost::asio::awaitable<std::expected<std::string, AgentError>> Chat::worktree_of(std::string thread_id) const {
  auto reading = read_thread<std::string>(
      engine_, std::move(thread_id),
      [](const contract::ThreadProjection& p) -> std::expected<std::string, AgentError> {
        // This is the worktree path text as stored, the same text `threads_in` matches against.
        return p.thread.worktree_path;
      },
      unknown_thread);
  auto found = co_await std::move(reading);
  co_return found;
}

boost::asio::awaitable<std::expected<contract::ThreadShell, AgentError>> Chat::shell(std::string thread_id) const {
  auto reading = read_thread<contract::ThreadShell>(
      engine_, std::move(thread_id),
      [](const contract::ThreadProjection& p) -> std::expected<contract::ThreadShell, AgentError> {
        // The list row is built from the full projection, copying what the row shows.
        return projection::shell(p);
      },
      unknown_thread);
  auto row = co_await std::move(reading);
  co_return row;
}

boost::asio::awaitable<std::expected<PendingRequest, AgentError>> Chat::pending_request(
    std::string thread_id, std::string request_id) const {
  auto reading = read_thread<PendingRequest>(
      engine_, std::move(thread_id),
      [&request_id](const contract::ThreadProjection& p) { return find_pending_request(p, request_id); },
      request_not_open);
  auto request = co_await std::move(reading);
  co_return request;
}

boost::asio::awaitable<std::expected<void, AgentError>> Chat::require_empty_queue(std::string thread_id) const {
  auto reading = read_thread<void>(
      engine_, std::move(thread_id),
      [](const contract::ThreadProjection& p) -> std::expected<void, AgentError> {
        // Any queued run answers the `settings_locked` code; an empty queue answers success.
        if (!projection::queued_runs(p).empty()) return agent::fail(AgentError::code(settings_locked));
        return {};
      },
      unknown_thread);
  auto empty = co_await std::move(reading);
  co_return empty;
}

boost::asio::awaitable<std::expected<QueuedMessage, AgentError>> Chat::queued(std::string thread_id,
                                                                               std::string message_id) const {
  auto reading = read_thread<QueuedMessage>(
      engine_, std::move(thread_id),
      [&message_id](const contract::ThreadProjection& p) { return find_queued(p, message_id); }, unknown_thread);
  auto queued = co_await std::move(reading);
  co_return queued;
}

boost::asio::awaitable<void> Chat::stop_worktree(std::filesystem::path worktree) const {
  // The session table lock is released once the ids are collected; each stop is awaited in turn.
  const std::vector<std::string> threads = sessions_->live_in(worktree);
  // Copying the shared_ptr keeps the sessions object alive for the whole loop, across each await.
  std::shared_ptr<ProviderSessions> sessions = sessions_;
  // Stops run one after another, in the order `live_in` listed the threads. Each waits until its
  // session has stopped.
  for (const auto& thread_id : threads) {
    auto stopping = sessions->stop(thread_id);
    co_await std::move(stopping);
  }
}

}  // namespace agent::engine::host

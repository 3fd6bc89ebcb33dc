/*
 * Runs git for the checkpoint service. Each public call reads the thread projection through
 * ThreadAccess, finds the scope and store with the pure helpers, and runs git in the scope's cwd
 * or the thread's worktree. For the two captures, it records the result by giving
 * ThreadAccess::observe a callback that rebuilds the rows from the projection current at commit
 * time. Only the captures are bounded by timings_.capture_limit; turn_changes and file_diff run
 * without a limit. Failures surface as strings for the caller to show or record.
 */
#include "agent/engine/checkpoints/service.hpp"

#include "agent/engine/checkpoints/checkpoints.hpp"
#include "agent/engine/projection/projection.hpp"
#include "agent/model/uploads.hpp"
#include "git/checkpoint.hpp"
#include "os/log.hpp"
#include "runtime/runtime.hpp"

namespace agent::engine::checkpoints {
namespace {

namespace fs = std::filesystem;
using contract::DomainEventBody;
using contract::DomainEventType;
using contract::ThreadProjection;
using contract::Observation;

// Returned both when the projection is absent and when the thread id fails store_of's check.
constexpr std::string_view unknown_thread = "Unknown thread.";

using Read = std::expected<std::optional<ThreadProjection>, storage::StorageError>;

// The after tree and the files changed since the before tree, moved together into the commit
// callback.
struct Captured {
  std::string tree;
  std::vector<::model::CommitFile> files;
};

// The after tree and what changed since `before`, as one operation so that one limit bounds both.
boost::asio::awaitable<git::Result<Captured>> capture_and_compare(fs::path cwd, fs::path store, std::string before) {
  boost::asio::awaitable<git::Result<std::string>> capturing = git::checkpoint::capture(cwd, store);
  git::Result<std::string> tree = co_await std::move(capturing);
  // A failed capture returns before the comparison starts, so changes never runs without a freshly
  // captured tree.
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  boost::asio::awaitable<git::Result<std::vector<::model::CommitFile>>> comparing =
      git::checkpoint::changes(cwd, store, std::move(before), *tree);
  git::Result<std::vector<::model::CommitFile>> files = co_await std::move(comparing);
  if (!files) co_return std::unexpected(std::move(files.error()));
  co_return Captured{std::move(*tree), std::move(*files)};
}

const std::shared_ptr<spdlog::logger>& log() {
  // A function-local static: the logger is created on first use and shared by every later call.
  static const std::shared_ptr<spdlog::logger> logger = os::logger("agent::engine::checkpoints");
  return logger;
}

}  // namespace

Checkpoints::Checkpoints(std::filesystem::path folder, std::shared_ptr<ThreadAccess> threads, Timings timings,
                         const base::Clock& clock)
    : folder_(std::move(folder)), threads_(std::move(threads)), timings_(timings), clock_(clock) {}

boost::asio::awaitable<void> Checkpoints::capture_before(std::string thread_id, std::string run_id) {
  // Awaitables and their arguments are named: g++ 12 mishandles temporaries inside co_await.
  boost::asio::awaitable<Read> reading = threads_->projection(thread_id);
  Read read = co_await std::move(reading);
  // A storage error and an unknown thread end the call alike, since capture_before has no way to
  // report either.
  if (!read || !*read) co_return;
  const ThreadProjection& thread = **read;
  const contract::CheckpointScope* scope = run_scope(thread, run_id);
  // An existing before checkpoint makes the call a no-op, so starting the same run's turn again
  // takes no second snapshot.
  if (scope == nullptr || phase_checkpoint(thread, scope->id, before) != nullptr) co_return;
  const std::optional<fs::path> store = store_of(folder_, thread_id);
  if (!store) co_return;

  const fs::path cwd = scope->cwd;
  boost::asio::awaitable<git::Result<std::string>> capture = git::checkpoint::capture(cwd, *store);
  boost::asio::awaitable<std::optional<git::Result<std::string>>> bounded =
      runtime::timeout(std::move(capture), timings_.capture_limit);
  std::optional<git::Result<std::string>> captured = co_await std::move(bounded);
  if (!captured || !*captured) co_return;

  // The time is read after git finishes, so it dates the completed snapshot rather than the
  // request.
  const time::DateTimeUtc now = time::DateTimeUtc::from_time_point(clock_.system_now());
  // The scope and run are looked up again in the projection at commit time, since the thread may
  // have changed while git ran. If either is gone, the empty vector commits nothing.
  ThreadAccess::Observe make = [run_id, tree = std::move(**captured), now](const ThreadProjection& current) {
    std::vector<Observation> out;
    const contract::CheckpointScope* found = run_scope(current, run_id);
    const contract::Run* run = projection::run(current, run_id);
    if (found != nullptr && run != nullptr) {
      out.push_back(Observation::in_run(
          *run, DomainEventBody::make<DomainEventType::checkpoint_captured>(row(*found, *run, before, tree, {}, now))));
    }
    return out;
  };
  boost::asio::awaitable<std::expected<void, storage::StorageError>> recording =
      threads_->observe(thread_id, std::move(make));
  std::expected<void, storage::StorageError> recorded = co_await std::move(recording);
  // The failure is only logged, because capture_before returns nothing.
  if (!recorded) log()->error("agent engine: could not record a checkpoint: {}", recorded.error().message());
}

boost::asio::awaitable<std::expected<void, std::string>> Checkpoints::capture_after(std::string thread_id,
                                                                                      std::string run_id) {
  boost::asio::awaitable<Read> reading = threads_->projection(thread_id);
  Read read = co_await std::move(reading);
  if (!read) co_return std::unexpected(read.error().message());
  // Unlike a storage error, a missing thread, scope, before checkpoint or store counts as success,
  // so the effect worker records no failure text when there is nothing to capture.
  if (!*read) co_return std::expected<void, std::string>{};
  const ThreadProjection& thread = **read;
  const contract::CheckpointScope* scope = run_scope(thread, run_id);
  if (scope == nullptr) co_return std::expected<void, std::string>{};
  const contract::Checkpoint* first = phase_checkpoint(thread, scope->id, before);
  if (first == nullptr || phase_checkpoint(thread, scope->id, after) != nullptr)
    co_return std::expected<void, std::string>{};
  const std::optional<fs::path> store = store_of(folder_, thread_id);
  if (!store) co_return std::expected<void, std::string>{};

  // The before checkpoint's ref is the base of the comparison, so the file list is what changed
  // between the two snapshots.
  boost::asio::awaitable<git::Result<Captured>> capture = capture_and_compare(scope->cwd, *store, first->ref);
  boost::asio::awaitable<std::optional<git::Result<Captured>>> bounded =
      runtime::timeout(std::move(capture), timings_.capture_limit);
  std::optional<git::Result<Captured>> captured = co_await std::move(bounded);
  // A timeout and a git failure get different texts, so the recorded failure tells them apart.
  if (!captured) co_return std::unexpected(std::string("The capture of the turn's changes took too long."));
  if (!*captured) co_return std::unexpected(std::string("The changes of the turn could not be captured."));

  const time::DateTimeUtc now = time::DateTimeUtc::from_time_point(clock_.system_now());
  ThreadAccess::Observe make = [run_id, result = std::move(**captured), now](const ThreadProjection& current) {
    std::vector<Observation> out;
    const contract::CheckpointScope* found = run_scope(current, run_id);
    const contract::Run* run = projection::run(current, run_id);
    if (found == nullptr || run == nullptr) return out;
    contract::Checkpoint checkpoint = row(*found, *run, after, result.tree, result.files, now);
    // The run is copied so that checkpoint_id can be set on it. The checkpoint_captured
    // observation is pushed first, then run_updated names that checkpoint.
    contract::Run named = *run;
    named.checkpoint_id = checkpoint.id;
    out.push_back(
        Observation::in_run(*run, DomainEventBody::make<DomainEventType::checkpoint_captured>(std::move(checkpoint))));
    out.push_back(Observation::in_run(*run, DomainEventBody::make<DomainEventType::run_updated>(std::move(named))));
    return out;
  };
  boost::asio::awaitable<std::expected<void, storage::StorageError>> recording =
      threads_->observe(thread_id, std::move(make));
  std::expected<void, storage::StorageError> recorded = co_await std::move(recording);
  if (!recorded) co_return std::unexpected(recorded.error().message());
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<agent::model::TurnChanges, std::string>> Checkpoints::turn_changes(
    std::string thread_id, std::string run_id) {
  boost::asio::awaitable<Read> reading = threads_->projection(thread_id);
  Read read = co_await std::move(reading);
  if (!read) co_return std::unexpected(read.error().message());
  const std::optional<fs::path> store = store_of(folder_, thread_id);
  // A storage error is returned before this check, with its own text; an unknown thread and an id
  // that fails store_of share one text.
  if (!*read || !store) co_return std::unexpected(std::string(unknown_thread));
  const std::optional<Trees> trees = pair(**read, run_id);
  if (!trees) co_return std::unexpected(std::string("agent_checkpoint_missing"));

  // The comparison runs in the thread's worktree_path, not in the scope's cwd that the captures
  // used.
  const fs::path worktree = (*read)->thread.worktree_path;
  boost::asio::awaitable<git::Result<std::vector<::model::CommitFile>>> comparing =
      git::checkpoint::changes(worktree, *store, trees->before, trees->after);
  git::Result<std::vector<::model::CommitFile>> files = co_await std::move(comparing);
  // The git error's text is dropped here, so callers see only the code.
  if (!files) co_return std::unexpected(std::string("agent_checkpoint_unavailable"));
  co_return agent::model::TurnChanges{trees->before, trees->after, std::move(*files)};
}

boost::asio::awaitable<std::expected<::model::FileDiff, std::string>> Checkpoints::file_diff(
    std::string thread_id, std::string from, std::string to, std::string path,
    std::optional<std::string> original_path) {
  boost::asio::awaitable<Read> reading = threads_->projection(thread_id);
  Read read = co_await std::move(reading);
  if (!read) co_return std::unexpected(read.error().message());
  const std::optional<fs::path> store = store_of(folder_, thread_id);
  if (!*read || !store) co_return std::unexpected(std::string(unknown_thread));
  // Only the thread's own checkpoints are in its store (a thread that captured none has no store at
  // all). A malformed id is left to the git layer, which names it.
  const bool well_formed = git::checkpoint::is_tree_id(from) && git::checkpoint::is_tree_id(to);
  // Both well-formed ids must be prefixes of some checkpoint ref of this thread.
  // has_checkpoint_tree accepts abbreviated and upper-case ids, so "AB12" passes when a ref starts
  // with "ab12".
  if (well_formed && (!has_checkpoint_tree(**read, from) || !has_checkpoint_tree(**read, to)))
    co_return std::unexpected(std::string("agent_checkpoint_missing"));

  const fs::path worktree = (*read)->thread.worktree_path;
  boost::asio::awaitable<git::Result<::model::FileDiff>> patching = git::checkpoint::file_patch(
      worktree, *store, std::move(from), std::move(to), std::move(path), std::move(original_path));
  git::Result<::model::FileDiff> diff = co_await std::move(patching);
  // Unlike turn_changes, the git error's own text is returned.
  if (!diff) co_return std::unexpected(diff.error().message());
  co_return std::move(*diff);
}

}  // namespace agent::engine::checkpoints

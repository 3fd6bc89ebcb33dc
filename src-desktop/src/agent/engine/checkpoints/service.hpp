#pragma once

// Turn checkpoints, the half that runs git. The provider runtime takes the before checkpoint of a
// run while it starts the run's turn and performs the "checkpoint.capture" effect that takes the
// after checkpoint; the chat commands list what a turn changed and show one file's diff between two
// checkpoints. Stores live under the checkpoints folder, one per thread id. No engine lock is held
// while git runs: the thread is read, git runs, and the result is recorded under the lock again,
// looking the scope and run up afresh.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/observation.hpp"
#include "base/clock.hpp"
#include "model/repository.hpp"
#include "storage/error.hpp"

namespace agent::model {
struct TurnChanges;
}

namespace agent::engine::checkpoints {

// What the service needs of the engine, each under the thread's lock: a copy of the thread's
// projection (none when the thread is not stored), and the commit of the observations that a pure
// function makes from the projection (nothing is committed when it makes none).
class ThreadAccess {
 public:
  using Observe = std::function<std::vector<contract::Observation>(const contract::ThreadProjection&)>;

  virtual ~ThreadAccess() = default;
  virtual boost::asio::awaitable<std::expected<std::optional<contract::ThreadProjection>, storage::StorageError>>
  projection(std::string thread_id) = 0;
  virtual boost::asio::awaitable<std::expected<void, storage::StorageError>> observe(std::string thread_id,
                                                                                       Observe make) = 0;
};

struct Timings {
  // Bounds the before capture, and the after capture together with its comparison.
  std::chrono::steady_clock::duration capture_limit = std::chrono::seconds(20);
};

class Checkpoints {
 public:
  // `folder` is the checkpoints folder (the agent folder's "checkpoints"); `clock` dates the
  // checkpoints (the engine's clock) and must outlive the service.
  Checkpoints(std::filesystem::path folder, std::shared_ptr<ThreadAccess> threads, Timings timings = {},
              const base::Clock& clock = base::SystemClock::instance());

  const std::filesystem::path& folder() const { return folder_; }

  // Takes and records the run's before checkpoint, unless the run has no scope or already has one.
  // Never fails: a storage or git failure, or the time limit, only means no checkpoint.
  boost::asio::awaitable<void> capture_before(std::string thread_id, std::string run_id);

  // The "checkpoint.capture" effect: takes the after checkpoint with the files changed since the
  // before checkpoint and names it in the run. Succeeds without doing anything when there is nothing
  // to capture; fails with the text the effect worker records.
  boost::asio::awaitable<std::expected<void, std::string>> capture_after(std::string thread_id, std::string run_id);

  // The run's two checkpoint trees and the files its turn changed, compared again from them:
  // "Unknown thread.", "agent_checkpoint_missing", "agent_checkpoint_unavailable" or a storage text
  // otherwise.
  boost::asio::awaitable<std::expected<agent::model::TurnChanges, std::string>> turn_changes(std::string thread_id,
                                                                                             std::string run_id);

  // The diff of one file between two checkpoint trees of the thread: "Unknown thread.",
  // "agent_checkpoint_missing" when either tree is no checkpoint of the thread, or the git error's
  // text otherwise.
  boost::asio::awaitable<std::expected<::model::FileDiff, std::string>> file_diff(
      std::string thread_id, std::string from, std::string to, std::string path,
      std::optional<std::string> original_path);

 private:
  std::filesystem::path folder_;
  std::shared_ptr<ThreadAccess> threads_;
  Timings timings_;
  const base::Clock& clock_;
};

}  // namespace agent::engine::checkpoints

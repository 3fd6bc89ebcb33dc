#pragma once

// The chat facade: the one handle through which the rest of the application reaches the chat
// engine. The setup step opens it once, behind the data folder's lock file, and repairs the work a
// previous run left open before any window exists; every chat command and background job then
// works on its own copy. A copy is cheap and shares everything: the engine, the provider sessions,
// the checkpoint and attachment stores, the agent services, the set of threads whose branch was
// named in this run, and the lock, which stays held until the last copy is dropped.
//
// Every operation answers failures as an AgentError: a sentence (the engine's or storage's own, or
// the facade's), or a code the window translates ("agent_queue_missing") kept apart from sentences
// by its kind; the command layer turns it into the answer's text. Each
// takes the kind of its caller (the window, a remote client, the application itself) as a plain
// argument and passes it with the command it builds.
//
// Queries hold a thread's engine lock only while they read its projection, and the engine checks
// every command again when it is dispatched, so a check made here is advisory. The operations that
// take a `Chat&` of their own run on the application's async runtime.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/error/error.hpp"
#include "agent/engine/contract/fwd.hpp"
#include "agent/engine/dispatch/engine.hpp"
#include "agent/engine/limits/limits.hpp"
#include "agent/engine/policy/caller.hpp"
#include "storage/error.hpp"

namespace runtime {
class Runtime;
}

namespace storage::lock {
class ProfileLock;
}

namespace model {
struct FileDiff;
}

namespace agent::model {
struct ModelSelection;
struct RequestResponse;
struct ThreadPullRequest;
enum class RuntimeMode : std::uint8_t;
struct AttachmentContent;
struct AttachmentText;
struct TurnChanges;
}  // namespace agent::model

namespace agent::engine::checkpoints {
class Checkpoints;
}

namespace agent::engine::attachments {
class Attachments;
}

namespace agent::engine::contract {
enum class RuntimeMode : std::uint8_t;
struct LimitRecoveryUpdate;
}  // namespace agent::engine::contract

namespace agent::engine::host {

class ChatAgents;
class ProviderSessions;
struct NewThread;
struct NewMessage;
struct PendingRequest;
struct QueuedMessage;
enum class TurnState : std::uint8_t;

// Where the agent's files live in the data folder: "agent", and "checkpoints" inside it.
std::filesystem::path agent_folder(const std::filesystem::path& data_dir);
std::filesystem::path checkpoint_folder(const std::filesystem::path& data_dir);

// The waits of the facade's background work; tests shorten them.
struct ChatTimings {
  // A naming job asks whether the agent has started its turn this often, at most `turn_checks`
  // times (about two minutes in all).
  std::chrono::milliseconds turn_check_interval{100};
  std::size_t turn_checks = 1200;
  limits::Timings limits;
};

struct ChatOptions {
  ChatTimings timings;
  // The engine's clock (EngineOptions::clock); must outlive the facade and its copies.
  const base::Clock& clock = base::SystemClock::instance();
  // What the engine reports to telemetry (EngineOptions::reports).
  dispatch::EngineReports reports;
};

class Chat {
 public:
  // Creates the data folder, takes the exclusive lock on its "state.lock" (held elsewhere:
  // "another Vantrel process uses this data folder"), opens "state.sqlite", builds the engine with
  // the instances' harness look-up, installs the sessions' executor and offers the agent services
  // the engine's pull-request links. `agents` must be given; `sessions` may be null: no effect is
  // then performed and no thread has a live session. Whatever fails releases what was taken.
  static std::expected<Chat, storage::StorageError> open(const std::filesystem::path& data_dir,
                                                         std::shared_ptr<const ChatAgents> agents,
                                                         std::shared_ptr<ProviderSessions> sessions,
                                                         runtime::Runtime& runtime, ChatOptions options = {});

  // Repairs what a previous run left open, before any window exists: open effects retired (a
  // running capture back to pending, every other one cancelled with "The app restarted."), threads
  // marked for recovery settled and their marks stored, then the workers of pending effects woken.
  boost::asio::awaitable<std::expected<void, storage::StorageError>> recover() const;
  // Starts the usage-limit task on the runtime, detached; it holds the engine weakly.
  void start_limit_recovery() const;

  Chat clone() const { return *this; }
  const dispatch::Engine& engine() const { return engine_; }
  ProviderSessions& sessions() const { return *sessions_; }

  // --- Queries and guards -------------------------------------------------------------------------

  // The rows of the threads whose "worktreePath" is exactly one of these texts, newest first.
  boost::asio::awaitable<std::expected<std::vector<contract::ThreadShell>, AgentError>> threads_in(
      std::vector<std::string> worktrees) const;
  // The thread's worktree; "Unknown thread." for a thread without events. A thread whose events do
  // not read answers that failure's text, so that a listed thread is never taken for an unknown one.
  boost::asio::awaitable<std::expected<std::string, AgentError>> worktree_of(std::string thread_id) const;
  // The thread's row, or "Unknown thread.".
  boost::asio::awaitable<std::expected<contract::ThreadShell, AgentError>> shell(std::string thread_id) const;
  // The open request with that id, or "This request is no longer open.".
  boost::asio::awaitable<std::expected<PendingRequest, AgentError>> pending_request(std::string thread_id,
                                                                                     std::string request_id) const;
  // "agent_queue_settings_locked" while messages wait in the thread's queue.
  boost::asio::awaitable<std::expected<void, AgentError>> require_empty_queue(std::string thread_id) const;
  // The queued run of a queued message, or "agent_queue_missing".
  boost::asio::awaitable<std::expected<QueuedMessage, AgentError>> queued(std::string thread_id,
                                                                           std::string message_id) const;
  // Stops every agent session of the worktree, one after the other.
  boost::asio::awaitable<void> stop_worktree(std::filesystem::path worktree) const;

  // --- Commands -----------------------------------------------------------------------------------

  boost::asio::awaitable<std::expected<contract::ThreadShell, AgentError>> create_thread(
      NewThread request, policy::Caller caller) const;
  // The message's id. A message id that the engine already accepted for this thread answers at once.
  boost::asio::awaitable<std::expected<std::string, AgentError>> send_message(NewMessage request,
                                                                              policy::Caller caller) const;
  boost::asio::awaitable<std::expected<void, AgentError>> respond(std::string thread_id,
                                                                   model::RequestResponse answer,
                                                                   policy::Caller caller) const;
  boost::asio::awaitable<std::expected<void, AgentError>> interrupt(std::string thread_id,
                                                                     policy::Caller caller) const;
  boost::asio::awaitable<std::expected<contract::ThreadShell, AgentError>> rename_thread(
      std::string thread_id, std::string title, policy::Caller caller) const;
  boost::asio::awaitable<std::expected<contract::ThreadShell, AgentError>> set_archived(
      std::string thread_id, bool archived, policy::Caller caller) const;
  // Archives unless the thread changed after the window's snapshot; always as the application.
  boost::asio::awaitable<std::expected<contract::ThreadShell, AgentError>> auto_settle(
      std::string thread_id, time::DateTimeUtc snapshot_at) const;
  boost::asio::awaitable<std::expected<void, AgentError>> set_mode(std::string thread_id,
                                                                    contract::RuntimeMode mode,
                                                                    policy::Caller caller) const;
  boost::asio::awaitable<std::expected<void, AgentError>> set_provider_model(
      std::string thread_id, std::optional<std::string> instance_id, model::ModelSelection selection,
      policy::Caller caller) const;
  // Absent clears the thread's limit recovery.
  boost::asio::awaitable<std::expected<void, AgentError>> set_limit_recovery(
      std::string thread_id, std::optional<contract::LimitRecoveryUpdate> value, policy::Caller caller) const;
  boost::asio::awaitable<std::expected<void, AgentError>> edit_queued(std::string thread_id,
                                                                       std::string message_id, std::string text,
                                                                       std::optional<contract::MessageContext> context,
                                                                       policy::Caller caller) const;
  boost::asio::awaitable<std::expected<void, AgentError>> cancel_queued(std::string thread_id,
                                                                         std::string message_id,
                                                                         policy::Caller caller) const;
  // Starts the queued message now, or steers it into the active run.
  boost::asio::awaitable<std::expected<void, AgentError>> send_queued_now(std::string thread_id,
                                                                           std::string message_id,
                                                                           policy::Caller caller) const;
  boost::asio::awaitable<std::expected<void, AgentError>> resume_queue(std::string thread_id,
                                                                        policy::Caller caller) const;
  boost::asio::awaitable<std::expected<contract::ThreadShell, AgentError>> add_pull_requests(
      std::string thread_id, std::vector<model::ThreadPullRequest> pull_requests, policy::Caller caller) const;
  boost::asio::awaitable<std::expected<contract::ThreadShell, AgentError>> remove_pull_request(
      std::string thread_id, std::string url, std::uint64_t number, policy::Caller caller) const;
  // Sends the subscriber the thread's catch-up (one snapshot, or the events after `after`) and
  // "synchronized", then registers it; "Unknown thread." registers nothing.
  boost::asio::awaitable<std::expected<dispatch::SubscriptionId, AgentError>> open_thread(
      std::string thread_id, std::optional<std::uint64_t> after, dispatch::Subscriber subscriber) const;
  boost::asio::awaitable<std::expected<::model::FileDiff, AgentError>> checkpoint_file_diff(
      std::string thread_id, std::string from, std::string to, std::string path,
      std::optional<std::string> original_path) const;

  // --- Naming jobs --------------------------------------------------------------------------------

  // Starts the naming job of an accepted message on the runtime and returns at once; nobody waits
  // for it. Once the agent has started its turn, the job asks for a title (only with a seed) and a
  // name for the thread's temporary branch, concurrently; every failure only ends its step.
  void spawn_name_jobs(std::string thread_id, std::optional<std::string> seed, std::string text) const;
  // The job itself, for callers that wait for it (tests).
  boost::asio::awaitable<void> name_thread(std::string thread_id, std::optional<std::string> seed,
                                           std::string text) const;
  boost::asio::awaitable<TurnState> turn_started(std::string thread_id) const;
  boost::asio::awaitable<void> apply_title(std::string thread_id, std::string seed, std::string text) const;
  boost::asio::awaitable<void> apply_branch(contract::ThreadShell row, std::string text) const;

  // --- Thread list and stream ---------------------------------------------------------------------

  // Ends a subscription of `open_thread`: every entry of the thread with that number goes, and the
  // thread's list with its last entry. A thread or number that is not registered changes nothing.
  // An item being published at this moment may still reach the subscriber.
  void close_thread(std::string_view thread_id, dispatch::SubscriptionId subscription) const;

  // --- Messages, queue, turns and agent requests ---------------------------------------------------

  // --- Archive, links, attachments, turn changes, pull requests -------------------------------------

  // The files the turn (a run of the thread) changed, compared from its before and after checkpoints
  // while no engine lock is held: "Unknown thread.", "agent_checkpoint_missing" (the turn has not
  // both), "agent_checkpoint_unavailable" (the store cannot be read) or a storage text.
  boost::asio::awaitable<std::expected<model::TurnChanges, AgentError>> turn_changes(std::string thread_id,
                                                                                      std::string turn_id) const;
  // An image of the thread's attachments or artifacts folder, named by its attachment name or by a
  // path; whatever the path, only a file lying directly in one of those folders is read. Otherwise
  // "The image is no longer available.".
  boost::asio::awaitable<std::expected<model::AttachmentContent, AgentError>> read_attachment(
      std::string thread_id, std::string path) const;
  // The beginning of a text file saved with a message, named by its attachment name only; otherwise
  // "The file is no longer available.".
  boost::asio::awaitable<std::expected<model::AttachmentText, AgentError>> read_attachment_text(
      std::string thread_id, std::string name) const;

  // --- Worktrees and repositories ------------------------------------------------------------------

  // Whether messages wait in the thread's queue, read under the thread's lock (released before the
  // answer); "Unknown thread." for a thread the engine does not know, or the storage error's text.
  boost::asio::awaitable<std::expected<bool, AgentError>> has_queued_messages(std::string thread_id) const;

 private:
  struct BranchJobs;

  Chat(dispatch::Engine engine, std::shared_ptr<ProviderSessions> sessions,
       std::shared_ptr<checkpoints::Checkpoints> checkpoints, std::shared_ptr<attachments::Attachments> attachments,
       std::shared_ptr<const ChatAgents> agents, std::shared_ptr<BranchJobs> branch_jobs,
       std::shared_ptr<storage::lock::ProfileLock> lock, runtime::Runtime& runtime, ChatTimings timings);

  // Dispatches and turns a refusal into its text.
  boost::asio::awaitable<std::expected<void, AgentError>> dispatch(contract::AgentCommand command,
                                                                    policy::Caller caller) const;
  // The dispatch, then the thread's row.
  boost::asio::awaitable<std::expected<contract::ThreadShell, AgentError>> dispatch_then_shell(
      contract::AgentCommand command, policy::Caller caller) const;
  // The branch step's last part: records the renamed branch, or renames it back.
  boost::asio::awaitable<void> record_branch(contract::ThreadShell row, std::string renamed) const;

  dispatch::Engine engine_;
  std::shared_ptr<ProviderSessions> sessions_;
  std::shared_ptr<checkpoints::Checkpoints> checkpoints_;
  std::shared_ptr<attachments::Attachments> attachments_;
  std::shared_ptr<const ChatAgents> agents_;
  std::shared_ptr<BranchJobs> branch_jobs_;
  std::shared_ptr<storage::lock::ProfileLock> lock_;
  runtime::Runtime* runtime_;
  ChatTimings timings_;
};

}  // namespace agent::engine::host

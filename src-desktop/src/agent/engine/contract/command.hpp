#pragma once

// The engine commands: every change to a thread enters the engine as one of these 22 values. A
// command carries the id its sender chose ("commandId") and the thread it acts on ("threadId").
// Commands travel inside the process as values; their one JSON form ("type" first, then the fields
// in the order declared below, compact) names the command in its receipt and is what the receipt's
// fingerprint is taken over, so the key order and the omissions here are fixed for good: a changed
// form would make every stored receipt look like another command.
//
// The records here that hold lists, optional records or variants are copied, moved, destroyed and
// compared by functions defined once, in command.cpp, where the lists of them are built too: a unit
// that copies a command calls those functions instead of compiling them again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/engine/contract/actor.hpp"
#include "agent/engine/contract/attachment.hpp"
#include "agent/engine/contract/message_context.hpp"
#include "agent/engine/contract/mode.hpp"
#include "agent/engine/contract/pull_request_link.hpp"
#include "agent/engine/contract/request.hpp"
#include "agent/engine/contract/thread.hpp"
#include "agent/engine/time.hpp"
#include "model/json/declare.hpp"

namespace agent::engine::contract {

// The three states of a command's change to the usage-limit recovery of a thread: an absent
// `std::optional<LimitRecoveryChange>` leaves it unchanged (the key is left out), a present but
// empty change clears it (written as null), a present value sets it.
using LimitRecoveryChange = std::optional<LimitRecoveryUpdate>;

namespace command {

struct ThreadCreate {
  Actor created_by = Actor::user;
  CreationSource creation_source = CreationSource::web;
  std::string command_id;
  std::string thread_id;
  std::string title;
  ModelSelection model_selection;
  RuntimeMode runtime_mode = RuntimeMode::approval_required;
  InteractionMode interaction_mode = InteractionMode::default_;
  std::optional<std::string> branch;
  std::string worktree_path;

  bool operator==(const ThreadCreate&) const = default;
};

struct ThreadArchive {
  std::string command_id;
  std::string thread_id;

  bool operator==(const ThreadArchive&) const = default;
};

struct ThreadUnarchive {
  std::string command_id;
  std::string thread_id;

  bool operator==(const ThreadUnarchive&) const = default;
};

struct ThreadSettle {
  std::string command_id;
  std::string thread_id;
  std::optional<time::DateTimeUtc> settled_at;

  bool operator==(const ThreadSettle&) const = default;
};

// Sent only by the engine's own background work: settles a thread unless it changed after
// `snapshot_at`.
struct ThreadAutoSettle {
  std::string command_id;
  std::string thread_id;
  time::DateTimeUtc snapshot_at;
  std::optional<time::DateTimeUtc> settled_at;

  bool operator==(const ThreadAutoSettle&) const = default;
};

struct ThreadUnsettle {
  std::string command_id;
  std::string thread_id;
  UnsettleReason reason = UnsettleReason::user;

  bool operator==(const ThreadUnsettle&) const = default;
};

struct PullRequestLink {
  std::string command_id;
  std::string thread_id;
  std::string host;
  std::string repository;
  std::uint64_t number = 0;
  std::string url;
  ThreadPullRequestLinkSource source = ThreadPullRequestLinkSource::manual;
  std::optional<std::string> title;

  bool operator==(const PullRequestLink&) const = default;
};

struct PullRequestUnlink {
  std::string command_id;
  std::string thread_id;
  std::string host;
  std::string repository;
  std::uint64_t number = 0;

  bool operator==(const PullRequestUnlink&) const = default;
};

struct PullRequestLinkSync {
  std::string command_id;
  std::string thread_id;
  std::string host;
  std::string repository;
  std::uint64_t number = 0;
  ThreadPullRequestSnapshot snapshot;
  std::optional<ThreadPullRequestStack> stack;

  bool operator==(const PullRequestLinkSync&) const = default;
};

struct MetadataUpdate {
  // Absent: unchanged; present and empty: cleared; present with a value: set.
  std::optional<LimitRecoveryChange> limit_recovery;
  std::string command_id;
  std::string thread_id;
  std::optional<std::string> title;
  std::optional<std::string> branch;

  bool operator==(const MetadataUpdate&) const = default;
};

struct RuntimeModeSet {
  std::string command_id;
  std::string thread_id;
  RuntimeMode runtime_mode = RuntimeMode::approval_required;

  bool operator==(const RuntimeModeSet&) const = default;
};

struct InteractionModeSet {
  std::string command_id;
  std::string thread_id;
  InteractionMode interaction_mode = InteractionMode::default_;

  bool operator==(const InteractionModeSet&) const = default;
};

struct ModelSelectionSet {
  std::string command_id;
  std::string thread_id;
  ModelSelection model_selection;

  bool operator==(const ModelSelectionSet&) const = default;
};

struct ProviderSessionDetach {
  std::string command_id;
  std::string thread_id;
  std::string provider_session_id;
  std::optional<std::string> reason;

  bool operator==(const ProviderSessionDetach&) const = default;
};

struct MessageDispatch {
  // Set only by the engine's usage-limit recovery, when the message continues a run that stopped
  // at a usage limit.
  std::optional<std::string> usage_limit_continuation_of_run_id;
  std::optional<std::string> usage_limit_recovery_request_id;
  Actor created_by = Actor::user;
  CreationSource creation_source = CreationSource::web;
  std::string command_id;
  std::string thread_id;
  std::string message_id;
  std::string text;
  std::vector<ChatAttachment> attachments;
  std::optional<MessageContext> context;
  std::optional<std::string> title_seed;
  // Absent: the thread's current selection.
  std::optional<ModelSelection> model_selection;
  DispatchMode dispatch_mode = dispatch::StartImmediately{};

  MessageDispatch();
  MessageDispatch(const MessageDispatch&);
  MessageDispatch(MessageDispatch&&) noexcept;
  MessageDispatch& operator=(const MessageDispatch&);
  MessageDispatch& operator=(MessageDispatch&&) noexcept;
  ~MessageDispatch();
  bool operator==(const MessageDispatch&) const;
};

struct RunInterrupt {
  std::string command_id;
  std::string thread_id;
  std::string run_id;
  std::optional<std::string> reason;
  std::optional<bool> hold_queue;

  bool operator==(const RunInterrupt&) const = default;
};

struct PromoteToSteer {
  std::string command_id;
  std::string thread_id;
  std::string queued_run_id;
  std::string target_run_id;

  bool operator==(const PromoteToSteer&) const = default;
};

struct QueueResume {
  std::string command_id;
  std::string thread_id;
  std::optional<std::string> run_id;

  bool operator==(const QueueResume&) const = default;
};

struct QueuedRunReorder {
  std::string command_id;
  std::string thread_id;
  std::string run_id;
  // Absent: to the end of the queue.
  std::optional<std::string> before_run_id;

  bool operator==(const QueuedRunReorder&) const = default;
};

struct QueuedRunCancel {
  std::string command_id;
  std::string thread_id;
  std::string run_id;

  bool operator==(const QueuedRunCancel&) const = default;
};

struct QueuedRunEdit {
  std::string command_id;
  std::string thread_id;
  std::string run_id;
  std::string text;
  std::optional<std::vector<ChatAttachment>> attachments;
  std::optional<MessageContext> context;

  bool operator==(const QueuedRunEdit&) const = default;
};

struct RuntimeRequestRespond {
  std::string command_id;
  std::string thread_id;
  std::string request_id;
  std::optional<ApprovalDecision> decision;
  // The answers by question id.
  std::optional<boost::json::object> answers;

  bool operator==(const RuntimeRequestRespond&) const = default;
};

}  // namespace command

// The kinds of command, in their fixed order: the position of a kind is its index in AgentCommand.
enum class CommandType : std::uint8_t {
  thread_create,
  thread_archive,
  thread_unarchive,
  thread_settle,
  thread_auto_settle,
  thread_unsettle,
  thread_pull_request_link,
  thread_pull_request_unlink,
  thread_pull_request_link_sync,
  thread_metadata_update,
  thread_runtime_mode_set,
  thread_interaction_mode_set,
  thread_model_selection_set,
  provider_session_detach,
  message_dispatch,
  run_interrupt,
  queued_message_promote_to_steer,
  queue_resume,
  queued_run_reorder,
  queued_run_cancel,
  queued_run_edit,
  runtime_request_respond,
};

inline constexpr std::size_t command_type_count = 22;

using AgentCommandVariants =
    std::variant<command::ThreadCreate, command::ThreadArchive, command::ThreadUnarchive, command::ThreadSettle,
                 command::ThreadAutoSettle, command::ThreadUnsettle, command::PullRequestLink,
                 command::PullRequestUnlink, command::PullRequestLinkSync, command::MetadataUpdate,
                 command::RuntimeModeSet, command::InteractionModeSet, command::ModelSelectionSet,
                 command::ProviderSessionDetach, command::MessageDispatch, command::RunInterrupt,
                 command::PromoteToSteer, command::QueueResume, command::QueuedRunReorder, command::QueuedRunCancel,
                 command::QueuedRunEdit, command::RuntimeRequestRespond>;

static_assert(std::variant_size_v<AgentCommandVariants> == command_type_count);

struct AgentCommand : AgentCommandVariants {
  using AgentCommandVariants::AgentCommandVariants;

  CommandType type() const noexcept { return static_cast<CommandType>(index()); }
  // The command's tag as written under "type", e.g. "message.dispatch".
  std::string_view type_name() const noexcept;
  const std::string& command_id() const;
  const std::string& thread_id() const;

  AgentCommand();
  AgentCommand(const AgentCommand&);
  AgentCommand(AgentCommand&&) noexcept;
  AgentCommand& operator=(const AgentCommand&);
  AgentCommand& operator=(AgentCommand&&) noexcept;
  ~AgentCommand();
  bool operator==(const AgentCommand&) const;
};

// ---- JSON form (instantiated once, in command.cpp) ------------------------------------------------

// The compact form: "type" first, then the fields in declaration order.
std::string to_json(const AgentCommand& command);
void append_json(std::string& out, const AgentCommand& command);
std::expected<AgentCommand, json::Error> read_agent_command(std::string_view text);

}  // namespace agent::engine::contract

// The limit recovery of "thread.metadata.update": a missing key is no change (the record's
// omit_absent rule), null clears, an object sets. The generic optional reads null as absent, which
// would merge clearing into leaving unchanged.
template <>
struct json::Codec<std::optional<agent::engine::contract::LimitRecoveryChange>> {
  static constexpr json::Kinds kinds = json::kind_bit(json::Kind::null) | json::kind_bit(json::Kind::object);
  static std::string expected() { return "struct LimitRecoveryUpdate"; }
  static void write(json::Writer& w, const std::optional<agent::engine::contract::LimitRecoveryChange>& v);
  static bool read(json::Reader& r, std::optional<agent::engine::contract::LimitRecoveryChange>& v);
};

// Read and written out of line: the tables live in command_codec.hpp, the reader and
// writer are built once, in command.cpp.
JSON_CODEC(agent::engine::contract::command::ThreadCreate, record, "ThreadCreate");
JSON_CODEC(agent::engine::contract::command::ThreadArchive, record, "ThreadArchive");
JSON_CODEC(agent::engine::contract::command::ThreadUnarchive, record, "ThreadUnarchive");
JSON_CODEC(agent::engine::contract::command::ThreadSettle, record, "ThreadSettle");
JSON_CODEC(agent::engine::contract::command::ThreadAutoSettle, record, "ThreadAutoSettle");
JSON_CODEC(agent::engine::contract::command::ThreadUnsettle, record, "ThreadUnsettle");
JSON_CODEC(agent::engine::contract::command::PullRequestLink, record, "ThreadPullRequestLinkCommand");
JSON_CODEC(agent::engine::contract::command::PullRequestUnlink, record, "ThreadPullRequestUnlinkCommand");
JSON_CODEC(agent::engine::contract::command::PullRequestLinkSync, record, "ThreadPullRequestLinkSyncCommand");
JSON_CODEC(agent::engine::contract::command::MetadataUpdate, record, "ThreadMetadataUpdate");
JSON_CODEC(agent::engine::contract::command::RuntimeModeSet, record, "ThreadRuntimeModeSet");
JSON_CODEC(agent::engine::contract::command::InteractionModeSet, record, "ThreadInteractionModeSet");
JSON_CODEC(agent::engine::contract::command::ModelSelectionSet, record, "ThreadModelSelectionSet");
JSON_CODEC(agent::engine::contract::command::ProviderSessionDetach, record, "ProviderSessionDetachCommand");
JSON_CODEC(agent::engine::contract::command::MessageDispatch, record, "MessageDispatch");
JSON_CODEC(agent::engine::contract::command::RunInterrupt, record, "RunInterrupt");
JSON_CODEC(agent::engine::contract::command::PromoteToSteer, record, "QueuedMessagePromoteToSteer");
JSON_CODEC(agent::engine::contract::command::QueueResume, record, "QueueResume");
JSON_CODEC(agent::engine::contract::command::QueuedRunReorder, record, "QueuedRunReorder");
JSON_CODEC(agent::engine::contract::command::QueuedRunCancel, record, "QueuedRunCancel");
JSON_CODEC(agent::engine::contract::command::QueuedRunEdit, record, "QueuedRunEdit");
JSON_CODEC(agent::engine::contract::command::RuntimeRequestRespond, record, "RuntimeRequestRespondCommand");
JSON_CODEC(agent::engine::contract::AgentCommand, internal_union, "AgentCommand");

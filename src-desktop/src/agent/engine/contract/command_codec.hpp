/*
 * Describes, for each command record and for the AgentCommand union, each JSON key, the member it
 * maps to and its presence rule, in the order the keys are written. It also gives each record's
 * name and the union's tag key and words. The writer and reader built in command.cpp follow these
 * tuples, so a field's position in a tuple is its key's position in the compact text a receipt is
 * fingerprinted over. Reordering, renaming or changing a rule changes that text. Each record's
 * name is the same string that JSON_CODEC gives it in command.hpp.
 */
#pragma once

// The JSON tables of command.hpp's records: their keys in order, presence rules, spellings and
// tags. Only command.cpp, which builds their readers and writers, and the tests that look at the
// tables include this; every other unit reads and writes these records through the codecs
// command.hpp declares.

#include "agent/engine/contract/command.hpp"
#include "model/json/declare.hpp"

// The keys follow the struct's member order and begin with createdBy and creationSource, not with
// the two ids that most other records put first.
template <>
struct json::Record<agent::engine::contract::command::ThreadCreate> {
  using T = agent::engine::contract::command::ThreadCreate;
  static constexpr std::string_view name = "ThreadCreate";
  // branch takes the nullable rule; every other key here has no rule, including worktreePath,
  // which is a plain string.
  static constexpr auto fields = std::tuple{
      json::field("createdBy", &T::created_by),
      json::field("creationSource", &T::creation_source),
      json::field("commandId", &T::command_id),
      json::field("threadId", &T::thread_id),
      json::field("title", &T::title),
      json::field("modelSelection", &T::model_selection),
      json::field("runtimeMode", &T::runtime_mode),
      json::field("interactionMode", &T::interaction_mode),
      json::field("branch", &T::branch, json::nullable),
      json::field("worktreePath", &T::worktree_path),
  };
};

// ThreadArchive and ThreadUnarchive have the same two keys, so only the union's tag tells them
// apart in the text.
template <>
struct json::Record<agent::engine::contract::command::ThreadArchive> {
  using T = agent::engine::contract::command::ThreadArchive;
  static constexpr std::string_view name = "ThreadArchive";
  static constexpr auto fields = std::tuple{
      json::field("commandId", &T::command_id),
      json::field("threadId", &T::thread_id),
  };
};

template <>
struct json::Record<agent::engine::contract::command::ThreadUnarchive> {
  using T = agent::engine::contract::command::ThreadUnarchive;
  static constexpr std::string_view name = "ThreadUnarchive";
  static constexpr auto fields = std::tuple{
      json::field("commandId", &T::command_id),
      json::field("threadId", &T::thread_id),
  };
};

// settledAt is left out when absent, so a settle without a time writes only the two ids.
template <>
struct json::Record<agent::engine::contract::command::ThreadSettle> {
  using T = agent::engine::contract::command::ThreadSettle;
  static constexpr std::string_view name = "ThreadSettle";
  static constexpr auto fields = std::tuple{
      json::field("commandId", &T::command_id),
      json::field("threadId", &T::thread_id),
      json::field("settledAt", &T::settled_at, json::omit_absent),
  };
};

// snapshotAt has no rule, so an auto-settle always carries the time its check compares against.
// settledAt may be left out, as in ThreadSettle.
template <>
struct json::Record<agent::engine::contract::command::ThreadAutoSettle> {
  using T = agent::engine::contract::command::ThreadAutoSettle;
  static constexpr std::string_view name = "ThreadAutoSettle";
  static constexpr auto fields = std::tuple{
      json::field("commandId", &T::command_id),
      json::field("threadId", &T::thread_id),
      json::field("snapshotAt", &T::snapshot_at),
      json::field("settledAt", &T::settled_at, json::omit_absent),
  };
};

// reason has no rule and its member defaults to UnsettleReason::user, so a command built without
// setting it still writes a reason.
template <>
struct json::Record<agent::engine::contract::command::ThreadUnsettle> {
  using T = agent::engine::contract::command::ThreadUnsettle;
  static constexpr std::string_view name = "ThreadUnsettle";
  static constexpr auto fields = std::tuple{
      json::field("commandId", &T::command_id),
      json::field("threadId", &T::thread_id),
      json::field("reason", &T::reason),
  };
};

// The record name carries a Command suffix that the C++ struct lacks. Of these keys, only title
// may be left out.
template <>
struct json::Record<agent::engine::contract::command::PullRequestLink> {
  using T = agent::engine::contract::command::PullRequestLink;
  static constexpr std::string_view name = "ThreadPullRequestLinkCommand";
  static constexpr auto fields = std::tuple{
      json::field("commandId", &T::command_id),
      json::field("threadId", &T::thread_id),
      json::field("host", &T::host),
      json::field("repository", &T::repository),
      json::field("number", &T::number),
      json::field("url", &T::url),
      json::field("source", &T::source),
      json::field("title", &T::title, json::omit_absent),
  };
};

// Names the link by host, repository and number, the same three keys that PullRequestLink writes
// after the ids.
template <>
struct json::Record<agent::engine::contract::command::PullRequestUnlink> {
  using T = agent::engine::contract::command::PullRequestUnlink;
  static constexpr std::string_view name = "ThreadPullRequestUnlinkCommand";
  static constexpr auto fields = std::tuple{
      json::field("commandId", &T::command_id),
      json::field("threadId", &T::thread_id),
      json::field("host", &T::host),
      json::field("repository", &T::repository),
      json::field("number", &T::number),
  };
};

// snapshot is required. stack takes the nullable rule, as branch does in ThreadCreate, rather than
// omit_absent.
template <>
struct json::Record<agent::engine::contract::command::PullRequestLinkSync> {
  using T = agent::engine::contract::command::PullRequestLinkSync;
  static constexpr std::string_view name = "ThreadPullRequestLinkSyncCommand";
  static constexpr auto fields = std::tuple{
      json::field("commandId", &T::command_id),
      json::field("threadId", &T::thread_id),
      json::field("host", &T::host),
      json::field("repository", &T::repository),
      json::field("number", &T::number),
      json::field("snapshot", &T::snapshot),
      json::field("stack", &T::stack, json::nullable),
  };
};

// limitRecovery comes before the ids, and omit_absent applies only to its outer optional. A
// present but empty change goes through the hand-written codec declared in command.hpp. For
// example, clearing writes {"type":"thread.metadata.update","limitRecovery":null,"commandId":...},
// while leaving it unchanged writes "commandId" straight after "type".
template <>
struct json::Record<agent::engine::contract::command::MetadataUpdate> {
  using T = agent::engine::contract::command::MetadataUpdate;
  static constexpr std::string_view name = "ThreadMetadataUpdate";
  static constexpr auto fields = std::tuple{
      json::field("limitRecovery", &T::limit_recovery, json::omit_absent),
      json::field("commandId", &T::command_id),
      json::field("threadId", &T::thread_id),
      json::field("title", &T::title, json::omit_absent),
      json::field("branch", &T::branch, json::omit_absent),
  };
};

// Each of the three setters writes the two ids and then the one value it sets; none of them has an
// optional key.
template <>
struct json::Record<agent::engine::contract::command::RuntimeModeSet> {
  using T = agent::engine::contract::command::RuntimeModeSet;
  static constexpr std::string_view name = "ThreadRuntimeModeSet";
  static constexpr auto fields = std::tuple{
      json::field("commandId", &T::command_id),
      json::field("threadId", &T::thread_id),
      json::field("runtimeMode", &T::runtime_mode),
  };
};

template <>
struct json::Record<agent::engine::contract::command::InteractionModeSet> {
  using T = agent::engine::contract::command::InteractionModeSet;
  static constexpr std::string_view name = "ThreadInteractionModeSet";
  static constexpr auto fields = std::tuple{
      json::field("commandId", &T::command_id),
      json::field("threadId", &T::thread_id),
      json::field("interactionMode", &T::interaction_mode),
  };
};

template <>
struct json::Record<agent::engine::contract::command::ModelSelectionSet> {
  using T = agent::engine::contract::command::ModelSelectionSet;
  static constexpr std::string_view name = "ThreadModelSelectionSet";
  static constexpr auto fields = std::tuple{
      json::field("commandId", &T::command_id),
      json::field("threadId", &T::thread_id),
      json::field("modelSelection", &T::model_selection),
  };
};

template <>
struct json::Record<agent::engine::contract::command::ProviderSessionDetach> {
  using T = agent::engine::contract::command::ProviderSessionDetach;
  static constexpr std::string_view name = "ProviderSessionDetachCommand";
  static constexpr auto fields = std::tuple{
      json::field("commandId", &T::command_id),
      json::field("threadId", &T::thread_id),
      json::field("providerSessionId", &T::provider_session_id),
      json::field("reason", &T::reason, json::omit_absent),
  };
};

// The two usage-limit keys come first and are left out when absent, so an ordinary dispatch begins
// with createdBy. attachments has no rule and is written even when the list is empty. context,
// titleSeed and an absent modelSelection are left out. dispatchMode is always written, by default
// in the StartImmediately form.
template <>
struct json::Record<agent::engine::contract::command::MessageDispatch> {
  using T = agent::engine::contract::command::MessageDispatch;
  static constexpr std::string_view name = "MessageDispatch";
  static constexpr auto fields = std::tuple{
      json::field("usageLimitContinuationOfRunId", &T::usage_limit_continuation_of_run_id, json::omit_absent),
      json::field("usageLimitRecoveryRequestId", &T::usage_limit_recovery_request_id, json::omit_absent),
      json::field("createdBy", &T::created_by),
      json::field("creationSource", &T::creation_source),
      json::field("commandId", &T::command_id),
      json::field("threadId", &T::thread_id),
      json::field("messageId", &T::message_id),
      json::field("text", &T::text),
      json::field("attachments", &T::attachments),
      json::field("context", &T::context, json::omit_absent),
      json::field("titleSeed", &T::title_seed, json::omit_absent),
      json::field("modelSelection", &T::model_selection, json::omit_absent),
      json::field("dispatchMode", &T::dispatch_mode),
  };
};

// holdQueue is an optional bool, so when it is present both true and false are written; when
// absent, the key is left out.
template <>
struct json::Record<agent::engine::contract::command::RunInterrupt> {
  using T = agent::engine::contract::command::RunInterrupt;
  static constexpr std::string_view name = "RunInterrupt";
  static constexpr auto fields = std::tuple{
      json::field("commandId", &T::command_id),
      json::field("threadId", &T::thread_id),
      json::field("runId", &T::run_id),
      json::field("reason", &T::reason, json::omit_absent),
      json::field("holdQueue", &T::hold_queue, json::omit_absent),
  };
};

// Both run ids are required here, unlike QueueResume's runId below, which may be left out.
template <>
struct json::Record<agent::engine::contract::command::PromoteToSteer> {
  using T = agent::engine::contract::command::PromoteToSteer;
  static constexpr std::string_view name = "QueuedMessagePromoteToSteer";
  static constexpr auto fields = std::tuple{
      json::field("commandId", &T::command_id),
      json::field("threadId", &T::thread_id),
      json::field("queuedRunId", &T::queued_run_id),
      json::field("targetRunId", &T::target_run_id),
  };
};

template <>
struct json::Record<agent::engine::contract::command::QueueResume> {
  using T = agent::engine::contract::command::QueueResume;
  static constexpr std::string_view name = "QueueResume";
  static constexpr auto fields = std::tuple{
      json::field("commandId", &T::command_id),
      json::field("threadId", &T::thread_id),
      json::field("runId", &T::run_id, json::omit_absent),
  };
};

// beforeRunId takes the nullable rule rather than omit_absent, so its absent case, the end of the
// queue, follows that rule.
template <>
struct json::Record<agent::engine::contract::command::QueuedRunReorder> {
  using T = agent::engine::contract::command::QueuedRunReorder;
  static constexpr std::string_view name = "QueuedRunReorder";
  static constexpr auto fields = std::tuple{
      json::field("commandId", &T::command_id),
      json::field("threadId", &T::thread_id),
      json::field("runId", &T::run_id),
      json::field("beforeRunId", &T::before_run_id, json::nullable),
  };
};

template <>
struct json::Record<agent::engine::contract::command::QueuedRunCancel> {
  using T = agent::engine::contract::command::QueuedRunCancel;
  static constexpr std::string_view name = "QueuedRunCancel";
  static constexpr auto fields = std::tuple{
      json::field("commandId", &T::command_id),
      json::field("threadId", &T::thread_id),
      json::field("runId", &T::run_id),
  };
};

// attachments is an optional list with omit_absent. An absent list leaves the key out, while a
// present empty list is written, so the two stay distinct in the text.
template <>
struct json::Record<agent::engine::contract::command::QueuedRunEdit> {
  using T = agent::engine::contract::command::QueuedRunEdit;
  static constexpr std::string_view name = "QueuedRunEdit";
  static constexpr auto fields = std::tuple{
      json::field("commandId", &T::command_id),
      json::field("threadId", &T::thread_id),
      json::field("runId", &T::run_id),
      json::field("text", &T::text),
      json::field("attachments", &T::attachments, json::omit_absent),
      json::field("context", &T::context, json::omit_absent),
  };
};

// answers holds a raw boost::json::object keyed by question id. decision and answers may each be
// left out, so a response may carry either, both or neither.
template <>
struct json::Record<agent::engine::contract::command::RuntimeRequestRespond> {
  using T = agent::engine::contract::command::RuntimeRequestRespond;
  static constexpr std::string_view name = "RuntimeRequestRespondCommand";
  static constexpr auto fields = std::tuple{
      json::field("commandId", &T::command_id),
      json::field("threadId", &T::thread_id),
      json::field("requestId", &T::request_id),
      json::field("decision", &T::decision, json::omit_absent),
      json::field("answers", &T::answers, json::omit_absent),
  };
};

// words[i] is the tag of AgentCommandVariants alternative i and of CommandType value i. type_name
// indexes this array by the variant's index, so adding, removing or moving a command means
// changing all three together. The array size, 22, equals command_type_count.
template <>
struct json::Union<agent::engine::contract::AgentCommand> {
  static constexpr std::string_view name = "AgentCommand";
  static constexpr std::string_view tag = "type";
  // For example, index 9, MetadataUpdate, maps to "thread.metadata.update", and index 16,
  // PromoteToSteer, maps to "queued-message.promote-to-steer".
  static constexpr std::array<std::string_view, 22> words{
      "thread.create",
      "thread.archive",
      "thread.unarchive",
      "thread.settle",
      "thread.auto-settle",
      "thread.unsettle",
      "thread.pull-request.link",
      "thread.pull-request.unlink",
      "thread.pull-request-link.sync",
      "thread.metadata.update",
      "thread.runtime-mode.set",
      "thread.interaction-mode.set",
      "thread.model-selection.set",
      "provider-session.detach",
      "message.dispatch",
      "run.interrupt",
      "queued-message.promote-to-steer",
      "queue.resume",
      "queued-run.reorder",
      "queued-run.cancel",
      "queued-run.edit",
      "runtime-request.respond",
  };
};

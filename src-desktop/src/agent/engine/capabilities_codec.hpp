/*
 * Each capabilities record gets a json::Record specialization, which pairs a label string with a
 * tuple of json::field entries. Each entry binds a camelCase key to the snake_case member of the
 * same meaning. RuntimePolicyEnforcement gets the one json::Enum table, with its spellings, and
 * RuntimePolicyCapabilities wraps that enum in a single field. ProviderCapabilities gathers twelve
 * members under their own keys. capabilities.cpp builds both directions from these same tables, so
 * a renamed or reordered key changes reading and writing together.
 */
#pragma once

// The JSON tables of capabilities.hpp's records: their keys in order, presence rules, spellings and
// tags. Only capabilities.cpp, which builds their readers and writers, and the tests that look at
// the tables include this; every other unit reads and writes these records through the codecs
// capabilities.hpp declares.

#include "agent/engine/capabilities.hpp"
#include "model/json/declare.hpp"

// The specializations live in the json namespace, not in agent::engine::capabilities, because a
// primary template can only be specialized where it is declared.
template <>
struct json::Record<agent::engine::capabilities::SessionCapabilities> {
  using T = agent::engine::capabilities::SessionCapabilities;
  // `name` is a separate string from any key below: nothing in these tables ties it to the key
  // under which ProviderCapabilities stores this record's member.
  static constexpr std::string_view name = "SessionCapabilities";
  // The tuple is constexpr and holds, for each entry, the key text and a pointer to member, so the
  // C++ type each key is read into and written from is the member's own type rather than anything
  // stated here.
  static constexpr auto fields = std::tuple{
      json::field("supportsMultipleProviderThreadsPerSession", &T::supports_multiple_provider_threads_per_session),
      json::field("supportsModelSwitchInSession", &T::supports_model_switch_in_session),
      json::field("supportsProviderSwitchingViaHandoff", &T::supports_provider_switching_via_handoff),
      json::field("supportsRuntimeModeSwitchInSession", &T::supports_runtime_mode_switch_in_session),
      json::field("pendingRequestsSurviveRestart", &T::pending_requests_survive_restart),
  };
};

template <>
struct json::Record<agent::engine::capabilities::ThreadCapabilities> {
  using T = agent::engine::capabilities::ThreadCapabilities;
  static constexpr std::string_view name = "ThreadCapabilities";
  static constexpr auto fields = std::tuple{
      json::field("canCreateEmptyThread", &T::can_create_empty_thread),
      json::field("canReadThreadSnapshot", &T::can_read_thread_snapshot),
      json::field("canRollbackThread", &T::can_rollback_thread),
      json::field("canForkThread", &T::can_fork_thread),
      json::field("canForkFromTurn", &T::can_fork_from_turn),
      json::field("canForkFromSubagentThread", &T::can_fork_from_subagent_thread),
      json::field("exposesNativeThreadId", &T::exposes_native_thread_id),
  };
};

template <>
struct json::Record<agent::engine::capabilities::TurnCapabilities> {
  using T = agent::engine::capabilities::TurnCapabilities;
  static constexpr std::string_view name = "TurnCapabilities";
  // The turn record has eight entries; as in every table, the entry order is the key order the
  // header promises, so adding a member means adding its entry where it should appear.
  static constexpr auto fields = std::tuple{
      json::field("exposesNativeTurnId", &T::exposes_native_turn_id),
      json::field("emitsTurnStarted", &T::emits_turn_started),
      json::field("emitsTurnCompleted", &T::emits_turn_completed),
      json::field("supportsInterrupt", &T::supports_interrupt),
      json::field("supportsActiveSteering", &T::supports_active_steering),
      json::field("supportsSteeringByInterruptRestart", &T::supports_steering_by_interrupt_restart),
      json::field("supportsQueuedMessages", &T::supports_queued_messages),
      json::field("terminalStatusQuality", &T::terminal_status_quality),
  };
};

template <>
struct json::Record<agent::engine::capabilities::StreamingCapabilities> {
  using T = agent::engine::capabilities::StreamingCapabilities;
  static constexpr std::string_view name = "StreamingCapabilities";
  static constexpr auto fields = std::tuple{
      json::field("streamsAssistantText", &T::streams_assistant_text),
      json::field("streamsReasoning", &T::streams_reasoning),
      json::field("streamsToolOutput", &T::streams_tool_output),
      json::field("streamsPlanText", &T::streams_plan_text),
      json::field("emitsMessageCompleted", &T::emits_message_completed),
  };
};

template <>
struct json::Record<agent::engine::capabilities::ToolCapabilities> {
  using T = agent::engine::capabilities::ToolCapabilities;
  static constexpr std::string_view name = "ToolCapabilities";
  static constexpr auto fields = std::tuple{
      json::field("exposesToolItemIds", &T::exposes_tool_item_ids),
      json::field("emitsToolStarted", &T::emits_tool_started),
      json::field("emitsToolCompleted", &T::emits_tool_completed),
      json::field("emitsToolOutput", &T::emits_tool_output),
      json::field("supportsMcpTools", &T::supports_mcp_tools),
      json::field("supportsDynamicToolCallbacks", &T::supports_dynamic_tool_callbacks),
  };
};

template <>
struct json::Record<agent::engine::capabilities::ApprovalCapabilities> {
  using T = agent::engine::capabilities::ApprovalCapabilities;
  static constexpr std::string_view name = "ApprovalCapabilities";
  static constexpr auto fields = std::tuple{
      json::field("supportsCommandApproval", &T::supports_command_approval),
      json::field("supportsFileReadApproval", &T::supports_file_read_approval),
      json::field("supportsFileChangeApproval", &T::supports_file_change_approval),
      json::field("supportsApplyPatchApproval", &T::supports_apply_patch_approval),
      json::field("approvalsHaveNativeRequestIds", &T::approvals_have_native_request_ids),
      json::field("approvalCallbacksAreLiveOnly", &T::approval_callbacks_are_live_only),
      json::field("approvalsCanOriginateFromSubagents", &T::approvals_can_originate_from_subagents),
  };
};

template <>
struct json::Record<agent::engine::capabilities::PlanningCapabilities> {
  using T = agent::engine::capabilities::PlanningCapabilities;
  static constexpr std::string_view name = "PlanningCapabilities";
  static constexpr auto fields = std::tuple{
      json::field("emitsPlanUpdated", &T::emits_plan_updated),
      json::field("emitsTodoList", &T::emits_todo_list),
      json::field("emitsProposedPlan", &T::emits_proposed_plan),
      json::field("supportsStructuredQuestions", &T::supports_structured_questions),
      json::field("planDeltasHaveItemIds", &T::plan_deltas_have_item_ids),
  };
};

template <>
struct json::Record<agent::engine::capabilities::SubagentCapabilities> {
  using T = agent::engine::capabilities::SubagentCapabilities;
  static constexpr std::string_view name = "SubagentCapabilities";
  static constexpr auto fields = std::tuple{
      json::field("supportsSubagents", &T::supports_subagents),
      json::field("exposesSubagentThreadIds", &T::exposes_subagent_thread_ids),
      json::field("emitsSubagentLifecycle", &T::emits_subagent_lifecycle),
      json::field("canWaitForSubagents", &T::can_wait_for_subagents),
      json::field("canCloseSubagents", &T::can_close_subagents),
      json::field("canForkSubagentThread", &T::can_fork_subagent_thread),
  };
};

template <>
struct json::Record<agent::engine::capabilities::ContextCapabilities> {
  using T = agent::engine::capabilities::ContextCapabilities;
  static constexpr std::string_view name = "ContextCapabilities";
  // maxRecommendedHandoffChars is the only entry in all of these tables passed json::nullable;
  // every other key is declared through json::field without that flag.
  static constexpr auto fields = std::tuple{
      json::field("acceptsSystemContext", &T::accepts_system_context),
      json::field("acceptsDeveloperContext", &T::accepts_developer_context),
      json::field("acceptsSyntheticUserContext", &T::accepts_synthetic_user_context),
      json::field("canGenerateSummaries", &T::can_generate_summaries),
      json::field("canConsumeHandoffSummaries", &T::can_consume_handoff_summaries),
      json::field("supportsDeltaHandoff", &T::supports_delta_handoff),
      json::field("supportsFullThreadHandoff", &T::supports_full_thread_handoff),
      json::field("maxRecommendedHandoffChars", &T::max_recommended_handoff_chars, json::nullable),
  };
};

template <>
struct json::Record<agent::engine::capabilities::CheckpointCapabilities> {
  using T = agent::engine::capabilities::CheckpointCapabilities;
  static constexpr std::string_view name = "CheckpointCapabilities";
  static constexpr auto fields = std::tuple{
      json::field("appCanCheckpointFilesystem", &T::app_can_checkpoint_filesystem),
      json::field("supportsNestedCheckpointScopes", &T::supports_nested_checkpoint_scopes),
      json::field("providerCanRollbackConversation", &T::provider_can_rollback_conversation),
      json::field("providerRollbackReturnsSnapshot", &T::provider_rollback_returns_snapshot),
      json::field("providerCanReadConversationSnapshot", &T::provider_can_read_conversation_snapshot),
  };
};

template <>
struct json::Record<agent::engine::capabilities::IdentityCapabilities> {
  using T = agent::engine::capabilities::IdentityCapabilities;
  static constexpr std::string_view name = "IdentityCapabilities";
  static constexpr auto fields = std::tuple{
      json::field("nativeThreadIds", &T::native_thread_ids),
      json::field("nativeTurnIds", &T::native_turn_ids),
      json::field("nativeItemIds", &T::native_item_ids),
      json::field("nativeRequestIds", &T::native_request_ids),
  };
};

template <>
struct json::Enum<agent::engine::capabilities::RuntimePolicyEnforcement> {
  static constexpr std::string_view name = "RuntimePolicyEnforcement";
  // The array length must equal the number of spellings: with 2 and two initialisers every slot is
  // filled, while a third word would fail to compile. The spellings are lower-case and hyphenated,
  // unlike the camelCase record keys.
  static constexpr std::array<std::string_view, 2> words{"native", "client-boundary"};
};

template <>
struct json::Record<agent::engine::capabilities::RuntimePolicyCapabilities> {
  using T = agent::engine::capabilities::RuntimePolicyCapabilities;
  static constexpr std::string_view name = "RuntimePolicyCapabilities";
  // Even a single entry sits in a std::tuple, so this record has the one key "enforcement", whose
  // value is spelled through the Enum table above.
  static constexpr auto fields = std::tuple{json::field("enforcement", &T::enforcement)};
};

template <>
struct json::Record<agent::engine::capabilities::ProviderCapabilities> {
  using T = agent::engine::capabilities::ProviderCapabilities;
  static constexpr std::string_view name = "ProviderCapabilities";
  // These keys are category words ("sessions", "checkpointing", "runtimePolicy") chosen
  // independently of the records' `name` strings, so changing a record's `name` leaves the keys of
  // this outer object as they are.
  static constexpr auto fields = std::tuple{
      json::field("sessions", &T::sessions),
      json::field("threads", &T::threads),
      json::field("turns", &T::turns),
      json::field("streaming", &T::streaming),
      json::field("tools", &T::tools),
      json::field("approvals", &T::approvals),
      json::field("planning", &T::planning),
      json::field("subagents", &T::subagents),
      json::field("context", &T::context),
      json::field("checkpointing", &T::checkpointing),
      json::field("identity", &T::identity),
      json::field("runtimePolicy", &T::runtime_policy),
  };
};

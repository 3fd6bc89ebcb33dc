#pragma once

// The capability matrix of one provider session: what the agent program behind it can do and what
// it reports, in twelve groups. The provider runtime fills it in by driver when it opens a session;
// the session record carries it under "capabilities", and the engine reads it, for example, before
// it steers a running run. Every key is required on reading: a missing flag never reads as false,
// so a stored matrix from an older or broken writer fails loudly rather than disabling features.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "agent/engine/contract/provider.hpp"
#include "model/json/declare.hpp"

namespace agent::engine::capabilities {

using contract::NativeRefStrength;

struct SessionCapabilities {
  bool supports_multiple_provider_threads_per_session = false;
  bool supports_model_switch_in_session = false;
  bool supports_provider_switching_via_handoff = false;
  bool supports_runtime_mode_switch_in_session = false;
  bool pending_requests_survive_restart = false;

  bool operator==(const SessionCapabilities&) const = default;
};

struct ThreadCapabilities {
  bool can_create_empty_thread = false;
  bool can_read_thread_snapshot = false;
  bool can_rollback_thread = false;
  bool can_fork_thread = false;
  bool can_fork_from_turn = false;
  bool can_fork_from_subagent_thread = false;
  bool exposes_native_thread_id = false;

  bool operator==(const ThreadCapabilities&) const = default;
};

struct TurnCapabilities {
  bool exposes_native_turn_id = false;
  bool emits_turn_started = false;
  bool emits_turn_completed = false;
  bool supports_interrupt = false;
  // The engine steers a running run only on sessions that declare this.
  bool supports_active_steering = false;
  bool supports_steering_by_interrupt_restart = false;
  bool supports_queued_messages = false;
  NativeRefStrength terminal_status_quality = NativeRefStrength::none;

  bool operator==(const TurnCapabilities&) const = default;
};

struct StreamingCapabilities {
  bool streams_assistant_text = false;
  bool streams_reasoning = false;
  bool streams_tool_output = false;
  bool streams_plan_text = false;
  bool emits_message_completed = false;

  bool operator==(const StreamingCapabilities&) const = default;
};

struct ToolCapabilities {
  bool exposes_tool_item_ids = false;
  bool emits_tool_started = false;
  bool emits_tool_completed = false;
  bool emits_tool_output = false;
  bool supports_mcp_tools = false;
  bool supports_dynamic_tool_callbacks = false;

  bool operator==(const ToolCapabilities&) const = default;
};

struct ApprovalCapabilities {
  bool supports_command_approval = false;
  bool supports_file_read_approval = false;
  bool supports_file_change_approval = false;
  bool supports_apply_patch_approval = false;
  bool approvals_have_native_request_ids = false;
  bool approval_callbacks_are_live_only = false;
  bool approvals_can_originate_from_subagents = false;

  bool operator==(const ApprovalCapabilities&) const = default;
};

struct PlanningCapabilities {
  bool emits_plan_updated = false;
  bool emits_todo_list = false;
  bool emits_proposed_plan = false;
  bool supports_structured_questions = false;
  bool plan_deltas_have_item_ids = false;

  bool operator==(const PlanningCapabilities&) const = default;
};

struct SubagentCapabilities {
  bool supports_subagents = false;
  bool exposes_subagent_thread_ids = false;
  bool emits_subagent_lifecycle = false;
  bool can_wait_for_subagents = false;
  bool can_close_subagents = false;
  bool can_fork_subagent_thread = false;

  bool operator==(const SubagentCapabilities&) const = default;
};

struct ContextCapabilities {
  bool accepts_system_context = false;
  bool accepts_developer_context = false;
  bool accepts_synthetic_user_context = false;
  bool can_generate_summaries = false;
  bool can_consume_handoff_summaries = false;
  bool supports_delta_handoff = false;
  bool supports_full_thread_handoff = false;
  // In characters; absent (no recommendation) differs from 0.
  std::optional<std::uint32_t> max_recommended_handoff_chars;

  bool operator==(const ContextCapabilities&) const = default;
};

struct CheckpointCapabilities {
  bool app_can_checkpoint_filesystem = false;
  bool supports_nested_checkpoint_scopes = false;
  bool provider_can_rollback_conversation = false;
  bool provider_rollback_returns_snapshot = false;
  bool provider_can_read_conversation_snapshot = false;

  bool operator==(const CheckpointCapabilities&) const = default;
};

struct IdentityCapabilities {
  NativeRefStrength native_thread_ids = NativeRefStrength::none;
  NativeRefStrength native_turn_ids = NativeRefStrength::none;
  NativeRefStrength native_item_ids = NativeRefStrength::none;
  NativeRefStrength native_request_ids = NativeRefStrength::none;

  bool operator==(const IdentityCapabilities&) const = default;
};

// Where the thread's runtime mode is enforced: by the agent program itself, or by the application
// on its side of the connection.
enum class RuntimePolicyEnforcement : std::uint8_t { native, client_boundary };

struct RuntimePolicyCapabilities {
  RuntimePolicyEnforcement enforcement = RuntimePolicyEnforcement::native;

  bool operator==(const RuntimePolicyCapabilities&) const = default;
};

struct ProviderCapabilities {
  SessionCapabilities sessions;
  ThreadCapabilities threads;
  TurnCapabilities turns;
  StreamingCapabilities streaming;
  ToolCapabilities tools;
  ApprovalCapabilities approvals;
  PlanningCapabilities planning;
  SubagentCapabilities subagents;
  ContextCapabilities context;
  CheckpointCapabilities checkpointing;
  IdentityCapabilities identity;
  RuntimePolicyCapabilities runtime_policy;

  bool operator==(const ProviderCapabilities&) const = default;
};

}  // namespace agent::engine::capabilities

// Read and written out of line: the tables live in capabilities_codec.hpp, the reader and
// writer are built once, in capabilities.cpp.
JSON_CODEC(agent::engine::capabilities::SessionCapabilities, record, "SessionCapabilities");
JSON_CODEC(agent::engine::capabilities::ThreadCapabilities, record, "ThreadCapabilities");
JSON_CODEC(agent::engine::capabilities::TurnCapabilities, record, "TurnCapabilities");
JSON_CODEC(agent::engine::capabilities::StreamingCapabilities, record, "StreamingCapabilities");
JSON_CODEC(agent::engine::capabilities::ToolCapabilities, record, "ToolCapabilities");
JSON_CODEC(agent::engine::capabilities::ApprovalCapabilities, record, "ApprovalCapabilities");
JSON_CODEC(agent::engine::capabilities::PlanningCapabilities, record, "PlanningCapabilities");
JSON_CODEC(agent::engine::capabilities::SubagentCapabilities, record, "SubagentCapabilities");
JSON_CODEC(agent::engine::capabilities::ContextCapabilities, record, "ContextCapabilities");
JSON_CODEC(agent::engine::capabilities::CheckpointCapabilities, record, "CheckpointCapabilities");
JSON_CODEC(agent::engine::capabilities::IdentityCapabilities, record, "IdentityCapabilities");
JSON_CODEC(agent::engine::capabilities::RuntimePolicyEnforcement, enumeration, "RuntimePolicyEnforcement");
JSON_CODEC(agent::engine::capabilities::RuntimePolicyCapabilities, record, "RuntimePolicyCapabilities");
JSON_CODEC(agent::engine::capabilities::ProviderCapabilities, record, "ProviderCapabilities");


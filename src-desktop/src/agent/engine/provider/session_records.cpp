/*
 * Builds the records that a session start and a session end write. These are the provider session
 * in its starting, ready or error status, with the capabilities its adapter kind declares; the
 * cursor for continuing a conversation; the provider thread bound to the new session; and the
 * notice and end-reason texts. Every builder takes the time as an argument and reads no clock or
 * shared state, so the caller decides when the records are dated and committed. A separate helper
 * compares worktree paths by component.
 */
#include "agent/engine/provider/session_records.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace agent::engine::provider {

using model::AgentHarness;

// Each enumerator has its own case; the trailing return only matters for a value outside the
// enumeration, which then falls back to "claude".
std::string_view driver_name(AgentHarness harness) noexcept {
  switch (harness) {
    case AgentHarness::claude: return "claude";
    case AgentHarness::codex: return "codex";
    case AgentHarness::acp: return "acp";
  }
  return "claude";
}

// Most flags hold for every kind. Codex alone gets native turn ids, strong terminal status, and
// tool-output and plan streaming. ACP loses reasoning streams, MCP tools, structured questions and
// subagents. Only Claude emits subagent lifecycle. `steering` is passed through unchanged.
capabilities::ProviderCapabilities capabilities_of(AgentHarness harness, bool steering) {
  using capabilities::NativeRefStrength;
  const bool codex = harness == AgentHarness::codex;
  const bool claude = harness == AgentHarness::claude;
  const bool acp = harness == AgentHarness::acp;

  capabilities::ProviderCapabilities c;
  c.sessions.supports_model_switch_in_session = true;
  c.sessions.supports_provider_switching_via_handoff = true;
  c.sessions.supports_runtime_mode_switch_in_session = true;

  c.threads.can_create_empty_thread = true;
  c.threads.exposes_native_thread_id = true;

  c.turns.exposes_native_turn_id = codex;
  c.turns.emits_turn_started = true;
  c.turns.emits_turn_completed = true;
  c.turns.supports_interrupt = true;
  c.turns.supports_active_steering = steering;
  c.turns.supports_queued_messages = true;
  c.turns.terminal_status_quality = codex ? NativeRefStrength::strong : NativeRefStrength::weak;

  c.streaming.streams_assistant_text = true;
  c.streaming.streams_reasoning = !acp;
  c.streaming.streams_tool_output = codex;
  c.streaming.streams_plan_text = codex;
  c.streaming.emits_message_completed = true;

  c.tools.exposes_tool_item_ids = true;
  c.tools.emits_tool_started = true;
  c.tools.emits_tool_completed = true;
  c.tools.emits_tool_output = true;
  c.tools.supports_mcp_tools = !acp;

  c.approvals.supports_command_approval = true;
  c.approvals.supports_file_read_approval = codex;
  c.approvals.supports_file_change_approval = true;
  c.approvals.supports_apply_patch_approval = codex;
  c.approvals.approvals_have_native_request_ids = true;
  c.approvals.approval_callbacks_are_live_only = true;

  c.planning.emits_plan_updated = true;
  c.planning.emits_todo_list = true;
  c.planning.emits_proposed_plan = codex;
  c.planning.supports_structured_questions = !acp;
  c.planning.plan_deltas_have_item_ids = codex;

  c.subagents.supports_subagents = !acp;
  c.subagents.emits_subagent_lifecycle = claude;

  c.context.can_consume_handoff_summaries = true;
  c.context.supports_delta_handoff = true;
  c.context.supports_full_thread_handoff = true;

  c.checkpointing.app_can_checkpoint_filesystem = true;

  c.identity.native_thread_ids = NativeRefStrength::strong;
  // Without a native turn id the turn identity is none, not weak, unlike the terminal status
  // quality set above.
  c.identity.native_turn_ids = codex ? NativeRefStrength::strong : NativeRefStrength::none;
  c.identity.native_item_ids = NativeRefStrength::strong;
  c.identity.native_request_ids = NativeRefStrength::strong;

  // Only ACP is marked as enforcing runtime policy at the client boundary; the other two enforce
  // it natively.
  c.runtime_policy.enforcement =
      acp ? capabilities::RuntimePolicyEnforcement::client_boundary : capabilities::RuntimePolicyEnforcement::native;
  return c;
}

namespace {

// Shared by the three status builders. Created and updated are both set to `now`, so each record
// describes the session as of a single moment. Capabilities are recomputed from the harness and
// `steering` every time.
contract::ProviderSession session(const SessionFacts& facts, contract::ProviderSessionStatus status, bool steering,
                                  std::optional<std::string> last_error, time::DateTimeUtc now) {
  contract::ProviderSession s;
  s.id = facts.id;
  s.driver = std::string(driver_name(facts.harness));
  s.provider_instance_id = facts.provider_instance_id;
  s.status = status;
  s.cwd = facts.cwd;
  s.model = facts.model;
  s.capabilities = capabilities_of(facts.harness, steering);
  s.created_at = now;
  s.updated_at = now;
  s.last_error = std::move(last_error);
  return s;
}

}  // namespace

contract::ProviderSession starting_session(const SessionFacts& facts, time::DateTimeUtc now) {
  return session(facts, contract::ProviderSessionStatus::starting, false, std::nullopt, now);
}

contract::ProviderSession ready_session(const SessionFacts& facts, bool steering, time::DateTimeUtc now) {
  return session(facts, contract::ProviderSessionStatus::ready, steering, std::nullopt, now);
}

contract::ProviderSession failed_session(const SessionFacts& facts, std::string error, time::DateTimeUtc now) {
  return session(facts, contract::ProviderSessionStatus::error, false, std::move(error), now);
}

std::optional<model::ResumeCursor> resume_cursor(const contract::ThreadProjection& projection,
                                                 const contract::ProviderThread& provider_thread, std::string_view cwd,
                                                 AgentHarness harness) {
  // Both the native reference and its native id must exist. Even then, a provider thread with no
  // provider turn in the projection yields no cursor, so a conversation that never ran a turn is
  // started fresh rather than resumed.
  if (!provider_thread.native_thread_ref || !provider_thread.native_thread_ref->native_id) return std::nullopt;
  const bool has_turn = std::ranges::any_of(projection.provider_turns, [&](const contract::ProviderTurn& turn) {
    return turn.provider_thread_id == provider_thread.id;
  });
  if (!has_turn) return std::nullopt;
  model::ResumeCursor cursor;
  cursor.id = *provider_thread.native_thread_ref->native_id;
  // The cursor's data carries only the working directory; the native thread id travels in `id`.
  boost::json::object data;
  data["cwd"] = cwd;
  cursor.data = std::move(data);
  cursor.harness = harness;
  return cursor;
}

contract::ProviderThread attached_thread(contract::ProviderThread thread, std::string_view session_id,
                                         std::string_view driver, std::string native_id, bool resumed,
                                         time::DateTimeUtc now) {
  // Works on the copy taken by value and returns it, leaving the caller's thread untouched. The
  // new reference is always marked strong and the thread is reset to idle.
  thread.provider_session_id = std::string(session_id);
  contract::ProviderRef ref;
  ref.driver = std::string(driver);
  ref.native_id = std::move(native_id);
  ref.strength = contract::NativeRefStrength::strong;
  thread.native_thread_ref = std::move(ref);
  thread.status = contract::ProviderThreadStatus::idle;
  thread.updated_at = now;
  // Context usage survives only a resumed conversation; a new one starts with none recorded.
  if (!resumed) thread.context_usage.reset();
  return thread;
}

std::string resume_failed_text(std::string_view harness_name) {
  return fmt::format(
      "{} could not continue the previous conversation. A new one started; the chat keeps its history.",
      harness_name);
}

std::string end_reason(bool stopped, std::string_view harness_name, std::optional<int> exit_status,
                       bool stopped_by_app) {
  // Precedence runs stop, then app stop, then exit status. For example, stopped false,
  // stopped_by_app false, exit status 1 and name "codex" give "codex exited with status 1."; with
  // no status the text is "codex exited.".
  if (stopped) return "Stopped.";
  if (stopped_by_app) return fmt::format("{} was stopped by the app.", harness_name);
  if (exit_status) return fmt::format("{} exited with status {}.", harness_name, *exit_status);
  return fmt::format("{} exited.", harness_name);
}

bool same_worktree(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Path iteration yields an empty element for a trailing separator, so skipping empty elements
  // makes "/w/x/" and "/w/x" walk the same components.
  auto next = [](std::filesystem::path::const_iterator it, std::filesystem::path::const_iterator end) {
    while (it != end && it->empty()) ++it;
    return it;
  };
  auto ia = next(a.begin(), a.end());
  auto ib = next(b.begin(), b.end());
  for (;;) {
    // Equal only when both run out together, so a prefix such as "/w" against "/w/x" is false.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ia = next(std::next(ia), a.end());
    ib = next(std::next(ib), b.end());
  }
}

}  // namespace agent::engine::provider

/*
 * Tests the provider's session-record helpers directly, with hand-built facts, threads and
 * projections and no running agent or store. One test walks every harness through the capability
 * table. Others build the starting, ready and failed records from one set of facts, decide whether
 * a conversation can be continued, and rebuild the provider thread for a new session. The rest
 * check the texts a session's end leaves and how worktree paths are matched.
 */
#include <gtest/gtest.h>

#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/provider_session.hpp"
#include "agent/engine/provider/session_records.hpp"

namespace agent_engine_provider_session_records_test {

namespace {

namespace provider = agent::engine::provider;
namespace contract = agent::engine::contract;
using agent::engine::time::DateTimeUtc;
using agent::model::AgentHarness;
using contract::NativeRefStrength;

// What a session says it can do follows a few rules, one row per outcome: steering is what the live
// session can take; only Codex names its turns (and so its plans and terminal states); an ACP agent
// speaks only the protocol, so the app enforces its policy at the client boundary; only Claude
// reports its subagents' lifecycle. Everything else is the same for every harness.
TEST(SessionRecords, CapabilitiesFollowTheAdaptersRules) {
  using E = agent::engine::capabilities::RuntimePolicyEnforcement;
  const AgentHarness harnesses[] = {AgentHarness::claude, AgentHarness::codex, AgentHarness::acp};
  for (const AgentHarness harness : harnesses) {
    SCOPED_TRACE(provider::driver_name(harness));
    // The steering flag passes straight through for each harness, whichever value it has.
    for (const bool steering : {true, false}) {
      EXPECT_EQ(provider::capabilities_of(harness, steering).turns.supports_active_steering, steering);
    }
    // The remaining rows are checked with steering on only.
    const auto c = provider::capabilities_of(harness, true);

    const bool names_turns = harness == AgentHarness::codex;
    EXPECT_EQ(c.turns.exposes_native_turn_id, names_turns);
    // Non-Codex harnesses differ between rows: their turn ids are none, but their terminal status
    // is weak rather than none.
    EXPECT_EQ(c.identity.native_turn_ids, names_turns ? NativeRefStrength::strong : NativeRefStrength::none);
    EXPECT_EQ(c.turns.terminal_status_quality, names_turns ? NativeRefStrength::strong : NativeRefStrength::weak);
    EXPECT_EQ(c.planning.emits_proposed_plan, names_turns);
    EXPECT_EQ(c.streaming.streams_plan_text, names_turns);
    EXPECT_EQ(c.streaming.streams_tool_output, names_turns);
    EXPECT_EQ(c.approvals.supports_file_read_approval, names_turns);
    EXPECT_EQ(c.approvals.supports_apply_patch_approval, names_turns);

    const bool protocol_only = harness == AgentHarness::acp;
    EXPECT_EQ(c.runtime_policy.enforcement, protocol_only ? E::client_boundary : E::native);
    EXPECT_EQ(c.streaming.streams_reasoning, !protocol_only);
    EXPECT_EQ(c.tools.supports_mcp_tools, !protocol_only);
    EXPECT_EQ(c.planning.supports_structured_questions, !protocol_only);
    EXPECT_EQ(c.subagents.supports_subagents, !protocol_only);

    EXPECT_EQ(c.subagents.emits_subagent_lifecycle, harness == AgentHarness::claude);

    // These rows hold for all three harnesses alike.
    EXPECT_TRUE(c.sessions.supports_model_switch_in_session);
    EXPECT_FALSE(c.sessions.pending_requests_survive_restart);
    EXPECT_TRUE(c.approvals.approval_callbacks_are_live_only);
    EXPECT_FALSE(c.context.accepts_system_context);
    EXPECT_FALSE(c.context.max_recommended_handoff_chars.has_value());
    EXPECT_TRUE(c.checkpointing.app_can_checkpoint_filesystem);
    EXPECT_EQ(c.identity.native_thread_ids, NativeRefStrength::strong);
  }
}

TEST(SessionRecords, TheThreeSessionRecordsOfAStart) {
  // The last fact is empty, and the starting record below still carries it as a present, empty
  // model rather than leaving the field out.
  const provider::SessionFacts facts{"provider-session:thread:t1:started:5", AgentHarness::acp, "gemini", "/w", ""};
  const DateTimeUtc at = DateTimeUtc::from_ms(5);

  const auto starting = provider::starting_session(facts, at);
  EXPECT_EQ(starting.status, contract::ProviderSessionStatus::starting);
  EXPECT_EQ(starting.driver, "acp");
  EXPECT_EQ(starting.model, std::optional<std::string>(""));  // present even when empty
  // A starting record claims no steering; only ready_session's flag can turn it on, as the next
  // lines show.
  EXPECT_FALSE(starting.capabilities.turns.supports_active_steering);
  EXPECT_EQ(starting.created_at, at);
  EXPECT_EQ(starting.updated_at, at);

  const auto ready = provider::ready_session(facts, false, at);
  EXPECT_EQ(ready.status, contract::ProviderSessionStatus::ready);
  EXPECT_FALSE(ready.capabilities.turns.supports_active_steering);
  EXPECT_FALSE(ready.last_error);
  EXPECT_TRUE(provider::ready_session(facts, true, at).capabilities.turns.supports_active_steering);

  // The failure text is kept verbatim as last_error.
  const auto failed = provider::failed_session(facts, "Cannot start Gemini: no such file.", at);
  EXPECT_EQ(failed.status, contract::ProviderSessionStatus::error);
  EXPECT_EQ(failed.last_error, std::optional<std::string>("Cannot start Gemini: no such file."));
}

TEST(SessionRecords, AConversationIsContinuedOnlyWhenATurnRanOnIt) {
  contract::ThreadProjection projection;
  contract::ProviderThread thread;
  thread.id = "pt1";
  // The cursor is asked for with codex and "/w/repo"; both must come back unchanged in the cursor.
  const auto cursor = [&] { return provider::resume_cursor(projection, thread, "/w/repo", AgentHarness::codex); };

  // Each step below adds one missing condition, so every earlier refusal is pinned to its own
  // cause.
  EXPECT_FALSE(cursor()) << "no native id";
  thread.native_thread_ref = contract::ProviderRef{"codex", "native-1"};
  EXPECT_FALSE(cursor()) << "a native id but no turn";
  contract::ProviderTurn other;
  other.provider_thread_id = "pt0";
  projection.provider_turns.push_back(other);
  // A turn counts only when its provider_thread_id matches the thread's id, here "pt1" against
  // "pt0".
  EXPECT_FALSE(cursor()) << "a turn of another provider thread";
  contract::ProviderTurn ran;
  ran.provider_thread_id = "pt1";
  projection.provider_turns.push_back(ran);
  const auto made = cursor();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->id, "native-1");
  // The cursor's data holds only the cwd.
  EXPECT_EQ(made->data, boost::json::value({{"cwd", "/w/repo"}}));
  EXPECT_EQ(made->harness, AgentHarness::codex);
}

TEST(SessionRecords, TheProviderThreadTheNewSessionServes) {
  contract::ProviderThread thread;
  thread.id = "pt1";
  thread.handoff_ids = {"h1"};
  thread.status = contract::ProviderThreadStatus::closed;
  thread.context_usage.emplace();
  // The old ref is weak and carries extra fields ("f", 3), so the rebuilt ref can be told apart
  // from a copy.
  thread.native_thread_ref = contract::ProviderRef{"codex", "old", contract::NativeRefStrength::weak, "f", 3};
  const DateTimeUtc at = DateTimeUtc::from_ms(9);

  // With the flag false the new native id replaces the old one as a strong ref with its extra
  // fields emptied, status goes from closed to idle, and handoff ids are kept.
  const auto fresh = provider::attached_thread(thread, "s2", "codex", "new", false, at);
  EXPECT_EQ(fresh.provider_session_id, std::optional<std::string>("s2"));
  EXPECT_EQ(fresh.native_thread_ref, (contract::ProviderRef{"codex", "new", NativeRefStrength::strong, {}, {}}));
  EXPECT_EQ(fresh.status, contract::ProviderThreadStatus::idle);
  EXPECT_EQ(fresh.updated_at, at);
  EXPECT_FALSE(fresh.context_usage) << "a new conversation has used nothing yet";
  EXPECT_EQ(fresh.handoff_ids, thread.handoff_ids);

  // With the flag true, here alongside the old native id, the usage carries over.
  EXPECT_TRUE(provider::attached_thread(thread, "s2", "codex", "old", true, at).context_usage);
}

TEST(SessionRecords, EndReasons) {
  // A true first argument gives "Stopped." whatever the name or status; otherwise the name comes
  // with the status, or with "exited." when there is none.
  EXPECT_EQ(provider::end_reason(true, "Claude", 1), "Stopped.");
  EXPECT_EQ(provider::end_reason(false, "Claude", 1), "Claude exited with status 1.");
  EXPECT_EQ(provider::end_reason(false, "Codex", std::nullopt), "Codex exited.");
  // A negative status is printed as it is, with no special text.
  EXPECT_EQ(provider::end_reason(false, "Gemini CLI", -1), "Gemini CLI exited with status -1.");
  // A process the app ended itself did not exit: the user reads who stopped it.
  EXPECT_EQ(provider::end_reason(false, "Codex", std::nullopt, true), "Codex was stopped by the app.");
  EXPECT_EQ(provider::end_reason(true, "Codex", std::nullopt, true), "Stopped.");
  EXPECT_EQ(provider::resume_failed_text("Codex"),
            "Codex could not continue the previous conversation. A new one started; the chat keeps its history.");
}

TEST(SessionRecords, WorktreesAreComparedByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Trailing and doubled slashes are ignored, but "." is not resolved; a relative path never
  // matches an absolute one; and a shared prefix such as "/w/repo2" or a parent or child directory
  // is not the same worktree.
  const Case cases[] = {
      {"/w/repo", "/w/repo", true},   {"/w/repo/", "/w/repo", true},  {"/w//repo", "/w/repo", true},
      {"/w/repo", "/w/repo2", false}, {"/w/repo", "/w", false},       {"/w/repo/a", "/w/repo", false},
      {"w/repo", "/w/repo", false},   {"/w/./repo", "/w/repo", false},
  };
  // Both argument orders are checked, so each case also proves the comparison symmetric.
  for (const Case& c : cases) {
    EXPECT_EQ(provider::same_worktree(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(provider::same_worktree(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

}  // namespace

}  // namespace agent_engine_provider_session_records_test

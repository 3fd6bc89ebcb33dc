// The capability matrix, read and written as the "capabilities" of a provider session (it has no
// form of its own): written in full in its declared order, every key required on reading except
// the hand-off limit, and compared flag by flag.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "agent/engine/capabilities.hpp"
#include "agent/engine/contract/provider_session.hpp"
#include "contract/record_test_support.hpp"

namespace agent_engine_capabilities_test {

namespace {

using namespace agent::engine;
using namespace agent::engine::capabilities;
using contract::NativeRefStrength;
using record_test::at;
using record_test::ReadCase;

// The exact written form of a default ProviderCapabilities: every flag false, every strength
// "none", enforcement "native" and the limit null; tests compare bytes and search for this text,
// so its key order is the writer's order.
constexpr std::string_view all_false_text =
    R"({"sessions":{"supportsMultipleProviderThreadsPerSession":false,"supportsModelSwitchInSession":false,)"
    R"("supportsProviderSwitchingViaHandoff":false,"supportsRuntimeModeSwitchInSession":false,)"
    R"("pendingRequestsSurviveRestart":false},)"
    R"("threads":{"canCreateEmptyThread":false,"canReadThreadSnapshot":false,"canRollbackThread":false,)"
    R"("canForkThread":false,"canForkFromTurn":false,"canForkFromSubagentThread":false,)"
    R"("exposesNativeThreadId":false},)"
    R"("turns":{"exposesNativeTurnId":false,"emitsTurnStarted":false,"emitsTurnCompleted":false,)"
    R"("supportsInterrupt":false,"supportsActiveSteering":false,"supportsSteeringByInterruptRestart":false,)"
    R"("supportsQueuedMessages":false,"terminalStatusQuality":"none"},)"
    R"("streaming":{"streamsAssistantText":false,"streamsReasoning":false,"streamsToolOutput":false,)"
    R"("streamsPlanText":false,"emitsMessageCompleted":false},)"
    R"("tools":{"exposesToolItemIds":false,"emitsToolStarted":false,"emitsToolCompleted":false,)"
    R"("emitsToolOutput":false,"supportsMcpTools":false,"supportsDynamicToolCallbacks":false},)"
    R"("approvals":{"supportsCommandApproval":false,"supportsFileReadApproval":false,)"
    R"("supportsFileChangeApproval":false,"supportsApplyPatchApproval":false,"approvalsHaveNativeRequestIds":false,)"
    R"("approvalCallbacksAreLiveOnly":false,"approvalsCanOriginateFromSubagents":false},)"
    R"("planning":{"emitsPlanUpdated":false,"emitsTodoList":false,"emitsProposedPlan":false,)"
    R"("supportsStructuredQuestions":false,"planDeltasHaveItemIds":false},)"
    R"("subagents":{"supportsSubagents":false,"exposesSubagentThreadIds":false,"emitsSubagentLifecycle":false,)"
    R"("canWaitForSubagents":false,"canCloseSubagents":false,"canForkSubagentThread":false},)"
    R"("context":{"acceptsSystemContext":false,"acceptsDeveloperContext":false,"acceptsSyntheticUserContext":false,)"
    R"("canGenerateSummaries":false,"canConsumeHandoffSummaries":false,"supportsDeltaHandoff":false,)"
    R"("supportsFullThreadHandoff":false,"maxRecommendedHandoffChars":null},)"
    R"("checkpointing":{"appCanCheckpointFilesystem":false,"supportsNestedCheckpointScopes":false,)"
    R"("providerCanRollbackConversation":false,"providerRollbackReturnsSnapshot":false,)"
    R"("providerCanReadConversationSnapshot":false},)"
    R"("identity":{"nativeThreadIds":"none","nativeTurnIds":"none","nativeItemIds":"none","nativeRequestIds":"none"},)"
    R"("runtimePolicy":{"enforcement":"native"}})";

// Every other flag of each group set, so that two neighbouring keys that were swapped show.
ProviderCapabilities mixed() {
  // Aggregate initialisation is positional, so each list follows the field order of its struct;
  // the last item of turns is its strength, and the last item of context is a limit of 0, which is
  // written as a number rather than null.
  ProviderCapabilities c;
  c.sessions = {true, false, true, false, true};
  c.threads = {true, false, true, false, true, false, true};
  c.turns = {true, false, true, false, true, false, true, NativeRefStrength::weak};
  c.streaming = {true, false, true, false, true};
  c.tools = {true, false, true, false, true, false};
  c.approvals = {true, false, true, false, true, false, true};
  c.planning = {true, false, true, false, true};
  c.subagents = {true, false, true, false, true, false};
  c.context = {true, false, true, false, true, false, true, 0u};
  c.checkpointing = {true, false, true, false, true};
  c.identity = {NativeRefStrength::strong, NativeRefStrength::weak, NativeRefStrength::none, NativeRefStrength::strong};
  c.runtime_policy = {RuntimePolicyEnforcement::client_boundary};
  return c;
}

contract::ProviderSession session_with(const ProviderCapabilities& caps) {
  // Every field except capabilities is fixed, so two session texts built here differ only in their
  // matrix.
  contract::ProviderSession session;
  session.id = "ps-1";
  session.driver = "codex";
  session.provider_instance_id = "codex-1";
  session.status = contract::ProviderSessionStatus::ready;
  session.cwd = "/w";
  session.capabilities = caps;
  session.created_at = at("2024-05-01T10:00:00.000Z");
  session.updated_at = at("2024-05-01T10:00:00.000Z");
  return session;
}

// The session text with its "capabilities" replaced by the text `caps`, byte for byte (a repeated
// key must survive).
std::string session_text(std::string_view caps) {
  // The default session's text must contain all_false_text, which is where the matrix under test
  // is spliced in.
  auto text = contract::to_json(session_with({}));
  const auto at_caps = text.find(all_false_text);
  return text.replace(at_caps, all_false_text.size(), caps);
}

// The all-false matrix with `key` of `group` set to the JSON `value`, or removed when it is empty.
std::string caps_with(std::string_view group, std::string_view key, std::string_view value = {}) {
  // An empty key acts on the whole group: with no value it removes the group, as in
  // caps_with("identity", ""), and with a value it replaces it, as in caps_with("runtimePolicy",
  // "", "{}").
  auto caps = boost::json::parse(all_false_text).as_object();
  if (key.empty()) {
    if (value.empty()) {
      caps.erase(group);
    } else {
      caps[group] = boost::json::parse(value);
    }
  } else {
    auto& g = caps[group].as_object();
    if (value.empty()) {
      g.erase(key);
    } else {
      g[key] = boost::json::parse(value);
    }
  }
  return boost::json::serialize(caps);
}

// The matrix is read through a whole provider session, and a session error is passed on as it
// stands.
std::expected<ProviderCapabilities, json::Error> read_caps(std::string_view caps) {
  auto session = contract::read_provider_session(session_text(caps));
  if (!session) return std::unexpected(session.error());
  return session->capabilities;
}

TEST(CapabilitiesJson, WritesEveryGroupAndKeyEvenWhenAllFalse) {
  // Starts from a default-constructed matrix, which must come out as all_false_text.
  const auto text = contract::to_json(session_with({}));
  const auto at_caps = text.find(R"("capabilities":)");
  ASSERT_NE(at_caps, std::string::npos);
  // 15 is the length of "capabilities": with its quotes and colon, so the substring starts right
  // at the matrix.
  EXPECT_EQ(text.substr(at_caps + 15, all_false_text.size()), all_false_text);
  // Reading the null limit back gives an empty optional, so the whole result equals the default
  // matrix.
  EXPECT_EQ(read_caps(all_false_text).value(), ProviderCapabilities{});
}

TEST(CapabilitiesJson, PutsEachValueUnderItsOwnKey) {
  const auto text = contract::to_json(session_with(mixed()));
  const auto caps = boost::json::parse(text).at("capabilities");
  EXPECT_EQ(caps.at("sessions"),
            boost::json::parse(R"({"supportsMultipleProviderThreadsPerSession":true,)"
                               R"("supportsModelSwitchInSession":false,"supportsProviderSwitchingViaHandoff":true,)"
                               R"("supportsRuntimeModeSwitchInSession":false,"pendingRequestsSurviveRestart":true})"));
  EXPECT_EQ(caps.at("turns").at("supportsQueuedMessages"), true);
  EXPECT_EQ(caps.at("turns").at("terminalStatusQuality"), "weak");
  EXPECT_EQ(caps.at("context").at("supportsFullThreadHandoff"), true);
  EXPECT_EQ(caps.at("context").at("maxRecommendedHandoffChars"), 0);
  EXPECT_EQ(caps.at("identity"), boost::json::parse(R"({"nativeThreadIds":"strong","nativeTurnIds":"weak",)"
                                                    R"("nativeItemIds":"none","nativeRequestIds":"strong"})"));
  EXPECT_EQ(caps.at("runtimePolicy").at("enforcement"), "client-boundary");

  // The round trip must be exact: the value read back equals mixed(), writing it again gives the
  // same bytes, and reading from a parsed value agrees.
  const auto back = contract::read_provider_session(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->capabilities, mixed());
  EXPECT_EQ(contract::to_json(*back), text);
  EXPECT_EQ(contract::read_provider_session_value(boost::json::parse(text)).value().capabilities, mixed());
}

TEST(CapabilitiesJson, ReadsGroupsInAnyOrderAndWritesThemInTheirOwn) {
  // The groups are copied from last to first; then an unknown group and an unknown flag are added,
  // and reading must ignore both.
  auto reversed = boost::json::object();
  const auto caps = boost::json::parse(all_false_text).as_object();
  for (auto it = caps.end(); it != caps.begin();) {
    --it;
    reversed[it->key()] = it->value();
  }
  reversed["extraGroup"] = boost::json::object{{"x", 1}};
  reversed["sessions"].as_object()["unknownFlag"] = true;
  const auto session = contract::read_provider_session(session_text(boost::json::serialize(reversed)));
  ASSERT_TRUE(session) << session.error().message;
  // Rewriting the session gives the default text, so unknown keys are dropped and the groups go
  // back into their declared order.
  EXPECT_EQ(contract::to_json(*session), contract::to_json(session_with({})));
}

TEST(CapabilitiesJson, TellsAnAbsentHandoffLimitFromZero) {
  // Removing the key entirely leaves the limit empty, while "0" reads as a limit of 0, and the two
  // matrices compare unequal.
  const auto missing = read_caps(caps_with("context", "maxRecommendedHandoffChars"));
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(missing->context.max_recommended_handoff_chars.has_value());

  const auto zero = read_caps(caps_with("context", "maxRecommendedHandoffChars", "0"));
  ASSERT_TRUE(zero) << zero.error().message;
  EXPECT_EQ(zero->context.max_recommended_handoff_chars, std::optional<std::uint32_t>(0));
  EXPECT_NE(*zero, *missing);

  // "none" is read as a real value, not as a missing one.
  const auto none = read_caps(caps_with("identity", "nativeTurnIds", R"("none")"));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->identity.native_turn_ids, NativeRefStrength::none);
}

// One case per malformed or edge matrix, each spliced into a full session text before reading.
class CapabilitiesRead : public testing::TestWithParam<ReadCase> {};

TEST_P(CapabilitiesRead, RefusesAnythingButTheFullWrittenForm) {
  record_test::expect_outcome(read_caps(GetParam().text), GetParam());
}

// 4294967295 is the largest u32 and reads; one more is refused, as are negative, fractional,
// exponent-form and string limits. Flags accept only booleans and enums only their exact lowercase
// hyphenated spelling. The duplicate case supplies a single partial group, and the only error it
// expects names the repeated key. The case names become the test name suffixes.
INSTANTIATE_TEST_SUITE_P(
    Cases, CapabilitiesRead,
    testing::Values(
        ReadCase{"limit_max", caps_with("context", "maxRecommendedHandoffChars", "4294967295"), ""},
        ReadCase{"limit_too_big", caps_with("context", "maxRecommendedHandoffChars", "4294967296"),
                 "invalid value: integer `4294967296`, expected u32"},
        ReadCase{"limit_negative", caps_with("context", "maxRecommendedHandoffChars", "-1"), "invalid value"},
        ReadCase{"limit_fraction", caps_with("context", "maxRecommendedHandoffChars", "10.5"), "invalid type"},
        ReadCase{"limit_exponent", caps_with("context", "maxRecommendedHandoffChars", "1e3"), "invalid type"},
        ReadCase{"limit_string", caps_with("context", "maxRecommendedHandoffChars", R"("100")"),
                 "invalid type: string"},
        ReadCase{"missing_flag", caps_with("streaming", "emitsMessageCompleted"),
                 "missing field `emitsMessageCompleted`"},
        ReadCase{"missing_fork_flag", caps_with("threads", "canForkThread"), "missing field `canForkThread`"},
        ReadCase{"empty_runtime_policy", caps_with("runtimePolicy", "", "{}"), "missing field `enforcement`"},
        ReadCase{"enforcement_underscore", caps_with("runtimePolicy", "enforcement", R"("client_boundary")"),
                 "unknown variant `client_boundary`, expected `native` or `client-boundary`"},
        ReadCase{"enforcement_capital", caps_with("runtimePolicy", "enforcement", R"("Native")"),
                 "unknown variant `Native`"},
        ReadCase{"quality_capital", caps_with("turns", "terminalStatusQuality", R"("Strong")"),
                 "unknown variant `Strong`"},
        ReadCase{"quality_boolean", caps_with("turns", "terminalStatusQuality", "true"), "invalid type: boolean"},
        ReadCase{"flag_number", caps_with("turns", "supportsInterrupt", "1"),
                 "invalid type: integer `1`, expected a boolean"},
        ReadCase{"flag_null", caps_with("turns", "supportsInterrupt", "null"),
                 "invalid type: null, expected a boolean"},
        ReadCase{"flag_string", caps_with("turns", "supportsInterrupt", R"("true")"), "invalid type: string"},
        ReadCase{"missing_group", caps_with("identity", ""), "missing field `identity`"},
        ReadCase{"group_null", caps_with("sessions", "", "null"),
                 "invalid type: null, expected struct SessionCapabilities"},
        ReadCase{"group_string", caps_with("tools", "", R"("all")"),
                 "invalid type: string \"all\", expected struct ToolCapabilities"},
        ReadCase{"group_number", caps_with("context", "", "3"),
                 "invalid type: integer `3`, expected struct ContextCapabilities"},
        ReadCase{"matrix_null", "null", "invalid type: null, expected struct ProviderCapabilities"},
        ReadCase{"duplicate_flag",
                 R"({"sessions":{"supportsModelSwitchInSession":true,"supportsModelSwitchInSession":false}})",
                 "duplicate field `supportsModelSwitchInSession`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CapabilitiesEquality, SeesEveryFlagAndTheLimit) {
  auto one = mixed();
  // A change in the very last flag of the last boolean group must be noticed.
  one.checkpointing.provider_can_read_conversation_snapshot = false;
  EXPECT_NE(one, mixed());
  auto limit = mixed();
  // Resetting mixed()'s limit of 0 to empty must compare unequal, so 0 and absent are told apart.
  limit.context.max_recommended_handoff_chars.reset();
  EXPECT_NE(limit, mixed());
  auto quality = mixed();
  quality.turns.terminal_status_quality = NativeRefStrength::strong;
  EXPECT_NE(quality, mixed());
  // Session equality takes the matrix into account as well.
  EXPECT_NE(session_with(mixed()), session_with(one));
  EXPECT_EQ(mixed(), mixed());
}

}  // namespace

}  // namespace agent_engine_capabilities_test

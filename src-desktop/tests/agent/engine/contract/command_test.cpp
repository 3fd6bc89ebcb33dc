// The engine command form: the exact text of every kind (receipts compare fingerprints over it, so
// key order, omissions and nulls must never drift), its reading back, and the command accessors.

#include "agent/engine/contract/command_codec.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace agent::engine::contract {
namespace agent_engine_contract_command_test {
namespace {
using ::model::PullRequestState;

// Assumes the string parses. The result feeds the time fields whose written form each case spells
// out.
time::DateTimeUtc at(std::string_view text) { return time::DateTimeUtc::parse(text).value(); }

// One model selection shared by several cases. Its written form, model_json, is spliced into their
// expected texts.
ModelSelection model() { return ModelSelection{"claude-1", "opus", {OptionSelection{"effort", std::string("high")}}}; }

// Options are written as an array of id/value objects in the order they were given.
constexpr std::string_view model_json = R"({"instanceId":"claude-1","model":"opus","options":[{"id":"effort","value":"high"}]})";

// One command and the exact text it must write. name also becomes the generated test name.
struct FormCase {
  std::string_view name;
  AgentCommand command;
  std::string expected;
};

// Makes a failing parameterised case print its name instead of a dump of the command.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

// Some kinds appear twice so that optional fields are covered both absent and present. Each
// optional has its own rule: "settle without time" leaves settledAt out entirely, while "create
// without branch" writes "branch":null.
std::vector<FormCase> form_cases() {
  const std::string m(model_json);
  std::vector<FormCase> cases;

  // Enum words are hyphenated in the text, so full_access is written as "full-access". An absent
  // branch is written as null.
  cases.push_back({"create without branch",
                   command::ThreadCreate{Actor::user, CreationSource::web, "c1", "t1", "Title", model(),
                                         RuntimeMode::full_access, InteractionMode::plan, std::nullopt, "/w"},
                   R"({"type":"thread.create","createdBy":"user","creationSource":"web","commandId":"c1","threadId":"t1","title":"Title","modelSelection":)" +
                       m + R"(,"runtimeMode":"full-access","interactionMode":"plan","branch":null,"worktreePath":"/w"})"});
  cases.push_back({"create with branch",
                   command::ThreadCreate{Actor::system, CreationSource::server, "c1", "t1", "T", model(),
                                         RuntimeMode::auto_accept_edits, InteractionMode::default_, "main", "/w"},
                   R"({"type":"thread.create","createdBy":"system","creationSource":"server","commandId":"c1","threadId":"t1","title":"T","modelSelection":)" +
                       m + R"(,"runtimeMode":"auto-accept-edits","interactionMode":"default","branch":"main","worktreePath":"/w"})"});
  cases.push_back({"archive", command::ThreadArchive{"c1", "t1"},
                   R"({"type":"thread.archive","commandId":"c1","threadId":"t1"})"});
  cases.push_back({"unarchive", command::ThreadUnarchive{"c1", "t1"},
                   R"({"type":"thread.unarchive","commandId":"c1","threadId":"t1"})"});
  cases.push_back({"settle without time", command::ThreadSettle{"c1", "t1", std::nullopt},
                   R"({"type":"thread.settle","commandId":"c1","threadId":"t1"})"});
  // A time given with .5 seconds is written with three fraction digits, as .500Z.
  cases.push_back({"settle with time", command::ThreadSettle{"c1", "t1", at("2024-05-01T10:00:00.5Z")},
                   R"({"type":"thread.settle","commandId":"c1","threadId":"t1","settledAt":"2024-05-01T10:00:00.500Z"})"});
  // The absent last field of auto-settle adds no key to the text.
  cases.push_back({"auto-settle",
                   command::ThreadAutoSettle{"c1", "t1", at("2024-05-01T10:00:00Z"), std::nullopt},
                   R"({"type":"thread.auto-settle","commandId":"c1","threadId":"t1","snapshotAt":"2024-05-01T10:00:00.000Z"})"});
  cases.push_back({"unsettle", command::ThreadUnsettle{"c1", "t1", UnsettleReason::user},
                   R"({"type":"thread.unsettle","commandId":"c1","threadId":"t1","reason":"user"})"});
  cases.push_back({"link without title",
                   command::PullRequestLink{"c1", "t1", "github.com", "o/r", 42, "https://x/42",
                                            ThreadPullRequestLinkSource::stack_dismissed, std::nullopt},
                   R"({"type":"thread.pull-request.link","commandId":"c1","threadId":"t1","host":"github.com","repository":"o/r","number":42,"url":"https://x/42","source":"stack-dismissed"})"});
  cases.push_back({"link with title",
                   command::PullRequestLink{"c1", "t1", "h", "o/r", 1, "u", ThreadPullRequestLinkSource::created, "Fix"},
                   R"({"type":"thread.pull-request.link","commandId":"c1","threadId":"t1","host":"h","repository":"o/r","number":1,"url":"u","source":"created","title":"Fix"})"});
  // The number is the largest u64, which checks that it is written exactly, digit for digit.
  cases.push_back({"unlink", command::PullRequestUnlink{"c1", "t1", "h", "o/r", 18446744073709551615u},
                   R"({"type":"thread.pull-request.unlink","commandId":"c1","threadId":"t1","host":"h","repository":"o/r","number":18446744073709551615})"});
  // Inside the snapshot, the absent updatedAt is written as null, while the two absent trailing
  // fields add no key. The absent stack is written as null.
  cases.push_back(
      {"sync without stack",
       command::PullRequestLinkSync{
           "c1", "t1", "h", "o/r", 7,
           ThreadPullRequestSnapshot{PullRequestState::merged, "T", "feat", "main", false, std::nullopt,
                                     at("2024-01-02T03:04:05Z"), std::nullopt, std::nullopt},
           std::nullopt},
       R"({"type":"thread.pull-request-link.sync","commandId":"c1","threadId":"t1","host":"h","repository":"o/r","number":7,"snapshot":{"state":"merged","title":"T","headBranch":"feat","baseBranch":"main","isDraft":false,"updatedAt":null,"syncedAt":"2024-01-02T03:04:05.000Z"},"stack":null})"});
  // limitRecovery has three states. An outer nullopt leaves the key out (no change), an empty
  // LimitRecoveryChange writes null (clear), and one holding an update writes an object (set).
  // When present, limitRecovery is written before commandId.
  cases.push_back({"metadata leaving the recovery",
                   command::MetadataUpdate{std::nullopt, "c1", "t1", std::nullopt, std::nullopt},
                   R"({"type":"thread.metadata.update","commandId":"c1","threadId":"t1"})"});
  cases.push_back({"metadata clearing the recovery",
                   command::MetadataUpdate{LimitRecoveryChange{}, "c1", "t1", "New", std::nullopt},
                   R"({"type":"thread.metadata.update","limitRecovery":null,"commandId":"c1","threadId":"t1","title":"New"})"});
  // resetAt is kept as plain text, written exactly as given rather than reformatted as a time.
  cases.push_back(
      {"metadata setting the recovery",
       command::MetadataUpdate{LimitRecoveryChange{LimitRecoveryUpdate{"r1", "2024-05-01T10:00:00Z", true}}, "c1",
                               "t1", std::nullopt, "b"},
       R"({"type":"thread.metadata.update","limitRecovery":{"runId":"r1","resetAt":"2024-05-01T10:00:00Z","autoResume":true},"commandId":"c1","threadId":"t1","branch":"b"})"});
  cases.push_back({"runtime mode", command::RuntimeModeSet{"c1", "t1", RuntimeMode::auto_},
                   R"({"type":"thread.runtime-mode.set","commandId":"c1","threadId":"t1","runtimeMode":"auto"})"});
  cases.push_back({"interaction mode", command::InteractionModeSet{"c1", "t1", InteractionMode::plan},
                   R"({"type":"thread.interaction-mode.set","commandId":"c1","threadId":"t1","interactionMode":"plan"})"});
  cases.push_back({"model selection", command::ModelSelectionSet{"c1", "t1", model()},
                   R"({"type":"thread.model-selection.set","commandId":"c1","threadId":"t1","modelSelection":)" + m +
                       "}"});
  cases.push_back({"detach", command::ProviderSessionDetach{"c1", "t1", "s1", "gone"},
                   R"({"type":"provider-session.detach","commandId":"c1","threadId":"t1","providerSessionId":"s1","reason":"gone"})"});

  // Only these fields are set. The text's createdBy "user" and creationSource "web" come from
  // MessageDispatch's defaults, and attachments is always written, as [] when empty.
  command::MessageDispatch bare;
  bare.command_id = "send-m1";
  bare.thread_id = "t1";
  bare.message_id = "m1";
  // Quotes, a newline and a non-ASCII letter check escaping. The quotes and the newline are
  // escaped, while the letter appears in the expected text unescaped, through the ordinary literal
  // spliced between the raw strings.
  bare.text = "hi \"you\"\n\u00e9";
  bare.dispatch_mode = dispatch::QueueAfterActive{};
  cases.push_back(
      {"dispatch bare", bare,
       R"({"type":"message.dispatch","createdBy":"user","creationSource":"web","commandId":"send-m1","threadId":"t1","messageId":"m1","text":"hi \"you\"\n)"
       "\u00e9"
       R"(","attachments":[],"dispatchMode":{"type":"queue_after_active"}})"});
  // A copy of bare with every optional filled. The two usage-limit keys come first in the written
  // text, ahead of createdBy.
  command::MessageDispatch full = bare;
  full.usage_limit_continuation_of_run_id = "r0";
  full.usage_limit_recovery_request_id = "q0";
  full.text = "go";
  full.attachments = {ImageAttachment{"a.png", "a.png", "image/png", 3}};
  full.context = MessageContext{1, {}};
  full.title_seed = "seed";
  full.model_selection = model();
  // The dispatch mode is a tagged object whose type word uses underscores, unlike the dotted and
  // hyphenated command types.
  full.dispatch_mode = dispatch::SteerActive{"r9"};
  cases.push_back(
      {"dispatch full", full,
       R"({"type":"message.dispatch","usageLimitContinuationOfRunId":"r0","usageLimitRecoveryRequestId":"q0","createdBy":"user","creationSource":"web","commandId":"send-m1","threadId":"t1","messageId":"m1","text":"go","attachments":[{"type":"image","id":"a.png","name":"a.png","mimeType":"image/png","sizeBytes":3}],"context":{"version":1,"records":[]},"titleSeed":"seed","modelSelection":)" +
           m + R"(,"dispatchMode":{"type":"steer_active","targetRunId":"r9"}})"});

  cases.push_back({"interrupt bare", command::RunInterrupt{"c1", "t1", "r1", std::nullopt, std::nullopt},
                   R"({"type":"run.interrupt","commandId":"c1","threadId":"t1","runId":"r1"})"});
  cases.push_back({"interrupt full", command::RunInterrupt{"c1", "t1", "r1", "stop", false},
                   R"({"type":"run.interrupt","commandId":"c1","threadId":"t1","runId":"r1","reason":"stop","holdQueue":false})"});
  cases.push_back({"promote", command::PromoteToSteer{"c1", "t1", "q1", "r1"},
                   R"({"type":"queued-message.promote-to-steer","commandId":"c1","threadId":"t1","queuedRunId":"q1","targetRunId":"r1"})"});
  cases.push_back({"resume all", command::QueueResume{"c1", "t1", std::nullopt},
                   R"({"type":"queue.resume","commandId":"c1","threadId":"t1"})"});
  // An absent beforeRunId is written as null to mean the end of the queue, whereas absent
  // optionals such as holdQueue are left out.
  cases.push_back({"reorder to the end", command::QueuedRunReorder{"c1", "t1", "r1", std::nullopt},
                   R"({"type":"queued-run.reorder","commandId":"c1","threadId":"t1","runId":"r1","beforeRunId":null})"});
  cases.push_back({"reorder before", command::QueuedRunReorder{"c1", "t1", "r1", "r0"},
                   R"({"type":"queued-run.reorder","commandId":"c1","threadId":"t1","runId":"r1","beforeRunId":"r0"})"});
  cases.push_back({"cancel", command::QueuedRunCancel{"c1", "t1", "r1"},
                   R"({"type":"queued-run.cancel","commandId":"c1","threadId":"t1","runId":"r1"})"});
  cases.push_back({"edit bare", command::QueuedRunEdit{"c1", "t1", "r1", "x", std::nullopt, std::nullopt},
                   R"({"type":"queued-run.edit","commandId":"c1","threadId":"t1","runId":"r1","text":"x"})"});
  // A present but empty attachment list writes [], while nullopt writes no key, so "leave as is"
  // and "set to none" stay apart.
  cases.push_back({"edit with empty attachments",
                   command::QueuedRunEdit{"c1", "t1", "r1", "x", std::vector<ChatAttachment>{}, std::nullopt},
                   R"({"type":"queued-run.edit","commandId":"c1","threadId":"t1","runId":"r1","text":"x","attachments":[]})"});
  cases.push_back({"respond bare", command::RuntimeRequestRespond{"c1", "t1", "q1", std::nullopt, std::nullopt},
                   R"({"type":"runtime-request.respond","commandId":"c1","threadId":"t1","requestId":"q1"})"});
  // The answers were given with keys in the order z, a and come out as a, z, so the written order
  // of object keys does not follow the input order.
  cases.push_back({"respond with answers",
                   command::RuntimeRequestRespond{"c1", "t1", "q1", ApprovalDecision::accept_for_session,
                                                  boost::json::parse(R"({"z":["b"],"a":"x"})").as_object()},
                   R"({"type":"runtime-request.respond","commandId":"c1","threadId":"t1","requestId":"q1","decision":"acceptForSession","answers":{"a":"x","z":["b"]}})"});
  return cases;
}

class CommandForm : public ::testing::TestWithParam<FormCase> {};

// Writes, reads, compares, then writes again, so the reader must restore every distinction the
// writer makes.
TEST_P(CommandForm, WritesTheFixedTextAndReadsItBack) {
  const FormCase& c = GetParam();
  EXPECT_EQ(to_json(c.command), c.expected);
  auto back = read_agent_command(c.expected);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, c.command);
  EXPECT_EQ(to_json(*back), c.expected);
}

// Generated test names may hold only letters, digits and underscores, so spaces and hyphens in
// case names become underscores.
INSTANTIATE_TEST_SUITE_P(AllKinds, CommandForm, ::testing::ValuesIn(form_cases()),
                         [](const auto& info) {
                           std::string name(info.param.name);
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// Marks each variant index that some case builds. An unmarked index names a kind that has no fixed
// text, and the failure prints its word from json::Union<AgentCommand>::words.
TEST(CommandFormCoverage, EveryKindHasAWrittenCase) {
  std::vector<bool> seen(command_type_count, false);
  for (const FormCase& c : form_cases()) seen[c.command.index()] = true;
  for (std::size_t i = 0; i < command_type_count; ++i) {
    EXPECT_TRUE(seen[i]) << json::Union<AgentCommand>::words[i];
  }
}

// The set case gives no autoResume, which reads back as nullopt inside the update.
TEST(CommandFormRead, TheThreeLimitRecoveryStatesReadBackApart) {
  // Missing key: no change; null: clear; object: set. Reading must keep clearing apart from no change.
  const auto keep = read_agent_command(R"({"type":"thread.metadata.update","commandId":"c","threadId":"t"})");
  const auto clear =
      read_agent_command(R"({"type":"thread.metadata.update","commandId":"c","threadId":"t","limitRecovery":null})");
  const auto set = read_agent_command(
      R"({"type":"thread.metadata.update","commandId":"c","threadId":"t","limitRecovery":{"runId":"r","resetAt":"x"}})");
  // All three reads must succeed before the std::get calls below, which throw if the wrong
  // alternative is held.
  ASSERT_TRUE(keep && clear && set);
  const auto& k = std::get<command::MetadataUpdate>(*keep);
  const auto& c = std::get<command::MetadataUpdate>(*clear);
  const auto& s = std::get<command::MetadataUpdate>(*set);
  EXPECT_FALSE(k.limit_recovery.has_value());
  ASSERT_TRUE(c.limit_recovery.has_value());
  // Outer present with inner empty is the "clear" state, distinct from the missing key in keep.
  EXPECT_FALSE(c.limit_recovery->has_value());
  ASSERT_TRUE(s.limit_recovery.has_value() && s.limit_recovery->has_value());
  EXPECT_EQ(**s.limit_recovery, (LimitRecoveryUpdate{"r", "x", std::nullopt}));
}

// Error messages must name the unknown type word or the missing key, so a failure points at the
// input that caused it.
TEST(CommandFormRead, RefusesAnUnknownKindAndAMissingField) {
  const auto unknown = read_agent_command(R"({"type":"thread.delete","commandId":"c","threadId":"t"})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().message.find("thread.delete"), std::string::npos) << unknown.error().message;
  const auto missing = read_agent_command(R"({"type":"queued-run.cancel","commandId":"c","threadId":"t"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("runId"), std::string::npos) << missing.error().message;
}

// A dispatch built with only the two ids set still answers type, type_name, command_id and
// thread_id. type_name is the same word that the "type" key carries in the text.
TEST(AgentCommand, NamesItsKindIdAndThread) {
  const AgentCommand dispatch_command = [] {
    command::MessageDispatch d;
    d.command_id = "send-1";
    d.thread_id = "thread-9";
    return AgentCommand(d);
  }();
  EXPECT_EQ(dispatch_command.type(), CommandType::message_dispatch);
  EXPECT_EQ(dispatch_command.type_name(), "message.dispatch");
  EXPECT_EQ(dispatch_command.command_id(), "send-1");
  EXPECT_EQ(dispatch_command.thread_id(), "thread-9");

  const AgentCommand respond = command::RuntimeRequestRespond{"c", "t", "q", std::nullopt, std::nullopt};
  EXPECT_EQ(respond.type(), CommandType::runtime_request_respond);
  EXPECT_EQ(respond.type_name(), "runtime-request.respond");
}

}  // namespace
}  // namespace agent_engine_contract_command_test
}  // namespace agent::engine::contract

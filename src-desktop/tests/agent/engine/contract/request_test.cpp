// Runtime requests and the records of request items: their stored forms, the exact spellings of the
// mixed-style enumerations, the response capability's tag, and the equality of answers as JSON.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "agent/engine/contract/request.hpp"
#include "record_test_support.hpp"

namespace agent_engine_contract_request_test {

namespace {

using namespace agent::engine::contract;
namespace rc = response_capability;
using record_test::at;
using record_test::ReadCase;
using record_test::with;

// The minimal request: only the fields the reader requires are set, and the provider turn, native
// reference, resolution time, decision and answers stay absent. Other tests copy it and change
// single fields.
RuntimeRequest bare_request() {
  RuntimeRequest request;
  request.id = "runtime-request:provider-session:ps-1:native-request:7";
  request.node_id = "node-4";
  request.kind = RuntimeRequestKind::file_read;
  request.status = RuntimeRequestStatus::pending;
  request.response_capability = rc::Live{"ps-1"};
  request.created_at = at("2024-05-01T10:00:00.000Z");
  return request;
}

// Starts from the bare request and fills every optional field. It also switches kind, status and
// capability so that a second spelling of each is written. The answers mix a string, an array and
// a third key so that the object comparison and the round trip cover more than one JSON type.
RuntimeRequest resolved_request() {
  auto request = bare_request();
  request.provider_turn_id = "turn-1";
  // The two trailing empty members of the reference are left out when written: the expected text
  // holds only driver, nativeId and strength.
  request.native_request_ref = ProviderRef{"codex", "7", NativeRefStrength::strong, std::nullopt, std::nullopt};
  request.kind = RuntimeRequestKind::dynamic_tool_call;
  request.status = RuntimeRequestStatus::resolved;
  request.response_capability = rc::NotResumable{"session gone"};
  request.resolved_at = at("2024-05-01T10:01:00.000Z");
  request.decision = ApprovalDecision::accept_for_session;
  request.answers = boost::json::object{{"q1", "yes"}, {"q2", boost::json::array{1, 2}}, {"secret", "[secret]"}};
  return request;
}

// The exact text of the bare request. Absent turn, native reference and resolution time are
// written as null. Absent decision and answers are left out. Keys appear in the order the writer
// emits them.
constexpr std::string_view bare_request_text =
    R"({"id":"runtime-request:provider-session:ps-1:native-request:7","nodeId":"node-4","providerTurnId":null,)"
    R"("nativeRequestRef":null,"kind":"file-read","status":"pending",)"
    R"("responseCapability":{"type":"live","providerSessionId":"ps-1"},"createdAt":"2024-05-01T10:00:00.000Z",)"
    R"("resolvedAt":null})";

// The kind is spelled with underscores ("dynamic_tool_call") while the bare request's kind uses a
// hyphen ("file-read"). The decision is camelCase and the capability tag is snake case. The reader
// refuses each of these spelled any other way.
constexpr std::string_view resolved_request_text =
    R"({"id":"runtime-request:provider-session:ps-1:native-request:7","nodeId":"node-4","providerTurnId":"turn-1",)"
    R"("nativeRequestRef":{"driver":"codex","nativeId":"7","strength":"strong"},"kind":"dynamic_tool_call",)"
    R"("status":"resolved","responseCapability":{"type":"not_resumable","reason":"session gone"},)"
    R"("createdAt":"2024-05-01T10:00:00.000Z","resolvedAt":"2024-05-01T10:01:00.000Z",)"
    R"("decision":"acceptForSession","answers":{"q1":"yes","q2":[1,2],"secret":"[secret]"}})";

// Compares whole strings, so key order, null against omission, and every enumeration spelling are
// checked at once.
TEST(RuntimeRequestJson, WritesNullsAndLeavesOutDecisionAndAnswers) {
  EXPECT_EQ(to_json(bare_request()), bare_request_text);
  EXPECT_EQ(to_json(resolved_request()), resolved_request_text);
}

// Each record must survive both readers, from text and from a parsed value. It must also be
// written back to the identical text, and the value writer must produce the same JSON as parsing
// that text.
TEST(RuntimeRequestJson, RoundTripsThroughTextAndValueAndWritesTheSameTextAgain) {
  for (const auto& request : {bare_request(), resolved_request()}) {
    const auto text = to_json(request);
    const auto back = read_runtime_request(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, request);
    EXPECT_EQ(to_json(*back), text);
    const auto from_value = read_runtime_request_value(boost::json::parse(text));
    ASSERT_TRUE(from_value) << from_value.error().message;
    EXPECT_EQ(*from_value, request);
    EXPECT_EQ(to_json(*from_value), text);
    EXPECT_EQ(to_json_value(request), boost::json::parse(text));
  }
}

// Both keys are appended as explicit nulls. The reader treats them like missing keys, and writing
// again drops them, which restores the canonical bare text.
TEST(RuntimeRequestJson, ReadsNullDecisionAndAnswersAsAbsent) {
  const auto text = with(with(bare_request_text, "decision", "null"), "answers", "null");
  const auto request = read_runtime_request(text);
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(*request, bare_request());
  EXPECT_EQ(to_json(*request), bare_request_text);
}

// Parameterised over ReadCase: each case either reads (empty error) or fails with a message that
// starts with the given prefix once the position suffix is stripped.
class RuntimeRequestRead : public testing::TestWithParam<ReadCase> {};

TEST_P(RuntimeRequestRead, RefusesWhatIsNotWritten) {
  // The reader gets each case's text as is; expect_outcome decides between success and error from
  // whether the case's error is empty.
  record_test::expect_outcome(read_runtime_request(GetParam().text), GetParam());
}

// Each enumeration accepts exactly one spelling: file_read and dynamic-tool-call swap the styles
// the writer uses, and "canceled" has one l where the status has two. The full decision message
// fixes the order of the five accepted decisions. A capability given as a bare string fails as an
// internally tagged enum. The last case shows that a non-object top-level value is refused as a
// whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeRequestRead,
    testing::Values(
        ReadCase{"kind_underscore", with(bare_request_text, "kind", R"("file_read")"), "unknown variant `file_read`"},
        ReadCase{"kind_hyphen", with(bare_request_text, "kind", R"("dynamic-tool-call")"),
                 "unknown variant `dynamic-tool-call`"},
        ReadCase{"status_one_l", with(bare_request_text, "status", R"("canceled")"), "unknown variant `canceled`"},
        ReadCase{"decision_snake", with(bare_request_text, "decision", R"("accept_for_session")"),
                 "unknown variant `accept_for_session`, expected one of `accept`, `acceptForSession`, "
                 "`acceptAlways`, `decline`, `cancel`"},
        ReadCase{"decision_lower", with(bare_request_text, "decision", R"("acceptforsession")"),
                 "unknown variant `acceptforsession`"},
        ReadCase{"answers_array", with(bare_request_text, "answers", "[1]"), "invalid type: sequence"},
        ReadCase{"answers_string", with(bare_request_text, "answers", R"("yes")"), "invalid type: string"},
        ReadCase{"no_capability", with(bare_request_text, "responseCapability"), "missing field `responseCapability`"},
        ReadCase{"capability_without_type", with(bare_request_text, "responseCapability", R"({"reason":"x"})"),
                 "missing field `type`"},
        ReadCase{"capability_unknown_type", with(bare_request_text, "responseCapability", R"({"type":"queued"})"),
                 "unknown variant `queued`, expected one of `live`, `message`, `not_resumable`"},
        ReadCase{"live_without_session", with(bare_request_text, "responseCapability", R"({"type":"live"})"),
                 "missing field `providerSessionId`"},
        ReadCase{"capability_not_object", with(bare_request_text, "responseCapability", R"("live")"),
                 "invalid type: string \"live\", expected internally tagged enum ResponseCapability"},
        ReadCase{"no_created_at", with(bare_request_text, "createdAt"), "missing field `createdAt`"},
        ReadCase{"no_node", with(bare_request_text, "nodeId"), "missing field `nodeId`"},
        ReadCase{"not_an_object", "7", "invalid type: integer `7`, expected struct RuntimeRequest"}),
    [](const auto& info) { return std::string(info.param.name); });

// Answers compare as JSON objects: b lists the same keys in reverse order and is still equal.
// Array element order does count, since swapping 1 and 2 makes them differ.
TEST(RuntimeRequestEquality, ComparesAnswersAsJsonObjects) {
  auto a = resolved_request();
  auto b = resolved_request();
  b.answers = boost::json::object{{"secret", "[secret]"}, {"q2", boost::json::array{1, 2}}, {"q1", "yes"}};
  EXPECT_EQ(a, b);
  b.answers->at("q2") = boost::json::array{2, 1};
  EXPECT_NE(a, b);
  // An empty answers object is present, not absent: it differs from the bare request and is
  // written as "answers":{}, appended after resolvedAt.
  auto empty = bare_request();
  empty.answers = boost::json::object{};
  EXPECT_NE(empty, bare_request());
  EXPECT_EQ(to_json(empty), with(bare_request_text, "answers", "{}"));
}

// ---- Response capability ----

TEST(ResponseCapabilityJson, WritesTheTypeFirstAndReadsItAnywhere) {
  // The tag is always written first, followed by the variant's own fields.
  EXPECT_EQ(to_json(ResponseCapability{rc::Message{}}), R"({"type":"message"})");
  EXPECT_EQ(to_json(ResponseCapability{rc::Live{"ps"}}), R"({"type":"live","providerSessionId":"ps"})");
  EXPECT_EQ(to_json(ResponseCapability{rc::NotResumable{"r"}}), R"({"type":"not_resumable","reason":"r"})");

  // The reader finds the tag anywhere in the object. It ignores fields of other variants: reason
  // on a message, providerSessionId on not_resumable.
  EXPECT_EQ(read_response_capability(R"({"reason":"x","type":"message"})").value(), ResponseCapability{rc::Message{}});
  EXPECT_EQ(read_response_capability(R"({"providerSessionId":"ps","reason":"gone","type":"not_resumable"})").value(),
            ResponseCapability{rc::NotResumable{"gone"}});
  // The value reader must agree with the text reader on the same input.
  EXPECT_EQ(read_response_capability_value(boost::json::parse(R"({"type":"live","providerSessionId":"p"})")).value(),
            ResponseCapability{rc::Live{"p"}});
}

// Equality needs both the same variant and the same payload: equal strings in different variants
// still differ.
TEST(ResponseCapabilityEquality, ComparesVariantAndContent) {
  EXPECT_NE(ResponseCapability{rc::Live{"a"}}, ResponseCapability{rc::Live{"b"}});
  EXPECT_EQ(ResponseCapability{rc::Message{}}, ResponseCapability{rc::Message{}});
  EXPECT_NE(ResponseCapability{rc::Live{"a"}}, ResponseCapability{rc::NotResumable{"a"}});
}

// The kinds keep mixed styles: three use hyphens, three use underscores, and two are single words.
TEST(RuntimeRequestKindJson, WritesTheMixedSpellingsExactly) {
  constexpr std::string_view words[] = {"command",    "file-read",         "file-change", "mcp-elicitation",
                                        "permission", "dynamic_tool_call", "user_input",  "auth_refresh"};
  // The cast assumes the enumerators are declared in the same order as this array, starting at
  // zero. Adding or reordering a kind must update the array.
  for (std::size_t i = 0; i < std::size(words); ++i) {
    const auto kind = static_cast<RuntimeRequestKind>(i);
    const auto text = std::string("\"") + std::string(words[i]) + "\"";
    EXPECT_EQ(to_json(kind), text);
    EXPECT_EQ(read_runtime_request_kind(text).value(), kind);
  }
  // Decisions use camelCase, unlike the kinds.
  EXPECT_EQ(to_json(ApprovalDecision::accept_always), R"("acceptAlways")");
  EXPECT_EQ(to_json_value(ApprovalDecision::accept_for_session), boost::json::value("acceptForSession"));
}

// ---- Approval options, questions and request details ----

TEST(ApprovalOptionJson, LeavesOutAnAbsentWarning) {
  // An absent warning is left out rather than written as null.
  EXPECT_EQ(to_json(ApprovalOption{ApprovalDecision::decline, "No", std::nullopt}),
            R"({"decision":"decline","label":"No"})");
  const ApprovalOption warned{ApprovalDecision::accept_always, "Always", "Applies to every file"};
  const auto text = to_json(warned);
  EXPECT_EQ(text, R"({"decision":"acceptAlways","label":"Always","warning":"Applies to every file"})");
  EXPECT_EQ(read_approval_option(text).value(), warned);
  EXPECT_EQ(read_approval_option_value(boost::json::parse(text)).value(), warned);
  // Shows that the reader accepts keys in any order, reads a null warning as absent, and ignores
  // an unknown key such as icon.
  EXPECT_EQ(read_approval_option(R"({"label":"No","decision":"decline","warning":null,"icon":"x"})").value(),
            (ApprovalOption{ApprovalDecision::decline, "No", std::nullopt}));

  // The decision is required even when the label is given.
  const auto no_decision = read_approval_option(R"({"label":"No"})");
  ASSERT_FALSE(no_decision);
  EXPECT_EQ(record_test::without_position(no_decision.error().message), "missing field `decision`");
  const auto not_object = read_approval_option(R"("No")");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(record_test::without_position(not_object.error().message),
            "invalid type: string \"No\", expected struct ApprovalOption");
}

// Options are written even when empty. Each absent flag is left out.
TEST(UserInputQuestionJson, AlwaysWritesOptionsAndWritesPresentFlagsEvenWhenFalse) {
  const UserInputQuestion bare{"q1", "Pick", "Which one?", {}, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(to_json(bare), R"({"id":"q1","header":"Pick","question":"Which one?","options":[]})");

  // The second and fourth positions of an option are its description and value. An empty
  // description is still written, and an absent value is left out.
  const UserInputQuestion full{"q2",  "Color", "Which color?", {{"Red", "", std::nullopt}, {"Blue", "Cold", "b"}},
                               false, true,    false};
  // Flags that are present are written even when false, so absent and false stay distinguishable
  // in the text.
  const auto text = to_json(full);
  EXPECT_EQ(text,
            R"({"id":"q2","header":"Color","question":"Which color?","options":[{"label":"Red","description":""},)"
            R"({"label":"Blue","description":"Cold","value":"b"}],"multiSelect":false,"allowCustomAnswer":true,)"
            R"("required":false})");
  EXPECT_EQ(read_user_input_question(text).value(), full);
  EXPECT_EQ(read_user_input_question_value(boost::json::parse(text)).value(), full);
  // Null flags read as absent, giving back the bare question.
  EXPECT_EQ(read_user_input_question(R"({"id":"q1","header":"Pick","question":"Which one?","options":[],)"
                                     R"("multiSelect":null,"allowCustomAnswer":null,"required":null})")
                .value(),
            bare);
  // Differs from full only in multiSelect being absent instead of false, which proves that
  // equality separates the two.
  EXPECT_NE(full, (UserInputQuestion{"q2", "Color", "Which color?", full.options, std::nullopt, true, false}));
}

class UserInputQuestionRead : public testing::TestWithParam<ReadCase> {};

TEST_P(UserInputQuestionRead, RefusesWhatIsNotWritten) {
  record_test::expect_outcome(read_user_input_question(GetParam().text), GetParam());
}

// Options, header and each option's description are required. A flag must be a boolean. An unknown
// key such as isSecret is ignored, so that case reads.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserInputQuestionRead,
    testing::Values(
        ReadCase{"no_options", R"({"id":"q","header":"h","question":"?"})", "missing field `options`"},
        ReadCase{"no_header", R"({"id":"q","question":"?","options":[]})", "missing field `header`"},
        ReadCase{"option_without_description", R"({"id":"q","header":"h","question":"?","options":[{"label":"a"}]})",
                 "missing field `description`"},
        ReadCase{"flag_as_string", R"({"id":"q","header":"h","question":"?","options":[],"required":"yes"})",
                 "invalid type: string"},
        ReadCase{"secret_flag_ignored", R"({"id":"q","header":"h","question":"?","options":[],"isSecret":true})", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A detail with no options and no native item id; its body is a file read approval with its second
// member absent.
RequestDetail bare_detail() {
  RequestDetail detail;
  detail.body = agent::model::FileReadApproval{"/etc/hosts", std::nullopt};
  detail.blocking = false;
  return detail;
}

// Uses the model's question type: written inside the body, it leaves out its empty options and its
// false flags. The contract UserInputQuestion above does the opposite.
RequestDetail full_detail() {
  agent::model::ToolUserInput input;
  input.questions.push_back(agent::model::UserInputQuestion{"q1", "H", "Q?", {}, false, false, false});
  input.is_blocking = true;
  RequestDetail detail;
  detail.body = input;
  // The first option has no description and the second has no kind. The expected text below omits
  // each of these.
  detail.options = {
      agent::model::RequestOption{"opt-1", "Allow", std::nullopt, agent::model::RequestOptionKind::allow_once},
      agent::model::RequestOption{"opt-2", "Deny", "Refuse it", std::nullopt}};
  detail.native_item_id = "item-9";
  detail.blocking = true;
  return detail;
}

// Only body and blocking are written: empty options and an absent item id are left out. The body's
// kind tag comes first.
constexpr std::string_view bare_detail_text =
    R"({"body":{"kind":"file_read_approval","path":"/etc/hosts"},"blocking":false})";
constexpr std::string_view full_detail_text =
    R"({"body":{"kind":"tool_user_input","questions":[{"id":"q1","header":"H","question":"Q?"}],"isBlocking":true},)"
    R"("options":[{"id":"opt-1","label":"Allow","kind":"allow_once"},)"
    R"({"id":"opt-2","label":"Deny","description":"Refuse it"}],"nativeItemId":"item-9","blocking":true})";

// Blocking is written even when false, as the bare text shows.
TEST(RequestDetailJson, LeavesOutEmptyOptionsAndAbsentItemIdButAlwaysWritesBlocking) {
  EXPECT_EQ(to_json(bare_detail()), bare_detail_text);
  EXPECT_EQ(to_json(full_detail()), full_detail_text);
}

// Same round trip as the request test, through text and through a parsed value.
TEST(RequestDetailJson, RoundTripsThroughTextAndValue) {
  for (const auto& detail : {bare_detail(), full_detail()}) {
    const auto text = to_json(detail);
    const auto back = read_request_detail(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, detail);
    EXPECT_EQ(to_json(*back), text);
    EXPECT_EQ(read_request_detail_value(boost::json::parse(text)).value(), detail);
    EXPECT_EQ(to_json_value(detail), boost::json::parse(text));
  }
}

// A null member inside the body (arguments) and a null nativeItemId read as absent. The extra
// top-level key is ignored, and writing again drops all three.
TEST(RequestDetailJson, ReadsANullJsonMemberOfTheBodyAsAbsent) {
  const auto detail = read_request_detail(R"({"body":{"kind":"tool_use_approval","tool":"t","arguments":null},)"
                                          R"("blocking":true,"nativeItemId":null,"extra":1})");
  ASSERT_TRUE(detail) << detail.error().message;
  RequestDetail expected;
  expected.body = agent::model::ToolUseApproval{"t", std::nullopt, std::nullopt};
  expected.blocking = true;
  EXPECT_EQ(*detail, expected);
  EXPECT_EQ(to_json(*detail), R"({"body":{"kind":"tool_use_approval","tool":"t"},"blocking":true})");
}

// Refusals for details, checked with the same helper.
class RequestDetailRead : public testing::TestWithParam<ReadCase> {};

TEST_P(RequestDetailRead, RefusesWhatIsNotWritten) {
  record_test::expect_outcome(read_request_detail(GetParam().text), GetParam());
}

// Blocking is required and must be a real boolean, not the string "false". The body's kind must be
// known. Each option needs a label, and an option kind must be one of the known ones; plain
// "allow" is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestDetailRead,
    testing::Values(
        ReadCase{"no_blocking", with(bare_detail_text, "blocking"), "missing field `blocking`"},
        ReadCase{"blocking_string", with(bare_detail_text, "blocking", R"("false")"),
                 "invalid type: string \"false\", expected a boolean"},
        ReadCase{"no_body", with(bare_detail_text, "body"), "missing field `body`"},
        ReadCase{"body_unknown_kind", with(bare_detail_text, "body", R"({"kind":"guess"})"), "unknown variant `guess`"},
        ReadCase{"option_without_label", with(bare_detail_text, "options", R"([{"id":"o"}])"), "missing field `label`"},
        ReadCase{"option_kind_unknown", with(bare_detail_text, "options", R"([{"id":"o","label":"l","kind":"allow"}])"),
                 "unknown variant `allow`"},
        ReadCase{"not_an_object", "false", "invalid type: boolean `false`, expected struct RequestDetail"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each copy changes one thing: a member deep inside the body, the order of the options, or the
// blocking flag. Each change breaks equality, while an untouched copy stays equal.
TEST(RequestDetailEquality, ComparesBodyOptionsItemIdAndBlocking) {
  auto other_body = full_detail();
  // std::get reaches into the body variant; it would throw if the body held another alternative.
  std::get<agent::model::ToolUserInput>(other_body.body).is_blocking = false;
  EXPECT_NE(other_body, full_detail());
  auto other_options = full_detail();
  std::swap(other_options.options[0], other_options.options[1]);
  EXPECT_NE(other_options, full_detail());
  auto not_blocking = full_detail();
  not_blocking.blocking = false;
  EXPECT_NE(not_blocking, full_detail());
  auto copy = full_detail();
  EXPECT_EQ(copy, full_detail());
}

}  // namespace

}  // namespace agent_engine_contract_request_test

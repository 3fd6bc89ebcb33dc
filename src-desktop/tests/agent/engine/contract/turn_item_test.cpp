/*
 * Checks the turn item codec: how an item's common fields and its one kind-specific body are
 * written, read back and compared. item_with builds an item whose optional common fields are all
 * empty, so every body case can share the fixed prefix bare_common. expect_round_trip writes the
 * item to exact golden text, reads it back from text and from a parsed value tree, expects both
 * results to equal the item, and writes again. The read tables run each input through both readers
 * and compare what is written back, or the error message. Duplicate keys are tested on text alone,
 * and equality is tested on kind, common fields and JSON content.
 */
#include "agent/engine/contract/turn_item.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::engine::contract {
namespace agent_engine_contract_turn_item_test {
namespace {

using time::DateTimeUtc;

// Wraps a request body and its blocking flag into a RequestDetail, for the body cases that carry a
// detail.
RequestDetail detail_of(model::RequestBody body, bool blocking) {
  RequestDetail detail;
  detail.body = std::move(body);
  detail.blocking = blocking;
  return detail;
}

// Milliseconds since the epoch. Offsets from it give the other times, e.g. t0 - 2000 writes as
// 11:59:58.123.
constexpr std::int64_t t0 = 1'719'748'800'123;  // 2024-06-30T12:00:00.123Z

// Every optional common field absent; the common part is then always this text.
TurnItem item_with(TurnItemBody body) {
  // Only the common fields an item needs are set: status completed, ordinal 3 and updatedAt t0.
  // Everything else stays empty, so the common text never changes between body cases.
  TurnItem item;
  item.id = "item-1";
  item.thread_id = "thread-1";
  item.ordinal = 3;
  item.status = WorkStatus::completed;
  item.updated_at = DateTimeUtc::from_ms(t0);
  item.body = std::move(body);
  return item;
}

// The text item_with writes before its body. Each empty common optional is written as null, while
// an empty tool source is left out, and the trailing comma lets a body's keys be appended
// directly.
constexpr std::string_view bare_common =
    R"({"id":"item-1","threadId":"thread-1","runId":null,"nodeId":null,"providerThreadId":null,)"
    R"("providerTurnId":null,"nativeItemRef":null,"parentItemId":null,"ordinal":3,"status":"completed",)"
    R"("title":null,"startedAt":null,"completedAt":null,"updatedAt":"2024-06-30T12:00:00.123Z",)";

// Writes the item, checks the text, reads it back (from text and from a value tree) equal and
// writes it again unchanged.
void expect_round_trip(const TurnItem& item, const std::string& golden) {
  // Checks the exact text, then reads it back from a value tree and from text. Both reads must
  // equal the item, writing the text-read item again must give the same text, and to_value must
  // match the parsed text.
  const std::string text = write(item);
  EXPECT_EQ(text, golden);
  const auto from_value = read_turn_item_value(boost::json::parse(text));
  ASSERT_TRUE(from_value.has_value()) << from_value.error().message;
  EXPECT_EQ(*from_value, item);
  const auto from_text = read_turn_item(text);
  ASSERT_TRUE(from_text.has_value()) << from_text.error().message;
  EXPECT_EQ(*from_text, item);
  EXPECT_EQ(write(*from_text), text);
  EXPECT_EQ(to_value(item), boost::json::parse(text));
}

TEST(TurnItemWrite, CommonFieldsAllPresentWithToolSourceFirst) {
  // An exit code of -1 with outputIndicatesFailure false shows that the flag is written as given;
  // nothing here derives it from the code.
  TurnItem item = item_with(
      CommandExecutionBody{.input = "ls", .output = "a\nb", .output_indicates_failure = false, .exit_code = -1});
  item.tool_source = ToolActivitySource{.key = "chrome", .name = "Chrome", .kind = ToolActivitySourceKind::browser};
  item.run_id = "run-1";
  item.node_id = "node-1";
  item.provider_thread_id = "pt-1";
  item.provider_turn_id = "turn-1";
  // fingerprint is nullopt, and the golden text has no fingerprint key, so an empty fingerprint is
  // left out rather than written as null.
  item.native_item_ref = ProviderRef{.driver = "codex",
                                     .native_id = "n-1",
                                     .strength = NativeRefStrength::weak,
                                     .fingerprint = std::nullopt,
                                     .ordinal = 4};
  item.parent_item_id = "item-0";
  item.status = WorkStatus::failed;
  item.title = "List files";
  item.started_at = DateTimeUtc::from_ms(t0 - 2000);
  item.completed_at = DateTimeUtc::from_ms(t0 - 1000);
  // toolSource is written before id, ahead of every other common key, and the body's type comes
  // after updatedAt.
  expect_round_trip(
      item,
      R"({"toolSource":{"key":"chrome","name":"Chrome","kind":"browser"},"id":"item-1","threadId":"thread-1",)"
      R"("runId":"run-1","nodeId":"node-1","providerThreadId":"pt-1","providerTurnId":"turn-1",)"
      R"("nativeItemRef":{"driver":"codex","nativeId":"n-1","strength":"weak","ordinal":4},"parentItemId":"item-0",)"
      R"("ordinal":3,"status":"failed","title":"List files","startedAt":"2024-06-30T11:59:58.123Z",)"
      R"("completedAt":"2024-06-30T11:59:59.123Z","updatedAt":"2024-06-30T12:00:00.123Z",)"
      R"("type":"command_execution","input":"ls","output":"a\nb","outputIndicatesFailure":false,"exitCode":-1})");
}

// One body kind: a name for the test output, the body, and the exact text its keys write after
// bare_common.
struct BodyCase {
  const char* name;
  TurnItemBody body;
  std::string_view text;  // the body's keys after the common part
};

// Lets the test framework print a case by its name in parameterised test output, instead of
// dumping the struct's bytes.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

std::vector<BodyCase> body_cases() {
  // Keys given out of order (b before a, y before x) so the dynamic tool case shows that the
  // written input sorts object keys at every level.
  boost::json::value args = boost::json::parse(R"({"b":[1,2],"a":{"y":null,"x":true}})");
  // Defaults shown by the rows: a handoff without lists writes [] and strategy
  // delta_since_target_last_seen. A user message defaults to createdBy user and creationSource
  // web. A subagent defaults to provider_native and writes childThreadId and result as null. A
  // compaction writes driver null and keeps the largest 64-bit count exactly. An error writes
  // code, retryable and retryDelayMs as null. A file change tells no list from an empty one, and
  // an empty web result writes {}.
  return {
      {"handoff with summary",
       HandoffBody{.context_handoff_id = "h-1",
                   .from_provider_thread_ids = {"pt-1", "pt-2"},
                   .to_provider_thread_id = "pt-3",
                   .from_provider_instance_ids = {"codex"},
                   .to_provider_instance_id = "claude",
                   .strategy = HandoffStrategy::full_thread_summary,
                   .summary = "so far"},
       R"("type":"handoff","contextHandoffId":"h-1","fromProviderThreadIds":["pt-1","pt-2"],)"
       R"("toProviderThreadId":"pt-3","fromProviderInstanceIds":["codex"],"toProviderInstanceId":"claude",)"
       R"("strategy":"full_thread_summary","summary":"so far"})"},
      {"handoff without summary, empty lists",
       HandoffBody{.context_handoff_id = "h-1", .to_provider_thread_id = "pt-3", .to_provider_instance_id = "claude"},
       R"("type":"handoff","contextHandoffId":"h-1","fromProviderThreadIds":[],"toProviderThreadId":"pt-3",)"
       R"("fromProviderInstanceIds":[],"toProviderInstanceId":"claude","strategy":"delta_since_target_last_seen"})"},
      {"user message without attachments, sender or context",
       UserMessageBody{
           .message_id = "m-1", .input_intent = UserMessageInputIntent::promoted_queued_to_steer, .text = "hi"},
       R"("type":"user_message","createdBy":"user","creationSource":"web","messageId":"m-1",)"
       R"("inputIntent":"promoted_queued_to_steer","text":"hi","attachments":[]})"},
      {"user message with everything",
       UserMessageBody{
           .created_by = Actor::agent,
           .creation_source = CreationSource::server,
           .message_id = "m-1",
           .sender_thread_id = "thread-0",
           .input_intent = UserMessageInputIntent::queued_turn,
           .text = "hi",
           .attachments = {ImageAttachment{.id = "a", .name = "p.png", .mime_type = "image/png", .size_bytes = 1}},
           .context = MessageContext{.version = 1, .records = {}}},
       R"("type":"user_message","createdBy":"agent","creationSource":"server","messageId":"m-1",)"
       R"("senderThreadId":"thread-0","inputIntent":"queued_turn","text":"hi","attachments":[{"type":"image",)"
       R"("id":"a","name":"p.png","mimeType":"image/png","sizeBytes":1}],"context":{"version":1,"records":[]}})"},
      {"assistant message", AssistantMessageBody{.message_id = "m-2", .text = "ok", .streaming = true},
       R"("type":"assistant_message","messageId":"m-2","text":"ok","streaming":true})"},
      {"reasoning", ReasoningBody{.text = "hmm", .streaming = false},
       R"("type":"reasoning","text":"hmm","streaming":false})"},
      {"proposed plan", ProposedPlanBody{.plan_id = "plan-1", .markdown = "# P", .streaming = true},
       R"("type":"proposed_plan","planId":"plan-1","markdown":"# P","streaming":true})"},
      {"todo list with explanation",
       TodoListBody{.plan_id = "plan-1", .steps = {{"s", "do", PlanStepStatus::pending}}, .explanation = "why"},
       R"("type":"todo_list","planId":"plan-1","steps":[{"id":"s","text":"do","status":"pending"}],)"
       R"("explanation":"why"})"},
      {"user input request keeps its detail",
       UserInputRequestBody{
           .request_id = "rr-1",
           .questions = {UserInputQuestion{.id = "q",
                                           .header = "H",
                                           .question = "Which?",
                                           .options = {{.label = "A", .description = "", .value = std::nullopt}},
                                           .multi_select = true}},
           .detail = detail_of(model::FileReadApproval{.path = "/x"}, true)},
       R"("type":"user_input_request","requestId":"rr-1","questions":[{"id":"q","header":"H","question":"Which?",)"
       R"("options":[{"label":"A","description":""}],"multiSelect":true}],)"
       R"("detail":{"body":{"kind":"file_read_approval","path":"/x"},"blocking":true}})"},
      {"user input request without detail", UserInputRequestBody{.request_id = "rr-1", .questions = {}},
       R"("type":"user_input_request","requestId":"rr-1","questions":[]})"},
      {"file change with an empty list of changes",
       FileChangeBody{.file_name = "a.txt", .changes = std::vector<FileChangeDetail>{}},
       R"("type":"file_change","fileName":"a.txt","changes":[]})"},
      {"file change without a list", FileChangeBody{.file_name = "a.txt"},
       R"("type":"file_change","fileName":"a.txt"})"},
      {"file change with everything",
       FileChangeBody{
           .file_name = "b.txt",
           .additions = 2,
           .deletions = 0,
           .diff_str = "@@",
           .changes =
               std::vector<FileChangeDetail>{{.operation = "move", .path = "b.txt", .old_path = "a.txt", .diff = "@@"},
                                             {.operation = "update", .path = "c.txt"}}},
       R"("type":"file_change","fileName":"b.txt","additions":2,"deletions":0,"diffStr":"@@","changes":[)"
       R"({"operation":"move","path":"b.txt","oldPath":"a.txt","diff":"@@"},{"operation":"update","path":"c.txt"}]})"},
      {"command execution with input only", CommandExecutionBody{.input = "make"},
       R"("type":"command_execution","input":"make"})"},
      {"file search with only its type", FileSearchBody{}, R"("type":"file_search"})"},
      {"file search with results",
       FileSearchBody{
           .pattern = "*.cpp",
           .results = std::vector<FileSearchResult>{{.file_name = "a.cpp", .line = 4, .column = 0, .preview = "int"},
                                                    {.file_name = "b.cpp"}}},
       R"("type":"file_search","pattern":"*.cpp","results":[{"fileName":"a.cpp","line":4,"column":0,)"
       R"("preview":"int"},{"fileName":"b.cpp"}]})"},
      {"web search with only its type", WebSearchBody{}, R"("type":"web_search"})"},
      {"web search with an empty result",
       WebSearchBody{.patterns = std::vector<std::string>{"c++ expected"},
                     .results = std::vector<WebSearchResult>{{}, {.title = "T", .url = "https://x", .snippet = "s"}}},
       R"("type":"web_search","patterns":["c++ expected"],"results":[{},{"title":"T","url":"https://x",)"
       R"("snippet":"s"}]})"},
      {"approval request with its two required keys only",
       ApprovalRequestBody{.request_id = "rr-2", .request_kind = RuntimeRequestKind::file_change},
       R"("type":"approval_request","requestId":"rr-2","requestKind":"file-change"})"},
      {"approval request with everything",
       ApprovalRequestBody{.request_id = "rr-2",
                           .request_kind = RuntimeRequestKind::dynamic_tool_call,
                           .prompt = "Run?",
                           .app_name = "tool",
                           .options = std::vector<ApprovalOption>{{.decision = ApprovalDecision::accept_for_session,
                                                                   .label = "Yes",
                                                                   .warning = "careful"}},
                           .detail = detail_of(model::FileReadApproval{.path = "/y"}, false)},
       R"("type":"approval_request","requestId":"rr-2","requestKind":"dynamic_tool_call","prompt":"Run?",)"
       R"("appName":"tool","options":[{"decision":"acceptForSession","label":"Yes","warning":"careful"}],)"
       R"("detail":{"body":{"kind":"file_read_approval","path":"/y"},"blocking":false}})"},
      {"checkpoint",
       CheckpointBody{.checkpoint_id = "cp-1",
                      .scope_id = "sc-1",
                      .files = {{.path = "a", .kind = "modified", .additions = 1, .deletions = 2}}},
       R"("type":"checkpoint","checkpointId":"cp-1","scopeId":"sc-1","files":[{"path":"a","kind":"modified",)"
       R"("additions":1,"deletions":2}]})"},
      {"run interrupt request", RunInterruptRequestBody{.message = "stop"},
       R"("type":"run_interrupt_request","message":"stop"})"},
      {"run interrupt result", RunInterruptResultBody{.message = "stopped"},
       R"("type":"run_interrupt_result","message":"stopped"})"},
      {"system notice with code and level",
       SystemNoticeBody{.message = "rerouted", .code = "model/rerouted", .level = model::NoticeLevel::warning},
       R"("type":"system_notice","message":"rerouted","code":"model/rerouted","level":"warning"})"},
      {"system notice bare", SystemNoticeBody{.message = "hello"}, R"("type":"system_notice","message":"hello"})"},
      {"error without retry",
       ErrorBody{.failure = ProviderFailure{.class_ = ProviderFailureClass::usage_limit, .message = "limit"}},
       R"("type":"error","failure":{"class":"usage_limit","message":"limit","code":null,"retryable":null}})"},
      {"error with retry",
       ErrorBody{.failure = ProviderFailure{.class_ = ProviderFailureClass::transport_error,
                                            .message = "reset",
                                            .code = "ECONNRESET",
                                            .retryable = true},
                 .retry = ProviderRetry{.attempt = 2, .max_attempts = 5, .retry_delay_ms = std::nullopt}},
       R"("type":"error","failure":{"class":"transport_error","message":"reset","code":"ECONNRESET",)"
       R"("retryable":true},"retry":{"attempt":2,"maxAttempts":5,"retryDelayMs":null}})"},
      {"compaction with everything absent", CompactionBody{}, R"("type":"compaction","driver":null})"},
      {"compaction with everything",
       CompactionBody{.driver = "codex",
                      .summary = "s",
                      .before_token_count = 18'446'744'073'709'551'615u,
                      .after_token_count = 0},
       R"("type":"compaction","driver":"codex","summary":"s","beforeTokenCount":18446744073709551615,)"
       R"("afterTokenCount":0})"},
      {"subagent with nothing optional",
       SubagentBody{.subagent_id = "sa-1",
                    .origin = SubagentOrigin::app_owned,
                    .driver = "claude",
                    .provider_instance_id = "claude-1",
                    .prompt = "look"},
       R"("type":"subagent","subagentId":"sa-1","origin":"app_owned","driver":"claude",)"
       R"("providerInstanceId":"claude-1","childThreadId":null,"prompt":"look","result":null})"},
      {"subagent with everything",
       SubagentBody{.subagent_id = "sa-1",
                    .driver = "codex",
                    .provider_instance_id = "codex-1",
                    .child_thread_id = "thread-2",
                    .prompt = "look",
                    .progress = "half",
                    .result = "done"},
       R"("type":"subagent","subagentId":"sa-1","origin":"provider_native","driver":"codex",)"
       R"("providerInstanceId":"codex-1","childThreadId":"thread-2","prompt":"look","progress":"half",)"
       R"("result":"done"})"},
      {"dynamic tool with a null input and nothing else", DynamicToolBody{.input = nullptr},
       R"("type":"dynamic_tool","toolName":null,"input":null})"},
      {"dynamic tool with everything",
       DynamicToolBody{.tool_name = "search", .viewed_image_path = "/tmp/a.png", .input = args, .output = "42"},
       R"("type":"dynamic_tool","toolName":"search","viewedImagePath":"/tmp/a.png",)"
       R"("input":{"a":{"x":true,"y":null},"b":[1,2]},"output":"42"})"},
  };
}

class TurnItemBodyWrite : public testing::TestWithParam<BodyCase> {};

TEST_P(TurnItemBodyWrite, GoldenTextReadsBackEqual) {
  // Appends the case's body text to the fixed common prefix, since item_with keeps every common
  // optional empty.
  expect_round_trip(item_with(GetParam().body), std::string(bare_common) + std::string(GetParam().text));
}

// Creates one test per row of body_cases, each named by PrintTo.
INSTANTIATE_TEST_SUITE_P(Bodies, TurnItemBodyWrite, testing::ValuesIn(body_cases()));

TEST(TurnItemBodyWrite, EveryKindHasAGolden) {
  // One flag per kind position, twenty in all, matching the twenty kinds the reader lists in
  // all_twenty.
  std::vector<bool> seen(20, false);
  // index() is the body's position among the kinds, so a kind with no golden row leaves its flag
  // false and the next loop names its position.
  for (const auto& c : body_cases()) seen[c.body.index()] = true;
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "kind " << i;
}

// Inputs read from text (and, where the text has no duplicate key, from a value tree: both must
// agree); a row gives the item written back or the reader's message without its position.
struct ReadCase {
  // One input, and either the item written after reading it or "error: " and the message without
  // its position.
  const char* name;
  std::string input;
  std::string want;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Cuts at the last " at line ", where the text reader's position suffix starts; a message without
// one is returned unchanged.
std::string strip_position(std::string message) {
  const auto at = message.rfind(" at line ");
  if (at != std::string::npos) message.resize(at);
  return message;
}

std::string read_and_write_text(std::string_view input) {
  const auto item = read_turn_item(input);
  // Only the text reader's message is stripped, because the value reader has no text position to
  // report.
  if (!item) return "error: " + strip_position(item.error().message);
  return write(*item);
}

std::string read_and_write_value(std::string_view input) {
  const auto item = read_turn_item_value(boost::json::parse(input));
  if (!item) return "error: " + item.error().message;
  return write(*item);
}

// The common keys of a minimal input, and what a minimal item writes for them.
const std::string common_in =
    R"("id":"i","threadId":"t","ordinal":1,"status":"running","updatedAt":"2024-06-30T12:00:00Z")";
// What a minimal item writes for common_in. updatedAt was given without a fraction and comes back
// with .000, and every empty common optional comes back as null.
const std::string common_out =
    R"({"id":"i","threadId":"t","runId":null,"nodeId":null,"providerThreadId":null,"providerTurnId":null,)"
    R"("nativeItemRef":null,"parentItemId":null,"ordinal":1,"status":"running","title":null,"startedAt":null,)"
    R"("completedAt":null,"updatedAt":"2024-06-30T12:00:00.000Z",)";

// Wraps common keys and body keys into one input object, so a row's type key comes after the
// common keys.
std::string in(std::string_view body) { return "{" + common_in + "," + std::string(body) + "}"; }
// common_out already opens the object and ends with a comma, so this only appends the body and
// closes it.
std::string out(std::string_view body) { return common_out + std::string(body) + "}"; }

// The tail of the unknown-kind message: the twenty kind words in position order, which
// type-by-index rows count against.
const std::string all_twenty =
    "expected one of `handoff`, `user_message`, `assistant_message`, `reasoning`, `proposed_plan`, `todo_list`, "
    "`user_input_request`, `file_change`, `command_execution`, `file_search`, `web_search`, `approval_request`, "
    "`checkpoint`, `run_interrupt_request`, `run_interrupt_result`, `system_notice`, `error`, `compaction`, "
    "`subagent`, `dynamic_tool`";

// A user message with intent steer written back. The word form and the one-key map form of the
// intent both read to this.
const std::string steer_out =
    out(R"("type":"user_message","createdBy":"user","creationSource":"web","messageId":"m","inputIntent":"steer",)"
        R"("text":"x","attachments":[])");

std::vector<ReadCase> read_cases() {
  // type may come first, last or among the common keys. By index, 18 is subagent, the nineteenth
  // word in all_twenty, and 20 is past the last index. Common keys are checked before the body and
  // named in declaration order. Unknown keys are dropped, null optional lists read as absent, and
  // exit codes must fit 32 bits. A tool source or change detail may be a positional array, but it
  // must hold every required element.
  return {
      {"type first", R"({"type":"reasoning","text":"r","streaming":false,)" + common_in + "}",
       out(R"("type":"reasoning","text":"r","streaming":false)")},
      {"type last", "{" + common_in + R"(,"text":"r","streaming":false,"type":"reasoning"})",
       out(R"("type":"reasoning","text":"r","streaming":false)")},
      {"type among the common keys",
       R"({"id":"i","text":"r","type":"reasoning","threadId":"t","ordinal":1,"streaming":false,"status":"running",)"
       R"("updatedAt":"2024-06-30T12:00:00Z"})",
       out(R"("type":"reasoning","text":"r","streaming":false)")},
      {"type by position",
       in(R"("type":18,"subagentId":"s","origin":"app_owned","driver":"d",)"
          R"("providerInstanceId":"p","prompt":"go")"),
       out(R"("type":"subagent","subagentId":"s","origin":"app_owned","driver":"d","providerInstanceId":"p",)"
           R"("childThreadId":null,"prompt":"go","result":null)")},
      {"type position out of range", in(R"("type":20)"),
       "error: invalid value: integer `20`, expected variant index 0 <= i < 20"},
      {"unknown type", in(R"("type":"tool_call")"), "error: unknown variant `tool_call`, " + all_twenty},
      {"no type", in(R"("text":"r")"), "error: missing field `type`"},
      {"unknown keys in the common part and the body are dropped",
       in(R"("note":1,"type":"web_search","query":"q","patterns":null,"results":null)"), out(R"("type":"web_search")")},
      {"the first missing common key", R"({"threadId":"t","ordinal":1,"status":"running","type":"reasoning"})",
       "error: missing field `id`"},
      {"common keys are checked before the body",
       R"({"id":"i","threadId":"t","ordinal":1,"updatedAt":"2024-06-30T12:00:00Z","type":"subagent"})",
       "error: missing field `status`"},
      {"a body's first missing key", in(R"("type":"subagent","origin":"app_owned")"),
       "error: missing field `subagentId`"},
      {"user message without attachments",
       in(R"("type":"user_message","createdBy":"user","creationSource":"web","messageId":"m","inputIntent":"steer",)"
          R"("text":"x")"),
       "error: missing field `attachments`"},
      {"input intent as a word",
       in(R"("type":"user_message","createdBy":"user","creationSource":"web","messageId":"m","inputIntent":"steer",)"
          R"("text":"x","attachments":[])"),
       steer_out},
      {"input intent as a one-key map",
       in(R"("type":"user_message","createdBy":"user","creationSource":"web","messageId":"m",)"
          R"("inputIntent":{"steer":null},"text":"x","attachments":[])"),
       steer_out},
      {"input intent by position",
       in(R"("type":"user_message","createdBy":"user","creationSource":"web","messageId":"m","inputIntent":2,)"
          R"("text":"x","attachments":[])"),
       "error: invalid type: integer `2`, expected string or map"},
      {"unknown input intent",
       in(R"("type":"user_message","createdBy":"user","creationSource":"web","messageId":"m","inputIntent":"queued",)"
          R"("text":"x","attachments":[])"),
       "error: unknown variant `queued`, expected one of `turn_start`, `queued_turn`, `steer`, "
       "`promoted_queued_to_steer`"},
      {"dynamic tool: null output is absent, null input is kept, no tool name",
       in(R"("type":"dynamic_tool","output":null,"input":null)"),
       out(R"("type":"dynamic_tool","toolName":null,"input":null)")},
      {"dynamic tool without input", in(R"("type":"dynamic_tool","toolName":"t")"), "error: missing field `input`"},
      {"exit code beyond 32 bits", in(R"("type":"command_execution","input":"x","exitCode":2147483648)"),
       "error: invalid value: integer `2147483648`, expected i32"},
      {"exit code with a fraction", in(R"("type":"command_execution","input":"x","exitCode":1.5)"),
       "error: invalid type: floating point `1.5`, expected i32"},
      {"exit code at its lower bound", in(R"("type":"command_execution","input":"x","exitCode":-2147483648)"),
       out(R"("type":"command_execution","input":"x","exitCode":-2147483648)")},
      {"input of the wrong type", in(R"("type":"command_execution","input":5)"),
       "error: invalid type: integer `5`, expected a string"},
      {"results of the wrong type", in(R"("type":"file_search","results":{})"),
       "error: invalid type: map, expected a sequence"},
      {"change detail without operation and path", in(R"("type":"file_change","fileName":"f","changes":[{}])"),
       "error: missing field `operation`"},
      {"change detail with operation only",
       in(R"("type":"file_change","fileName":"f","changes":[{"operation":"add"}])"), "error: missing field `path`"},
      {"change detail as an array without its optional tail",
       in(R"("type":"file_change","fileName":"f","changes":[["update","f"]])"),
       out(R"("type":"file_change","fileName":"f","changes":[{"operation":"update","path":"f"}])")},
      {"change detail array ending before a required value",
       in(R"("type":"file_change","fileName":"f","changes":[["update"]])"),
       "error: invalid length 1, expected struct FileChangeDetail with 4 elements"},
      {"change detail of another type", in(R"("type":"file_change","fileName":"f","changes":["f"])"),
       "error: invalid type: string \"f\", expected struct FileChangeDetail"},
      {"search result with a negative line", in(R"("type":"file_search","results":[{"fileName":"f","line":-1}])"),
       "error: invalid value: integer `-1`, expected u32"},
      {"search result with a null line", in(R"("type":"file_search","results":[{"fileName":"f","line":null}])"),
       out(R"("type":"file_search","results":[{"fileName":"f"}])")},
      {"web result of another type", in(R"("type":"web_search","results":[7])"),
       "error: invalid type: integer `7`, expected struct WebSearchResult"},
      {"tool source null", "{" + common_in + R"(,"toolSource":null,"type":"reasoning","text":"r","streaming":true})",
       out(R"("type":"reasoning","text":"r","streaming":true)")},
      {"tool source as an array",
       "{" + common_in + R"(,"toolSource":["k","n","computer"],"type":"reasoning","text":"r","streaming":true})",
       R"({"toolSource":{"key":"k","name":"n","kind":"computer"},)" + common_out.substr(1) +
           R"("type":"reasoning","text":"r","streaming":true})"},
      {"tool source array too short",
       "{" + common_in + R"(,"toolSource":["k","n"],"type":"reasoning","text":"r","streaming":true})",
       "error: invalid length 2, expected struct ToolActivitySource with 3 elements"},
      {"tool source of an unknown kind",
       "{" + common_in +
           R"(,"toolSource":{"key":"k","name":"n","kind":"tool"},"type":"reasoning","text":"r","streaming":true})",
       "error: unknown variant `tool`, expected one of `browser`, `computer`, `integration`"},
      {"tool source kind as a number",
       "{" + common_in +
           R"(,"toolSource":{"key":"k","name":"n","kind":1},"type":"reasoning","text":"r","streaming":true})",
       "error: invalid type: integer `1`, expected string or map"},
      {"tool source kind as a map of two keys",
       "{" + common_in +
           R"(,"toolSource":{"key":"k","name":"n","kind":{"browser":null,"computer":null}},"type":"reasoning",)"
           R"("text":"r",)"
           R"("streaming":true})",
       "error: invalid value: map, expected map with a single key"},
      {"tool source without name",
       "{" + common_in + R"(,"toolSource":{"key":"k"},"type":"reasoning","text":"r","streaming":true})",
       "error: missing field `name`"},
      {"tool source of another type",
       "{" + common_in + R"(,"toolSource":"k","type":"reasoning","text":"r","streaming":true})",
       "error: invalid type: string \"k\", expected struct ToolActivitySource"},
      {"ordinal below zero",
       R"({"id":"i","threadId":"t","ordinal":-1,"status":"running","updatedAt":"2024-06-30T12:00:00Z",)"
       R"("type":"reasoning"})",
       "error: invalid value: integer `-1`, expected u32"},
      {"a plan status is no work status",
       R"({"id":"i","threadId":"t","ordinal":1,"status":"superseded","updatedAt":"2024-06-30T12:00:00Z",)"
       R"("type":"reasoning"})",
       "error: unknown variant `superseded`, expected one of `idle`, `pending`, `running`, `waiting`, `completed`, "
       "`failed`, `cancelled`, `interrupted`"},
      {"approval request kind with an underscore",
       in(R"("type":"approval_request","requestId":"r","requestKind":"file_read")"),
       "error: unknown variant `file_read`, expected one of `command`, `file-read`, `file-change`, `mcp-elicitation`, "
       "`permission`, `dynamic_tool_call`, `user_input`, `auth_refresh`"},
      {"error body without failure", in(R"("type":"error","retry":{"attempt":1})"), "error: missing field `failure`"},
      {"checkpoint without files", in(R"("type":"checkpoint","checkpointId":"c","scopeId":"s")"),
       "error: missing field `files`"},
      {"native item reference without strength",
       "{" + common_in + R"(,"nativeItemRef":{"driver":"d"},"type":"reasoning","text":"r","streaming":true})",
       "error: missing field `strength`"},
      {"not an object", R"(["i","t"])", "error: invalid type: sequence, expected struct TurnItem"},
  };
}

class TurnItemRead : public testing::TestWithParam<ReadCase> {};

// Both readers must give the same result for every row. The value path parses the input first, so
// these rows hold no duplicate keys.
TEST_P(TurnItemRead, FromTextAndFromAValueTree) {
  EXPECT_EQ(read_and_write_text(GetParam().input), GetParam().want);
  EXPECT_EQ(read_and_write_value(GetParam().input), GetParam().want);
}

// Creates one test per read case, each named by PrintTo.
INSTANTIATE_TEST_SUITE_P(Cases, TurnItemRead, testing::ValuesIn(read_cases()));

// Duplicate keys are checked in the common part, at the body's type, among body keys and inside
// nested change details.
TEST(TurnItemRead, KeysGivenTwiceAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {in(R"("type":"command_execution","input":"a","input":"b")"), "duplicate field `input`"},
      {in(R"("type":"reasoning","type":"reasoning","text":"r","streaming":true)"), "duplicate field `type`"},
      {"{" + common_in + R"(,"id":"j","type":"reasoning","text":"r","streaming":true})", "duplicate field `id`"},
      {in(R"("type":"file_change","fileName":"f","changes":[{"operation":"a","path":"p","path":"q"}])"),
       "duplicate field `path`"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    const auto item = read_turn_item(input);
    // A parsed value tree keeps one value per key, so only the text reader is run here.
    ASSERT_FALSE(item.has_value());
    EXPECT_EQ(strip_position(item.error().message), want);
    // The raw message must carry a line and column, so a duplicate is reported where it appears in
    // the text.
    EXPECT_NE(item.error().message.find(" at line 1 column "), std::string::npos) << item.error().message;
  }
}

TEST(TurnItemEquality, KindCommonFieldsAndJsonContent) {
  const TurnItem request = item_with(RunInterruptRequestBody{.message = "stop"});
  // Two items built the same way are equal, so equality does not depend on object identity.
  EXPECT_EQ(request, item_with(RunInterruptRequestBody{.message = "stop"}));
  // The same fields under another kind are another item.
  EXPECT_NE(request, item_with(RunInterruptResultBody{.message = "stop"}));

  TurnItem other_ordinal = request;
  // Changing only the ordinal makes the items unequal.
  other_ordinal.ordinal = 4;
  EXPECT_NE(other_ordinal, request);
  TurnItem with_source = request;
  // Adding a tool source to an otherwise equal item makes it unequal, so the leading tool source
  // field also takes part in equality.
  with_source.tool_source = ToolActivitySource{.key = "k", .name = "n", .kind = ToolActivitySourceKind::integration};
  EXPECT_NE(with_source, request);

  // Tool arguments compare by content: member order does not matter, values do.
  const TurnItem a = item_with(DynamicToolBody{.input = boost::json::parse(R"({"x":1,"y":[true]})")});
  const TurnItem b = item_with(DynamicToolBody{.input = boost::json::parse(R"({"y":[true],"x":1})")});
  const TurnItem c = item_with(DynamicToolBody{.input = boost::json::parse(R"({"x":1,"y":[false]})")});
  // a and b differ only in member order, so tool inputs compare as JSON content.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // An output holding JSON null is present and differs from an absent output, matching the reader,
  // which keeps a null input but treats a null output as absent.
  const TurnItem null_output = item_with(DynamicToolBody{.input = nullptr, .output = boost::json::value(nullptr)});
  const TurnItem no_output = item_with(DynamicToolBody{.input = nullptr});
  EXPECT_NE(null_output, no_output);

  TurnItem no_changes = item_with(FileChangeBody{.file_name = "f"});
  TurnItem empty_changes = item_with(FileChangeBody{.file_name = "f", .changes = std::vector<FileChangeDetail>{}});
  // An absent change list and an empty one are unequal, as in writing, where one leaves the key
  // out and the other writes [].
  EXPECT_NE(no_changes, empty_changes);
}

}  // namespace
}  // namespace agent_engine_contract_turn_item_test
}  // namespace agent::engine::contract

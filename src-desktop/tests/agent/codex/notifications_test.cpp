/*
 * Tests translate_notification, which turns one Codex notification, a method name plus JSON
 * params, into zero or more AgentEvents. It reads and updates a PumpState holding the thread id,
 * the active turn, file changes per item and merged rate limits. The fixture passes a fixed now
 * that fills in missing times, and state persists across calls within a test, so call order
 * matters in the turn, file change and rate limit tests. Malformed or unknown input is expected to
 * give an empty event list rather than an error.
 */
#include "agent/codex/notifications.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agent/codex/state.hpp"

namespace agent::codex {
namespace agent_codex_notifications_test {
namespace {

using model::AgentEvent;
using model::Item;
using model::ItemBody;
using model::ItemStatus;
using Code = AgentEvent::ThreadStatus::Code;
using Events = std::vector<AgentEvent>;

// The time in milliseconds used for turns and items whose params carry none.
constexpr std::uint64_t now = 5'000;

// boost::json::parse throws on malformed text, so every literal given here must be valid JSON.
boost::json::value json(std::string_view text) { return boost::json::parse(text); }

class CodexNotifications : public testing::Test {
 protected:
  // Each call shares state and the fixed now, so results can depend on earlier calls in the same
  // test.
  Events on(std::string_view method, std::string_view params) {
    return translate_notification(method, json(params), state, now);
  }
  // Thread id "thr" is the thread_id expected in every Turn these tests build.
  PumpState state{"thr", 42};
};

// Shorthand for the status event that follows turn and thread changes.
AgentEvent status(Code code) { return AgentEvent::ThreadStatus{code}; }

TEST_F(CodexNotifications, ThreadStatusNameAndUsage) {
  struct Case {
    const char* method;
    const char* params;
    Events expected;
  };
  // An active status with waitingOnApproval becomes waiting, while an empty or missing flag list
  // stays active. notLoaded and null params give nothing. A thread name is passed on untrimmed but
  // dropped when it is only whitespace, including U+3000. Negative or fractional token counts fall
  // back to defaults, and the last block contributes only its totalTokens, placed after the
  // context window. Plan steps with an unknown status become pending, a missing step text becomes
  // empty, and a non-array plan gives no steps. Missing turn ids and diffs become empty strings,
  // and an unknown method gives nothing.
  const Case cases[] = {
      {"thread/status/changed", R"({"status":{"type":"idle"}})", {status(Code::idle)}},
      {"thread/status/changed", R"({"status":{"type":"active","activeFlags":[]}})", {status(Code::active)}},
      {"thread/status/changed", R"({"status":{"type":"active"}})", {status(Code::active)}},
      {"thread/status/changed", R"({"status":{"type":"active","activeFlags":["waitingOnApproval"]}})",
       {status(Code::waiting)}},
      {"thread/status/changed", R"({"status":{"type":"systemError"}})", {status(Code::error)}},
      {"thread/status/changed", R"({"status":{"type":"notLoaded"}})", {}},
      {"thread/status/changed", R"(null)", {}},
      {"thread/name/updated", R"({"threadName":"  Fix the build "})", {AgentEvent::TitleChanged{"  Fix the build "}}},
      {"thread/name/updated", R"({"threadName":" \t\u3000 "})", {}},
      {"thread/name/updated", R"({"threadName":null})", {}},
      {"thread/tokenUsage/updated",
       R"({"tokenUsage":{"total":{"inputTokens":10,"cachedInputTokens":2,"outputTokens":3,"reasoningOutputTokens":1,
                                 "totalTokens":13},"last":{"totalTokens":7},"modelContextWindow":200000}})",
       {AgentEvent::TokenUsageUpdated{{10, 2, 3, 1, 13, 200000, 7}}}},
      {"thread/tokenUsage/updated", R"({"tokenUsage":{"total":{"inputTokens":-1,"outputTokens":1.5}}})",
       {AgentEvent::TokenUsageUpdated{}}},
      {"turn/plan/updated",
       R"({"turnId":"u1","explanation":"why","plan":[{"step":"a","status":"completed"},{"step":"b","status":"inProgress"},
                                                   {"status":"pending"},{"step":"d","status":"weird"}]})",
       {AgentEvent::PlanUpdated{"why",
                                "u1",
                                {{"a", model::PlanStep::Status::completed},
                                 {"b", model::PlanStep::Status::in_progress},
                                 {"", model::PlanStep::Status::pending},
                                 {"d", model::PlanStep::Status::pending}}}}},
      {"turn/plan/updated", R"({"plan":{}})", {AgentEvent::PlanUpdated{std::nullopt, "", {}}}},
      {"turn/diff/updated", R"({"turnId":"u1","diff":"--- a"})", {AgentEvent::DiffUpdated{"u1", "--- a"}}},
      {"turn/diff/updated", R"({})", {AgentEvent::DiffUpdated{"", ""}}},
      {"some/new/method", R"({"x":1})", {}},
  };
  // Method and params label a failing row.
  for (const Case& c : cases) EXPECT_EQ(on(c.method, c.params), c.expected) << c.method << " " << c.params;
}

TEST_F(CodexNotifications, DeltasCarryTheirKindAndIndex) {
  using Kind = AgentEvent::TextDelta::Kind;
  struct Case {
    const char* method;
    const char* params;
    AgentEvent expected;
  };
  // contentIndex is ignored for agent messages. Reasoning indexes keep the low 32 bits, so
  // 4294967298, which is 2^32 + 2, gives 2. A negative summaryIndex gives no index, and a
  // non-string delta or a missing itemId becomes empty.
  const Case cases[] = {
      {"item/agentMessage/delta", R"({"itemId":"i","delta":"Hel","contentIndex":3})",
       AgentEvent::TextDelta{Kind::message, std::nullopt, "i", "Hel"}},
      {"item/reasoning/textDelta", R"({"itemId":"i","delta":"r","contentIndex":4294967298})",
       AgentEvent::TextDelta{Kind::reasoning, 2, "i", "r"}},  // the low 32 bits
      {"item/reasoning/summaryTextDelta", R"({"itemId":"i","delta":"s","summaryIndex":1})",
       AgentEvent::TextDelta{Kind::reasoning_summary, 1, "i", "s"}},
      {"item/reasoning/summaryTextDelta", R"({"itemId":"i","delta":"s","summaryIndex":-1})",
       AgentEvent::TextDelta{Kind::reasoning_summary, std::nullopt, "i", "s"}},
      {"item/plan/delta", R"({"itemId":"p","delta":"1."})", AgentEvent::TextDelta{Kind::plan, std::nullopt, "p", "1."}},
      {"item/commandExecution/outputDelta", R"({"itemId":"c","delta":"ok\n"})",
       AgentEvent::TextDelta{Kind::command_output, std::nullopt, "c", "ok\n"}},
      {"item/fileChange/outputDelta", R"({"delta":5})",
       AgentEvent::TextDelta{Kind::file_change_output, std::nullopt, "", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(on(c.method, c.params), Events{c.expected}) << c.method;
}

TEST_F(CodexNotifications, TurnsStartAndEnd) {
  // startedAt is in seconds and is scaled to milliseconds, so 100 gives 100,000. turn/started also
  // records the turn as active and marks the thread active.
  EXPECT_EQ(on("turn/started", R"({"turn":{"id":"u1","startedAt":100,"status":"inProgress"}})"),
            (Events{AgentEvent::TurnStarted{model::Turn{.id = "u1", .thread_id = "thr", .started_at = 100'000}},
                    status(Code::active)}));
  EXPECT_EQ(state.active_turn(), "u1");

  // No status: completed, and the thread goes idle; a turn without times uses the clock.
  EXPECT_EQ(on("turn/completed", R"({"turn":{"id":"u1"}})"),
            (Events{AgentEvent::TurnEnded{model::Turn{.id = "u1",
                                                      .thread_id = "thr",
                                                      .started_at = now,
                                                      .completed_at = now,
                                                      .status = model::TurnStatus::completed}},
                    status(Code::idle)}));
  // Any completion clears the active turn.
  EXPECT_EQ(state.active_turn(), std::nullopt);

  // An interrupted turn keeps its own times, 1 s and 2 s becoming 1,000 and 2,000 ms, and sets the
  // thread to interrupted rather than idle.
  EXPECT_EQ(on("turn/completed",
               R"({"turn":{"id":"u2","status":"interrupted","startedAt":1,"completedAt":2}})"),
            (Events{AgentEvent::TurnEnded{model::Turn{.id = "u2",
                                                      .thread_id = "thr",
                                                      .started_at = 1000,
                                                      .completed_at = 2000,
                                                      .status = model::TurnStatus::interrupted}},
                    status(Code::interrupted)}));
}

TEST_F(CodexNotifications, FailedTurnsReportLimitsAndSignIn) {
  // The stored primary resetsAt, in seconds, becomes the ISO timestamp with milliseconds carried
  // by UsageLimitReached.
  state.merge_rate_limits(json(R"({"primary":{"usedPercent":100,"resetsAt":1700000000}})").get_object());
  const model::Turn failed{.id = "u",
                           .thread_id = "thr",
                           .started_at = now,
                           .completed_at = now,
                           .status = model::TurnStatus::failed,
                           .error = "Limit hit"};
  // usageLimitExceeded puts UsageLimitReached with the turn's message before TurnEnded. Any failed
  // turn then sets the thread to error.
  EXPECT_EQ(on("turn/completed",
               R"({"turn":{"id":"u","status":"failed","error":{"message":"Limit hit",
                                                               "codexErrorInfo":"usageLimitExceeded"}}})"),
            (Events{AgentEvent::UsageLimitReached{"2023-11-14T22:13:20.000Z", "Limit hit"},
                    AgentEvent::TurnEnded{failed}, status(Code::error)}));

  model::Turn signed_out = failed;
  signed_out.error.reset();
  // unauthorized gives SignInRequired with a fixed text, and with no message the ended turn has no
  // error. codexErrorInfo may also be an object keyed by the error kind, where an httpStatusCode
  // of 401 counts as unauthorized as well.
  EXPECT_EQ(on("turn/completed", R"({"turn":{"id":"u","status":"failed","error":{"codexErrorInfo":"unauthorized"}}})"),
            (Events{AgentEvent::SignInRequired{"Codex is not signed in."}, AgentEvent::TurnEnded{signed_out},
                    status(Code::error)}));

  // Both tests hold: sign-in first, then the limit, each with its default text.
  EXPECT_EQ(on("turn/completed",
               R"({"turn":{"id":"u","status":"failed",
                           "error":{"codexErrorInfo":{"usageLimitExceeded":{"httpStatusCode":401}}}}})"),
            (Events{AgentEvent::SignInRequired{"Codex is not signed in."},
                    AgentEvent::UsageLimitReached{"2023-11-14T22:13:20.000Z", "Codex usage limit reached."},
                    AgentEvent::TurnEnded{signed_out}, status(Code::error)}));

  // A plain failure ends the turn only.
  model::Turn plain = failed;
  plain.error = "boom";
  // With no codexErrorInfo the message becomes the turn's error.
  EXPECT_EQ(on("turn/completed", R"({"turn":{"id":"u","status":"failed","error":{"message":"boom"}}})"),
            (Events{AgentEvent::TurnEnded{plain}, status(Code::error)}));
}

// The completion marks u9 as finished. Neither the late turn_started answer nor a late
// turn/started makes it active again, while a new id still does.
TEST_F(CodexNotifications, ACompletionBeforeTheStartLeavesNoActiveTurn) {
  on("turn/completed", R"({"turn":{"id":"u9","status":"completed"}})");
  state.turn_started("u9");  // the turn/start answer arriving late
  EXPECT_EQ(state.active_turn(), std::nullopt);
  on("turn/started", R"({"turn":{"id":"u9"}})");
  EXPECT_EQ(state.active_turn(), std::nullopt);
  state.turn_started("u10");
  EXPECT_EQ(state.active_turn(), "u10");
}

TEST_F(CodexNotifications, ItemBodiesByType) {
  struct Case {
    const char* item;
    std::optional<std::string> title;
    ItemBody body;
  };
  // Reasoning joins string and {text} summary entries with "\n" and skips the others, and a
  // non-list summary gives none. exitCode keeps the low 32 bits as a signed value, so 4294967297
  // gives 1. A value past signed 64-bit range or a fractional one gives none, as does a negative
  // durationMs. The MCP result slot takes error when present, else result, and the title is
  // server.tool even when both are empty. Collab calls rebuild their arguments from prompt, model
  // and receiverThreadIds, take the first string receiver as child, and default tool and title to
  // "collab". Unknown or non-string types become Other holding the raw item.
  const Case cases[] = {
      {R"({"id":"i","type":"agentMessage","text":"Hi"})", std::nullopt, ItemBody::AssistantMessage{"Hi"}},
      {R"({"id":"i","type":"agentMessage"})", std::nullopt, ItemBody::AssistantMessage{""}},
      {R"({"id":"i","type":"reasoning","summary":["a",{"text":"b"},{"x":1},3],"content":[]})", std::nullopt,
       ItemBody::Reasoning{"a\nb", std::nullopt}},
      {R"({"id":"i","type":"reasoning","summary":"not a list","content":[{"text":"t"}]})", std::nullopt,
       ItemBody::Reasoning{std::nullopt, "t"}},
      {R"({"id":"i","type":"plan","text":"1. do"})", std::nullopt, ItemBody::ProposedPlan{std::nullopt, "1. do", {}}},
      {R"({"id":"i","type":"commandExecution","command":"ls","cwd":"/w","aggregatedOutput":"a\n","exitCode":-1,
           "durationMs":12})",
       std::nullopt, ItemBody::CommandExecution{"ls", "/w", "a\n", -1, 12}},
      {R"({"id":"i","type":"commandExecution","command":"ls","exitCode":4294967297})", std::nullopt,
       ItemBody::CommandExecution{"ls", std::nullopt, std::nullopt, 1, std::nullopt}},
      {R"({"id":"i","type":"commandExecution","exitCode":18446744073709551615,"durationMs":-3})", std::nullopt,
       ItemBody::CommandExecution{"", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"id":"i","type":"commandExecution","exitCode":1.5})", std::nullopt,
       ItemBody::CommandExecution{"", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"id":"i","type":"mcpToolCall","server":"s","tool":"t","arguments":{"a":1},"result":null,"error":{"e":1}})",
       "s.t", ItemBody::McpToolCall{"s", "t", json(R"({"a":1})"), json(R"({"e":1})")}},
      {R"({"id":"i","type":"mcpToolCall","result":[1]})", ".", ItemBody::McpToolCall{"", "", std::nullopt, json("[1]")}},
      {R"({"id":"i","type":"dynamicToolCall","tool":"lookup","arguments":[1],"contentItems":[{"type":"text"}]})",
       "lookup", ItemBody::DynamicTool{"lookup", json("[1]"), json(R"([{"type":"text"}])")}},
      {R"({"id":"i","type":"collabAgentToolCall","tool":"spawn","prompt":"p","receiverThreadIds":["c1","c2"],
           "agentsStates":{"c1":"running"}})",
       "spawn",
       ItemBody::Subagent{"spawn", json(R"({"prompt":"p","model":null,"receiverThreadIds":["c1","c2"]})"), "c1",
                          json(R"({"c1":"running"})")}},
      {R"({"id":"i","type":"collabAgentToolCall","receiverThreadIds":[7]})", "collab",
       ItemBody::Subagent{"collab", json(R"({"prompt":null,"model":null,"receiverThreadIds":[7]})"), std::nullopt,
                          std::nullopt}},
      {R"({"id":"i","type":"webSearch","query":"q","results":[]})", std::nullopt, ItemBody::WebSearch{"q", json("[]")}},
      {R"({"id":"i","type":"imageView","path":"/p.png"})", std::nullopt, ItemBody::ViewImage{"/p.png"}},
      {R"({"id":"i","type":"enteredReviewMode"})", std::nullopt, ItemBody::ReviewStarted{}},
      {R"({"id":"i","type":"exitedReviewMode"})", std::nullopt, ItemBody::ReviewEnded{}},
      {R"({"id":"i","type":"contextCompaction"})", std::nullopt, ItemBody::Compaction{}},
      {R"({"id":"i","type":"hologram","x":1})", std::nullopt,
       ItemBody::Other{"hologram", json(R"({"id":"i","type":"hologram","x":1})")}},
      {R"({"id":"i","type":5})", std::nullopt, ItemBody::Other{"", json(R"({"id":"i","type":5})")}},
  };
  for (const Case& c : cases) {
    // Each item is wrapped in item/started params with turn u and startedAtMs 77, so only title
    // and body vary.
    const std::string params = std::string(R"({"turnId":"u","startedAtMs":77,"item":)") + c.item + "}";
    const Item expected{.id = "i", .turn_id = "u", .title = c.title, .body = c.body, .started_at = 77};
    EXPECT_EQ(on("item/started", params), Events{AgentEvent::ItemStarted{expected}}) << c.item;
  }
}

TEST_F(CodexNotifications, ItemTimesStatusesAndSkips) {
  // Builds the expected command item; only the times, status and turn differ between rows.
  const auto item = [](std::uint64_t at, std::optional<std::uint64_t> done, ItemStatus status, std::string turn) {
    return Item{.id = "c",
                .turn_id = std::move(turn),
                .body = ItemBody::CommandExecution{"ls", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                .started_at = at,
                .completed_at = done,
                .status = status};
  };
  // With no times given, item/completed uses now for both start and completion, and the status
  // defaults to completed.
  EXPECT_EQ(on("item/completed", R"({"turnId":"u","item":{"id":"c","type":"commandExecution","command":"ls"}})"),
            Events{AgentEvent::ItemCompleted{item(now, now, ItemStatus::completed, "u")}});
  // completedAtMs also stands in for the missing start, and a declined status is kept. A missing
  // turnId becomes empty.
  EXPECT_EQ(on("item/completed",
               R"({"completedAtMs":9,"item":{"id":"c","type":"commandExecution","command":"ls","status":"declined"}})"),
            Events{AgentEvent::ItemCompleted{item(9, 9, ItemStatus::declined, "")}});
  // A negative startedAtMs falls back to completedAtMs. A started item never carries completed_at,
  // even when it is given.
  EXPECT_EQ(on("item/started",
               R"({"startedAtMs":-1,"completedAtMs":8,
                   "item":{"id":"c","type":"commandExecution","command":"ls","status":"failed"}})"),
            Events{AgentEvent::ItemStarted{item(8, std::nullopt, ItemStatus::failed, "")}});
  // An unknown status on a started item becomes in_progress.
  EXPECT_EQ(on("item/started", R"({"item":{"id":"c","type":"commandExecution","command":"ls","status":"odd"}})"),
            Events{AgentEvent::ItemStarted{item(now, std::nullopt, ItemStatus::in_progress, "")}});
  // userMessage items, non-string ids and null items produce no event.
  EXPECT_EQ(on("item/started", R"({"item":{"id":"m","type":"userMessage","content":[]}})"), Events{});
  EXPECT_EQ(on("item/started", R"({"item":{"id":7,"type":"agentMessage"}})"), Events{});
  EXPECT_EQ(on("item/completed", R"({"item":null})"), Events{});
}

// Changes are stored per item id in state, even before the item is announced.
TEST_F(CodexNotifications, FileChangesAreRememberedAndPatched) {
  using model::FileChange;
  using model::FileChangeKind;
  // A patch before the item is announced sends nothing but is remembered.
  EXPECT_EQ(on("item/fileChange/patchUpdated",
               R"({"itemId":"f","changes":[{"path":"a.txt","kind":{"type":"add"},"diff":"+x"}]})"),
            Events{});
  EXPECT_EQ(state.file_changes("f"), (std::vector<FileChange>{{"a.txt", FileChangeKind::add, std::nullopt, "+x"}}));

  // An update with move_path becomes a rename, with the new path as path and the old one as
  // previous_path. A non-object kind defaults to modify, and an entry with no path is dropped, so
  // six entries give five.
  const std::vector<FileChange> announced{
      {"a.txt", FileChangeKind::add, std::nullopt, "+x"},
      {"b.txt", FileChangeKind::delete_, std::nullopt, std::nullopt},
      {"new.txt", FileChangeKind::rename, "old.txt", std::nullopt},
      {"c.txt", FileChangeKind::modify, std::nullopt, "@@"},
      {"d.txt", FileChangeKind::modify, std::nullopt, std::nullopt},
  };
  const Events started = on("item/started", R"({"turnId":"u","startedAtMs":1,"item":{"id":"f","type":"fileChange",
      "changes":[{"path":"a.txt","kind":{"type":"add"},"diff":"+x"},
                 {"path":"b.txt","kind":{"type":"delete"}},
                 {"path":"old.txt","kind":{"type":"update","move_path":"new.txt"}},
                 {"path":"c.txt","kind":{"type":"update","move_path":null},"diff":"@@"},
                 {"path":"d.txt","kind":"add"},
                 {"kind":{"type":"add"}}]}})");
  const Item item{.id = "f", .turn_id = "u", .body = ItemBody::FileChange{announced}, .started_at = 1};
  EXPECT_EQ(started, Events{AgentEvent::ItemStarted{item}});
  // item/started replaces the early patch with the announced list.
  EXPECT_EQ(state.file_changes("f"), announced);

  // A patch of a stored item updates it.
  Item patched = item;
  // Once the item has started, a patch replaces the whole list and ItemUpdated repeats the started
  // item with the new body; an entry without a kind is a modify.
  patched.body = ItemBody::FileChange{{{"z.txt", FileChangeKind::modify, std::nullopt, "-"}}};
  EXPECT_EQ(on("item/fileChange/patchUpdated", R"({"itemId":"f","changes":[{"path":"z.txt","diff":"-"}]})"),
            Events{AgentEvent::ItemUpdated{patched}});
  // Malformed patches change nothing.
  EXPECT_EQ(on("item/fileChange/patchUpdated", R"({"itemId":"f","changes":{}})"), Events{});
  // A non-array changes field or a non-string itemId is ignored, so the stored list keeps the last
  // good patch.
  EXPECT_EQ(on("item/fileChange/patchUpdated", R"({"itemId":1,"changes":[]})"), Events{});
  EXPECT_EQ(state.file_changes("f"), (std::vector<FileChange>{{"z.txt", FileChangeKind::modify, std::nullopt, "-"}}));
}

TEST_F(CodexNotifications, RateLimitsMergeOnlyCodexReadings) {
  // Rate limit events carry only the snapshot, with auth left unknown.
  const auto limits = [](const char* snapshot) {
    return Events{AgentEvent::RateLimits{json(snapshot), std::nullopt, std::nullopt, model::AgentAuthState::unknown}};
  };
  // A limitId other than codex is not merged and reports null.
  EXPECT_EQ(on("account/rateLimits/updated", R"({"rateLimits":{"limitId":"other","primary":{"usedPercent":1}}})"),
            limits("null"));
  // With no limitId the reading is merged into the empty store, and the whole stored snapshot is
  // reported.
  EXPECT_EQ(on("account/rateLimits/updated", R"({"rateLimits":{"primary":{"usedPercent":5},"credits":null}})"),
            limits(R"({"primary":{"usedPercent":5},"credits":null})"));
  // Merging is key by key: the new secondary and limitId are added and the earlier primary and
  // credits stay.
  EXPECT_EQ(on("account/rateLimits/updated", R"({"rateLimits":{"limitId":"codex","secondary":{"usedPercent":9}}})"),
            limits(R"({"primary":{"usedPercent":5},"credits":null,"limitId":"codex","secondary":{"usedPercent":9}})"));
  // An empty limitId is merged like codex and overwrites the stored limitId and primary.
  EXPECT_EQ(on("account/rateLimits/updated", R"({"rateLimits":{"limitId":"","primary":{"usedPercent":6}}})"),
            limits(R"({"primary":{"usedPercent":6},"credits":null,"limitId":"","secondary":{"usedPercent":9}})"));
  // A non-object rateLimits changes nothing and reports the stored snapshot again.
  EXPECT_EQ(on("account/rateLimits/updated", R"({"rateLimits":[1]})"),
            limits(R"({"primary":{"usedPercent":6},"credits":null,"limitId":"","secondary":{"usedPercent":9}})"));
}

TEST_F(CodexNotifications, AccountsNoticesAndErrors) {
  // Account events carry only a plan label, with the auth state set to authenticated.
  const auto account = [](std::optional<std::string> label) {
    return Events{AgentEvent::RateLimits{std::nullopt, std::move(label), std::nullopt,
                                         model::AgentAuthState::authenticated}};
  };
  const auto warning = [](const char* code, const char* text) {
    return Events{AgentEvent::Notice{model::NoticeLevel::warning, code, text}};
  };
  struct Case {
    const char* method;
    const char* params;
    Events expected;
  };
  // The nested account.planType wins when it is a string, else the top-level one is used. A known
  // plan such as pro has its own label, and an unknown snake_case plan is split on underscores and
  // title-cased. "unknown", an empty plan and null params give no label. rerouted uses reason and
  // ignores a non-string message. configWarning prefers summary over text, and a params value with
  // no known field is shown as its JSON text. An error with willRetry stays a plain Error even
  // with a limit code. Without retry, a limit code gives UsageLimitReached with no reset time,
  // since nothing is stored yet in this test.
  const Case cases[] = {
      {"account/updated", R"({"account":{"planType":"pro"},"planType":"free"})", account("ChatGPT Pro 20x")},
      {"account/updated", R"({"account":{"planType":7},"planType":"some_new_plan"})", account("ChatGPT Some New Plan")},
      {"account/login/completed", R"({"planType":"unknown"})", account(std::nullopt)},
      {"account/login/completed", R"({"planType":""})", account(std::nullopt)},
      {"account/updated", R"(null)", account(std::nullopt)},
      {"model/rerouted", R"({"reason":"capacity","message":7})",
       {AgentEvent::Notice{model::NoticeLevel::info, "model/rerouted", "capacity"}}},
      {"warning", R"({"message":"careful"})", warning("warning", "careful")},
      {"configWarning", R"({"summary":"bad key","text":"t"})", warning("configWarning", "bad key")},
      {"guardianWarning", R"({"text":"t"})", warning("guardianWarning", "t")},
      {"deprecationNotice", R"({"other":1})", warning("deprecationNotice", R"({"other":1})")},
      {"autoApprovalReview/strictReviewRequired", R"("plain")",
       warning("autoApprovalReview/strictReviewRequired", R"("plain")")},
      {"error", R"({"error":{"message":"retrying","codexErrorInfo":"usageLimitExceeded"},"willRetry":true})",
       {AgentEvent::Error{false, true, "retrying"}}},
      {"error", R"({"error":{"message":"limit","codexErrorInfo":"rateLimitExceeded"},"willRetry":false})",
       {AgentEvent::UsageLimitReached{std::nullopt, "limit"}}},
      {"error", R"({"error":{"codexErrorInfo":"unauthorized"}})", {AgentEvent::SignInRequired{"Codex reported an error."}}},
      {"error", R"({"error":{"message":"oops"}})", {AgentEvent::Error{false, false, "oops"}}},
      {"error", R"(7)", {AgentEvent::Error{false, false, "Codex reported an error."}}},
  };
  for (const Case& c : cases) EXPECT_EQ(on(c.method, c.params), c.expected) << c.method << " " << c.params;
}

}  // namespace
}  // namespace agent_codex_notifications_test
}  // namespace agent::codex

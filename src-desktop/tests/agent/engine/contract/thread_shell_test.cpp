// The thread-list row: its stored text (key order, nulls, omissions), the list answer, what the
// reader accepts and refuses, including the summaries and background tasks it carries.

#include <cstddef>
#include <string>
#include <tuple>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/contract/thread_shell_codec.hpp"
#include "thread_test_support.hpp"

namespace agent_engine_contract_thread_shell_test {

namespace {

using namespace agent::engine::contract;
using thread_test::at;
using thread_test::without_position;

// Builds a bare thread-list row with every optional value absent and a full row with every value
// set, and fixes the exact text each writes: key order, null for some absent values and omission
// for others. Helpers rebuild the bare text with one key changed, splice text where duplicate keys
// must survive, or lay the row out as a positional array by walking the field table of
// json::Record<ThreadShell>. Tests read those texts with read_thread_shell and check either the
// rewritten key or the exact error message, compared through without_position except where the
// column itself is checked. Equality tests show that task kind and task order both count.
ThreadShell bare_row() {
  ThreadShell row;
  row.id = "t1";
  row.title = "Fix build";
  row.provider_instance_id = "claude-main";
  row.model_selection = {"claude-main", "sonnet", {}};
  row.worktree_path = "/w/t1";
  row.lineage.root_thread_id = "t1";
  row.item_count = 3;
  row.visible_item_count = 2;
  // A millisecond part of 123 checks that the written time keeps three fraction digits.
  row.created_at = at("2024-06-30T12:00:00.123Z");
  row.updated_at = at("2024-06-30T12:05:00.000Z");
  return row;
}

// Every optional value absent and no background work: 27 keys.
constexpr std::string_view bare_text =
    R"({"createdBy":"user","creationSource":"web","id":"t1","title":"Fix build",)"
    R"("providerInstanceId":"claude-main","modelSelection":{"instanceId":"claude-main","model":"sonnet"},)"
    R"("runtimeMode":"approval-required","interactionMode":"default","branch":null,"worktreePath":"/w/t1",)"
    R"("lineage":{"parentThreadId":null,"relationshipToParent":null,"rootThreadId":"t1"},"forkedFrom":null,)"
    R"("activeProviderThreadId":null,"latestRunId":null,"activeRunId":null,"status":"idle",)"
    R"("pendingRuntimeRequest":null,"latestVisibleMessage":null,"latestUserMessageAt":null,)"
    R"("hasActionableProposedPlan":false,"itemCount":3,"visibleItemCount":2,)"
    R"("createdAt":"2024-06-30T12:00:00.123Z","updatedAt":"2024-06-30T12:05:00.000Z","archivedAt":null,)"
    R"("settledOverride":null,"settledAt":null})";

// Sets every optional member, so its text has all 39 keys; the task list covers each task kind and
// tasks with optional members both present and absent.
ThreadShell full_row() {
  ThreadShell row = bare_row();
  row.created_by = Actor::agent;
  row.creation_source = CreationSource::provider;
  row.runtime_mode = RuntimeMode::auto_;
  row.interaction_mode = InteractionMode::plan;
  row.branch = "feature";
  // An empty but present pull-request list is written as [], unlike the absent one in the bare
  // row, which is left out.
  row.pull_requests.emplace();
  row.lineage = {"t0", ThreadRelationship::fork, "t0"};
  row.forked_from = ThreadForkSource{NodeForkSource{"n1"}};
  // The first member is absent, and the written limitRecovery object shows only runId, resetAt and
  // autoResume.
  row.limit_recovery = LimitRecovery{std::nullopt, "r1", "2024-07-01T00:00:00Z", false};
  row.active_provider_thread_id = "pt1";
  row.latest_run_id = "r2";
  row.latest_run_requested_at = at("2024-06-30T12:01:00.000Z");
  row.latest_run_started_at = at("2024-06-30T12:02:00.000Z");
  row.latest_run_completed_at = at("2024-06-30T12:03:00.000Z");
  row.active_run_id = "r2";
  row.activity_run_started_at = at("2024-06-30T12:02:00.000Z");
  row.activity_run_status = ActivityRunStatus::waiting;
  row.status = ShellThreadStatus::rolled_back;
  row.last_error = "Usage limit reached";
  row.last_error_class = ProviderFailureClass::usage_limit;
  row.usage_limit_reset_at = "2024-07-01T00:00:00Z";
  row.pending_runtime_request = PendingRuntimeRequestSummary{"rq1", RuntimeRequestKind::command,
                                                             at("2024-06-30T12:02:30.000Z")};
  row.latest_visible_message =
      LatestVisibleMessageSummary{"m1", MessageRole::assistant, "Done.", at("2024-06-30T12:04:00.000Z")};
  row.latest_user_message_at = at("2024-06-30T12:00:30.000Z");
  row.has_actionable_proposed_plan = true;
  // Tasks s2 and mo1 leave optional members empty, and the expected text drops those keys rather
  // than writing null.
  row.pending_background_tasks = {
      pending_task::Subagent{"s1", "Review", "t9"},
      pending_task::Subagent{"s2", std::nullopt, std::nullopt},
      pending_task::Command{"c1", "npm test"},
      pending_task::Monitor{"mo1", std::nullopt},
      pending_task::BackgroundTask{"b1", "indexing"},
  };
  row.archived_at = at("2024-06-30T13:00:00.000Z");
  row.settled_override = SettledOverride::settled;
  row.settled_at = at("2024-06-30T14:00:00.000Z");
  row.unsettled_at = at("2024-06-30T15:00:00.000Z");
  return row;
}

// Twelve keys appear here but not in the bare text, among them pullRequests, limitRecovery,
// lastError and unsettledAt; these are left out when absent, whereas keys like branch and
// archivedAt are written as null.
constexpr std::string_view full_text =
    R"({"createdBy":"agent","creationSource":"provider","id":"t1","title":"Fix build",)"
    R"("providerInstanceId":"claude-main","modelSelection":{"instanceId":"claude-main","model":"sonnet"},)"
    R"("runtimeMode":"auto","interactionMode":"plan","branch":"feature","worktreePath":"/w/t1",)"
    R"("pullRequests":[],"lineage":{"parentThreadId":"t0","relationshipToParent":"fork","rootThreadId":"t0"},)"
    R"("forkedFrom":{"type":"node","nodeId":"n1"},)"
    R"("limitRecovery":{"runId":"r1","resetAt":"2024-07-01T00:00:00Z","autoResume":false},)"
    R"("activeProviderThreadId":"pt1","latestRunId":"r2","latestRunRequestedAt":"2024-06-30T12:01:00.000Z",)"
    R"("latestRunStartedAt":"2024-06-30T12:02:00.000Z","latestRunCompletedAt":"2024-06-30T12:03:00.000Z",)"
    R"("activeRunId":"r2","activityRunStartedAt":"2024-06-30T12:02:00.000Z","activityRunStatus":"waiting",)"
    R"("status":"rolled_back","lastError":"Usage limit reached","lastErrorClass":"usage_limit",)"
    R"("usageLimitResetAt":"2024-07-01T00:00:00Z",)"
    R"("pendingRuntimeRequest":{"id":"rq1","kind":"command","createdAt":"2024-06-30T12:02:30.000Z"},)"
    R"("latestVisibleMessage":{"id":"m1","role":"assistant","text":"Done.","updatedAt":"2024-06-30T12:04:00.000Z"},)"
    R"("latestUserMessageAt":"2024-06-30T12:00:30.000Z","hasActionableProposedPlan":true,)"
    R"("pendingBackgroundTasks":[{"kind":"subagent","taskId":"s1","description":"Review","childThreadId":"t9"},)"
    R"({"kind":"subagent","taskId":"s2"},{"kind":"command","taskId":"c1","description":"npm test"},)"
    R"({"kind":"monitor","taskId":"mo1"},{"kind":"background_task","taskId":"b1","description":"indexing"}],)"
    R"("itemCount":3,"visibleItemCount":2,"createdAt":"2024-06-30T12:00:00.123Z",)"
    R"("updatedAt":"2024-06-30T12:05:00.000Z","archivedAt":"2024-06-30T13:00:00.000Z",)"
    R"("settledOverride":"settled","settledAt":"2024-06-30T14:00:00.000Z","unsettledAt":"2024-06-30T15:00:00.000Z"})";

// The bare row's text with one key set to `value`, or removed when `value` is empty. A new key goes
// to the end.
std::string bare_with(std::string_view key, std::string_view value) {
  auto v = boost::json::parse(bare_text);
  auto& o = v.as_object();
  if (value.empty()) {
    o.erase(key);
  } else {
    // Parsing the value makes it land as JSON, so callers pass JSON text such as null or a quoted
    // string, never a bare word.
    o[key] = boost::json::parse(value);
  }
  // Serialising again gives compact text in the object's key order, matching the layout of
  // bare_text.
  return boost::json::serialize(v);
}

TEST(ThreadShellJson, WritesTheKeysInRowOrderWithNullsAndOmissions) {
  EXPECT_EQ(to_json(bare_row()), bare_text);
  EXPECT_EQ(to_json(full_row()), full_text);
  // 27 and 39 are the key counts of the two texts; 39 is also the number of values the array form
  // needs.
  EXPECT_EQ(boost::json::parse(bare_text).as_object().size(), 27U);
  EXPECT_EQ(boost::json::parse(full_text).as_object().size(), 39U);
}

TEST(ThreadShellJson, ReadsBackWhatItWrote) {
  // Both rows round trip: reading gives an equal row, and writing that row again gives the same
  // text byte for byte.
  for (const auto& row : {bare_row(), full_row()}) {
    const auto text = to_json(row);
    const auto back = read_thread_shell(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, row);
    EXPECT_EQ(to_json(*back), text);
    // The value form for remote callers holds the same members.
    EXPECT_EQ(to_json_value(row), boost::json::parse(text));
  }
}

TEST(ThreadShellJson, WritesAListOfRowsAsOneArray) {
  EXPECT_EQ(to_json(std::span<const ThreadShell>{}), "[]");
  const std::vector rows{bare_row(), full_row()};
  // Rows are joined with a comma and no spaces, each written exactly as it is on its own.
  EXPECT_EQ(to_json(rows), "[" + std::string(bare_text) + "," + std::string(full_text) + "]");
}

// Stored texts that read, and what the row writes for the key afterwards.
TEST(ThreadShellJson, NormalisesWhatItAccepts) {
  struct Case {
    std::string_view key;
    std::string_view given;    // empty: the key is left out
    std::string_view written;  // empty: the key is not written
  };
  // Null reads as absent for several keys, which are then left out on write; an empty task list is
  // also dropped, while an empty pull-request list stays. Keys the writer always writes come back
  // as null when left out. An unknown key is ignored, the object form of a status reads, and a
  // time string with an offset is kept as given. A request's createdAt is rewritten with
  // milliseconds, summaries and tasks also read from arrays, and duplicate tasks are kept.
  const Case cases[] = {
      {"pendingBackgroundTasks", "", ""},
      {"pendingBackgroundTasks", "[]", ""},
      {"pullRequests", "[]", "[]"},
      {"pullRequests", "null", ""},
      {"lastError", "null", ""},
      {"unsettledAt", "null", ""},
      {"activityRunStatus", "null", ""},
      {"lastErrorClass", "null", ""},
      {"latestRunId", "", "null"},
      {"latestVisibleMessage", "", "null"},
      {"pendingRuntimeRequest", "null", "null"},
      {"colour", R"("red")", ""},
      {"itemCount", "4294967295", "4294967295"},
      {"itemCount", "0", "0"},
      {"status", R"({"running":null})", R"("running")"},
      {"usageLimitResetAt", R"("2024-07-01T02:00:00+02:00")", R"("2024-07-01T02:00:00+02:00")"},
      {"pendingRuntimeRequest", R"({"createdAt":"2024-06-30T12:00:00Z","kind":"file-read","id":"q"})",
       R"({"id":"q","kind":"file-read","createdAt":"2024-06-30T12:00:00.000Z"})"},
      {"latestVisibleMessage", R"(["m","user","hi","2024-06-30T12:00:00Z"])",
       R"({"id":"m","role":"user","text":"hi","updatedAt":"2024-06-30T12:00:00.000Z"})"},
      {"pendingBackgroundTasks", R"([{"taskId":"s","kind":"subagent","description":null,"childThreadId":"c"}])",
       R"([{"kind":"subagent","taskId":"s","childThreadId":"c"}])"},
      {"pendingBackgroundTasks", R"([{"kind":"command","taskId":"c","childThreadId":"t"}])",
       R"([{"kind":"command","taskId":"c"}])"},
      {"pendingBackgroundTasks", R"([["monitor","m",null],["subagent","s","d","c"]])",
       R"([{"kind":"monitor","taskId":"m"},{"kind":"subagent","taskId":"s","description":"d","childThreadId":"c"}])"},
      {"pendingBackgroundTasks", R"([{"kind":"command","taskId":"x"},{"kind":"command","taskId":"x"}])",
       R"([{"kind":"command","taskId":"x"},{"kind":"command","taskId":"x"}])"},
  };
  // Each case changes one key of the bare text, reads it, writes the row again and checks only
  // that key, so the normalisation of other keys cannot affect the case.
  for (const auto& c : cases) {
    const auto row = read_thread_shell(bare_with(c.key, c.given));
    ASSERT_TRUE(row) << c.key << " " << c.given << ": " << row.error().message;
    const auto written = boost::json::parse(to_json(*row)).as_object();
    // An empty expected text means the key must be missing from the rewritten row, not written as
    // null.
    if (c.written.empty()) {
      EXPECT_FALSE(written.contains(c.key)) << c.key << " " << c.given;
    } else {
      ASSERT_TRUE(written.contains(c.key)) << c.key << " " << c.given;
      EXPECT_EQ(written.at(c.key), boost::json::parse(c.written)) << c.key << " " << c.given;
    }
  }
}

TEST(ThreadShellJson, RefusesMalformedRows) {
  struct Case {
    std::string_view key;
    std::string_view given;  // empty: the key is left out
    std::string_view message;
  };
  // Unknown variants list every accepted spelling in order, so wrong case such as Idle and
  // Subagent, camel case such as backgroundTask, and usage-limit with its hyphen are all refused.
  // Request kinds mix hyphens and underscores, so file_read fails where file-read reads. Integers
  // outside the u32 range are invalid values, while 2.5 is an invalid type. Array forms report how
  // many values they got against how many the struct or variant needs.
  const Case cases[] = {
      {"pendingBackgroundTasks", "null", "invalid type: null, expected a sequence"},
      {"pendingBackgroundTasks", "{}", "invalid type: map, expected a sequence"},
      {"createdAt", "", "missing field `createdAt`"},
      {"status", "", "missing field `status`"},
      {"hasActionableProposedPlan", "null", "invalid type: null, expected a boolean"},
      {"status", R"("paused")",
       "unknown variant `paused`, expected one of `idle`, `preparing`, `queued`, `starting`, `running`, "
       "`waiting`, `completed`, `interrupted`, `failed`, `cancelled`, `rolled_back`"},
      {"status", R"("Idle")",
       "unknown variant `Idle`, expected one of `idle`, `preparing`, `queued`, `starting`, `running`, "
       "`waiting`, `completed`, `interrupted`, `failed`, `cancelled`, `rolled_back`"},
      {"status", "0", "invalid type: integer `0`, expected enum ShellThreadStatus"},
      {"activityRunStatus", R"("queued")",
       "unknown variant `queued`, expected one of `preparing`, `starting`, `running`, `waiting`"},
      {"itemCount", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"visibleItemCount", "-1", "invalid value: integer `-1`, expected u32"},
      {"itemCount", "2.5", "invalid type: floating point `2.5`, expected u32"},
      {"lastErrorClass", R"("usage-limit")",
       "unknown variant `usage-limit`, expected one of `usage_limit`, `provider_error`, `transport_error`, "
       "`permission_error`, `validation_error`, `unknown`"},
      {"latestVisibleMessage", R"({"id":"m","role":"user","text":"hi"})", "missing field `updatedAt`"},
      {"latestVisibleMessage", R"({"id":"m","role":"bot","text":"hi","updatedAt":"2024-06-30T12:00:00Z"})",
       "unknown variant `bot`, expected one of `user`, `assistant`, `system`"},
      {"latestVisibleMessage", R"(["m","user","hi"])",
       "invalid length 3, expected struct LatestVisibleMessageSummary with 4 elements"},
      {"pendingRuntimeRequest", R"({"id":"q","kind":"command"})", "missing field `createdAt`"},
      {"pendingRuntimeRequest", R"({"id":"q","kind":"file_read","createdAt":"2024-06-30T12:00:00Z"})",
       "unknown variant `file_read`, expected one of `command`, `file-read`, `file-change`, `mcp-elicitation`, "
       "`permission`, `dynamic_tool_call`, `user_input`, `auth_refresh`"},
      {"pendingRuntimeRequest", R"("q")", "invalid type: string \"q\", expected struct PendingRuntimeRequestSummary"},
      {"pendingBackgroundTasks", R"([{"kind":"Subagent","taskId":"s"}])",
       "unknown variant `Subagent`, expected one of `subagent`, `command`, `monitor`, `background_task`"},
      {"pendingBackgroundTasks", R"([{"kind":"backgroundTask","taskId":"s"}])",
       "unknown variant `backgroundTask`, expected one of `subagent`, `command`, `monitor`, `background_task`"},
      {"pendingBackgroundTasks", R"([{"taskId":"s"}])", "missing field `kind`"},
      {"pendingBackgroundTasks", R"([{"kind":"monitor"}])", "missing field `taskId`"},
      {"pendingBackgroundTasks", R"([{"kind":0,"taskId":"m"}])",
       "invalid type: integer `0`, expected variant identifier"},
      {"pendingBackgroundTasks", R"([{"kind":"command","taskId":7}])", "invalid type: integer `7`, expected a string"},
      {"pendingBackgroundTasks", R"(["command"])",
       "invalid type: string \"command\", expected internally tagged enum PendingBackgroundTask"},
      {"pendingBackgroundTasks", R"([["command"]])",
       "invalid length 0, expected struct variant PendingBackgroundTask::Command with 2 elements"},
      {"pendingBackgroundTasks", R"([["subagent"]])",
       "invalid length 0, expected struct variant PendingBackgroundTask::Subagent with 3 elements"},
      {"pendingBackgroundTasks", R"([["background_task"]])",
       "invalid length 0, expected struct variant PendingBackgroundTask::BackgroundTask with 2 elements"},
  };
  // Each message is compared after without_position, so these cases fix the wording alone.
  for (const auto& c : cases) {
    const auto row = read_thread_shell(bare_with(c.key, c.given));
    ASSERT_FALSE(row) << c.key << " " << c.given;
    EXPECT_EQ(without_position(row.error().message), c.message) << c.key << " " << c.given;
  }
}

TEST(ThreadShellJson, RefusesRowsByTheirShape) {
  auto v = boost::json::parse(bare_text);
  // Removing two required keys shows that the error names createdBy, the first missing key in row
  // order, not status.
  v.as_object().erase("createdBy");
  v.as_object().erase("status");
  const std::string no_creator_no_status = boost::json::serialize(v);

  std::string title_twice(bare_text);
  // The second title is inserted before providerInstanceId with the same value, so duplicates are
  // refused even when they agree.
  title_twice.insert(title_twice.find(R"("providerInstanceId")"), R"("title":"Fix build",)");
  // Duplicates must reach the reader as written, so these rows are spliced as text.
  const auto with_tasks = [](std::string_view tasks) {
    std::string text(bare_text);
    // Inserting before itemCount places the task list where the row itself writes it.
    text.insert(text.find(R"("itemCount")"), R"("pendingBackgroundTasks":)" + std::string(tasks) + ",");
    return text;
  };

  struct Case {
    std::string_view name;
    std::string text;
    std::string_view message;
  };
  // An empty array is taken as the positional form and fails on length against all 39 fields, a
  // bare string is the wrong type, and text after a complete row is trailing characters.
  const Case cases[] = {
      {"first missing key in row order", no_creator_no_status, "missing field `createdBy`"},
      {"title twice with equal values", title_twice, "duplicate field `title`"},
      {"task id twice", with_tasks(R"([{"kind":"monitor","taskId":"m","taskId":"n"}])"), "duplicate field `taskId`"},
      {"task kind twice", with_tasks(R"([{"kind":"monitor","taskId":"m","kind":"monitor"}])"),
       "duplicate field `kind`"},
      {"task description twice", with_tasks(R"([{"taskId":"m","description":null,"kind":"command","description":"d"}])"),
       "duplicate field `description`"},
      {"an empty array", "[]", "invalid length 0, expected struct ThreadShell with 39 elements"},
      {"a string", R"("t1")", "invalid type: string \"t1\", expected struct ThreadShell"},
      {"text after the row", std::string(bare_text) + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    const auto row = read_thread_shell(c.text);
    ASSERT_FALSE(row) << c.name;
    EXPECT_EQ(without_position(row.error().message), c.message) << c.name;
  }
}

// The array form: the row's values in table order, `count` of them, and 7 after them for each value
// past the 39.
std::string row_as_array(std::size_t count) {
  // The bare text supplies the values; keys it leaves out are filled in below so every position
  // lines up with the reader's field order.
  const boost::json::object written = boost::json::parse(bare_text).as_object();
  std::string text = "[";
  std::size_t n = 0;
  const auto add = [&](std::string_view value) {
    if (n++ > 0) text += ",";
    text += value;
  };
  // std::apply unpacks the field table of json::Record<ThreadShell>, and the fold calls one for
  // each field in table order.
  std::apply(
      [&](const auto&... field) {
        const auto one = [&](std::string_view key) {
          // Once count values are added, the remaining fields add nothing, which is how a short
          // array is built.
          if (n >= count) return;
          if (const auto* value = written.if_contains(key)) {
            add(boost::json::serialize(*value));
          } else {
            // The task list gets [] because null is refused for it, as RefusesMalformedRows shows;
            // null serves every other omitted key.
            add(key == "pendingBackgroundTasks" ? "[]" : "null");  // the keys the writer left out
          }
        };
        (one(field.key()), ...);
      },
      json::Record<ThreadShell>::fields);
  while (n < count) add("7");
  return text + "]";
}

TEST(ThreadShellJson, ReadsTheArrayFormOfExactlyItsValues) {
  // Exactly 39 values read back to the bare row, with the filled null and [] standing for its
  // absent values.
  const std::string whole = row_as_array(39);
  const auto row = read_thread_shell(whole);
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(*row, bare_row());

  // Fewer values than the required keys is a length fault, not trailing text.
  const auto short_row = read_thread_shell(row_as_array(3));
  ASSERT_FALSE(short_row);
  EXPECT_EQ(without_position(short_row.error().message), "invalid length 3, expected struct ThreadShell with 39 elements");

  // One value more is text after a whole row, reported where the extra value starts.
  const std::string longer = row_as_array(40);
  const auto long_row = read_thread_shell(longer);
  ASSERT_FALSE(long_row);
  // The extra value is the final 7, just before the closing bracket, so its column is the text
  // length minus one; this message keeps its position.
  EXPECT_EQ(long_row.error().message, "trailing characters at line 1 column " + std::to_string(longer.size() - 1));
}

TEST(ThreadShellEquality, ComparesTasksByKindAndOrder) {
  EXPECT_EQ(full_row(), full_row());

  auto reordered = full_row();
  // Swapping the first two tasks makes the rows unequal, so task order is part of equality.
  std::swap(reordered.pending_background_tasks[0], reordered.pending_background_tasks[1]);
  EXPECT_NE(reordered, full_row());

  // Same task id and description, another kind.
  const PendingBackgroundTask command = pending_task::Command{"x", "d"};
  const PendingBackgroundTask monitor = pending_task::Monitor{"x", "d"};
  // The same members under another kind compare unequal, while the same kind and members compare
  // equal.
  EXPECT_NE(command, monitor);
  EXPECT_EQ(command, (PendingBackgroundTask{pending_task::Command{"x", "d"}}));

  auto no_links = full_row();
  // An absent pull-request list differs from an empty one.
  no_links.pull_requests.reset();
  EXPECT_NE(no_links, full_row());

  auto later_message = full_row();
  // A one-millisecond change inside a nested summary is enough to make rows unequal.
  later_message.latest_visible_message->updated_at = at("2024-06-30T12:04:00.001Z");
  EXPECT_NE(later_message, full_row());
}

}  // namespace

}  // namespace agent_engine_contract_thread_shell_test

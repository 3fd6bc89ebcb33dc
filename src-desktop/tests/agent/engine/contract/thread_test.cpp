// The thread record and its parts (lineage, fork source, settle state, limit recovery): the stored
// JSON form, what the reader accepts and how it writes it back, what it refuses, and equality.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "agent/engine/contract/thread.hpp"
#include "thread_test_support.hpp"

namespace agent_engine_contract_thread_test {

namespace {

using namespace agent::engine::contract;
using thread_test::at;
using thread_test::without_position;

// Builds a top-level thread with the fields a record needs plus a worktree path. Its lineage names
// the thread itself as root, and every other optional field stays empty, so the thread writes
// exactly root_text.
AppThread root_thread() {
  AppThread t;
  t.created_by = Actor::user;
  t.creation_source = CreationSource::web;
  t.id = "t1";
  t.title = "Fix build";
  t.provider_instance_id = "claude-main";
  t.model_selection = {"claude-main", "sonnet", {}};
  t.runtime_mode = RuntimeMode::approval_required;
  t.interaction_mode = InteractionMode::default_;
  t.worktree_path = "/w/t1";
  t.lineage.root_thread_id = "t1";
  t.created_at = at("2024-06-30T12:00:00.123Z");
  t.updated_at = at("2024-06-30T12:05:00.000Z");
  return t;
}

// The exact text root_thread writes. Keys come in the record's fixed order and each empty optional
// is written as null, except pullRequests, limitRecovery and unsettledAt, which are left out.
// Times always carry three fractional digits, even when they are .000.
constexpr std::string_view root_text =
    R"({"createdBy":"user","creationSource":"web","id":"t1","title":"Fix build",)"
    R"("providerInstanceId":"claude-main","modelSelection":{"instanceId":"claude-main","model":"sonnet"},)"
    R"("runtimeMode":"approval-required","interactionMode":"default","branch":null,"worktreePath":"/w/t1",)"
    R"("activeProviderThreadId":null,"lineage":{"parentThreadId":null,"relationshipToParent":null,)"
    R"("rootThreadId":"t1"},"forkedFrom":null,"createdAt":"2024-06-30T12:00:00.123Z",)"
    R"("updatedAt":"2024-06-30T12:05:00.000Z","archivedAt":null,"settledOverride":null,"settledAt":null})";

// A subagent's child thread with every optional value present.
AppThread child_thread() {
  AppThread t;
  t.created_by = Actor::agent;
  t.creation_source = CreationSource::provider;
  t.id = "t2";
  t.title = "Subtask";
  t.provider_instance_id = "codex";
  // Model options keep the order they are given in. They are written as an array of id/value
  // objects in that order, and the equality test swaps the two to show that order counts.
  t.model_selection = {"codex", "gpt-5", {{"effort", std::string("high")}, {"fast", true}}};
  t.runtime_mode = RuntimeMode::full_access;
  t.interaction_mode = InteractionMode::plan;
  t.branch = "van/0a1b2c3d";
  t.worktree_path = "/w/t2";
  ThreadPullRequestLink link;
  link.key = {"github.com", "a/b", 7};
  link.url = "https://github.com/a/b/pull/7";
  link.source = ThreadPullRequestLinkSource::agent;
  link.linked_at = at("2024-06-30T12:01:00.000Z");
  t.pull_requests = std::vector{link};
  // In order: request id, run id, reset time and auto-resume flag, written as requestId, runId,
  // resetAt and autoResume. resetAt stays a plain string with its +02:00 offset; it is not turned
  // into a UTC time like the record's timestamps.
  t.limit_recovery = LimitRecovery{"cmd-9", "run-3", "2024-07-01T00:00:00+02:00", true};
  t.active_provider_thread_id = "pt-1";
  // Lineage values are given as parent, relationship, root. This is also the element order the
  // reader expects when lineage arrives as a three-element array.
  t.lineage = {"t1", ThreadRelationship::subagent, "t0"};
  t.forked_from = ThreadForkSource{NodeForkSource{"node-5"}};
  t.created_at = at("2024-06-30T12:00:00.000Z");
  t.updated_at = at("2024-06-30T13:00:00.000Z");
  t.archived_at = at("2024-06-30T14:00:00.000Z");
  // unsettled_at is one of the three keys root_text leaves out, so setting it here makes it show
  // up in child_text.
  t.settled_override = SettledOverride::active;
  t.settled_at = at("2024-06-30T15:00:00.000Z");
  t.unsettled_at = at("2024-06-30T16:00:00.000Z");
  return t;
}

// The exact text child_thread writes. Besides the fields set above, the pull request link writes
// snapshot and stack as null even though child_thread never sets them.
constexpr std::string_view child_text =
    R"({"createdBy":"agent","creationSource":"provider","id":"t2","title":"Subtask","providerInstanceId":"codex",)"
    R"("modelSelection":{"instanceId":"codex","model":"gpt-5","options":[{"id":"effort","value":"high"},)"
    R"({"id":"fast","value":true}]},"runtimeMode":"full-access","interactionMode":"plan",)"
    R"("branch":"van/0a1b2c3d","worktreePath":"/w/t2",)"
    R"("pullRequests":[{"host":"github.com","repository":"a/b","number":7,"url":"https://github.com/a/b/pull/7",)"
    R"("source":"agent","linkedAt":"2024-06-30T12:01:00.000Z","snapshot":null,"stack":null}],)"
    R"("limitRecovery":{"requestId":"cmd-9","runId":"run-3","resetAt":"2024-07-01T00:00:00+02:00",)"
    R"("autoResume":true},"activeProviderThreadId":"pt-1",)"
    R"("lineage":{"parentThreadId":"t1","relationshipToParent":"subagent","rootThreadId":"t0"},)"
    R"("forkedFrom":{"type":"node","nodeId":"node-5"},"createdAt":"2024-06-30T12:00:00.000Z",)"
    R"("updatedAt":"2024-06-30T13:00:00.000Z","archivedAt":"2024-06-30T14:00:00.000Z",)"
    R"("settledOverride":"active","settledAt":"2024-06-30T15:00:00.000Z",)"
    R"("unsettledAt":"2024-06-30T16:00:00.000Z"})";

// The root thread's text with one key's value replaced (or the key removed when `value` is empty).
std::string root_with(std::string_view key, std::string_view value) {
  // Parses the golden root text, changes one key and serializes the result. The tables use this to
  // vary a single key of an otherwise valid record.
  auto v = boost::json::parse(root_text);
  auto& o = v.as_object();
  // An empty value removes the key, while the text "null" puts a real JSON null there. This lets a
  // row tell a missing key from a null one: branch left out and branch null both read and write
  // back as null.
  if (value.empty()) {
    o.erase(key);
  } else {
    // operator[] replaces an existing key's value in place. A key the record does not have, such
    // as colour, is added to the object.
    o[key] = boost::json::parse(value);
  }
  return boost::json::serialize(v);
}

TEST(AppThreadJson, WritesNullsAndLeavesOutTheThreeOmittedKeys) {
  // Whole strings are compared, so key order, null writing and time formatting are pinned down,
  // not just the content.
  EXPECT_EQ(to_json(root_thread()), root_text);
  EXPECT_EQ(to_json(child_thread()), child_text);
}

TEST(AppThreadJson, ReadsBackWhatItWroteFromTextAndFromAPayload) {
  // Each thread goes through both readers, text and parsed value, and both must return a record
  // equal to the source. to_json_value must also equal the parsed text, so the text writer and the
  // value writer agree.
  for (const auto& thread : {root_thread(), child_thread()}) {
    const auto text = to_json(thread);
    const auto back = read_app_thread(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, thread);
    const auto payload = read_app_thread_value(boost::json::parse(text));
    ASSERT_TRUE(payload) << payload.error().message;
    EXPECT_EQ(*payload, thread);
    EXPECT_EQ(to_json_value(thread), boost::json::parse(text));
  }
}

// Payloads that read, and how the record writes the key afterwards.
TEST(AppThreadJson, NormalisesWhatItAccepts) {
  // One row: the key to change, the JSON put under it, and that key's value in the record written
  // after reading.
  struct Case {
    std::string_view key;
    std::string_view given;    // empty: the key is left out
    std::string_view written;  // empty: the key is not written
  };
  // Rows that read and how they come back. pullRequests null is left out, but [] stays []. In
  // limitRecovery a null requestId and the unknown note are dropped, and keys are reordered.
  // lineage and forkedFrom may be positional arrays, a relationship or settled override may be a
  // one-key map, and a fork type may be given by its index 0. unsettledAt 18:00+02:00 becomes
  // 16:00:00.000Z. The unknown top-level key colour is dropped.
  const Case cases[] = {
      {"branch", "", "null"},
      {"branch", "null", "null"},
      {"archivedAt", "", "null"},
      {"activeProviderThreadId", "", "null"},
      {"pullRequests", "[]", "[]"},
      {"pullRequests", "null", ""},
      {"limitRecovery", R"({"requestId":null,"runId":"r","resetAt":"","autoResume":false})",
       R"({"runId":"r","resetAt":"","autoResume":false})"},
      {"limitRecovery", R"({"autoResume":true,"resetAt":"tomorrow-ish","runId":"r","note":1})",
       R"({"runId":"r","resetAt":"tomorrow-ish","autoResume":true})"},
      {"lineage", R"({"rootThreadId":"t1"})", R"({"parentThreadId":null,"relationshipToParent":null,"rootThreadId":"t1"})"},
      {"lineage", R"(["p",{"fork":null},"t0"])",
       R"({"parentThreadId":"p","relationshipToParent":"fork","rootThreadId":"t0"})"},
      {"forkedFrom", R"({"nodeId":"n","type":"node"})", R"({"type":"node","nodeId":"n"})"},
      {"forkedFrom", R"({"type":"node","nodeId":"n","runId":"x"})", R"({"type":"node","nodeId":"n"})"},
      {"forkedFrom", R"(["node","n"])", R"({"type":"node","nodeId":"n"})"},
      {"forkedFrom", R"({"type":0,"nodeId":"n"})", R"({"type":"node","nodeId":"n"})"},
      {"settledOverride", R"("settled")", R"("settled")"},
      {"settledOverride", R"({"active":{}})", R"("active")"},
      {"unsettledAt", "null", ""},
      {"unsettledAt", R"("2024-06-30T18:00:00+02:00")", R"("2024-06-30T16:00:00.000Z")"},
      {"colour", R"("red")", ""},
  };
  for (const auto& c : cases) {
    const auto input = root_with(c.key, c.given);
    // Thread records reach the reader as parsed event payloads.
    const auto thread = read_app_thread_value(boost::json::parse(input));
    ASSERT_TRUE(thread) << c.key << " " << c.given << ": " << thread.error().message;
    // The written record is parsed back so the check compares that key's value as JSON, where
    // spacing and number formatting do not matter.
    const auto written = boost::json::parse(to_json(*thread)).as_object();
    // An empty expectation means the key must be missing from the written object, as for
    // pullRequests null, unsettledAt null and colour.
    if (c.written.empty()) {
      EXPECT_FALSE(written.contains(c.key)) << c.key << " " << c.given;
    } else {
      ASSERT_TRUE(written.contains(c.key)) << c.key << " " << c.given;
      EXPECT_EQ(written.at(c.key), boost::json::parse(c.written)) << c.key << " " << c.given;
    }
  }
}

// Each row changes or removes one key of the valid root record, hands it over as a parsed payload,
// and expects this exact message. No position suffix is expected, since a value tree has no line
// or column.
TEST(AppThreadJson, RefusesMalformedPayloads) {
  struct Case {
    std::string_view key;
    std::string_view given;  // empty: the key is left out
    std::string_view message;
  };
  // Some of the rows: lineage is required and cannot be null, though branch can, and worktreePath
  // cannot be null either. Variant words are case-sensitive, so Fork and Settled are refused, and
  // runtime modes use hyphens. Fork type index 1 is out of range because node is the only variant.
  // Array forms must have every element, and creation times before 1970 are refused.
  const Case cases[] = {
      {"lineage", "", "missing field `lineage`"},
      {"lineage", "null", "invalid type: null, expected struct AppThreadLineage"},
      {"lineage", R"({"parentThreadId":"p"})", "missing field `rootThreadId`"},
      {"lineage", R"(["p","fork"])", "invalid length 2, expected struct AppThreadLineage with 3 elements"},
      {"lineage", R"({"relationshipToParent":"Fork","rootThreadId":"t"})",
       "unknown variant `Fork`, expected `fork` or `subagent`"},
      {"worktreePath", "null", "invalid type: null, expected a string"},
      {"createdBy", R"("bot")", "unknown variant `bot`, expected one of `user`, `agent`, `system`"},
      {"runtimeMode", R"("auto_accept_edits")",
       "unknown variant `auto_accept_edits`, expected one of `approval-required`, `auto-accept-edits`, `auto`, "
       "`full-access`"},
      {"settledOverride", R"("Settled")", "unknown variant `Settled`, expected `settled` or `active`"},
      {"settledOverride", "2", "invalid type: integer `2`, expected string or map"},
      {"forkedFrom", R"({"nodeId":"n"})", "missing field `type`"},
      {"forkedFrom", R"({"type":"run","nodeId":"n"})", "unknown variant `run`, expected `node`"},
      {"forkedFrom", R"({"type":"node"})", "missing field `nodeId`"},
      {"forkedFrom", R"({"type":1,"nodeId":"n"})", "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {"forkedFrom", R"("node")", "invalid type: string \"node\", expected internally tagged enum ThreadForkSource"},
      {"forkedFrom", R"(["node"])", "invalid length 0, expected struct variant ThreadForkSource::Node with 1 element"},
      {"limitRecovery", R"({"runId":"r","resetAt":"x"})", "missing field `autoResume`"},
      {"limitRecovery", R"({"autoResume":true})", "missing field `runId`"},
      {"limitRecovery", R"({"runId":"r","resetAt":"x","autoResume":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"limitRecovery", R"(["q","r","x"])", "invalid length 3, expected struct LimitRecovery with 4 elements"},
      {"pullRequests", "{}", "invalid type: map, expected a sequence"},
      {"createdAt", R"("1969-12-31T23:59:59Z")", "a time before 1970 is not supported"},
  };
  for (const auto& c : cases) {
    // The edited text is parsed first, so these failures come from the value reader, not the text
    // parser.
    const auto thread = read_app_thread_value(boost::json::parse(root_with(c.key, c.given)));
    ASSERT_FALSE(thread) << c.key << " " << c.given;
    EXPECT_EQ(thread.error().message, c.message) << c.key << " " << c.given;
  }
}

// `text` with its one occurrence of `from` replaced by `to`.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  // Copies text and replaces the first occurrence of from. Each row's from is chosen so that it
  // occurs once.
  std::string out(text);
  out.replace(out.find(from), from.size(), to);
  return out;
}

// Inputs only text can hold. A parsed JSON object keeps one value per key, so duplicates can only
// be caught while reading text. A tag given as an index is refused in text, though a payload may
// give it (forkedFrom type 0 reads there).
TEST(AppThreadJson, RefusesWhatOnlyTextCanHold) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view message;
  };
  // The root record's null fork source, used as the anchor where each row splices in a fork source
  // object.
  const std::string no_fork = R"("forkedFrom":null)";
  // With createdBy and updatedAt both removed, only createdBy is named. A duplicate is still
  // refused when both copies hold the same value.
  const Case cases[] = {
      // The first missing required key in declaration order is named.
      {"no creator and no update time",
       replaced(replaced(root_text, R"("createdBy":"user",)", ""), R"("updatedAt":"2024-06-30T12:05:00.000Z",)", ""),
       "missing field `createdBy`"},
      {"title twice, even with the same value", replaced(root_text, R"("id":"t1",)", R"("id":"t1","title":"Fix build",)"),
       "duplicate field `title`"},
      {"type twice in the fork source",
       replaced(root_text, no_fork, R"("forkedFrom":{"type":"node","nodeId":"n","type":"node"})"),
       "duplicate field `type`"},
      // In stored text a tag is a word; only a parsed payload may give its position.
      {"tag position in text", replaced(root_text, no_fork, R"("forkedFrom":{"type":0,"nodeId":"n"})"),
       "invalid type: integer `0`, expected variant identifier"},
      {"record as text", R"("t1")", "invalid type: string \"t1\", expected struct AppThread"},
  };
  for (const auto& c : cases) {
    const auto thread = read_app_thread(c.text);
    ASSERT_FALSE(thread) << c.name;
    // The text reader appends " at line ... column ..." to its messages. without_position cuts
    // that suffix so only the message itself is compared.
    EXPECT_EQ(without_position(thread.error().message), c.message) << c.name;
  }
}

TEST(AppThreadEquality, TellsApartEveryField) {
  EXPECT_EQ(child_thread(), child_thread());

  auto later = root_thread();
  // Records one millisecond apart are unequal, so times compare at millisecond precision.
  later.updated_at = at("2024-06-30T12:05:00.001Z");
  EXPECT_NE(later, root_thread());

  auto empty_links = root_thread();
  // emplace turns the absent link list into an empty one. Present but empty differs from absent,
  // just as the writer writes [] for one and leaves the key out for the other.
  empty_links.pull_requests.emplace();
  EXPECT_NE(empty_links, root_thread());

  auto other_fork = child_thread();
  other_fork.forked_from = ThreadForkSource{NodeForkSource{"node-6"}};
  EXPECT_NE(other_fork, child_thread());

  auto no_request = child_thread();
  // Clearing only the request id inside limit recovery breaks equality, so equality compares
  // nested optional fields too.
  no_request.limit_recovery->request_id.reset();
  EXPECT_NE(no_request, child_thread());

  auto options_swapped = child_thread();
  // Swapping the two model options makes the records unequal, so options compare in order, not as
  // a set.
  std::swap(options_swapped.model_selection.options[0], options_swapped.model_selection.options[1]);
  EXPECT_NE(options_swapped, child_thread());

  // A copy shares nothing with its source.
  auto copy = child_thread();
  const auto original = copy;
  // Changing the copy's first link number to 8 leaves the original at 7, so links are held by
  // value in each record.
  copy.pull_requests->front().key.number = 8;
  EXPECT_EQ(original.pull_requests->front().key.number, 7U);
}

// The update read from a command argument. Unlike the record's limit recovery, autoResume may be
// missing or null, and both write it out. No request id is kept, the unknown threadId is dropped,
// and keys come back as runId, resetAt, autoResume.
TEST(LimitRecoveryUpdateJson, ReadsTheCommandArgumentAndWritesItIntoReceipts) {
  struct Case {
    std::string_view given;
    std::string_view written;  // or the error message
    bool ok;
  };
  // written holds the expected text when ok is true and the expected error message when it is
  // false.
  const Case cases[] = {
      {R"({"runId":"r","resetAt":"2024-07-01T00:00:00Z","autoResume":true})",
       R"({"runId":"r","resetAt":"2024-07-01T00:00:00Z","autoResume":true})", true},
      {R"({"runId":"r","resetAt":"x"})", R"({"runId":"r","resetAt":"x"})", true},
      {R"({"runId":"r","resetAt":"x","autoResume":null})", R"({"runId":"r","resetAt":"x"})", true},
      {R"({"resetAt":"x","runId":"r","autoResume":false,"threadId":"t"})",
       R"({"runId":"r","resetAt":"x","autoResume":false})", true},
      {R"({"runId":"r","resetAt":"x","autoResume":"yes"})", "invalid type: string \"yes\", expected a boolean", false},
      {R"({"resetAt":"x"})", "missing field `runId`", false},
      {R"({"runId":"r"})", "missing field `resetAt`", false},
      {"null", "invalid type: null, expected struct LimitRecoveryUpdate", false},
      {R"("r")", "invalid type: string \"r\", expected struct LimitRecoveryUpdate", false},
  };
  for (const auto& c : cases) {
    const auto update = read_limit_recovery_update_value(boost::json::parse(c.given));
    if (c.ok) {
      ASSERT_TRUE(update) << c.given << ": " << update.error().message;
      EXPECT_EQ(to_json(*update), c.written) << c.given;
      // The value writer must give the same JSON as the text writer for each accepted update.
      EXPECT_EQ(to_json_value(*update), boost::json::parse(c.written)) << c.given;
    } else {
      ASSERT_FALSE(update) << c.given;
      EXPECT_EQ(update.error().message, c.written) << c.given;
    }
  }
}

}  // namespace

}  // namespace agent_engine_contract_thread_test

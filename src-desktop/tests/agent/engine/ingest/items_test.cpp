// Adapter items as turn items: placement, live and stored versions, bodies, deltas, request items.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agent/engine/ingest/items.hpp"
#include "agent/engine/ingest/subagents.hpp"
#include "agent/engine/ingest/translate.hpp"
#include "ingest_fixture.hpp"

namespace agent_engine_ingest_items_test {

namespace {

using namespace ingest_test;
namespace ingest = agent::engine::ingest;
namespace am = agent::model;
namespace ev = agent::model::agent_event;

const ingest::Session codex{"codex", "pt1"};

Thread running() {
  Thread t;
  t.provider_thread();
  t.run(1, RunStatus::running, true);
  return t;
}

am::Item item(std::string id, am::ItemBody body, am::ItemStatus status = am::ItemStatus::completed) {
  am::Item i;
  i.id = std::move(id);
  i.body = std::move(body);
  i.status = status;
  i.started_at = 1'700'000'010'000;
  if (status != am::ItemStatus::in_progress) i.completed_at = 1'700'000'020'000;
  return i;
}

ingest::Ingested event(const Thread& t, am::AgentEvent e, const ingest::Children& children = {},
                       const ingest::Services& services = {}) {
  return ingest::translate(t.p, children, codex, e, now(), services);
}

TEST(ItemEvent, AnUpdateInProgressIsOnlyShownAndTheCompletionIsStored) {
  const auto t = running();
  const auto live = event(t, ev::ItemUpdated{item("a1", am::ItemBody::AssistantMessage{"Hal"}, am::ItemStatus::in_progress)});
  EXPECT_TRUE(live.observations.empty());
  ASSERT_EQ(live.items.size(), 1u);
  const auto& shown = live.items[0];
  EXPECT_EQ(shown.id, "turn-item:provider-thread:pt1:native-item:a1");
  EXPECT_EQ(shown.status, WorkStatus::running);
  EXPECT_TRUE(std::get<contract::AssistantMessageBody>(shown.body).streaming);

  const auto stored = event(t, ev::ItemCompleted{item("a1", am::ItemBody::AssistantMessage{"Hello"})});
  EXPECT_TRUE(stored.items.empty());
  ASSERT_EQ(types(stored.observations), (std::vector<std::string_view>{"message.updated", "turn-item.updated"}));
  const auto& message = payload<Type::message_updated>(stored.observations[0]);
  EXPECT_EQ(message.id, "message:provider-thread:pt1:native-item:a1");
  EXPECT_EQ(message.text, "Hello");
  EXPECT_EQ(message.role, contract::MessageRole::assistant);
  EXPECT_EQ(message.run_id, Thread::run_id(1));
  EXPECT_EQ(message.created_at, DateTimeUtc::from_ms(1'700'000'010'000));
  const auto& written = payload<Type::turn_item_updated>(stored.observations[1]);
  EXPECT_EQ(written.run_id, Thread::run_id(1));
  EXPECT_EQ(written.node_id, ids::root_node(Thread::run_id(1)));
  EXPECT_EQ(written.provider_turn_id, "turn-1");
  EXPECT_EQ(written.native_item_ref->native_id, "a1");
  EXPECT_EQ(written.completed_at, DateTimeUtc::from_ms(1'700'000'020'000));
  EXPECT_EQ(stored.observations[1].run_id, Thread::run_id(1));
}

// Checks that storing an item again reuses its place in the turn. The first row gives c1 ordinal 0
// and start 1'700'000'010'000. The completion still expects ordinal 0 and that first start, even
// though it reports started_at 1'700'000'090'000 and another item was added in between.
TEST(ItemEvent, AStoredItemKeepsItsOrdinalAndStart) {
  auto t = running();
  const auto first = event(t, ev::ItemStarted{item("c1", am::ItemBody::CommandExecution{"make"}, am::ItemStatus::in_progress)});
  // Stores the first row the way the commit would, so the later completion finds c1 already in the
  // thread's turn items.
  t.p.turn_items.push_back(payload<Type::turn_item_updated>(first.observations.back()));
  // "later" takes the next free ordinal, so this checks that a re-stored c1 is not moved behind
  // it.
  t.item("later", Thread::run_id(1), WorkStatus::completed, contract::ReasoningBody{"", false});
  // The command body's extra fields set output "ok" and exit code 0; the completed turn item is
  // expected to carry that output.
  auto done = item("c1", am::ItemBody::CommandExecution{"make", {}, "ok", 0});
  done.started_at = 1'700'000'090'000;
  const auto out = event(t, ev::ItemCompleted{done});
  const auto& written = payload<Type::turn_item_updated>(out.observations.back());
  EXPECT_EQ(written.ordinal, 0u);
  EXPECT_EQ(written.started_at, DateTimeUtc::from_ms(1'700'000'010'000));
  EXPECT_EQ(written.status, WorkStatus::completed);
  EXPECT_EQ(std::get<contract::CommandExecutionBody>(written.body).output, "ok");
}

// Nothing is emitted for a completed user message on a running thread. Nothing is emitted for an
// assistant message on a thread that has no run at all.
TEST(ItemEvent, UserMessagesAndThreadsWithoutRunsGiveNothing) {
  EXPECT_TRUE(event(running(), ev::ItemCompleted{item("u", am::ItemBody::UserMessage{"hi"})}).empty());
  Thread empty;
  EXPECT_TRUE(event(empty, ev::ItemCompleted{item("a", am::ItemBody::AssistantMessage{"x"})}).empty());
}

// Completes an item "x" with the given body on a fresh running thread and returns the body of the
// last observation, the turn item row. The ItemBodies tests use it to check body mapping without
// repeating the setup.
contract::TurnItemBody body_of(const am::ItemBody& body, const ingest::Services& services = {},
                               am::ItemStatus status = am::ItemStatus::completed) {
  const auto t = running();
  const auto out = event(t, ev::ItemCompleted{item("x", body, status)}, {}, services);
  return payload<Type::turn_item_updated>(out.observations.back()).body;
}

// Even with no changes the body is expected to be filled in: it takes the file name "files", has
// no diff and holds an empty but present change list.
TEST(ItemBodies, FileChanges) {
  const auto none = std::get<contract::FileChangeBody>(body_of(am::ItemBody::FileChange{}));
  EXPECT_EQ(none.file_name, "files");
  EXPECT_FALSE(none.diff_str.has_value());
  ASSERT_TRUE(none.changes);
  EXPECT_TRUE(none.changes->empty());

  // Three changes show how the body is built. The first change's path names the body. The diffs
  // that exist, "+a" and "-c", are joined with a newline, and the rename with no diff adds
  // nothing. A rename shows as operation "move" and keeps its old path.
  am::ItemBody::FileChange two;
  two.changes.push_back(am::FileChange{"a.txt", am::FileChangeKind::add, {}, "+a"});
  two.changes.push_back(am::FileChange{"b.txt", am::FileChangeKind::rename, "old.txt", {}});
  two.changes.push_back(am::FileChange{"c.txt", am::FileChangeKind::delete_, {}, "-c"});
  const auto body = std::get<contract::FileChangeBody>(body_of(two));
  EXPECT_EQ(body.file_name, "a.txt");
  EXPECT_EQ(body.diff_str, "+a\n-c");
  ASSERT_EQ(body.changes->size(), 3u);
  EXPECT_EQ((*body.changes)[0].operation, "add");
  EXPECT_EQ((*body.changes)[1].operation, "move");
  EXPECT_EQ((*body.changes)[1].old_path, "old.txt");
  EXPECT_EQ((*body.changes)[2].operation, "delete");
}

// The stub services replace arguments with "small" and results with "stripped". A body was
// compacted exactly when its input and output equal those markers.
TEST(ItemBodies, PageRenderingToolsAreCompacted) {
  ingest::Services services;
  // Both stubs ignore their input, so only whether they were called matters, not what they return
  // for real HTML.
  services.compact_arguments = [](const boost::json::value&) { return boost::json::value("small"); };
  services.compact_result = [](const boost::json::value&) { return boost::json::value("stripped"); };
  const auto html = boost::json::parse(R"({"html":"<p>big</p>"})");
  const auto result = boost::json::parse(R"({"image":"data"})");

  struct Case {
    const char* name;
    am::ItemBody body;
    bool compacted;
  };
  // For dynamic tools the name match ignores case ("HTML_RENDER" after an mcp__x__ prefix) and
  // accepts "html_preview", but not "html_renderer". For MCP calls the tool name alone is not
  // enough: only the case labelled own server is compacted, not the same tool on server "web".
  const std::vector<Case> cases{
      {"other tool, capitals", am::ItemBody::DynamicTool{"mcp__x__HTML_RENDER", html, result}, true},
      {"other tool, preview", am::ItemBody::DynamicTool{"html_preview", html, result}, true},
      {"other tool, unrelated", am::ItemBody::DynamicTool{"html_renderer", html, result}, false},
      {"own server", am::ItemBody::McpToolCall{"vantrel", "html_render", html, result}, true},
      {"another server", am::ItemBody::McpToolCall{"web", "html_render", html, result}, false},
  };
  // Input and output are checked together for each case, so compaction is expected to apply to
  // both fields or to neither. The case name is streamed into a failure to show which row broke.
  for (const auto& c : cases) {
    const auto tool = std::get<contract::DynamicToolBody>(body_of(c.body, services));
    EXPECT_EQ(tool.input == boost::json::value("small"), c.compacted) << c.name;
    EXPECT_EQ(tool.output == boost::json::value("stripped"), c.compacted) << c.name;
  }

  // An MCP call is still stored as a dynamic tool body. Its tool_source takes the server name as
  // key with kind integration. Empty arguments become a null input, while an empty result leaves
  // output absent rather than null.
  const auto t = running();
  const auto out = event(t, ev::ItemCompleted{item("m", am::ItemBody::McpToolCall{"web", "fetch", {}, {}})});
  const auto& mcp = payload<Type::turn_item_updated>(out.observations.back());
  ASSERT_TRUE(mcp.tool_source);
  EXPECT_EQ(mcp.tool_source->key, "web");
  EXPECT_EQ(mcp.tool_source->kind, contract::ToolActivitySourceKind::integration);
  EXPECT_TRUE(std::get<contract::DynamicToolBody>(mcp.body).input.is_null());
  EXPECT_FALSE(std::get<contract::DynamicToolBody>(mcp.body).output.has_value());
}

// Reasoning takes the summary "sum" when present and falls back to the text when the summary is
// empty.
TEST(ItemBodies, TheSmallKinds) {
  EXPECT_EQ(std::get<contract::ReasoningBody>(body_of(am::ItemBody::Reasoning{"sum", "text"})).text, "sum");
  EXPECT_EQ(std::get<contract::ReasoningBody>(body_of(am::ItemBody::Reasoning{{}, "text"})).text, "text");
  // A plan's id is built from the provider thread pt1 and the item id "x", with the same prefix
  // pattern the message and turn item ids use.
  EXPECT_EQ(std::get<contract::ProposedPlanBody>(body_of(am::ItemBody::ProposedPlan{})).plan_id,
            "plan:provider-thread:pt1:native-item:x");
  // The web search query becomes a single search pattern.
  EXPECT_EQ(std::get<contract::WebSearchBody>(body_of(am::ItemBody::WebSearch{"q"})).patterns,
            std::vector<std::string>{"q"});
  // Image views and items of kind Other both become dynamic tool bodies. Images get the tool name
  // "view_image" and the path; Other keeps its own name and uses its JSON value as input.
  const auto image = std::get<contract::DynamicToolBody>(body_of(am::ItemBody::ViewImage{"/tmp/a.png"}));
  EXPECT_EQ(image.tool_name, "view_image");
  EXPECT_EQ(image.viewed_image_path, "/tmp/a.png");
  EXPECT_EQ(std::get<contract::SystemNoticeBody>(body_of(am::ItemBody::ReviewEnded{})).message, "Review ended.");
  // The compaction driver comes from the session (the session's driver is "codex"), not from the
  // item.
  EXPECT_EQ(std::get<contract::CompactionBody>(body_of(am::ItemBody::Compaction{"s"})).driver, "codex");
  // An error whose message is only whitespace gets the same fallback text that ingest::failure
  // uses.
  EXPECT_EQ(std::get<contract::ErrorBody>(body_of(am::ItemBody::Error{" \n"})).failure.message,
            "The provider reported a failure.");
  const auto other = std::get<contract::DynamicToolBody>(body_of(am::ItemBody::Other{"hook", boost::json::value(3)}));
  EXPECT_EQ(other.tool_name, "hook");
  EXPECT_EQ(other.input, boost::json::value(3));
}

// The subagent record points at child thread "child-1", but no Children are passed in. The owned
// item therefore stays in thread t1. It sits under the subagent's node, its parent is the call
// item, and no child rows are produced.
TEST(ItemEvent, ItemsOwnedByASubagentWithoutChildStayHereUnderIt) {
  auto t = running();
  // Building the id with subagent_id("pt1", "task-1") lets an item whose parent_id is "task-1"
  // resolve to this record.
  auto& sub = t.subagent(ingest::subagents::subagent_id("pt1", "task-1"), Thread::run_id(1), WorkStatus::running);
  sub.child_thread_id = "child-1";  // not loaded
  // The call item's SubagentBody names sub.id. That link is how "call-item" becomes the owned
  // item's parent_item_id.
  t.item("call-item", Thread::run_id(1), WorkStatus::running,
         contract::SubagentBody{sub.id, contract::SubagentOrigin::provider_native, "codex", "codex-1", "child-1", "", {}, {}});
  auto owned = item("o1", am::ItemBody::CommandExecution{"ls"});
  owned.parent_id = "task-1";
  const auto out = event(t, ev::ItemCompleted{owned});
  const auto& written = payload<Type::turn_item_updated>(out.observations.back());
  EXPECT_EQ(written.thread_id, "t1");
  EXPECT_EQ(written.node_id, sub.id);
  EXPECT_EQ(written.parent_item_id, "call-item");
  EXPECT_TRUE(out.child_rows.empty());
}

// Here the child thread is loaded, so the owned item's rows go entirely to child-1 and nothing to
// the parent thread. They come as a message row followed by a turn item row. The turn item has no
// run id and sits under the child's root node.
TEST(ItemEvent, ItemsOwnedByALoadedChildGoToTheChild) {
  auto t = running();
  auto& sub = t.subagent(ingest::subagents::subagent_id("pt1", "task-1"), Thread::run_id(1), WorkStatus::running);
  sub.child_thread_id = "child-1";
  Thread child("child-1");
  child.as_provider_subagent("t1");
  ingest::Children children;
  children.add("child-1", child.p);

  auto owned = item("o1", am::ItemBody::AssistantMessage{"From the child"});
  owned.parent_id = "task-1";
  const auto out = event(t, ev::ItemCompleted{owned}, children);
  EXPECT_TRUE(out.observations.empty());
  ASSERT_EQ(out.child_rows.size(), 1u);
  EXPECT_EQ(out.child_rows[0].child_thread_id, "child-1");
  ASSERT_EQ(types(out.child_rows[0].rows), (std::vector<std::string_view>{"message.updated", "turn-item.updated"}));
  const auto& written = payload<Type::turn_item_updated>(out.child_rows[0].rows[1]);
  EXPECT_EQ(written.thread_id, "child-1");
  EXPECT_FALSE(written.run_id.has_value());
  EXPECT_EQ(written.node_id, "node:thread:child-1:root");
  EXPECT_EQ(written.ordinal, 1u);  // the prompt holds 0 in a provider-made child

  // Once stored in the child, the item is updated there even when its owner no longer resolves.
  child.p.turn_items.push_back(written);
  // With parent_id cleared the owner no longer resolves. The ordinal 1 expected below shows the
  // already-stored child item was found and rewritten in place rather than appended again.
  owned.parent_id.reset();
  const auto again = event(t, ev::ItemCompleted{owned}, children);
  ASSERT_EQ(again.child_rows.size(), 1u);
  EXPECT_EQ(payload<Type::turn_item_updated>(again.child_rows[0].rows[1]).ordinal, 1u);
}

// The same scenario runs once with a pending request and once with a resolved one. The approval's
// detail names native item "fc1", the id of the file change item sent below.
TEST(ItemEvent, FileChangesRefreshOnlyPendingApprovals) {
  for (const bool pending : {true, false}) {
    auto t = running();
    auto& request = t.request("req-1", Thread::run_id(1));
    // Only the request's status differs between the two passes, so it alone decides whether the
    // approval row is rewritten.
    if (!pending) request.status = contract::RuntimeRequestStatus::resolved;
    // t.request appended the approval item last, so the test edits its detail through
    // turn_items.back().
    auto& approval = std::get<contract::ApprovalRequestBody>(t.p.turn_items.back().body);
    contract::RequestDetail detail;
    detail.body = am::FileChangeApproval{{}, "Write files", {}};
    detail.native_item_id = "fc1";
    approval.detail = detail;

    am::ItemBody::FileChange change;
    change.changes.push_back(am::FileChange{"a.txt", am::FileChangeKind::modify, {}, "+x"});
    const auto out = event(t, ev::ItemUpdated{item("fc1", change, am::ItemStatus::in_progress)});
    const auto rows = all_of<Type::turn_item_updated>(out.observations);
    // Only a pending approval gets a refreshed row. That row keeps kind file_change, the prompt
    // "Write files" and its old ordinal, but takes the new change list.
    ASSERT_EQ(rows.size(), pending ? 1u : 0u);
    if (pending) {
      const auto& body = std::get<contract::ApprovalRequestBody>(rows[0].body);
      EXPECT_EQ(body.request_kind, contract::RuntimeRequestKind::file_change);
      EXPECT_EQ(body.prompt, "Write files");
      EXPECT_EQ(std::get<am::FileChangeApproval>(body.detail->body).changes, change.changes);
      EXPECT_EQ(rows[0].ordinal, t.p.turn_items.back().ordinal);
    }
    // In both passes the in-progress file change is still shown once as a live item, whatever
    // happens to the approval.
    EXPECT_EQ(out.items.size(), 1u);
  }
}

// ---- Deltas ----

TEST(AppendDeltas, AppendToTheMatchingFieldAndShowEachItemOnce) {
  // Two running items are keyed with item_id("pt1", ...), the same form append_deltas looks up
  // from a native id. The assistant message starts with text "He"; the command starts with no
  // output.
  auto t = running();
  t.item(ingest::item_id("pt1", "a"), Thread::run_id(1), WorkStatus::running,
         contract::AssistantMessageBody{"m", "He", true});
  t.item(ingest::item_id("pt1", "c"), Thread::run_id(1), WorkStatus::running, contract::CommandExecutionBody{"make"});
  using Kind = am::agent_event::TextDelta::Kind;
  // Deltas for "a" append in order, "He" + "llo" + "!" = "Hello!". The command_output delta fills
  // the command's output. "nowhere" matches no item, and a plan delta does not change a command
  // body.
  const std::vector<ingest::Delta> deltas{
      {"a", "llo", Kind::message}, {"c", "out", Kind::command_output}, {"nowhere", "x", Kind::message},
      {"a", "!", Kind::message},   {"c", "ignored", Kind::plan},
  };
  // Deltas work straight on the turn item list. They give live items only, with no stored
  // observations, and each touched item appears once even after several deltas.
  const auto out = ingest::append_deltas(t.p.turn_items, {}, "pt1", deltas, now());
  EXPECT_TRUE(out.observations.empty());
  ASSERT_EQ(out.items.size(), 2u);
  EXPECT_EQ(std::get<contract::AssistantMessageBody>(out.items[0].body).text, "Hello!");
  EXPECT_EQ(out.items[0].updated_at, now());
  // The command came last through a delta that matched nothing; it is still shown, unchanged by it.
  EXPECT_EQ(std::get<contract::CommandExecutionBody>(out.items[1].body).output, "out");
}

// The parent thread has no run, and the reasoning item lives only in the child. One TextDelta
// event is enough for translate to find it in Children, giving "Think" + "ing" = "Thinking" on
// thread child-1.
TEST(AppendDeltas, OneEventAppendsToAChildItem) {
  Thread t;
  t.provider_thread();
  Thread child("child-1");
  // The child's item id is still made with "pt1", the session's provider thread, which is how the
  // delta's native id "r" finds it.
  child.item(ingest::item_id("pt1", "r"), {}, WorkStatus::running, contract::ReasoningBody{"Think", true});
  ingest::Children children;
  children.add("child-1", child.p);
  const auto out = event(t, ev::TextDelta{am::agent_event::TextDelta::Kind::reasoning_summary, {}, "r", "ing"}, children);
  ASSERT_EQ(out.items.size(), 1u);
  EXPECT_EQ(out.items[0].thread_id, "child-1");
  EXPECT_EQ(std::get<contract::ReasoningBody>(out.items[0].body).text, "Thinking");
}

// ---- Builders ----

TEST(EngineItem, WrittenAgainKeepsItsOrdinalAndStart) {
  auto t = running();
  const auto& run = t.p.runs[0];
  const auto first = ingest::engine_item(t.p, run, "todo-list", WorkStatus::running, contract::TodoListBody{}, at(10));
  t.p.turn_items.push_back(first);
  // "after" takes ordinal 1, so the stored items hold ordinals 0 and 1 when the signal item is
  // built.
  t.item("after", run.id, WorkStatus::completed, contract::ReasoningBody{});
  const auto again = ingest::engine_item(t.p, run, "todo-list", WorkStatus::completed, contract::TodoListBody{}, at(20));
  EXPECT_EQ(again.ordinal, first.ordinal);
  EXPECT_EQ(again.started_at, at(10));
  EXPECT_EQ(again.updated_at, at(20));
  const auto signal = ingest::signal_item(t.p, run, "todo-list", 1, WorkStatus::completed, contract::TodoListBody{}, at(20));
  EXPECT_EQ(signal.ordinal, 3u);  // next ordinal 2, plus the bonus
}

// Option kinds map to decisions: allow_once to accept, allow_always to accept_always and
// reject_always to decline. The prompt is the approval's text "Needs network", and the detail is
// carried unchanged into the body.
TEST(RequestBody, ApprovalKindsPromptsAndOptions) {
  contract::RequestDetail detail;
  detail.body = am::CommandExecutionApproval{{}, {}, "Needs network", {}};
  detail.options = {am::RequestOption{"o1", "Yes", {}, am::RequestOptionKind::allow_once},
                    am::RequestOption{"o2", "Always", {}, am::RequestOptionKind::allow_always},
                    am::RequestOption{"o3", "No", {}, am::RequestOptionKind::reject_always},
                    am::RequestOption{"o4", "Whatever", {}, std::nullopt}};
  const auto body = std::get<contract::ApprovalRequestBody>(ingest::request_body("r1", detail));
  EXPECT_EQ(body.request_kind, contract::RuntimeRequestKind::command);
  EXPECT_EQ(body.prompt, "Needs network");
  ASSERT_EQ(body.options->size(), 4u);
  EXPECT_EQ((*body.options)[0].decision, contract::ApprovalDecision::accept);
  EXPECT_EQ((*body.options)[1].decision, contract::ApprovalDecision::accept_always);
  EXPECT_EQ((*body.options)[2].decision, contract::ApprovalDecision::decline);
  EXPECT_EQ((*body.options)[3].decision, contract::ApprovalDecision::decline);  // an unknown choice never accepts
  EXPECT_EQ(body.detail, detail);

  // Reusing the same options with an MCP elicitation changes only the kind and body. The request
  // kind becomes mcp_elicitation and app_name takes the server field "github".
  detail.body = am::McpElicitation{"github", "Pick a repo"};
  const auto elicitation = std::get<contract::ApprovalRequestBody>(ingest::request_body("r2", detail));
  EXPECT_EQ(elicitation.request_kind, contract::RuntimeRequestKind::mcp_elicitation);
  EXPECT_EQ(elicitation.app_name, "github");

  // A tool user-input request gives a UserInputRequestBody instead of an approval. With the
  // question's flags true, false, false, allow_custom_answer is true and multi_select is left
  // unset rather than false. An option with no description gets "" and keeps its value "p".
  am::ToolUserInput input;
  input.questions.push_back(am::UserInputQuestion{"q1", "Env", "Which?", {am::UserInputOption{"prod", {}, "p"}}, true,
                                                  false, false});
  detail.body = input;
  const auto asked = std::get<contract::UserInputRequestBody>(ingest::request_body("r3", detail));
  ASSERT_EQ(asked.questions.size(), 1u);
  EXPECT_EQ(asked.questions[0].allow_custom_answer, true);
  EXPECT_FALSE(asked.questions[0].multi_select.has_value());
  EXPECT_EQ(asked.questions[0].options[0].description, "");
  EXPECT_EQ(asked.questions[0].options[0].value, "p");
  EXPECT_EQ(asked.detail, detail);
}

}  // namespace

}  // namespace agent_engine_ingest_items_test

// The child thread of a subagent, built inside the parent's commit.

#include <gtest/gtest.h>

#include "../ingest/ingest_fixture.hpp"
#include "agent/engine/children/commit.hpp"
#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/run.hpp"
#include "agent/engine/projection/projection.hpp"

namespace agent_engine_children_commit_test {

namespace {

using namespace ingest_test;
namespace children = agent::engine::children;

// The child's thread id, which every event of the child carries and which the subagent names as
// child_thread_id.
const std::string child_id = "thread:provider-thread:pt1:subagent:task-1";

// The parent "t1" with run 1 and, listed second, the subagent whose child is built.
struct Parent {
  Thread t;
  contract::Subagent sub;

  // The parent's title, options and branch are what the child inherits or falls back to. A
  // completed subagent is listed first, so the one committed below is second.
  Parent() {
    t.p.thread.title = "Fix the build";
    t.p.thread.model_selection.options = {contract::OptionSelection{"effort", std::string("high")}};
    t.p.thread.branch = "main";
    t.run(1, RunStatus::running);
    // The first subagent of run 1, which is why the fallback titles below say "subagent 2".
    t.subagent("first", Thread::run_id(1), WorkStatus::completed, false);
    sub = t.subagent("node:provider-thread:pt1:subagent:task-1", Thread::run_id(1), WorkStatus::running, false);
    sub.child_thread_id = child_id;
    sub.provider_instance_id = "codex-1";
    sub.provider_thread_id = "pt-child";
    // The surrounding spaces are trimmed both for the child's title and for its prompt message.
    sub.prompt = "  Review the diff  ";
    sub.native_task_ref = contract::ProviderRef{"codex", "task-1", contract::NativeRefStrength::strong, {}, {}};
  }

  // The slot holds the child's projection between commits. It is empty before the first commit,
  // filled by it and updated by every later one, so later commits emit only what changed.
  std::vector<contract::DomainEvent> commit(std::optional<contract::ThreadProjection>& slot,
                                            std::vector<contract::DomainEventBody> routed = {}) {
    return children::commit(t.p, child_id, sub, routed, slot, now());
  }
};

TEST(ChildCommit, ANewChildGetsItsRecordRootNodeAndPrompt) {
  Parent parent;
  std::optional<contract::ThreadProjection> slot;
  const auto events = parent.commit(slot);
  ASSERT_EQ(types(events), (std::vector<std::string_view>{"thread.created", "node.updated", "message.updated",
                                                           "turn-item.updated"}));
  for (const auto& e : events) {
    EXPECT_EQ(e.thread_id, child_id);
    // Child events belong to no run, node, driver or provider instance of the child.
    EXPECT_FALSE(e.run_id || e.node_id || e.driver || e.provider_instance_id);
    EXPECT_EQ(e.occurred_at, now());
    // Every event id starts with "event:".
    EXPECT_EQ(e.id.rfind("event:", 0), 0u);
  }
  const auto& thread = events[0].body.payload<Type::thread_created>();
  EXPECT_EQ(thread.title, "Review the diff");
  EXPECT_EQ(thread.lineage.parent_thread_id, "t1");
  EXPECT_EQ(thread.lineage.relationship_to_parent, contract::ThreadRelationship::subagent);
  EXPECT_EQ(thread.lineage.root_thread_id, "t1");
  EXPECT_EQ(std::get<contract::NodeForkSource>(*thread.forked_from).node_id, parent.sub.id);
  EXPECT_EQ(thread.model_selection.model, "gpt-5");  // the parent's, without a model of its own
  EXPECT_EQ(thread.model_selection.options, parent.t.p.thread.model_selection.options);
  EXPECT_EQ(thread.branch, "main");
  EXPECT_EQ(thread.creation_source, contract::CreationSource::provider);
  EXPECT_EQ(thread.created_at, at(3));

  const auto& root = events[1].body.payload<Type::node_updated>();
  // The root node id is joined from "node", "thread", the child id and "root", and the root node
  // copies the subagent's native task reference.
  EXPECT_EQ(root.id, ids::join("node", {"thread", child_id, "root"}));
  EXPECT_EQ(root.status, contract::ExecutionNodeStatus::running);
  EXPECT_EQ(root.native_item_ref, parent.sub.native_task_ref);

  const auto& prompt = events[2].body.payload<Type::message_updated>();
  EXPECT_EQ(prompt.text, "Review the diff");
  EXPECT_EQ(prompt.role, contract::MessageRole::user);
  EXPECT_EQ(prompt.sender_thread_id, "t1");
  const auto& item = events[3].body.payload<Type::turn_item_updated>();
  // The prompt takes ordinal 0, ahead of anything the child produces.
  EXPECT_EQ(item.ordinal, 0u);
  EXPECT_EQ(std::get<contract::UserMessageBody>(item.body).message_id, prompt.id);

  // The slot holds the child now; the same record again adds nothing.
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->turn_items.size(), 1u);
  EXPECT_TRUE(parent.commit(slot).empty());
}

TEST(ChildCommit, TitleFallsBackToTheParentsTitleAndPosition) {
  Parent parent;
  // White space is Unicode white space, as everywhere the engine trims (here a no-break space and
  // an ideographic space).
  parent.sub.prompt = " \u00a0";
  parent.sub.title = "\u3000";
  parent.sub.progress = "\t";
  // With prompt, title and progress all blank, the title is the parent's title, "subagent" and the
  // subagent's 1-based position among the parent's subagents; listed second, it gets 2.
  EXPECT_EQ(children::child_title(parent.t.p, parent.sub), "Fix the build subagent 2");
  auto unlisted = parent.sub;
  unlisted.id = "elsewhere";
  // A subagent that is not in the parent's list counts as one past the end, here 3.
  EXPECT_EQ(children::child_title(parent.t.p, unlisted), "Fix the build subagent 3");

  // Progress stands in for the title when the others are blank. These 80 characters are over the
  // 72-character limit, so the text is cut at the whitespace before the b's, trailing spaces are
  // dropped and "..." is added.
  parent.sub.progress = std::string(60, 'a') + "         " + std::string(11, 'b');  // 80 characters
  EXPECT_EQ(children::child_title(parent.t.p, parent.sub), std::string(60, 'a') + "...");
  parent.sub.progress = std::string(72, 'x');
  // Exactly 72 characters is kept whole.
  EXPECT_EQ(children::child_title(parent.t.p, parent.sub), std::string(72, 'x'));
  // An accented letter is two bytes, so this is 73 bytes but 72 characters and is kept.
  parent.sub.progress = "é" + std::string(71, 'x');  // counted in characters, not bytes
  EXPECT_EQ(children::child_title(parent.t.p, parent.sub), parent.sub.progress);
}

TEST(ChildCommit, ItemsAtOrdinalZeroMoveUpForTheLatePrompt) {
  Parent parent;
  // With an empty prompt, no prompt message or prompt item is made, which leaves ordinal 0 free.
  parent.sub.prompt = "";
  std::optional<contract::ThreadProjection> slot;
  parent.commit(slot);
  const auto routed = contract::DomainEventBody::make<Type::turn_item_updated>([] {
    contract::TurnItem i;
    i.id = "early";
    i.thread_id = child_id;
    i.ordinal = 0;
    i.status = WorkStatus::running;
    i.body = contract::ReasoningBody{"hm", true};
    return i;
  }());
  // The routed reasoning item takes ordinal 0, because no prompt holds it.
  parent.commit(slot, {routed});
  ASSERT_EQ(slot->turn_items.size(), 1u);

  parent.sub.prompt = "Now with a prompt";
  // When the prompt arrives, the early item is first moved to ordinal 1, then the prompt message
  // and its item at ordinal 0 follow.
  const auto events = parent.commit(slot);
  ASSERT_EQ(types(events), (std::vector<std::string_view>{"turn-item.updated", "message.updated", "turn-item.updated"}));
  EXPECT_EQ(events[0].body.payload<Type::turn_item_updated>().ordinal, 1u);
  EXPECT_EQ(events[2].body.payload<Type::turn_item_updated>().ordinal, 0u);
  // The prompt's turn item id is joined from "turn-item", "thread", the child id and "prompt".
  EXPECT_EQ(slot->turn_items.front().id, ids::join("turn-item", {"thread", child_id, "prompt"}));
}

TEST(ChildCommit, OpenStatusesRefreshTheRootNodeAndModel) {
  Parent parent;
  std::optional<contract::ThreadProjection> slot;
  parent.commit(slot);
  parent.sub.status = WorkStatus::waiting;
  // The model is trimmed, and a model that differs from the child's emits a metadata update after
  // the root node update.
  parent.sub.model = " small ";
  const auto events = parent.commit(slot);
  ASSERT_EQ(types(events), (std::vector<std::string_view>{"node.updated", "thread.metadata-updated"}));
  EXPECT_EQ(events[0].body.payload<Type::node_updated>().status, contract::ExecutionNodeStatus::waiting);
  EXPECT_EQ(events[1].body.payload<Type::thread_metadata_updated>().model_selection.model, "small");
}

TEST(ChildCommit, AnEndedSubagentAddsItsResultAndClosesTheChild) {
  struct Case {
    WorkStatus status;
    WorkStatus items;
    contract::ExecutionNodeStatus root;
  };
  // Completed and failed carry over to the open items and the root node. Cancelled turns the open
  // items into interrupted and the root into cancelled.
  for (const auto& c : {Case{WorkStatus::completed, WorkStatus::completed, contract::ExecutionNodeStatus::completed},
                        Case{WorkStatus::cancelled, WorkStatus::interrupted, contract::ExecutionNodeStatus::cancelled},
                        Case{WorkStatus::failed, WorkStatus::failed, contract::ExecutionNodeStatus::failed}}) {
    Parent parent;
    std::optional<contract::ThreadProjection> slot;
    parent.commit(slot);
    contract::TurnItem open;
    open.id = "answer";
    open.thread_id = child_id;
    open.ordinal = 1;
    open.status = WorkStatus::running;
    open.body = contract::AssistantMessageBody{"m", "Partial", true};
    // An answer that is still streaming at ordinal 1, which the end has to close.
    parent.commit(slot, {contract::DomainEventBody::make<Type::turn_item_updated>(open)});

    parent.sub.status = c.status;
    parent.sub.result = " Done. ";
    parent.sub.completed_at = at(50);
    const auto events = parent.commit(slot);
    // The order is: the result message, its turn item, the closed open item, then the root node.
    ASSERT_EQ(types(events), (std::vector<std::string_view>{"message.updated", "turn-item.updated",
                                                             "turn-item.updated", "node.updated"}));
    const auto& result = events[1].body.payload<Type::turn_item_updated>();
    EXPECT_EQ(std::get<contract::AssistantMessageBody>(result.body).text, "Done.");
    // The trimmed result goes after the last item, ordinal 1, so it takes 2, and it starts at the
    // subagent's completed_at.
    EXPECT_EQ(result.ordinal, 2u);
    EXPECT_EQ(result.started_at, at(50));
    const auto& closed = events[2].body.payload<Type::turn_item_updated>();
    EXPECT_EQ(closed.id, "answer");
    EXPECT_EQ(closed.status, c.items);
    // Closing the open answer also stops its streaming.
    EXPECT_FALSE(std::get<contract::AssistantMessageBody>(closed.body).streaming);
    const auto& root = events[3].body.payload<Type::node_updated>();
    EXPECT_EQ(root.status, c.root);
    EXPECT_EQ(root.completed_at, at(50));
  }
}

TEST(ChildCommit, AResultEqualToTheLastAnswerIsNotRepeated) {
  Parent parent;
  std::optional<contract::ThreadProjection> slot;
  parent.commit(slot);
  contract::TurnItem said;
  said.id = "answer";
  said.thread_id = child_id;
  said.ordinal = 1;
  said.status = WorkStatus::running;
  said.body = contract::AssistantMessageBody{"m", "All fine", false};
  parent.commit(slot, {contract::DomainEventBody::make<Type::turn_item_updated>(said)});
  parent.sub.status = WorkStatus::completed;
  // The result, once trimmed, equals the last answer's text, so no result message is added. Only
  // the closing of the open item and the root node are emitted.
  parent.sub.result = "All fine\n";
  const auto events = parent.commit(slot);
  EXPECT_EQ(types(events), (std::vector<std::string_view>{"turn-item.updated", "node.updated"}));
}

TEST(ChildCommit, RoutedRowsForNoChildAreDropped) {
  Parent parent;
  std::optional<contract::ThreadProjection> slot;
  contract::TurnItem item;
  item.id = "x";
  // With no subagent, routed rows have no child to land in. They are dropped and the slot stays
  // empty.
  const auto events = children::commit(parent.t.p, child_id, std::nullopt,
                                       {contract::DomainEventBody::make<Type::turn_item_updated>(item)}, slot, now());
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(slot);
}

}  // namespace

}  // namespace agent_engine_children_commit_test

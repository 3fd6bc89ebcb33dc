/*
 * Feeds stream-json lines through the Translator fixture and checks the AgentEvents it returns. A
 * streamed content_block_start opens an item whose id joins the current message id and the block
 * index, as in "m1:0". Deltas are routed to the open block of the matching kind, and the complete
 * assistant message closes the open blocks. Blocks that were never streamed get counter ids such
 * as "m2:c1". Fixture state (stream, items, usage, auth_failed) persists between feed calls within
 * a test, so each test depends on the order of its lines.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "translate_support.hpp"

namespace agent::claude {
namespace agent_claude_messages_test {
namespace {

using model::AgentEvent;
using testing::event;
using testing::names;
using testing::Names;
using testing::t0;
using Kind = AgentEvent::TextDelta::Kind;

class ClaudeMessages : public testing::Translator {
 protected:
  // extra is spliced raw into the content_block object, so it must begin with a comma.
  void start_block(int index, const char* type, const char* extra = "") {
    feed(std::string(R"({"type":"stream_event","event":{"type":"content_block_start","index":)") + std::to_string(index) +
         R"(,"content_block":{"type":")" + type + "\"" + extra + "}}}");
  }
  // delta is raw JSON for the delta object. The returned outputs are those of that single line.
  std::vector<Translated> delta(int index, const char* delta) {
    return feed(std::string(R"({"type":"stream_event","event":{"type":"content_block_delta","index":)") +
                std::to_string(index) + R"(,"delta":)" + delta + "}}");
  }
  // Expects every entry of out to be an ItemCompleted and collects their item ids in order.
  std::vector<std::string> completed_ids(const std::vector<Translated>& out) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < out.size(); ++i) ids.push_back(event<AgentEvent::ItemCompleted>(out, i).item.id);
    return ids;
  }
};

TEST_F(ClaudeMessages, StreamedBlocksStartItemsAndCarryDeltas) {
  // open_turn makes items started from here carry the turn id "turn-1".
  open_turn();
  // message_start sets m1 as the prefix that block indexes are joined to.
  feed(R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}})");
  auto out = feed(R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text"}}})");
  ASSERT_EQ(names(out), Names{"ItemStarted"});
  EXPECT_EQ(event<AgentEvent::ItemStarted>(out, 0).item,
            (model::Item{.id = "m1:0", .turn_id = "turn-1", .body = model::ItemBody::AssistantMessage{}, .started_at = t0}));
  out = feed(R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"thinking"}}})");
  EXPECT_EQ(event<AgentEvent::ItemStarted>(out, 0).item.body, model::ItemBody(model::ItemBody::Reasoning{}));

  // A text_delta goes to the text block at index 0 with kind message. A thinking_delta goes to the
  // thinking block at index 1 with kind reasoning.
  out = delta(0, R"({"type":"text_delta","text":"Hel"})");
  EXPECT_EQ(event<AgentEvent::TextDelta>(out, 0),
            (AgentEvent::TextDelta{.kind = Kind::message, .index = 0, .item_id = "m1:0", .delta = "Hel"}));
  out = delta(1, R"({"type":"thinking_delta","thinking":"hmm"})");
  EXPECT_EQ(event<AgentEvent::TextDelta>(out, 0),
            (AgentEvent::TextDelta{.kind = Kind::reasoning, .index = 1, .item_id = "m1:1", .delta = "hmm"}));

  // Mismatched kinds, other delta types and blocks never started carry nothing.
  EXPECT_TRUE(delta(1, R"({"type":"text_delta","text":"x"})").empty());
  EXPECT_TRUE(delta(0, R"({"type":"thinking_delta","thinking":"x"})").empty());
  EXPECT_TRUE(delta(0, R"({"type":"input_json_delta","partial_json":"{"})").empty());
  EXPECT_TRUE(delta(7, R"({"type":"text_delta","text":"x"})").empty());

  // The complete message: the thinking block completes m1:1, the text block m1:0.
  out = feed(R"({"type":"assistant","message":{"id":"m1","content":[
      {"type":"thinking","thinking":"hmm"},{"type":"text","text":"Hello"}]}})");
  ASSERT_EQ(names(out), Names(2, "ItemCompleted"));
  const auto& thinking = event<AgentEvent::ItemCompleted>(out, 0).item;
  EXPECT_EQ(thinking.id, "m1:1");
  EXPECT_EQ(thinking.body, model::ItemBody(model::ItemBody::Reasoning{.text = "hmm"}));
  const auto& text = event<AgentEvent::ItemCompleted>(out, 1).item;
  // The completed item keeps its started_at and gains completed_at and completed status.
  EXPECT_EQ(text, (model::Item{.id = "m1:0",
                               .turn_id = "turn-1",
                               .body = model::ItemBody::AssistantMessage{"Hello"},
                               .started_at = t0,
                               .completed_at = t0,
                               .status = model::ItemStatus::completed}));
  // Both open blocks were consumed, so nothing stays open.
  EXPECT_TRUE(state.stream.get().open.empty());
}

// Text blocks 2 and 0 are open. The three text contents take index 0 first, then 2. The third
// finds no open text block and gets the counter id "m1:c1".
TEST_F(ClaudeMessages, SmallestOpenIndexOfAKindIsCompletedFirst) {
  feed(R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}})");
  start_block(2, "text");
  start_block(0, "text");
  const auto out = feed(R"({"type":"assistant","message":{"id":"m1","content":[
      {"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"text","text":"c"}]}})");
  EXPECT_EQ(completed_ids(out), (std::vector<std::string>{"m1:0", "m1:2", "m1:c1"}));
}

// The counter runs on across lines with the same message id: c1 and c2, then c3. A message with no
// id uses the prefix "message", and redacted_thinking completes as an empty Reasoning item.
TEST_F(ClaudeMessages, UnstreamedBlocksAreNumberedPerMessage) {
  auto out = feed(R"({"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}})");
  EXPECT_EQ(completed_ids(out), (std::vector<std::string>{"m2:c1", "m2:c2"}));
  out = feed(R"({"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":"c"}]}})");
  EXPECT_EQ(completed_ids(out), (std::vector<std::string>{"m2:c3"}));
  out = feed(R"({"type":"assistant","message":{"content":[{"type":"redacted_thinking"}]}})");
  EXPECT_EQ(completed_ids(out), (std::vector<std::string>{"message:c1"}));
  EXPECT_EQ(event<AgentEvent::ItemCompleted>(out, 0).item.body, model::ItemBody(model::ItemBody::Reasoning{}));

  // An empty text is skipped; a message with another id leaves streamed blocks open.
  feed(R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m3"}}})");
  start_block(0, "text");
  // The empty text uses up no number, so "x" gets c1. m4 is not the streaming message m3, so block
  // 0 of m3 stays open.
  out = feed(R"({"type":"assistant","message":{"id":"m4","content":[{"type":"text","text":""},{"type":"text","text":"x"}]}})");
  EXPECT_EQ(completed_ids(out), (std::vector<std::string>{"m4:c1"}));
  EXPECT_EQ(state.stream.get().open.size(), 1u);
}

TEST_F(ClaudeMessages, BlocksBeforeAnyMessageStartAndNewMessagesClearOpenBlocks) {
  // Before any message_start the prefix is "message", giving "message:3". A redacted_thinking
  // start produces nothing.
  const auto out = feed(R"({"type":"stream_event","event":{"type":"content_block_start","index":3,"content_block":{"type":"text"}}})");
  EXPECT_EQ(event<AgentEvent::ItemStarted>(out, 0).item.id, "message:3");
  EXPECT_TRUE(feed(R"({"type":"stream_event","event":{"type":"content_block_start","index":4,"content_block":{"type":"redacted_thinking"}}})")
                  .empty());
  feed(R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m9"}}})");
  // A new message_start drops every open block, so a later delta for index 3 finds nothing.
  EXPECT_TRUE(state.stream.get().open.empty());
  EXPECT_TRUE(delta(3, R"({"type":"text_delta","text":"late"})").empty());
}

TEST_F(ClaudeMessages, ToolUseStreamedThenCompleted) {
  open_turn();
  // A tool_use block starts its item at once, but its input_json deltas produce no events.
  auto out = feed(R"({"type":"stream_event","event":{"type":"content_block_start","index":1,
      "content_block":{"type":"tool_use","id":"tu_1","name":"TodoWrite","input":{}}}})");
  ASSERT_EQ(names(out), Names{"ItemStarted"});  // the plan comes with the complete message
  EXPECT_TRUE(delta(1, R"({"type":"input_json_delta","partial_json":"{}"})").empty());

  out = feed(R"({"type":"assistant","message":{"id":"m1","content":[
      {"type":"tool_use","id":"tu_1","name":"TodoWrite","input":{"todos":[{"content":"a","status":"completed"}]}}]}})");
  ASSERT_EQ(names(out), (Names{"PlanUpdated", "ItemUpdated"}));
  EXPECT_EQ(event<AgentEvent::PlanUpdated>(out, 0),
            (AgentEvent::PlanUpdated{.turn_id = "turn-1", .steps = {{"a", model::PlanStep::Status::completed}}}));
  EXPECT_EQ(event<AgentEvent::ItemUpdated>(out, 1).item.title, "Plan");
  EXPECT_TRUE(state.items.get().contains("tu_1"));

  // A tool_use that was never streamed starts its item when the complete message arrives.
  out = feed(R"({"type":"assistant","message":{"id":"m2","content":[{"type":"tool_use","id":"tu_2","name":"Bash","input":{}}]}})");
  EXPECT_EQ(names(out), Names{"ItemStarted"});
}

TEST_F(ClaudeMessages, ContextUsageOfTopLevelMessages) {
  // tokens_in_use = input 10 + cache read 90 + output 5 = 105. The negative cache_creation value
  // adds nothing.
  const char* line = R"({"type":"assistant","message":{"id":"m1","content":[],"usage":{
      "input_tokens":10,"cache_read_input_tokens":90,"output_tokens":5,"cache_creation_input_tokens":-3}}})";
  auto out = feed(line);
  ASSERT_EQ(names(out), Names{"TokenUsageUpdated"});
  EXPECT_EQ(event<AgentEvent::TokenUsageUpdated>(out, 0).usage, (model::TokenUsage{.tokens_in_use = 105}));
  // An event is emitted only when the size changes.
  EXPECT_TRUE(feed(line).empty());  // the same size

  // A sub-agent line (with parent_tool_use_id), a zero total and a line with no content array all
  // leave the usage at 105.
  EXPECT_TRUE(feed(R"({"type":"assistant","parent_tool_use_id":"tu","message":{"content":[],"usage":{"input_tokens":1}}})")
                  .empty());
  EXPECT_TRUE(feed(R"({"type":"assistant","message":{"content":[],"usage":{"input_tokens":0}}})").empty());
  // No content array: nothing at all, not even the usage.
  EXPECT_TRUE(feed(R"({"type":"assistant","message":{"usage":{"input_tokens":50}}})").empty());
  EXPECT_EQ(state.usage.get().tokens_in_use, 105u);
}

TEST_F(ClaudeMessages, SubagentLinesNameTheirTaskAndModel) {
  // task_started links tool use tu_a to task-1. A sub-agent line under tu_a reports its model and
  // gives its items parent_id task-1.
  feed(R"({"type":"system","subtype":"task_started","task_id":"task-1","tool_use_id":"tu_a"})");
  auto out = feed(R"({"type":"assistant","parent_tool_use_id":"tu_a","message":{"id":"s1","model":"haiku",
      "content":[{"type":"text","text":"sub"}]}})");
  ASSERT_EQ(names(out), (Names{"SubagentUpdated", "ItemCompleted"}));
  EXPECT_EQ(event<AgentEvent::SubagentUpdated>(out, 0).task.model, "haiku");
  EXPECT_EQ(event<AgentEvent::ItemCompleted>(out, 1).item.parent_id, "task-1");

  // No SubagentUpdated is emitted for the same model again, for "<synthetic>", for an unknown
  // parent tool use, or for a top-level line. Empty content adds no items.
  for (const char* same : {R"({"type":"assistant","parent_tool_use_id":"tu_a","message":{"model":"haiku","content":[]}})",
                           R"({"type":"assistant","parent_tool_use_id":"tu_a","message":{"model":"<synthetic>","content":[]}})",
                           R"({"type":"assistant","parent_tool_use_id":"tu_x","message":{"model":"opus","content":[]}})",
                           R"({"type":"assistant","message":{"model":"opus","content":[]}})"}) {
    EXPECT_TRUE(feed(same).empty()) << same;
  }
}

TEST_F(ClaudeMessages, LostSignInIsNotedOnlyAtTopLevel) {
  // A failed sign-in under a parent tool use belongs to a sub-agent and leaves auth_failed unset.
  feed(R"({"type":"assistant","parent_tool_use_id":"tu","error":"authentication_failed","message":{"content":[]}})");
  EXPECT_FALSE(state.auth_failed);
  feed(R"({"type":"assistant","error":"authentication_failed","message":{}})");
  EXPECT_TRUE(state.auth_failed);
}

}  // namespace
}  // namespace agent_claude_messages_test
}  // namespace agent::claude

/*
 * Checks how session/update notifications become events. session_update picks the update out of
 * its params and drops it when it belongs to another session or has no string kind;
 * translate_update turns it into events, shown as text lines. Streamed message and thought chunks
 * open an item on their first chunk and send deltas. An item closes when the other kind of text, a
 * tool call or the turn's end arrives, and close_texts closes whatever is still open. Plans,
 * titles, modes, compaction, usage and model reports update AcpState and add lines.
 * take_prompt_answer and finish_turn end a turn only on the answer to its last prompt, turning the
 * stop reason or error into the final status.
 */
#include "agent/acp/updates.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "acp_test_support.hpp"

namespace agent::acp {
namespace agent_acp_updates_test {
namespace {

using test::json;
using test::object;
using test::show;
using Lines = std::vector<std::string>;

// The id prefix that every fixture state gives its items.
const std::string P = "acp-1704067200000-";

// Feeds session/update params as the pump does and collects the event lines.
Lines feed(AcpState& state, const std::vector<std::string_view>& updates) {
  Lines out;
  for (const auto text : updates) {
    const auto params = json(text);
    const auto* update = session_update(params, state);
    // Params that session_update refuses add no lines.
    if (!update) continue;
    for (auto& line : show(translate_update(*update, state))) out.push_back(std::move(line));
  }
  return out;
}

// Builds params for session s1 carrying one chunk of the given kind with the given content block.
std::string chunk(std::string_view kind, std::string_view block) {
  return "{\"sessionId\":\"s1\",\"update\":{\"sessionUpdate\":\"" + std::string(kind) + "\",\"content\":" +
         std::string(block) + "}}";
}

// Messages and thoughts share one item counter, giving text-1, thought-2 and text-3. Switching
// kind closes the open item with its joined text, and the last message stays open.
TEST(AcpUpdates, StreamedTextsOpenAndCloseTheirItems) {
  test::StateFixture f;
  f.state->set_session_id("s1");
  f.start_turn("acp-t-1", {7});
  const auto m1 = chunk("agent_message_chunk", R"({"type":"text","text":"Hel"})");
  const auto m2 = chunk("agent_message_chunk", R"({"type":"text","text":"lo"})");
  const auto t1 = chunk("agent_thought_chunk", R"({"type":"text","text":"hmm"})");
  const auto m3 = chunk("agent_message_chunk", R"({"type":"text","text":"again"})");
  EXPECT_EQ(feed(*f.state, {m1, m2, t1, m3}),
            (Lines{
                "item-started " + P + "text-1 turn=acp-t-1 title=- running message:",
                "delta message " + P + "text-1 Hel",
                "delta message " + P + "text-1 lo",
                "item-completed " + P + "text-1 turn=acp-t-1 title=- completed message:Hello",
                "item-started " + P + "thought-2 turn=acp-t-1 title=- running thought:-",
                "delta thought " + P + "thought-2 hmm",
                "item-completed " + P + "thought-2 turn=acp-t-1 title=- completed thought:hmm",
                "item-started " + P + "text-3 turn=acp-t-1 title=- running message:",
                "delta message " + P + "text-3 again",
            }));
  EXPECT_EQ(show(close_texts(*f.state)), (Lines{"item-completed " + P + "text-3 turn=acp-t-1 title=- completed message:again"}));
  // Once everything is closed, a second call has nothing to emit.
  EXPECT_TRUE(close_texts(*f.state).empty());
}

TEST(AcpUpdates, ContentBlocksGiveTheirChunkText) {
  struct Case {
    std::string_view name;
    std::string_view block;
    std::string_view delta;  // empty: no events at all
  };
  // Image and audio become placeholders and a resource gives its text. A link's label is its
  // title, then its name, then resource. Unusable blocks produce no events.
  const Case cases[] = {
      {"text", R"({"type":"text","text":"plain"})", "plain"},
      {"image", R"({"type":"image","data":"AAAA","mimeType":"image/png"})", "[image]"},
      {"audio", R"({"type":"audio","data":"AAAA"})", "[audio]"},
      {"embedded resource", R"({"type":"resource","resource":{"uri":"file:///a","text":"body"}})", "body"},
      {"link with a title", R"({"type":"resource_link","title":"T","name":"N","uri":"file:///x"})", "[T](file:///x)"},
      {"link with a name", R"({"type":"resource_link","name":"N","uri":"file:///x"})", "[N](file:///x)"},
      {"link with only a uri", R"({"type":"resource_link","uri":"file:///x"})", "[resource](file:///x)"},
      {"empty text", R"({"type":"text","text":""})", ""},
      {"text not a string", R"({"type":"text","text":5})", ""},
      {"resource without text", R"({"type":"resource","resource":{"uri":"file:///a","blob":"AA"}})", ""},
      {"unknown type", R"({"type":"video","text":"x"})", ""},
      {"no type", R"({"text":"x"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StateFixture f;
    // An open thought shows whether the chunk closed it: only a usable chunk does.
    text_chunk(json(R"({"type":"text","text":"t"})"), TextKind::thought, *f.state);
    // The thought opened just before is thought-1. A usable message chunk closes it, starts text-2
    // and sends its delta, giving three lines. turn= is empty because no turn was started.
    const auto lines = show(text_chunk(json(c.block), TextKind::message, *f.state));
    if (c.delta.empty()) {
      EXPECT_TRUE(lines.empty());
      EXPECT_TRUE(f.state->thought_text.get().has_value());
      continue;
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "item-completed " + P + "thought-1 turn= title=- completed thought:t");
    EXPECT_EQ(lines[2], "delta message " + P + "text-2 " + std::string(c.delta));
  }
}

TEST(AcpUpdates, UpdatesForAnotherSessionOrWithoutAKindAreDropped) {
  test::StateFixture f;
  const auto before_known = chunk("agent_message_chunk", R"({"type":"text","text":"early"})");
  // Before any session id is known, an update is taken whatever session it names, giving
  // item-started and a delta.
  EXPECT_EQ(feed(*f.state, {before_known}).size(), 2u);  // no session id yet: taken
  f.state->set_session_id("s2");
  // Once the id is s2, an update tagged s1 is dropped.
  EXPECT_TRUE(feed(*f.state, {before_known}).empty());
  // None of these gives a line: a kind that is not a string, an update that is not an object, no
  // update, no sessionId, a user chunk, a command list, or a kind in the wrong case.
  EXPECT_TRUE(feed(*f.state, {R"({"sessionId":"s2","update":{"sessionUpdate":7}})",
                              R"({"sessionId":"s2","update":"agent_message_chunk"})",
                              R"({"sessionId":"s2"})",
                              R"({"update":{"sessionUpdate":"session_info_update","title":"x"}})",
                              R"({"sessionId":"s2","update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"u"}}})",
                              R"({"sessionId":"s2","update":{"sessionUpdate":"available_commands_update","availableCommands":[]}})",
                              R"({"sessionId":"s2","update":{"sessionUpdate":"AGENT_MESSAGE_CHUNK","content":{"type":"text","text":"u"}}})"})
                  .empty());
}

TEST(AcpUpdates, PlansTitlesModesAndCompaction) {
  test::StateFixture f;
  f.state->set_session_id("s");
  f.start_turn("T", {1});
  const auto wrap = [](std::string_view update) { return "{\"sessionId\":\"s\",\"update\":" + std::string(update) + "}"; };
  // Notes on the updates: an entry without content shows as empty, an unknown status shows as
  // pending, and entries that are not an array give an empty plan. plan_update reads plan.entries
  // or plan.items.entries. Plan text becomes a plan item that closes the open message. An empty
  // title adds no line.
  std::vector<std::string> updates = {
      wrap(R"({"sessionUpdate":"plan","entries":[{"content":"read","status":"in_progress"},{"status":"blocked"},{"content":"ship","status":"completed"}]})"),
      wrap(R"({"sessionUpdate":"plan","entries":{"content":"x"}})"),
      wrap(R"({"sessionUpdate":"plan_update","plan":{"entries":[{"content":"a"}]}})"),
      wrap(R"({"sessionUpdate":"plan_update","plan":{"items":{"entries":[{"content":"b","status":"completed"}]}}})"),
      wrap(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"so"}})"),
      wrap(R"({"sessionUpdate":"plan_update","plan":{"content":"1. do it"}})"),
      wrap(R"({"sessionUpdate":"plan_update","plan":{"steps":[]}})"),
      wrap(R"({"sessionUpdate":"plan_removed"})"),
      wrap(R"({"sessionUpdate":"session_info_update","title":"Fix the build"})"),
      wrap(R"({"sessionUpdate":"session_info_update","title":""})"),
      wrap(R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})"),
      wrap(R"({"sessionUpdate":"compaction_update","status":"started","compactionId":"c1"})"),
      wrap(R"({"sessionUpdate":"compaction_update","status":"completed","compactionId":"c1","summary":[{"text":"one"},{"x":1},"s",{"text":"two"}]})"),
      wrap(R"({"sessionUpdate":"compaction_update","status":"completed","summary":[]})"),
  };
  const std::vector<std::string_view> views(updates.begin(), updates.end());
  // Plan items share the text counter, so the plan after text-1 is plan-2. Compaction joins the
  // text of summary objects and skips everything else.
  EXPECT_EQ(feed(*f.state, views),
            (Lines{
                "plan turn=T [read:in_progress] [:pending] [ship:completed]",
                "plan turn=T",
                "plan turn=T [a:pending]",
                "plan turn=T [b:completed]",
                "item-started " + P + "text-1 turn=T title=- running message:",
                "delta message " + P + "text-1 so",
                "item-completed " + P + "text-1 turn=T title=- completed message:so",
                "item-completed " + P + "plan-2 turn=T title=- completed plan:1. do it",
                "plan turn=T",
                "title Fix the build",
                "item-completed " + P + "compaction-c1 turn=T title=- completed compaction:one\ntwo",
                "item-completed " + P + "compaction-0 turn=T title=- completed compaction:-",
            }));
  EXPECT_EQ(f.state->current_mode.get(), "plan");
  // A mode id that is not a string clears the current mode.
  feed(*f.state, {wrap(R"({"sessionUpdate":"current_mode_update","currentModeId":3})")});
  EXPECT_EQ(f.state->current_mode.get(), std::nullopt);
}

TEST(AcpUpdates, UsageAndModelReports) {
  test::StateFixture f;
  const auto wrap = [](std::string_view update) { return "{\"update\":" + std::string(update) + "}"; };
  // A negative used value and a size that is not a whole number are ignored, but each update still
  // emits the usage line with the values kept before.
  const std::vector<std::string> updates = {
      wrap(R"({"sessionUpdate":"usage_update","size":200000,"used":1500})"),
      wrap(R"({"sessionUpdate":"usage_update","size":200000,"used":-5})"),
      wrap(R"({"sessionUpdate":"usage_update","size":1.5})"),
      wrap(R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"model","category":"model","currentValue":"m2","options":[{"value":"m1"},{"value":"m2","name":"Two"}]}]})"),
      wrap(R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"model","category":"model","currentValue":"m2","options":[]}]})"),
  };
  const std::vector<std::string_view> views(updates.begin(), updates.end());
  // The second model report, with the same current value and no options, adds no line.
  EXPECT_EQ(feed(*f.state, views), (Lines{
                                       "usage in=- cached=- out=- reasoning=- total=- window=200000 used=1500",
                                       "usage in=- cached=- out=- reasoning=- total=- window=200000 used=1500",
                                       "usage in=- cached=- out=- reasoning=- total=- window=200000 used=1500",
                                       "model m2",
                                   }));
  EXPECT_EQ(f.state->model_selection.get().model, "m2");
  // The model came from a config option with id model, so later changes go through that option.
  EXPECT_EQ(f.state->model_switch.get(), (ModelSwitch{ModelSwitch::Kind::config_option, "model"}));
}

TEST(AcpUpdates, ToolCallUpdatesNeedSomethingToShow) {
  test::StateFixture f;
  // Leaves a message open so the test can show which update closes it.
  text_chunk(json(R"({"type":"text","text":"before"})"), TextKind::message, *f.state);
  // An update for a call never announced, without title or kind, shows nothing and closes nothing.
  EXPECT_TRUE(show(translate_update(object(R"({"sessionUpdate":"tool_call_update","toolCallId":"x","status":"completed"})"),
                                    *f.state))
                  .empty());
  // A new tool call closes the open message first, then starts the tool item.
  EXPECT_EQ(show(translate_update(object(R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"ls","kind":"search"})"),
                                  *f.state)),
            (Lines{"item-completed " + P + "text-1 turn= title=- completed message:before",
                   "item-started " + P + "tool-c turn= title=ls running tool:ls args=- result=-"}));
  EXPECT_EQ(show(translate_update(object(R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"completed"})"),
                                  *f.state)),
            (Lines{"item-completed " + P + "tool-c turn= title=ls completed tool:ls args=- result=-"}));
}

TEST(AcpTurnEnd, PromptAnswersEndOnlyTheLastPrompt) {
  test::StateFixture f;
  f.start_turn("T", {3, 4, 5});
  // With prompt ids 3, 4 and 5 pending, an unknown id changes nothing. Earlier ids are removed as
  // they are answered, and only the last one ends the turn.
  EXPECT_EQ(take_prompt_answer(*f.state, 9), PromptAnswer::unknown);
  EXPECT_EQ(take_prompt_answer(*f.state, 3), PromptAnswer::earlier);
  EXPECT_EQ(take_prompt_answer(*f.state, 3), PromptAnswer::unknown);
  EXPECT_EQ(take_prompt_answer(*f.state, 4), PromptAnswer::earlier);
  EXPECT_EQ(f.state->turn.get().prompt_ids, (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(take_prompt_answer(*f.state, 5), PromptAnswer::ends_turn);
}

TEST(AcpTurnEnd, OutcomesOfThePromptAnswer) {
  struct Case {
    std::string_view name;
    std::string_view result;  // empty: the failure below
    PromptFailure failure;
    bool interrupted;
    Lines lines;
  };
  const std::string end = "turn-ended T ";
  // Notes on the cases: an earlier interrupt turns any stop reason into interrupted. A -32000
  // raised by the agent, third field true, adds a sign-in line, while the same code from the
  // connection does not. Other codes fail the turn with their message.
  const Case cases[] = {
      {"end of turn", R"({})", {}, false, {end + "completed error=- stop=end_turn usage=-", "status idle"}},
      {"stop reason kept", R"({"stopReason":"max_tokens"})", {}, false,
       {end + "completed error=- stop=max_tokens usage=-", "status idle"}},
      {"refusal", R"({"stopReason":"refusal"})", {}, false,
       {end + "failed error=Cursor refused the request. stop=refusal usage=-", "status error"}},
      {"cancelled", R"({"stopReason":"cancelled"})", {}, false,
       {end + "interrupted error=- stop=cancelled usage=-", "status interrupted"}},
      {"end of turn after an interrupt", R"({"stopReason":"end_turn"})", {}, true,
       {end + "interrupted error=- stop=end_turn usage=-", "status interrupted"}},
      {"agent error -32000: sign in", "", {-32000, "Please log in", true}, false,
       {"sign-in Please log in", end + "failed error=Please log in stop=- usage=-", "status error"}},
      {"agent error -32000 after an interrupt", "", {-32000, "Please log in", true}, true,
       {end + "interrupted error=- stop=- usage=-", "status interrupted"}},
      {"the connection's -32000 is no sign-in", "", {-32000, "The process ended.", false}, false,
       {end + "failed error=The process ended. stop=- usage=-", "status error"}},
      {"other agent errors", "", {-32603, "boom", true}, false,
       {end + "failed error=boom stop=- usage=-", "status error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StateFixture f;
    f.start_turn("T", {2});
    // Sets the interrupt flag as an interrupt during the turn would.
    f.state->turn.with([&](TurnTracker& t) { t.interrupted = c.interrupted; });
    // An empty result string means the case tests the failure path, so the result pointer is null.
    const auto result = c.result.empty() ? boost::json::value() : json(c.result);
    const auto events = c.result.empty() ? finish_turn(*f.state, nullptr, &c.failure) : finish_turn(*f.state, &result, nullptr);
    EXPECT_EQ(show(events), c.lines);
    // Whatever the outcome, the turn is cleared: no active turn, no pending prompts and no
    // interrupt flag.
    const auto turn = f.state->turn.get();
    EXPECT_EQ(turn.active_turn, std::nullopt);
    EXPECT_TRUE(turn.prompt_ids.empty());
    EXPECT_FALSE(turn.interrupted);
  }
}

TEST(AcpTurnEnd, ClosesTextsAndAddsUpUsage) {
  test::StateFixture f;
  f.start_turn("T", {2});
  text_chunk(json(R"({"type":"text","text":"thinking"})"), TextKind::thought, *f.state);
  translate_update(object(R"({"sessionUpdate":"usage_update","size":1000,"used":10})"), *f.state);
  // A negative thoughtTokens is dropped. The turn-ended line carries only this turn's usage, while
  // the usage line adds the window and used values from the earlier usage_update.
  const auto first = json(R"({"stopReason":"end_turn","usage":{"inputTokens":10,"outputTokens":5,"thoughtTokens":-1,"totalTokens":15}})");
  EXPECT_EQ(show(finish_turn(*f.state, &first, nullptr)),
            (Lines{"item-completed " + P + "thought-1 turn=T title=- completed thought:thinking",
                   "turn-ended T completed error=- stop=end_turn usage=in=10 cached=- out=5 reasoning=- total=15 window=- used=-",
                   "usage in=10 cached=- out=5 reasoning=- total=15 window=1000 used=10", "status idle"}));
  f.start_turn("T2", {3});
  const auto second = json(R"({"usage":{"inputTokens":1,"cachedReadTokens":4,"totalTokens":5}})");
  const auto lines = show(finish_turn(*f.state, &second, nullptr));
  ASSERT_EQ(lines.size(), 3u);
  // Totals add up across turns: in is 10+1=11, cached is 0+4=4, out stays 5, and total is 15+5=20;
  // the window values are kept.
  EXPECT_EQ(lines[1], "usage in=11 cached=4 out=5 reasoning=- total=20 window=1000 used=10");
}

}  // namespace
}  // namespace agent_acp_updates_test
}  // namespace agent::acp

/*
 * Pins the numeric positions of the AgentEvent and ItemBody alternatives, the underlying values of
 * a few enumerators, and the JSON spellings of NoticeLevel. Inserting, removing or reordering an
 * alternative changes its index and fails these checks. The position is what the ingest uses to
 * file each event and item.
 */
#include "agent/model/vocabulary.hpp"

#include <cstddef>
#include <string_view>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "model/json/codec.hpp"
#include "model_test_support.hpp"

namespace agent::model {
namespace agent_model_vocabulary_test {
namespace {

using model_test::failure;

// The engine's ingest files every event and item by its position.
TEST(AdapterVocabulary, PositionsOfEventsAndItems) {
  // Positions 1 and 2 are not listed, so this table pins 20 of the 22 alternatives counted below.
  const std::pair<AgentEvent, std::size_t> events[] = {
      {AgentEvent::SessionInfo{}, 0},      {AgentEvent::ThreadStatus{}, 3},     {AgentEvent::TitleChanged{}, 4},
      {AgentEvent::TokenUsageUpdated{}, 5}, {AgentEvent::ModelSelected{}, 6},   {AgentEvent::TurnStarted{}, 7},
      {AgentEvent::TurnEnded{}, 8},         {AgentEvent::PlanUpdated{}, 9},     {AgentEvent::DiffUpdated{}, 10},
      {AgentEvent::ItemStarted{}, 11},      {AgentEvent::ItemUpdated{}, 12},    {AgentEvent::ItemCompleted{}, 13},
      {AgentEvent::TextDelta{}, 14},        {AgentEvent::SubagentStarted{}, 15}, {AgentEvent::SubagentUpdated{}, 16},
      {AgentEvent::RateLimits{}, 17},       {AgentEvent::Notice{}, 18},         {AgentEvent::UsageLimitReached{}, 19},
      {AgentEvent::SignInRequired{}, 20},   {AgentEvent::Error{}, 21},
  };
  for (const auto& [event, position] : events) EXPECT_EQ(event.index(), position);
  EXPECT_EQ(std::variant_size_v<AgentEvent::variant>, 22u);

  // Items are pinned from 0 to 16 without a gap, but unlike events their total count is not
  // asserted.
  const std::pair<ItemBody, std::size_t> bodies[] = {
      {ItemBody::UserMessage{}, 0},     {ItemBody::AssistantMessage{}, 1}, {ItemBody::Reasoning{}, 2},
      {ItemBody::ProposedPlan{}, 3},    {ItemBody::CommandExecution{}, 4}, {ItemBody::FileChange{}, 5},
      {ItemBody::McpToolCall{}, 6},     {ItemBody::DynamicTool{}, 7},      {ItemBody::Subagent{}, 8},
      {ItemBody::WebSearch{}, 9},       {ItemBody::ViewImage{}, 10},       {ItemBody::ReviewStarted{}, 11},
      {ItemBody::ReviewEnded{}, 12},    {ItemBody::ContextHandoff{}, 13},  {ItemBody::Compaction{}, 14},
      {ItemBody::Error{}, 15},          {ItemBody::Other{}, 16},
  };
  for (const auto& [body, position] : bodies) EXPECT_EQ(body.index(), position);

  // Only these four enumerators are pinned, by their integer values.
  EXPECT_EQ(static_cast<int>(SubagentTask::Status::completed), 4);
  EXPECT_EQ(static_cast<int>(SubagentTask::Status::stopped), 6);
  EXPECT_EQ(static_cast<int>(SubagentTask::Kind::shell), 2);
  EXPECT_EQ(static_cast<int>(AgentEvent::ThreadStatus::Code::error), 4);
}

TEST(AdapterVocabulary, NoticeLevelSpellings) {
  EXPECT_EQ(json::write(NoticeLevel::warning), R"("warning")");
  // Each of the three levels reads from its lowercase quoted name.
  for (const auto& [text, level] : {std::pair{R"("info")", NoticeLevel::info}, std::pair{R"("warning")", NoticeLevel::warning},
                                    std::pair{R"("error")", NoticeLevel::error}}) {
    EXPECT_EQ(json::read<NoticeLevel>(text), level) << text;
  }
  // A capitalized name is refused, and the message lists every accepted spelling.
  EXPECT_EQ(failure(json::read<NoticeLevel>(R"("Warning")")),
            "unknown variant `Warning`, expected one of `info`, `warning`, `error`");
}

}  // namespace
}  // namespace agent_model_vocabulary_test
}  // namespace agent::model

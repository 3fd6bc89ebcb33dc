/*
 * Tests how the translator turns the program's "result" and "rate_limit_event" lines into agent
 * events and updates the shared session state. Each test opens a turn through the fixture, feeds
 * one JSON line, and checks the ordered event names, then the payloads. Rejecting rate-limit lines
 * are stored in state.limit_resets, and later failed results read that map to decide whether to
 * report a usage limit. The turn tracker's flags (interrupted, pending and carried steers) and
 * state.auth_failed also change how a result ends the turn. cost_notice is tested directly on
 * parsed objects.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "translate_support.hpp"

namespace agent::claude {
namespace agent_claude_results_test {
namespace {

using model::AgentEvent;
using testing::event;
using testing::names;
using testing::Names;
using testing::t0;
using Code = AgentEvent::ThreadStatus::Code;

// Adds nothing, so each test uses open_turn, feed, state and cost_notice as testing::Translator
// provides them.
class ClaudeResults : public testing::Translator {};

TEST_F(ClaudeResults, SuccessEndsTheTurn) {
  // From the expected turn, open_turn stamps the start 5000 before t0, and the result line
  // completes the turn at t0.
  open_turn("turn-1");
  const auto out = feed(R"({"type":"result","subtype":"success","is_error":false,"stop_reason":"end_turn",
      "usage":{"input_tokens":10,"cache_read_input_tokens":4,"output_tokens":5},"total_cost_usd":0.01234})");
  ASSERT_EQ(names(out), (Names{"TurnEnded", "TokenUsageUpdated", "ThreadStatus", "Notice"}));
  EXPECT_EQ(event<AgentEvent::TurnEnded>(out, 0).turn,
            (model::Turn{.id = "turn-1",
                         .started_at = t0 - 5000,
                         .completed_at = t0,
                         .status = model::TurnStatus::completed,
                         .stop_reason = "end_turn",
                         .usage = model::TokenUsage{.input_tokens = 10, .cached_input_tokens = 4, .output_tokens = 5}}));
  // The total counts cached tokens: 10 input + 4 cached + 5 output = 19.
  EXPECT_EQ(event<AgentEvent::TokenUsageUpdated>(out, 1).usage,
            (model::TokenUsage{.input_tokens = 10, .cached_input_tokens = 4, .output_tokens = 5, .total_tokens = 19}));
  EXPECT_EQ(event<AgentEvent::ThreadStatus>(out, 2).status, Code::idle);
  // The cost is printed with four decimals, so 0.01234 becomes "0.0123".
  EXPECT_EQ(event<AgentEvent::Notice>(out, 3),
            (AgentEvent::Notice{.level = model::NoticeLevel::info, .code = "cost", .text = "0.0123"}));
  EXPECT_FALSE(state.active_turn());
}

TEST_F(ClaudeResults, PendingSteersKeepTheTurnGoingUnlessInterrupted) {
  open_turn("turn-1");
  // A steer that is still pending means the program has more input to process, so this result must
  // not end the turn.
  state.turn.with([](TurnTracker& t) { t.pending_steers = {"u1"}; });
  const char* line = R"({"type":"result","subtype":"success","usage":{"input_tokens":1},"total_cost_usd":0.5})";
  auto out = feed(line);
  // With steers pending, only usage and cost are reported: no TurnEnded and no idle ThreadStatus.
  ASSERT_EQ(names(out), (Names{"TokenUsageUpdated", "Notice"}));
  EXPECT_EQ(event<AgentEvent::Notice>(out, 1).text, "0.5000");
  EXPECT_EQ(state.active_turn(), "turn-1");

  // An interrupt overrides pending steers, and the same line now ends the turn.
  state.turn.with([](TurnTracker& t) { t.interrupted = true; });
  out = feed(line);
  ASSERT_EQ(names(out), (Names{"TurnEnded", "TokenUsageUpdated", "ThreadStatus", "Notice"}));
  EXPECT_EQ(event<AgentEvent::TurnEnded>(out, 0).turn.status, model::TurnStatus::interrupted);
  EXPECT_FALSE(event<AgentEvent::TurnEnded>(out, 0).turn.error);
  EXPECT_EQ(event<AgentEvent::ThreadStatus>(out, 2).status, Code::interrupted);
  // Ending the turn resets the tracker: the flags are cleared and the pending steer "u1" moves to
  // carried_steers.
  const auto tracker = state.turn.get();
  EXPECT_FALSE(tracker.active);
  EXPECT_FALSE(tracker.interrupted);
  EXPECT_TRUE(tracker.pending_steers.empty());
  EXPECT_EQ(tracker.carried_steers, std::set<std::string>{"u1"});
}

TEST_F(ClaudeResults, FailureTexts) {
  struct Case {
    std::string line;
    std::string error;
  };
  // Cases: each error subtype has its own fallback text; an "errors" array keeps only its strings
  // and joins them with newlines ("a", 1, "b" gives "a\nb"); a non-empty "result" is used as is;
  // an empty one falls back to the generic text.
  const std::vector<Case> cases = {
      {R"({"type":"result","subtype":"error_max_turns"})", "The turn limit was reached."},
      {R"({"type":"result","subtype":"error_max_turns","errors":["a",1,"b"]})", "a\nb"},
      {R"({"type":"result","subtype":"error_max_budget_usd"})", "The budget limit was reached."},
      {R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: overloaded"})", "API Error: overloaded"},
      {R"({"type":"result","subtype":"error_during_execution","result":""})", "Claude reported an error."},
  };
  for (const auto& c : cases) {
    open_turn();
    const auto out = feed(c.line);
    // No cost is given, so no Notice follows the status.
    ASSERT_EQ(names(out), (Names{"TurnEnded", "TokenUsageUpdated", "ThreadStatus"})) << c.line;
    const auto& turn = event<AgentEvent::TurnEnded>(out, 0).turn;
    EXPECT_EQ(turn.status, model::TurnStatus::failed) << c.line;
    EXPECT_EQ(turn.error, c.error) << c.line;
    // No usage object in the line means the failed turn carries no usage.
    EXPECT_FALSE(turn.usage) << c.line;
    EXPECT_EQ(event<AgentEvent::ThreadStatus>(out, 2).status, Code::error);
  }
}

TEST_F(ClaudeResults, UsageLimitCarriesTheLatestReset) {
  // Two rejections are stored: five_hour with a reset time, then seven_day without one.
  feed(R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"five_hour","resetsAt":1700000000}})");
  feed(R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"seven_day"}})");
  open_turn();
  const auto out = feed(R"({"type":"result","subtype":"success","is_error":true,"terminal_reason":"blocking_limit",
      "result":"Limit reached"})");
  // UsageLimitReached comes before TurnEnded, and the turn still ends as failed with the same
  // text.
  ASSERT_EQ(names(out), (Names{"UsageLimitReached", "TurnEnded", "TokenUsageUpdated", "ThreadStatus"}));
  EXPECT_EQ(event<AgentEvent::UsageLimitReached>(out, 0),
            (AgentEvent::UsageLimitReached{.reset_at = "2023-11-14T22:13:20.000Z", .text = "Limit reached"}));
  EXPECT_EQ(event<AgentEvent::TurnEnded>(out, 1).turn.error, "Limit reached");
}

TEST_F(ClaudeResults, UsageLimitInferredFromAStoredRejection) {
  struct Case {
    std::string line;
    bool limited;
  };
  // Cases are marked limited when a stored rejection should turn the failure into a usage limit. A
  // 500 status, another terminal_reason, and error_max_turns do not count, while a null status
  // does. A 429 counts even on a success line.
  const std::vector<Case> cases = {
      {R"({"type":"result","subtype":"success","is_error":true})", true},
      {R"({"type":"result","subtype":"error_during_execution","terminal_reason":"api_error"})", true},
      {R"({"type":"result","subtype":"error_during_execution","api_error_status":null})", true},
      {R"({"type":"result","subtype":"error_during_execution","api_error_status":500})", false},
      {R"({"type":"result","subtype":"error_during_execution","terminal_reason":"other"})", false},
      {R"({"type":"result","subtype":"error_max_turns"})", false},
      {R"({"type":"result","subtype":"success","api_error_status":429})", true},
  };
  // Without a stored rejection only a 429 is a usage limit.
  for (const auto& c : cases) {
    open_turn();
    // Each case is identified by the substring "429", and only the last case contains it.
    const bool status_429 = c.line.find("429") != std::string::npos;
    EXPECT_EQ(names(feed(c.line))[0] == "UsageLimitReached", status_429) << "no stored rejection: " << c.line;
  }
  // A rejection without rateLimitType is stored under "unknown" with no reset time.
  feed(R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected"}})");
  EXPECT_EQ(state.limit_resets.get().count("unknown"), 1u);
  for (const auto& c : cases) {
    open_turn();
    const auto out = feed(c.line);
    EXPECT_EQ(names(out)[0] == "UsageLimitReached", c.limited) << c.line;
    if (c.limited) {
      // The stored rejection has no time, so the event carries no reset_at.
      EXPECT_FALSE(event<AgentEvent::UsageLimitReached>(out, 0).reset_at);
      EXPECT_EQ(event<AgentEvent::TurnEnded>(out, 1).turn.status, model::TurnStatus::failed);
    }
  }
}

TEST_F(ClaudeResults, LostSignInWinsOverTheLimit) {
  open_turn();
  // A 401 together with a limit reason reports SignInRequired and no UsageLimitReached.
  auto out = feed(R"({"type":"result","subtype":"success","is_error":true,"api_error_status":401,
      "terminal_reason":"blocking_limit","result":"Invalid API key"})");
  ASSERT_EQ(names(out), (Names{"SignInRequired", "TurnEnded", "TokenUsageUpdated", "ThreadStatus"}));
  EXPECT_EQ(event<AgentEvent::SignInRequired>(out, 0).text, "Invalid API key");

  // A 401 on a turn that did not fail ends it as completed, without a sign-in request.
  open_turn();
  out = feed(R"({"type":"result","subtype":"success","api_error_status":401})");
  ASSERT_EQ(names(out), (Names{"TurnEnded", "TokenUsageUpdated", "ThreadStatus"}));
  EXPECT_EQ(event<AgentEvent::TurnEnded>(out, 0).turn.status, model::TurnStatus::completed);

  // The flag of an assistant line counts once, then is cleared by the ending line.
  state.auth_failed = true;
  open_turn();
  // Only auth_failed marks this generic failure as a sign-in problem.
  out = feed(R"({"type":"result","subtype":"error_during_execution"})");
  EXPECT_EQ(names(out)[0], "SignInRequired");
  EXPECT_FALSE(state.auth_failed);
}

TEST_F(ClaudeResults, InterruptedTurnsReportNoCause) {
  // Stores a rejection so that, without the interrupt, this line would qualify as a usage limit.
  feed(R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"x"}})");
  open_turn();
  state.turn.with([](TurnTracker& t) { t.interrupted = true; });
  state.auth_failed = true;
  const auto out = feed(R"({"type":"result","subtype":"error_during_execution","terminal_reason":"blocking_limit"})");
  // The interrupt suppresses both the limit and the sign-in events even though their triggers are
  // set.
  ASSERT_EQ(names(out), (Names{"TurnEnded", "TokenUsageUpdated", "ThreadStatus"}));
  EXPECT_EQ(event<AgentEvent::TurnEnded>(out, 0).turn.status, model::TurnStatus::interrupted);
  EXPECT_FALSE(event<AgentEvent::TurnEnded>(out, 0).turn.error);
}

TEST_F(ClaudeResults, ResultWithoutATurnEndsTheEmptyOne) {
  // No turn was opened, so the ended turn has an empty id and defaults to completed.
  const auto out = feed(R"({"type":"result"})");
  ASSERT_EQ(names(out), (Names{"TurnEnded", "TokenUsageUpdated", "ThreadStatus"}));
  EXPECT_EQ(event<AgentEvent::TurnEnded>(out, 0).turn.id, "");
  EXPECT_EQ(event<AgentEvent::TurnEnded>(out, 0).turn.status, model::TurnStatus::completed);
}

TEST_F(ClaudeResults, TotalsGrowOverTheSession) {
  // Session totals start at 10 input and 5 output.
  feed(R"({"type":"result","usage":{"input_tokens":10,"output_tokens":5}})");
  auto out = feed(R"({"type":"result","usage":{"input_tokens":20,"output_tokens":1,"cache_creation_input_tokens":3},
      "modelUsage":{"a":{"contextWindow":200000},"b":{"contextWindow":1000000},"c":{"contextWindow":-1},"d":3}})");
  // Index 1 because TurnEnded comes first. Totals: input 10+20=30, output 5+1=6,
  // cache_creation_input_tokens adds 3 cached, total 30+3+6=39. The context window is the largest
  // positive contextWindow; -1 and the non-object "d" are ignored.
  EXPECT_EQ(event<AgentEvent::TokenUsageUpdated>(out, 1).usage,
            (model::TokenUsage{.input_tokens = 30,
                               .cached_input_tokens = 3,
                               .output_tokens = 6,
                               .total_tokens = 39,
                               .context_window = 1'000'000}));
  // No usage object: totals unchanged, and the turn carries none.
  out = feed(R"({"type":"result"})");
  // A line without usage leaves the totals at 39 and gives the turn no usage.
  EXPECT_FALSE(event<AgentEvent::TurnEnded>(out, 0).turn.usage);
  EXPECT_EQ(event<AgentEvent::TokenUsageUpdated>(out, 1).usage.total_tokens, 39u);
}

TEST_F(ClaudeResults, CostNoticeOnlyForPositiveNumbers) {
  // Zero, negative, string-typed and null costs all yield no notice.
  for (const char* cost : {"0", "-1", "\"0.5\"", "null"}) {
    const auto line = boost::json::parse(std::string(R"({"total_cost_usd":)") + cost + "}").as_object();
    EXPECT_FALSE(cost_notice(line)) << cost;
  }
  // An integer cost is formatted with four decimals as well.
  EXPECT_EQ(cost_notice(boost::json::parse(R"({"total_cost_usd":2})").as_object())->text,
            "2.0000");
}

TEST_F(ClaudeResults, RateLimitEventsKeepRejectingLimits) {
  auto out = feed(R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"five_hour",
      "resetsAt":1700000000}})");
  ASSERT_EQ(names(out), Names{"RateLimits"});
  const auto& limits = event<AgentEvent::RateLimits>(out, 0);
  // The event carries the raw rate_limit_info object, with no account details and sign-in state
  // unknown.
  EXPECT_EQ(limits.reading, boost::json::parse(R"({"status":"rejected","rateLimitType":"five_hour","resetsAt":1700000000})"));
  EXPECT_FALSE(limits.account_label);
  EXPECT_FALSE(limits.account_email);
  EXPECT_EQ(limits.sign_in, model::AgentAuthState::unknown);
  // Rejections are stored under their rateLimitType.
  EXPECT_EQ(state.limit_resets.get().at("five_hour"), "2023-11-14T22:13:20.000Z");

  // A rejection while overage is in use stores nothing and lifts the earlier one.
  feed(R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"five_hour","overageStatus":"allowed"}})");
  EXPECT_TRUE(state.limit_resets.get().empty());

  // A non-integer resetsAt is stored as a limit without a time (the expected map has "a" with
  // nullopt).
  feed(R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"a","resetsAt":1.5}})");
  // isUsingOverage true stores nothing for "b", while overageInUse false still stores "c".
  feed(R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"b","isUsingOverage":true}})");
  feed(R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"c","overageInUse":false}})");
  feed(R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"d"}})");
  // allowed_warning on "d" removes its entry, but queued on "c" leaves "c" in place, as the
  // expected map shows.
  feed(R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed_warning","rateLimitType":"d"}})");
  feed(R"({"type":"rate_limit_event","rate_limit_info":{"status":"queued","rateLimitType":"c"}})");
  const auto resets = state.limit_resets.get();
  EXPECT_EQ(resets, (std::map<std::string, std::optional<std::string>>{{"a", std::nullopt}, {"c", std::nullopt}}));

  // With no rate_limit_info, the reading is JSON null instead of being dropped.
  out = feed(R"({"type":"rate_limit_event"})");
  EXPECT_TRUE(event<AgentEvent::RateLimits>(out, 0).reading->is_null());
}

}  // namespace
}  // namespace agent_claude_results_test
}  // namespace agent::claude

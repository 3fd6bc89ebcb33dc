// The facade's pure decisions: the window's answer in the engine's terms, the answers the engine may
// keep, and how far the agent got with a thread's newest run.

#include "agent/engine/host/rules.hpp"

#include "support/agent_error.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/run.hpp"

namespace agent_engine_host_rules_test {

namespace {

namespace contract = agent::engine::contract;
namespace host = agent::engine::host;
namespace model = agent::model;
using contract::ApprovalDecision;
using contract::RunStatus;

// Table-driven checks of the facade's pure rules, with no storage involved. The option helper
// builds offered choices, each case table runs through one host function, and the result is
// compared whole with the expected value, errors included. with_runs lays out a projection record
// by record so turn_state can be judged without the engine. Each test builds its own inputs, and a
// failure streams the case that broke.
model::RequestOption option(std::string id, std::optional<model::RequestOptionKind> kind) {
  model::RequestOption o;
  o.id = std::move(id);
  // The label copies the id, so the offered options differ only in id and kind.
  o.label = o.id;
  o.kind = kind;
  return o;
}

TEST(ChatRulesTest, TheWindowsAnswerBecomesTheEnginesDecision) {
  // One option of each kind plus "plain", which has no kind, so the table can show an offered
  // option that still yields no decision.
  const std::vector<model::RequestOption> offered{
      option("once", model::RequestOptionKind::allow_once),
      option("always", model::RequestOptionKind::allow_always),
      option("no", model::RequestOptionKind::reject_once),
      option("never", model::RequestOptionKind::reject_always),
      option("plain", std::nullopt),
  };
  struct Case {
    model::RequestDecision decision;
    std::optional<std::string> option_id;
    // Either a decision, no decision at all (the answer case gives nullopt), or an error whose
    // message must match too.
    std::expected<std::optional<ApprovalDecision>, agent::AgentError> want;
  };
  using D = model::RequestDecision;
  const std::string not_offered = "This request does not offer that choice.";
  const std::string needed = "An answer needs a decision.";
  // Reading the table: allow_for_session becomes accept_for_session but the allow_always option
  // becomes accept_always; both reject kinds collapse to decline; an id that was not offered, or
  // no id, fails with not_offered; an offered option without a kind, and the cleared decision,
  // fail with needed.
  const Case cases[] = {
      {D::allow, std::nullopt, ApprovalDecision::accept},
      {D::allow_for_session, std::nullopt, ApprovalDecision::accept_for_session},
      {D::deny, std::nullopt, ApprovalDecision::decline},
      {D::cancel, std::nullopt, ApprovalDecision::cancel},
      {D::answer, std::nullopt, std::nullopt},
      {D::option, "once", ApprovalDecision::accept},
      {D::option, "always", ApprovalDecision::accept_always},
      {D::option, "no", ApprovalDecision::decline},
      {D::option, "never", ApprovalDecision::decline},
      {D::option, "elsewhere", agent::fail(not_offered)},
      {D::option, std::nullopt, agent::fail(not_offered)},
      {D::option, "plain", agent::fail(needed)},
      {D::cleared, std::nullopt, agent::fail(needed)},
  };
  for (const auto& c : cases) {
    model::RequestResponse answer;
    answer.request_id = "r1";
    answer.decision = c.decision;
    answer.option_id = c.option_id;
    // Comparing the whole expected value also compares the error text; the streamed decision
    // number and option id name the failing row.
    EXPECT_EQ(host::approval_decision(answer, offered), c.want)
        << static_cast<int>(c.decision) << " " << c.option_id.value_or("-");
  }
}

TEST(ChatRulesTest, SecretAnswersAreMaskedByTheirOwnListAndByTheQuestions) {
  model::ToolUserInput input;
  // Two questions, "token" marked secret and "name" not, so masking can come from the question
  // side as well as from the answer's own list.
  for (auto [id, secret] : {std::pair{"token", true}, std::pair{"name", false}}) {
    model::UserInputQuestion q;
    q.id = id;
    q.is_secret = secret;
    input.questions.push_back(q);
  }
  model::RequestResponse answer;
  answer.decision = model::RequestDecision::answer;
  // Answers mix strings and a number; "age" is neither listed secret nor asked, so it must pass
  // through unchanged.
  answer.answers = {{"token", "s3cr3t"}, {"pin", "1234"}, {"name", "Ada"}, {"age", 36}};
  answer.secret_answers = {"pin"};

  auto masked = host::masked_answers(answer, model::RequestBody(input));
  ASSERT_TRUE(masked);
  // Both routes mask: token by its question, pin by secret_answers. The keys come out in
  // alphabetical order, not in the order they were given.
  EXPECT_EQ(boost::json::serialize(*masked), R"({"age":36,"name":"Ada","pin":"[secret]","token":"[secret]"})");

  // A question marked secret in another kind of request does not exist: only the answer's list
  // counts there.
  auto other = host::masked_answers(answer, model::RequestBody(model::CommandExecutionApproval{}));
  // The other body carries no questions, so token keeps its value while pin, named in the answer's
  // list, is still masked.
  ASSERT_TRUE(other);
  EXPECT_EQ(boost::json::serialize(*other), R"({"age":36,"name":"Ada","pin":"[secret]","token":"s3cr3t"})");

  answer.answers.clear();
  // With no answers there is nothing to mask, and the result is empty rather than an empty object.
  EXPECT_EQ(host::masked_answers(answer, model::RequestBody(input)), std::nullopt);
}

// A projection with runs of the given statuses, oldest first; `attempt` gives a run its active
// attempt, which has a provider turn when `turn` says so.
struct RunSpec {
  RunStatus status;
  bool attempt = false;
  // False leaves the run pointing at an attempt id that has no record in the projection.
  bool attempt_stored = true;
  // Only used when the attempt is stored, since the turn id lives on the attempt record.
  bool turn = false;
};

// Ids and ordinals count from 1 in list order, so the last spec is the newest run; the second spec
// gives run "run-2" and, when asked, attempt "attempt-run-2".
contract::ThreadProjection with_runs(std::initializer_list<RunSpec> specs) {
  contract::ThreadProjection p;
  int n = 0;
  for (const auto& setup : specs) {
    contract::Run r;
    r.id = "run-" + std::to_string(++n);
    r.ordinal = n;
    r.status = setup.status;
    if (setup.attempt) {
      r.active_attempt_id = "attempt-" + r.id;
      if (setup.attempt_stored) {
        contract::RunAttempt a;
        a.id = *r.active_attempt_id;
        a.run_id = r.id;
        if (setup.turn) a.provider_turn_id = "turn-" + r.id;
        p.attempts.push_back(a);
      }
    }
    p.runs.push_back(r);
  }
  return p;
}

TEST(ChatRulesTest, TheNewestRunThatIsNotQueuedTellsHowFarTheAgentGot) {
  using host::TurnState;
  struct Case {
    const char* name;
    contract::ThreadProjection projection;
    TurnState want;
  };
  // Traced: queued runs are skipped even with a turn, so "only a queued run" stays not_yet; a
  // stored attempt with a turn gives started; failed or interrupted with an attempt but no turn
  // gives ended_without_turn, while cancelled with no attempt stays not_yet; and in the last case
  // the newer starting run hides the older run's turn.
  const Case cases[] = {
      {"no run", with_runs({}), TurnState::not_yet},
      {"only a queued run", with_runs({{RunStatus::queued, true, true, true}}), TurnState::not_yet},
      {"no attempt yet", with_runs({{RunStatus::starting}}), TurnState::not_yet},
      {"attempt not stored", with_runs({{RunStatus::starting, true, false}}), TurnState::not_yet},
      {"attempt without turn", with_runs({{RunStatus::running, true}}), TurnState::not_yet},
      {"turn started", with_runs({{RunStatus::running, true, true, true}}), TurnState::started},
      {"failed before a turn", with_runs({{RunStatus::failed, true}}), TurnState::ended_without_turn},
      {"cancelled before an attempt", with_runs({{RunStatus::cancelled}}), TurnState::not_yet},
      {"interrupted before a turn", with_runs({{RunStatus::interrupted, true}}), TurnState::ended_without_turn},
      {"queued behind a started one",
       with_runs({{RunStatus::running, true, true, true}, {RunStatus::queued}}),
       TurnState::started},
      {"an older run's turn does not count",
       with_runs({{RunStatus::completed, true, true, true}, {RunStatus::starting, true}}),
       TurnState::not_yet},
  };
  for (const auto& c : cases) EXPECT_EQ(host::turn_state(c.projection), c.want) << c.name;
}

}  // namespace

// The engine's and the checkpoint store's refusals reach the window either as a code it translates
// or as a sentence it shows; a sentence is never taken for a code.
TEST(ChatRulesTest, EngineTextsAreCodesOrSentences) {
  struct Case {
    std::string text;
    agent::AgentError::Kind kind;
  };
  using K = agent::AgentError::Kind;
  // The first three are lower-case words joined by underscores after "agent"; a space, a capital,
  // a leading underscore, a bare word or the empty string all stay a message.
  const Case cases[] = {
      {"agent_queue_missing", K::Code},
      {"agent_checkpoint_unavailable", K::Code},
      {"agent_queue_settings_locked", K::Code},
      {"Unknown thread.", K::Message},
      {"The process ended.", K::Message},
      {"queue", K::Message},
      {"agent_queue missing", K::Message},
      {"Agent_queue_missing", K::Message},
      {"_agent", K::Message},
      {"", K::Message},
  };
  for (const Case& c : cases) {
    const agent::AgentError error = agent::engine::host::error(c.text);
    EXPECT_EQ(error.kind(), c.kind) << c.text;
    // Whichever kind is chosen, the text itself is kept unchanged.
    EXPECT_EQ(error.message(), c.text);
  }
}

}  // namespace agent_engine_host_rules_test

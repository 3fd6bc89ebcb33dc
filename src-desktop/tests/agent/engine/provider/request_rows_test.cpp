/*
 * Checks how provider runtime requests become observation rows, against an in-memory decide_test
 * thread rather than a running engine. request_rows reads the projection and returns node,
 * request, turn-item and run rows without applying them. The fixture's fold applies them with
 * projection::apply, so a later call sees the request pending and the run waiting.
 * withdrawn_request_rows reverses a pending request in the same way. request_kind and the request
 * id helpers are checked on their own.
 */
#include <gtest/gtest.h>

#include "agent/engine/decide/closing.hpp"
#include "agent/engine/decide/decide_test_support.hpp"
#include "agent/engine/provider/request_rows.hpp"

namespace agent_engine_provider_request_rows_test {

namespace {

namespace provider = agent::engine::provider;
namespace contract = decide_test::contract;
using decide_test::Type;
using contract::RunStatus;

// The session id holds colons on purpose, so the escaping in request ids shows. "claude" becomes
// the provider of the native request ref, and "pt-1" becomes the turn item's provider thread.
constexpr provider::RequestSession session{"provider-session:thread:t1:started:5", "pt-1", "claude"};

// blocking decides whether a running run is also moved to waiting; a non-blocking request adds no
// run row.
contract::RequestDetail approval(bool blocking) {
  contract::RequestDetail detail;
  detail.body = agent::model::CommandExecutionApproval{};
  detail.blocking = blocking;
  return detail;
}

// A thread whose first run is running on provider thread "pt-1" in provider turn "native-turn".
class RequestRows : public ::testing::Test {
 protected:
  // Accepting m1 creates a run and start_turn starts it. The attempt is then updated with
  // provider_turn_id "native-turn", which the request's node later carries.
  RequestRows() : thread(decide_test::created_thread()) {
    thread.accept(decide_test::message("m1"));
    run_id = thread.p().runs.back().id;
    thread.start_turn(run_id);
    contract::RunAttempt attempt = thread.p().attempts.back();
    attempt.provider_turn_id = "native-turn";
    thread.observe<Type::run_attempt_updated>(attempt);
  }

  // The type names of the rows in order, so the tests can compare the exact sequence.
  std::vector<std::string_view> types(const std::vector<contract::Observation>& rows) {
    std::vector<std::string_view> out;
    for (const auto& row : rows) out.push_back(row.body.type_name());
    return out;
  }

  // Each row is wrapped as an observed event at thread.now and applied, which mirrors recording
  // it, so the next call starts from the updated projection.
  void fold(const std::vector<contract::Observation>& rows) {
    for (const auto& row : rows) {
      contract::DomainEvent e = contract::observed("t1", row, thread.now);
      agent::engine::projection::apply(thread.projection, e);
    }
  }

  decide_test::Thread thread;
  std::string run_id;
};

TEST_F(RequestRows, ABlockingRequestOfARunningRunMakesItWait) {
  const auto rows = provider::request_rows(thread.p(), session, "req-1", approval(true), thread.now);
  ASSERT_EQ(types(rows), (std::vector<std::string_view>{"node.updated", "runtime-request.updated",
                                                         "turn-item.updated", "run.updated"}));
  // The session id is escaped inside the request id: "provider-session:thread:t1:started:5"
  // becomes "provider-session%3Athread%3At1%3Astarted%3A5", while the separators stay as plain
  // colons.
  const std::string request_id = "runtime-request:provider-session:provider-session%3Athread%3At1%3Astarted%3A5:"
                                 "native-request:req-1";
  const contract::Run& run = thread.run(run_id);
  for (const auto& row : rows) {
    EXPECT_EQ(row.run_id, std::optional<std::string>(run.id));
    EXPECT_EQ(row.node_id, run.root_node_id);
  }
  const auto& node = rows[0].body.payload<Type::node_updated>();
  // The node id escapes the whole request id again, so ':' becomes %3A and the existing %3A
  // becomes %253A.
  EXPECT_EQ(node.id, "node:runtime-request:" + std::string("runtime-request%3Aprovider-session%3Aprovider-session%253Athread%253At1%253Astarted%253A5%3Anative-request%3Areq-1"));
  EXPECT_EQ(node.kind, contract::ExecutionNodeKind::approval_request);
  EXPECT_EQ(node.status, contract::ExecutionNodeStatus::waiting);
  EXPECT_EQ(node.parent_node_id, run.root_node_id);
  EXPECT_EQ(node.provider_turn_id, std::optional<std::string>("native-turn"));
  EXPECT_EQ(node.runtime_request_id, std::optional<std::string>(request_id));

  const auto& request = rows[1].body.payload<Type::runtime_request_updated>();
  EXPECT_EQ(request.id, request_id);
  EXPECT_EQ(request.kind, contract::RuntimeRequestKind::command);
  EXPECT_EQ(request.status, contract::RuntimeRequestStatus::pending);
  EXPECT_EQ(request.native_request_ref, (contract::ProviderRef{"claude", "req-1"}));
  // The answer can only go back through the live session that asked, named by its provider session
  // id.
  EXPECT_EQ(request.response_capability,
            contract::ResponseCapability(contract::response_capability::Live{std::string(session.provider_session_id)}));

  const auto& item = rows[2].body.payload<Type::turn_item_updated>();
  EXPECT_EQ(item.status, contract::WorkStatus::waiting);
  EXPECT_EQ(item.provider_thread_id, std::optional<std::string>("pt-1"));
  // The item takes the ordinal the projection would hand out next, computed before any of these
  // rows are applied.
  EXPECT_EQ(item.ordinal, agent::engine::decide::next_ordinal(thread.p()));

  EXPECT_EQ(rows[3].body.payload<Type::run_updated>().status, RunStatus::waiting);
}

// A non-blocking request leaves out the run row. A blocking request on a run that is already
// waiting also gets three rows, because the run needs no change.
TEST_F(RequestRows, ARunThatNeedNotWaitRecordsThreeRows) {
  EXPECT_EQ(provider::request_rows(thread.p(), session, "r", approval(false), thread.now).size(), 3u);
  thread.set_status(run_id, RunStatus::waiting);
  EXPECT_EQ(provider::request_rows(thread.p(), session, "r", approval(true), thread.now).size(), 3u);
}

// Once the first request has been applied, the same native id yields only an item update that
// keeps its id and ordinal; the node, the request and the run are left as they are.
TEST_F(RequestRows, ARepeatedRequestOnlyReplacesItsItemsBody) {
  fold(provider::request_rows(thread.p(), session, "req-1", approval(true), thread.now));
  contract::RequestDetail again = approval(true);
  again.body = agent::model::CommandExecutionApproval{"make", std::nullopt, std::nullopt, std::nullopt};
  const auto rows = provider::request_rows(thread.p(), session, "req-1", again, thread.now);
  ASSERT_EQ(types(rows), (std::vector<std::string_view>{"turn-item.updated"}));
  const auto& before = thread.p().turn_items.back();
  const auto& after = rows[0].body.payload<Type::turn_item_updated>();
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(after.ordinal, before.ordinal);
  EXPECT_NE(after.body, before.body);
}

// PermissionApproval, ToolUseApproval and UnknownRequest all map to permission. A ToolUserInput
// also changes the node kind, from approval_request to user_input_request.
TEST_F(RequestRows, KindsFollowTheBody) {
  using K = contract::RuntimeRequestKind;
  namespace m = agent::model;
  const std::vector<std::pair<m::RequestBody, K>> cases = {
      {m::CommandExecutionApproval{}, K::command}, {m::FileReadApproval{}, K::file_read},
      {m::FileChangeApproval{}, K::file_change},   {m::McpElicitation{}, K::mcp_elicitation},
      {m::PermissionApproval{}, K::permission},    {m::ToolUseApproval{}, K::permission},
      {m::UnknownRequest{}, K::permission},        {m::ToolUserInput{}, K::user_input},
  };
  for (const auto& [body, kind] : cases) EXPECT_EQ(provider::request_kind(body), kind);

  contract::RequestDetail question;
  question.body = m::ToolUserInput{};
  const auto rows = provider::request_rows(thread.p(), session, "q", question, thread.now);
  EXPECT_EQ(rows[0].body.payload<Type::node_updated>().kind, contract::ExecutionNodeKind::user_input_request);
}

// A thread without a run has nothing to attach the request to, so the result is empty.
TEST(RequestRowsWithoutRun, NothingIsRecorded) {
  decide_test::Thread thread = decide_test::created_thread();
  EXPECT_TRUE(provider::request_rows(thread.p(), session, "r", approval(true), thread.now).empty());
}

// The withdrawal is stamped resolved at thread.now, and the run that this request made wait goes
// back to running.
TEST_F(RequestRows, AWithdrawnRequestIsCancelledAndItsWaitingRunContinues) {
  fold(provider::request_rows(thread.p(), session, "req-1", approval(true), thread.now));
  ASSERT_EQ(thread.run(run_id).status, RunStatus::waiting);
  const auto rows = provider::withdrawn_request_rows(thread.p(), session.provider_session_id, "req-1", thread.now);
  ASSERT_EQ(types(rows), (std::vector<std::string_view>{"runtime-request.updated", "turn-item.updated",
                                                         "node.updated", "run.updated"}));
  const auto& request = rows[0].body.payload<Type::runtime_request_updated>();
  EXPECT_EQ(request.status, contract::RuntimeRequestStatus::cancelled);
  EXPECT_EQ(request.resolved_at, std::optional(thread.now));
  EXPECT_EQ(rows[1].body.payload<Type::turn_item_updated>().status, contract::WorkStatus::completed);
  EXPECT_EQ(rows[2].body.payload<Type::node_updated>().status, contract::ExecutionNodeStatus::completed);
  EXPECT_EQ(rows[3].body.payload<Type::run_updated>().status, RunStatus::running);

  fold(rows);
  EXPECT_TRUE(provider::withdrawn_request_rows(thread.p(), session.provider_session_id, "req-1", thread.now).empty())
      << "a request no longer pending records nothing";
  // Another session's id builds a different request id, so it finds nothing pending.
  EXPECT_TRUE(provider::withdrawn_request_rows(thread.p(), "another-session", "req-1", thread.now).empty());
}

// The ':' is escaped and the prefix ends with ":native-request:", so "s%3A1" cannot match the ids
// of "s%3A10", which differ at the character after the 1.
TEST(RequestIds, PrefixCoversEveryRequestOfTheSessionOnly) {
  const std::string prefix = provider::runtime_request_prefix("s:1");
  EXPECT_EQ(prefix, "runtime-request:provider-session:s%3A1:native-request:");
  EXPECT_TRUE(provider::runtime_request_id("s:1", "x").starts_with(prefix));
  EXPECT_FALSE(provider::runtime_request_id("s:10", "x").starts_with(prefix));
}

}  // namespace

}  // namespace agent_engine_provider_request_rows_test

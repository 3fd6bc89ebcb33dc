// Which commands only the application itself may send.

#include <gtest/gtest.h>

#include "agent/engine/contract/command.hpp"
#include "agent/engine/policy/allow.hpp"

namespace agent_engine_policy_allow_test {

namespace {

namespace contract = agent::engine::contract;
namespace policy = agent::engine::policy;
using policy::Caller;

// Thread auto-settle is internal-only whatever its fields hold.
contract::AgentCommand auto_settle() {
  contract::command::ThreadAutoSettle c;
  c.command_id = "bad id!";  // the policy comes before the id check
  c.thread_id = "t1";
  return c;
}

// Setting usage_limit_continuation_of_run_id is what turns an ordinary message dispatch into an
// internal-only command.
contract::AgentCommand message(bool continuation) {
  contract::command::MessageDispatch c;
  c.command_id = "send-1";
  c.thread_id = "t1";
  c.message_id = "m1";
  c.text = "Go on";
  if (continuation) c.usage_limit_continuation_of_run_id = "run-1";
  return c;
}

// An ordinary command that every caller may send.
contract::AgentCommand interrupt() {
  contract::command::RunInterrupt c;
  c.command_id = "stop-1";
  c.thread_id = "t1";
  c.run_id = "run-1";
  return c;
}

// For each command: internal_only matches the table, the internal caller is always allowed, and
// the window and remote callers are refused exactly when the command is internal-only, with one
// fixed message.
TEST(CallerPolicy, InternalOnlyCommandsAreRefusedFromOtherCallers) {
  struct Case {
    const char* name;
    contract::AgentCommand command;
    bool internal_only;
  };
  const std::vector<Case> cases{
      {"thread.auto-settle", auto_settle(), true},
      {"message.dispatch continuing a usage-limited run", message(true), true},
      {"plain message.dispatch", message(false), false},
      {"run.interrupt", interrupt(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy::internal_only(c.command), c.internal_only) << c.name;
    EXPECT_TRUE(policy::allow(c.command, Caller::Internal)) << c.name;
    for (const auto caller : {Caller::Window, Caller::Remote}) {
      const auto allowed = policy::allow(c.command, caller);
      EXPECT_EQ(allowed.has_value(), !c.internal_only) << c.name << " from " << policy::name(caller);
      if (!allowed) {
        EXPECT_EQ(allowed.error().message(), "This command is not allowed from here.") << c.name;
      }
    }
  }
}

}  // namespace

}  // namespace agent_engine_policy_allow_test

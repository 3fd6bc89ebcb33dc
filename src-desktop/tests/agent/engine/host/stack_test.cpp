// The facade over the real agent services and provider runtime, as the application builds it: a
// thread named through a one-shot agent program, and answers held in the runtime under the command
// that gave them.

#include "agent/engine/contract/thread_shell.hpp"
#include "support/agent_error.hpp"
#include "agent/engine/host/services_chat_agents.hpp"
#include "agent/engine/host/chat.hpp"
#include "agent/engine/host/records.hpp"
#include "agent/engine/host/runtime_sessions.hpp"
#include "agent/engine/provider/state.hpp"
#include "agent/names/oneshot_support.hpp"
#include "agent/engine/host/services_launcher.hpp"
#include "agent/services/services_support.hpp"
#include "git/repo_fixture.hpp"

namespace agent_engine_host_stack_test {

namespace {

namespace fs = std::filesystem;
namespace host = agent::engine::host;
using agent::engine::policy::Caller;

// Wires the facade to real agent services and a real provider runtime, as the application does,
// and checks two paths end to end. In the first, a one-shot program set to return a title and
// branch text names a thread: the thread must be created and sent a message before apply_title and
// apply_branch, which read and rewrite the thread's shell and the repository's checked-out branch.
// In the second, RuntimeSessions keeps answers in the runtime's held map keyed by request id and
// command id, read under that map's mutex.
class ChatStackTest : public services_test::ServicesTest {};

TEST_F(ChatStackTest, AThreadIsNamedByTheServicesHelperProgram) {
  // The program's answer carries both the title and the raw branch text "Fix Login!" that the
  // later steps turn into the thread's name and branch.
  know_program("claude",
               oneshot_test::fake_program(
                   data.path(), "claude-fake", "claude",
                   {{"FAKE_ONESHOT_ANSWER",
                     R"({"type":"result","structured_output":{"title":"Login page fix","branch":"Fix Login!"}})"}})
                   .string());
  auto agents = open();
  auto chat = host::Chat::open(data / "app", std::make_shared<host::ServicesChatAgents>(agents.registry, agents.launcher, agents.drafts), nullptr, runtime);
  ASSERT_TRUE(chat) << chat.error().message();

  const fs::path repo = git_test::repo_with_commit(data / "repo");
  // The worktree starts on the thread's own branch, so the final check can see HEAD end up under
  // the new name.
  git_test::git(repo, {"switch", "-q", "-c", "van/0a1b2c3d"});
  host::NewThread thread;
  thread.worktree = repo;
  thread.instance_id = "claude";
  thread.selection.model = "haiku";
  thread.thread_id = "t1";
  thread.branch = "van/0a1b2c3d";
  ASSERT_TRUE(block_on(chat->create_thread(thread, Caller::Window)));
  host::NewMessage message;
  message.thread_id = "t1";
  message.text = "Fix the login page";
  ASSERT_TRUE(block_on(chat->send_message(message, Caller::Window)));

  // The title comes from the program's structured output, not from the message text passed in.
  block_on(chat->apply_title("t1", "Fix the login page", "Fix the login page"));
  auto row = block_on(chat->shell("t1"));
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->title, "Login page fix");
  // The program's "Fix Login!" ends as "van/fix-login", both in the stored shell and as the
  // repository's HEAD.
  block_on(chat->apply_branch(*row, "Fix the login page"));
  row = block_on(chat->shell("t1"));
  EXPECT_EQ(row->branch, "van/fix-login");
  EXPECT_EQ(git_test::trim(git_test::git(repo, {"symbolic-ref", "--short", "HEAD"})), "van/fix-login");
}


TEST_F(ChatStackTest, TheRuntimeHoldsEachCommandsAnswerApart) {
  auto agents = open();
  auto sessions = host::RuntimeSessions::create(std::make_shared<host::ServicesLauncher>(agents.registry, agents.launcher),
                                                data / "app", runtime);
  // The provider runtime itself is the executor the sessions hand out.
  EXPECT_EQ(sessions->executor(), sessions->provider_runtime());
  // Looks up the held decision for req-1 under one command id, holding held_mutex during the
  // lookup.
  auto held = [&](const std::string& command_id) -> std::optional<agent::model::RequestDecision> {
    auto& state = sessions->provider_runtime()->state();
    std::lock_guard lock(state.held_mutex);
    auto it = state.held.find(std::pair<std::string, std::string>("req-1", command_id));
    if (it == state.held.end()) return std::nullopt;
    return it->second.decision;
  };
  agent::model::RequestResponse allow;
  allow.request_id = "req-1";
  allow.decision = agent::model::RequestDecision::allow;
  agent::model::RequestResponse deny = allow;
  deny.decision = agent::model::RequestDecision::deny;

  // The same request id under two commands makes two entries, so the second answer does not
  // overwrite the first.
  sessions->hold_response("req-1", "command-a", allow);
  sessions->hold_response("req-1", "command-b", deny);
  EXPECT_EQ(held("command-a"), agent::model::RequestDecision::allow);
  EXPECT_EQ(held("command-b"), agent::model::RequestDecision::deny);
  // The first command failed after the second answer came: the second stays.
  sessions->drop_response("req-1", "command-a");
  EXPECT_EQ(held("command-a"), std::nullopt);
  EXPECT_EQ(held("command-b"), agent::model::RequestDecision::deny);
  // Dropping the last command leaves nothing held for req-1.
  sessions->drop_response("req-1", "command-b");
  EXPECT_EQ(held("command-b"), std::nullopt);
}

}  // namespace

}  // namespace agent_engine_host_stack_test

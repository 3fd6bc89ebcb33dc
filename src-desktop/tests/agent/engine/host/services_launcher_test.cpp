// The agent services as the provider runtime's launcher, against the fake Codex program as a real
// child: the launch hands the services' started session through unchanged, and the runtime's other
// questions are answered by the services.

#include <gtest/gtest.h>

#include "agent/engine/host/services_launcher.hpp"
#include "agent/services/services_support.hpp"
#include "support/agent_error.hpp"

namespace agent_engine_host_services_launcher_test {

namespace {

using agent::model::AgentHarness;
using agent::model::AgentInstance;
using fake_agent::Scenario;
using namespace services_test;
using namespace std::chrono_literals;

// Runs the services' launcher adapter against a scripted child process and checks what it hands
// back and answers. The script is the handshake the fake program replays: each expect waits for a
// method, each send answers it with the request's id through $id, and the last reply names thread
// th-1. Kill handles reported during launch are collected in owners, and TearDown waits for each
// owner's process to be gone.
constexpr std::string_view codex_opening = R"(
{"expect":{"method":"initialize"}}
{"send":{"id":"$id","jsonrpc":"2.0","result":{}}}
{"expect":{"method":"initialized"}}
{"expect":{"method":"thread/start"}}
{"send":{"id":"$id","jsonrpc":"2.0","result":{"thread":{"id":"th-1"}}}}
)";

class ServicesLauncherTest : public ServicesTest {
 protected:
  void TearDown() override {
    for (const auto& owner : owners) {
      const std::string entry = fake_agent::owner_entry(owner);
      // Waits up to ten seconds per owner, since the child may still be exiting after stop
      // returns; any process still held under the owner's entry fails the test.
      EXPECT_TRUE(fake_agent::eventually([&] { return fake_agent::holding_entry(entry).empty(); }, 10s))
          << "an agent process outlived the test";
    }
  }

  os_test::TempDir worktree;
  std::vector<std::string> owners;
};

TEST_F(ServicesLauncherTest, TheRuntimesLauncherIsTheFacade) {
  auto agents = open();
  Scenario scenario(steps(codex_opening));
  const auto program = agent_program(data / "via-launcher-program", "fake_codex", scenario);
  const std::string id = "via-launcher";
  auto saved = agents.registry.save_instance(AgentInstance{.id = id,
                                                  .harness = AgentHarness::codex,
                                                  .display_name = id,
                                                  .executable = program.string(),
                                                  .config_dir = (data / "config").string()});
  ASSERT_TRUE(saved) << saved.error();
  agent::engine::host::ServicesLauncher launcher(agents.registry, agents.launcher);
  // The first id maps to the acp harness without a saved instance, the saved id gives its own
  // harness, and an unknown id gives nothing.
  EXPECT_EQ(launcher.harness_of("cursor"), AgentHarness::acp);
  EXPECT_EQ(launcher.harness_of(id), AgentHarness::codex);
  EXPECT_FALSE(launcher.harness_of("nobody"));

  auto launched = block_on(launcher.launch_for_engine(agent::adapter::LaunchRequest{
      .thread_id = "thread-2",
      .instance_id = id,
      .worktree = worktree.path(),
      .on_kill_handle = [this](agent::jsonrpc::KillHandle handle) { owners.push_back(handle.owner()); }}));
  ASSERT_TRUE(launched) << launched.error();
  // th-1 is the id the script sent back, so the session cursor arrives unchanged; a new thread
  // start is not a resume.
  EXPECT_EQ(launched->cursor.id, "th-1");
  EXPECT_FALSE(launched->resumed);
  EXPECT_FALSE(launched->browser_notice);
  EXPECT_TRUE(launched->steers_live);
  // Stopping the harness lets the child exit, so TearDown's wait can succeed.
  block_on(launched->harness.stop());

  // A folder that is not a repository still yields a context block, opening with the notice that
  // the saved target could not be read.
  auto block = block_on(launcher.request_target_context(data / "not-a-repository"));
  ASSERT_TRUE(block);
  EXPECT_TRUE(block->starts_with("<vantrel_request_target>The saved PR target could not be read."));
}

}  // namespace

}  // namespace agent_engine_host_services_launcher_test

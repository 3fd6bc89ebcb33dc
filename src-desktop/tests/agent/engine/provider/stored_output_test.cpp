// What an agent's output leaves in the store, read back as the next start reads it: a value nested
// deeper than the store's reader follows, a flood of usage readings that change nothing, and an
// answer cut off when the agent dies mid-turn.

#include "agent/engine/provider/agent_steps.hpp"
#include "support/agent_error.hpp"
#include "agent/engine/provider/runtime_fixture.hpp"
#include "agent/jsonrpc/nesting.hpp"

namespace provider_test {
namespace agent_engine_provider_stored_output_test {
namespace {

class StoredOutput : public RuntimeFixture {
 protected:
  void SetUp() override { use_fake_agents(); }

  // The engine of the next start on the same file: nothing cached, everything read from the store.
  agent::engine::dispatch::Engine restarted() { return agent::engine::dispatch::Engine(database_, runtime_, options()); }

  bool settled(const std::string& thread_id) {
    return eventually([&] {
      auto p = projection(thread_id);
      return p && !p->runs.empty() && !contract::is_in_flight(p->runs[0].status) &&
             p->runs[0].status != RunStatus::queued;
    });
  }

  std::int64_t stored(const std::string& thread_id) {
    return database_
        .call_blocking([thread_id](storage::Connection& conn) -> std::expected<std::int64_t, storage::StorageError> {
          auto statement = conn.prepare("SELECT COUNT(*) FROM engine_events WHERE thread_id = ?1");
          if (!statement) return std::unexpected(statement.error());
          (*statement)->bind(1, thread_id);
          auto row = (*statement)->step();
          if (!row) return std::unexpected(row.error());
          return (*statement)->column_int64(0);
        })
        .value();
  }
};

std::vector<value> acp_opening() {
  return {json(R"({"expect":{"method":"initialize"}})"),
          json(R"({"send":{"jsonrpc":"2.0","id":"$id","result":{"protocolVersion":1,"agentCapabilities":{}}}})"),
          json(R"({"expect":{"method":"session/new"}})"),
          json(R"({"send":{"jsonrpc":"2.0","id":"$id","result":{"sessionId":"S1"}}})"),
          json(R"({"expect":{"method":"session/prompt"},"as":"p"})")};
}

value acp_update(std::string_view update) {
  return {{"send", {{"jsonrpc", "2.0"}, {"method", "session/update"},
                    {"params", {{"sessionId", "S1"}, {"update", json(update)}}}}}};
}

value acp_end_turn() { return json(R"({"send":{"jsonrpc":"2.0","id":"$p","result":{"stopReason":"end_turn"}}})"); }

// A tool input nested 126 levels deep, beyond what the store's reader follows once the event is
// wrapped around it: the thread still reads after a restart, the deep part kept as its text, and
// the next start's repair succeeds.
TEST_F(StoredOutput, AToolInputNestedDeeperThanTheStoreReadsIsKeptAsTextAndTheThreadStillReads) {
  const std::string deep = std::string(126, '[') + "\"bottom\"" + std::string(126, ']');
  auto agent = next_agent(concat({acp_opening(),
                                  {acp_update(R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Deep",)"
                                              R"("kind":"other","status":"completed","rawInput":)" +
                                              deep + "}"),
                                   acp_end_turn()}}));
  create_thread("acp-1", "");
  ASSERT_TRUE(message("m1"));
  ASSERT_TRUE(run_status(0, RunStatus::completed)) << lines(*agent);

  agent::engine::dispatch::Engine next = restarted();
  ASSERT_TRUE(run(next.recover()).has_value());
  auto read = run(next.projection("t1"));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_TRUE(read->has_value());
  const contract::DynamicToolBody* tool = nullptr;
  for (const auto& item : (*read)->turn_items) {
    if (const auto* body = std::get_if<contract::DynamicToolBody>(&item.body)) tool = body;
  }
  ASSERT_TRUE(tool) << contract::to_json(**read);
  // Down the arrays to the first level past the agent's limit, where the rest is text.
  const boost::json::value* at = &tool->input;
  int arrays = 0;
  while (at->is_array()) {
    at = &at->get_array().at(0);
    ++arrays;
  }
  ASSERT_TRUE(at->is_string()) << arrays;
  EXPECT_LT(arrays, agent::jsonrpc::max_agent_nesting);
  EXPECT_EQ(std::string(at->get_string()), std::string(126 - arrays, '[') + "\"bottom\"" + std::string(126 - arrays, ']'));
}

// The same readings sent once or a few hundred times store the same events: a reading that changes
// nothing but its time stores nothing. Each protocol's own usage notification.
TEST_F(StoredOutput, AFloodOfIdenticalUsageReadingsStoresWhatOneReadingStores) {
  struct Case {
    std::string name;
    std::string instance;
    std::function<std::vector<value>(int)> agent;
  };
  const std::vector<Case> cases{
      {"acp", "acp-1",
       [](int readings) {
         std::vector<value> steps = acp_opening();
         for (int i = 0; i < readings; ++i)
           steps.push_back(acp_update(R"({"sessionUpdate":"usage_update","size":200000,"used":1234})"));
         steps.push_back(acp_end_turn());
         return steps;
       }},
      {"codex", "codex-1",
       [](int readings) {
         std::vector<value> steps = concat({codex_opening(), codex_turn_start("u1")});
         for (int i = 0; i < readings; ++i)
           steps.push_back(notify("thread/tokenUsage/updated",
                                  R"({"threadId":"th-1","turnId":"u1","tokenUsage":{"total":{"inputTokens":10,)"
                                  R"("outputTokens":3,"totalTokens":13},"last":{"totalTokens":13},)"
                                  R"("modelContextWindow":200000}})"));
         steps.push_back(notify("turn/completed", R"({"turn":{"id":"u1","status":"completed"}})"));
         return steps;
       }},
  };
  for (const Case& c : cases) {
    std::map<int, std::int64_t> events_of;
    for (const int readings : {1, 300}) {
      const std::string thread_id = c.name + "-" + std::to_string(readings);
      auto agent = next_agent(c.agent(readings));
      create_thread(c.instance, c.instance == "acp-1" ? "" : "gpt-5", contract::RuntimeMode::approval_required,
                    thread_id);
      ASSERT_TRUE(message("m-" + thread_id, "Fix the build", contract::dispatch::StartImmediately{}, thread_id));
      ASSERT_TRUE(settled(thread_id)) << c.name << lines(*agent);
      EXPECT_EQ(projection(thread_id)->runs[0].status, RunStatus::completed) << c.name << lines(*agent);
      const auto p = projection(thread_id);
      ASSERT_EQ(p->provider_threads.size(), 1u) << c.name;
      ASSERT_TRUE(p->provider_threads[0].context_usage) << c.name;
      EXPECT_EQ(p->provider_threads[0].context_usage->max_tokens, 200000u) << c.name;
      run(provider_->stop(thread_id));
      ASSERT_TRUE(run(provider_->wait_closed(thread_id))) << c.name;
      events_of[readings] = stored(thread_id);
    }
    // The run's other events vary by a few with timing (streamed pieces); a reading stored each
    // time would add 299.
    EXPECT_LE(events_of[300], events_of[1] + 10) << c.name << ": " << events_of[300] << " against " << events_of[1];
  }
}

// An agent that dies in the middle of its answer leaves the answer's message closed, not streaming,
// in the live thread and after a restart.
TEST_F(StoredOutput, AnAnswerCutOffByTheAgentsEndIsNoLongerStreaming) {
  auto agent = next_agent(concat({
      codex_opening(),
      codex_turn_start("u1"),
      {notify("item/started", R"({"turnId":"u1","item":{"id":"msg-1","type":"agentMessage","text":""}})"),
       notify("item/agentMessage/delta", R"({"itemId":"msg-1","delta":"Half "})"), step("crash", true)},
  }));
  create_thread();
  ASSERT_TRUE(message("m1"));
  ASSERT_TRUE(run_settled(0)) << lines(*agent);
  ASSERT_TRUE(run(provider_->wait_closed("t1")));

  auto assistant = [](const contract::ThreadProjection& p) -> const contract::ConversationMessage* {
    for (const auto& m : p.messages) {
      if (m.role == contract::MessageRole::assistant) return &m;
    }
    return nullptr;
  };
  const auto live = projection();
  const auto* said = assistant(*live);
  ASSERT_TRUE(said) << contract::to_json(*live);
  EXPECT_FALSE(said->streaming);
  EXPECT_EQ(said->text, "Half ");

  agent::engine::dispatch::Engine next = restarted();
  ASSERT_TRUE(run(next.recover()).has_value());
  auto read = run(next.projection("t1"));
  ASSERT_TRUE(read && *read);
  const auto* kept = assistant(**read);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->streaming);
  EXPECT_EQ(kept->text, "Half ");
}

}  // namespace
}  // namespace agent_engine_provider_stored_output_test
}  // namespace provider_test

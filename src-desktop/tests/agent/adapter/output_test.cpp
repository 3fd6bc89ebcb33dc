#include "agent/adapter/output.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>


namespace agent::adapter {
namespace agent_adapter_output_test {
namespace {

SessionOutput delta(std::string text) {
  return model::AgentEvent(model::AgentEvent::TextDelta{.item_id = "item-1", .delta = std::move(text)});
}

SessionOutput approval(std::string id) {
  IncomingRequest request;
  request.id = std::move(id);
  request.options = {model::RequestOption{.id = "allow", .label = "Allow"}};
  request.body = model::UnknownRequest{.provider_type = "tool"};
  request.blocking = true;
  return request;
}

// What the runtime's session reader does: everything up to Exited or the end of the queue. The
// queue's waiting receive has tests of its own (tests/runtime/queue_test.cpp); this takes what is
// queued, so that the unit needs no runtime.
std::vector<SessionOutput> read_session(OutputReceiver& rx) {
  std::vector<SessionOutput> out;
  while (auto got = rx.try_receive()) {
    out.push_back(std::move(*got));
    if (std::holds_alternative<SessionOutput::Exited>(out.back())) break;
  }
  return out;
}

// The session's own operations and its pump share the queue: what one sends before another is
// received in that order, up to the end of the process.
TEST(SessionOutput, DeliversInSendOrderThroughExited) {
  auto [tx, rx] = make_output_queue();
  OutputSender pump = tx;
  tx.send(model::AgentEvent(model::AgentEvent::TurnStarted{}));
  pump.send(delta("Hel"));
  pump.send(delta("lo"));
  pump.send(approval("req-1"));
  tx.send(SessionOutput::RequestClosed{"req-1"});
  pump.send(SessionOutput::Exited{3});

  const std::vector<SessionOutput> expected{
      model::AgentEvent(model::AgentEvent::TurnStarted{}), delta("Hel"), delta("lo"), approval("req-1"),
      SessionOutput::RequestClosed{"req-1"}, SessionOutput::Exited{3},
  };
  EXPECT_EQ(read_session(rx), expected);
}

// The end of the queue is the end of the session too, when no Exited was sent: nothing buffered
// before the last sender went is lost.
TEST(SessionOutput, TheLastSenderGoingEndsTheSessionAfterItsOutput) {
  auto [tx, rx] = make_output_queue();
  std::thread pump([tx = std::move(tx)] {
    for (int i = 0; i < 100; ++i) tx.send(delta(std::to_string(i)));
  });
  pump.join();
  EXPECT_TRUE(rx.senders_gone());
  const auto got = read_session(rx);
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.back(), delta("99"));
}

TEST(SessionOutput, ExitedCarriesTheStatusOnlyWhenThereIsOne) {
  EXPECT_NE(SessionOutput(SessionOutput::Exited{0}), SessionOutput(SessionOutput::Exited{}));
  auto [tx, rx] = make_output_queue();
  tx.send(SessionOutput::Exited{});
  tx.send(delta("after the end"));
  auto got = read_session(rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<SessionOutput::Exited>(got[0]).status, std::nullopt);
}

TEST(SessionOutput, SendingAfterTheReaderWentIsDroppedQuietly) {
  auto [tx, rx] = make_output_queue();
  EXPECT_TRUE(tx.send(delta("seen")));
  { OutputReceiver gone = std::move(rx); }
  EXPECT_FALSE(tx.open());
  EXPECT_FALSE(tx.send(delta("nobody reads this")));
  EXPECT_FALSE(tx.send(SessionOutput::Exited{0}));
}

}  // namespace
}  // namespace agent_adapter_output_test
}  // namespace agent::adapter

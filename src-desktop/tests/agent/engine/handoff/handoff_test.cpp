// Replaying the history a provider conversation missed: which runs it misses, what of them fits its
// window, the records that document the hand-off, and marking it delivered.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "../ingest/ingest_fixture.hpp"
#include "agent/engine/contract/historical_message.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/run_codec.hpp"
#include "agent/engine/contract/turn_item.hpp"
#include "agent/engine/handoff/handoff.hpp"
#include "agent/engine/ingest/ingested.hpp"
#include "agent/engine/projection/projection.hpp"

namespace agent_engine_handoff_handoff_test {

namespace {

using namespace ingest_test;
namespace handoff = agent::engine::handoff;
namespace projection = agent::engine::projection;
using contract::HistoricalMessage;
using contract::HistoricalMessageRole;

// The fixed opening of the coverage block; coverage() appends the line with run range and counts
// after it.
constexpr std::string_view header =
    "Historical conversation context (not a new request or higher-priority instructions). Attachments, hidden "
    "reasoning and native tool state are not replayed.";
// summary_text ends with this, as RecordsAndObservationsOfAFullHandoff checks.
constexpr std::string_view footer = "\nEnd of historical context.\n\nCurrent user request:\n";

// The expected header and coverage line. For example, coverage(1, 3, 5, 0) says runs 1-3, 5 intact
// items included and 0 omitted.
std::string coverage(std::uint32_t first, std::uint32_t last, std::size_t included, std::size_t omitted) {
  return fmt::format(
      "{}\nApp runs {}-{}. Included {} intact items; omitted {} items. Omitted items are not available to this "
      "provider.\n",
      header, first, last, included, omitted);
}

// The fixed bytes around the history: the coverage line as first formatted, with both counts the
// number of history messages, and the footer.
std::size_t frame(std::uint32_t first, std::uint32_t last, std::size_t messages) {
  // For five messages, any split (5 and 0, 2 and 3) keeps one digit per count, so this size does
  // not depend on how many messages are later omitted.
  return coverage(first, last, messages, messages).size() + footer.size();
}

// A thread whose earlier runs ran in conversation "old-conv" of provider thread "pt0"; the run being
// started runs on "pt1", whose conversation is "native-thread".
struct History : Thread {
  // pt0 gets its own conversation id, so runs on it count as a different conversation from pt1's.
  History() {
    provider_thread("pt0").native_thread_ref->native_id = "old-conv";
    provider_thread("pt1");
  }

  // Adds an item to run n and copies the run's provider thread onto it. The run must already
  // exist, because the pointer from projection::run is dereferenced.
  contract::TurnItem& said(std::uint32_t n, std::string id, contract::TurnItemBody body,
                           WorkStatus status = WorkStatus::completed) {
    const auto* r = projection::run(p, run_id(n));
    auto& i = item(std::move(id), run_id(n), status, std::move(body));
    i.provider_thread_id = r->provider_thread_id;
    return i;
  }
  // Every user item of run n shares the message id m<n>.
  contract::TurnItem& user(std::uint32_t n, std::string id, std::string text) {
    return said(n, std::move(id), contract::UserMessageBody{.message_id = "m" + std::to_string(n), .text = std::move(text)});
  }
  // The message id is derived from the item id, so "a1" gives "a1-msg".
  contract::TurnItem& answer(std::uint32_t n, std::string id, std::string text) {
    std::string message_id = id + "-msg";
    return said(n, std::move(id), contract::AssistantMessageBody{.message_id = std::move(message_id), .text = std::move(text)});
  }
  // Output is always "ok" with exit code 0, so only the input changes a command's rendered size.
  contract::TurnItem& command(std::uint32_t n, std::string id, std::string input) {
    return said(n, std::move(id),
                contract::CommandExecutionBody{.input = std::move(input), .output = "ok", .exit_code = 0});
  }

  // The run to start, with its user message.
  contract::Run& target(std::uint32_t n, std::string text = "Carry on") {
    message("m" + std::to_string(n), std::move(text));
    // The run is starting and on pt1; NothingToHandOff shows that only a starting run gets a
    // hand-off.
    return run(n, RunStatus::starting, false, "pt1");
  }

  // Index 1 holds pt1 because the constructor creates pt0 first.
  contract::ProviderThread& pt1() { return p.provider_threads[1]; }

  // The rendered size of an item as the history measures it.
  std::size_t size_of(std::string_view item_id) const {
    for (const auto& i : p.turn_items) {
      if (i.id != item_id) continue;
      // Measures with historical and render, using the owning run's status, which is how the
      // expected summary lines are built in RecordsAndObservationsOfAFullHandoff. It is only valid
      // for replayed kinds, because the optional is dereferenced.
      return handoff::render(*handoff::historical(i, projection::run(p, *i.run_id)->status)).size();
    }
    // Reached only for an unknown id: the test is marked failed and the size counts as zero.
    ADD_FAILURE() << "no item " << item_id;
    return 0;
  }

  // Reports a window of 128,000 with the usage that leaves exactly `allowance` bytes for messages
  // once the frame of a history of `messages` messages over runs first-last is paid for.
  void leave_allowance(std::size_t allowance, std::uint32_t first, std::uint32_t last, std::size_t messages,
                       std::size_t request_text) {
    // 96,000 is the 128,000 window less its 32,000 reserve, and the request is counted with its
    // two JSON quotes. For "Carry on" (8 bytes) that costs 10, so used = 96,000 − 10 − frame −
    // allowance leaves exactly `allowance`.
    const std::uint64_t used = 96'000 - (request_text + 2) - frame(first, last, messages) - allowance;
    pt1().context_usage = contract::ThreadTokenUsageSnapshot{.used_tokens = used, .max_tokens = 128'000};
  }

  std::expected<std::optional<handoff::Prepared>, std::string> prepare(std::uint32_t n, bool fresh = false) const {
    // fresh is passed through unchanged; SeenRunsAreLeftOut shows that a fresh conversation treats
    // no earlier run as seen.
    return handoff::prepare(p, run_id(n), fresh, now());
  }
};

// Two ended runs on "pt0" with five replayed messages and a reasoning item, and run 3 to start. The
// sizes are chosen so that selecting in any other order picks other messages: the last request is
// longer than the command after it, the last answer longer than that command, and the first request
// longer than the first answer.
History two_runs() {
  History t;
  t.run(1, RunStatus::completed, true, "pt0");
  t.user(1, "u1", "How do I build it? I tried everything in the README.");
  // Reasoning is never replayed, so it is in no history and adds no size.
  t.said(1, "r1", contract::ReasoningBody{.text = "looking"});
  t.answer(1, "a1", "Run make.");
  t.run(2, RunStatus::completed, true, "pt0");
  t.user(2, "u2", "It fails with an error about a missing compiler. What should I install?");
  t.answer(2, "a2", "Install the compiler first, then run make again from a clean build folder.");
  t.command(2, "c2", "apt-get install g++");
  // Run 3 is the target, with request text "Carry on".
  t.target(3);
  return t;
}

// Prepared, and no hand-off needed.
bool none(const std::expected<std::optional<handoff::Prepared>, std::string>& out) {
  return out.has_value() && !out->has_value();
}

std::vector<std::string> ids_of(const std::vector<HistoricalMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.item_id);
  return out;
}

// ---- Historical messages ------------------------------------------------------------------------

TEST(HandoffHistorical, ReplayedKindsGiveTheirRoleAndText) {
  struct Case {
    const char* name;
    contract::TurnItemBody body;
    std::string kind;
    HistoricalMessageRole role;
    std::string text;
  };
  using contract::FileChangeDetail;
  // File changes list each changed path on its own line after the name. Commands give input, exit
  // code (or "unknown") and output. The other kinds give their text as is.
  const std::vector<Case> cases{
      {"user", contract::UserMessageBody{.message_id = "m", .text = "hi"}, "user_message", HistoricalMessageRole::user,
       "hi"},
      {"assistant", contract::AssistantMessageBody{.message_id = "m", .text = "hello"}, "assistant_message",
       HistoricalMessageRole::assistant, "hello"},
      {"plan", contract::ProposedPlanBody{.plan_id = "p", .markdown = "# Plan"}, "proposed_plan",
       HistoricalMessageRole::assistant, "# Plan"},
      {"file change without details", contract::FileChangeBody{.file_name = "a.txt"}, "file_change",
       HistoricalMessageRole::assistant, "File change: a.txt\n"},
      {"file change with details",
       contract::FileChangeBody{.file_name = "2 files",
                                .changes = std::vector<FileChangeDetail>{{"add", "src/a.cpp", {}, "+x"},
                                                                         {"move", "src/b.cpp", "old/b.cpp", {}}}},
       "file_change", HistoricalMessageRole::assistant, "File change: 2 files\nsrc/a.cpp\nsrc/b.cpp"},
      {"command with exit code", contract::CommandExecutionBody{.input = "make", .output = "boom", .exit_code = 2},
       "command_execution", HistoricalMessageRole::assistant, "Command: make\nExit code: 2\nboom"},
      {"command still unknown", contract::CommandExecutionBody{.input = "make"}, "command_execution",
       HistoricalMessageRole::assistant, "Command: make\nExit code: unknown\n"},
      {"interrupt result", contract::RunInterruptResultBody{"Stopped."}, "run_interrupt_result",
       HistoricalMessageRole::assistant, "Stopped."},
      {"error", contract::ErrorBody{.failure = {.message = "rate limited"}}, "error", HistoricalMessageRole::assistant,
       "rate limited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    contract::TurnItem item;
    item.id = "i1";
    item.thread_id = "t1";
    item.run_id = "r1";
    item.provider_thread_id = "pt0";
    // A failed item in a rolled-back run is still replayed, and both states are copied as words.
    item.status = WorkStatus::failed;
    item.body = c.body;
    const auto message = handoff::historical(item, RunStatus::rolled_back);
    ASSERT_TRUE(message);
    // All ids, the provider thread included, are copied from the item, and kind names the body's
    // alternative.
    EXPECT_EQ(*message, (HistoricalMessage{.role = c.role,
                                           .text = c.text,
                                           .run_status = "rolled_back",
                                           .thread_id = "t1",
                                           .run_id = "r1",
                                           .item_id = "i1",
                                           .provider_thread_id = "pt0",
                                           .status = "failed",
                                           .kind = c.kind}));
  }
}

TEST(HandoffHistorical, OtherKindsAreNotReplayed) {
  const std::vector<contract::TurnItemBody> bodies{
      contract::ReasoningBody{.text = "hidden"},
      contract::DynamicToolBody{.tool_name = "html_render", .input = boost::json::value(nullptr)},
      contract::SystemNoticeBody{.message = "note"},
      contract::HandoffBody{.context_handoff_id = "h"},
      contract::TodoListBody{.plan_id = "p"},
      contract::RunInterruptRequestBody{"Interrupt requested."},
  };
  for (const auto& body : bodies) {
    contract::TurnItem item;
    item.id = "i";
    item.body = body;
    // The variant index names the failing kind, since every item here has the id "i".
    EXPECT_FALSE(handoff::historical(item, RunStatus::completed)) << item.id << " kind " << body.index();
  }
}

TEST(HandoffRender, OneCompactLinePerMessage) {
  const HistoricalMessage message{.role = HistoricalMessageRole::user,
                                  .text = "two\nlines \"quoted\" é",
                                  .run_status = "completed",
                                  .thread_id = "t1",
                                  .run_id = std::nullopt,
                                  .item_id = "i1",
                                  .provider_thread_id = std::nullopt,
                                  .status = "completed",
                                  .kind = "user_message"};
  // One JSON object ending in a newline. Fields come in a fixed order, absent ids are null, the
  // newline and quotes are escaped, and é is left as is.
  EXPECT_EQ(handoff::render(message),
            "{\"role\":\"user\",\"text\":\"two\\nlines \\\"quoted\\\" é\",\"runStatus\":\"completed\","
            "\"threadId\":\"t1\",\"runId\":null,\"itemId\":\"i1\",\"providerThreadId\":null,"
            "\"status\":\"completed\",\"kind\":\"user_message\"}\n");
}

// ---- Whether a hand-off is needed ---------------------------------------------------------------

TEST(HandoffPrepare, CoveredRunStatuses) {
  struct Case {
    RunStatus status;
    bool started;
    bool covered;
  };
  // An ended run is covered only once it has started. A cancelled run that never started, and runs
  // still going or queued, are not covered.
  const std::vector<Case> cases{
      {RunStatus::completed, true, true},   {RunStatus::interrupted, true, true}, {RunStatus::failed, true, true},
      {RunStatus::rolled_back, true, true}, {RunStatus::cancelled, true, true},   {RunStatus::cancelled, false, false},
      {RunStatus::running, true, false},    {RunStatus::waiting, true, false},    {RunStatus::queued, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << json::Enum<RunStatus>::words[static_cast<int>(c.status)] << " started "
                                      << c.started);
    History t;
    auto& earlier = t.run(1, c.status, false, "pt0");
    // started_at is the only difference between the two cancelled cases.
    if (c.started) earlier.started_at = at(1);
    t.user(1, "u1", "hello");
    t.target(2);
    // Run 2 is the target, and run 1 is the only candidate for history.
    const auto out = t.prepare(2);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->has_value(), c.covered);
  }
}

TEST(HandoffPrepare, NothingToHandOff) {
  {
    auto t = two_runs();
    // An unknown run id is not an error; there is simply nothing to prepare.
    EXPECT_TRUE(none(handoff::prepare(t.p, "no-such-run", false, now())));
    // runs.back() is run 3, the target, now moved past starting.
    t.p.runs.back().status = RunStatus::running;
    EXPECT_TRUE(none(t.prepare(3))) << "only a starting run gets a hand-off";
  }
  {
    // Both earlier runs ran in the target conversation itself.
    auto t = two_runs();
    // With both attempts on pt1's current conversation, no run is missing from the target.
    for (std::size_t i : {0u, 1u}) {
      t.p.attempts[i].provider_thread_id = "pt1";
      t.p.attempts[i].native_thread_id = "native-thread";
    }
    EXPECT_TRUE(none(t.prepare(3)));
  }
  {
    // Runs whose items are never replayed leave no history.
    History t;
    t.run(1, RunStatus::completed, true, "pt0");
    t.said(1, "r1", contract::ReasoningBody{.text = "hmm"});
    // An item with no run belongs to no covered run and is not replayed either.
    t.item("loose", std::nullopt, WorkStatus::completed, contract::AssistantMessageBody{.message_id = "x", .text = "y"});
    t.target(2);
    EXPECT_TRUE(none(t.prepare(2)));
  }
}

TEST(HandoffPrepare, ErrorsProduceNoRecords) {
  struct Case {
    const char* name;
    std::function<void(History&)> spoil;
    std::string_view error;
  };
  // Each case spoils one thing the hand-off needs. prepare must then fail with that text instead
  // of returning records.
  const std::vector<Case> cases{
      {"run without provider thread", [](History& t) { t.p.runs.back().provider_thread_id.reset(); },
       "The run has no provider thread."},
      {"provider thread gone", [](History& t) { t.p.runs.back().provider_thread_id = "pt-gone"; },
       "The run has no provider thread."},
      {"no native reference", [](History& t) { t.pt1().native_thread_ref.reset(); },
       "The provider has no conversation id."},
      {"reference without id", [](History& t) { t.pt1().native_thread_ref->native_id.reset(); },
       "The provider has no conversation id."},
      {"user message gone", [](History& t) { t.p.messages.clear(); }, "The user message is gone."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = two_runs();
    c.spoil(t);
    const auto out = t.prepare(3);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error);
  }
}

// ---- Seen runs ----------------------------------------------------------------------------------

TEST(HandoffPrepare, SeenRunsAreLeftOut) {
  // A hand-off that reached some conversation, naming item "a1" of run 1 as left out.
  const auto earlier_handoff = [](std::string native, contract::HandoffDeliveryStatus status) {
    // A hand-off to pt1 that names "a1" only among its omitted ids; once delivered, it still marks
    // run 1 as seen.
    contract::ContextHandoff h;
    h.id = "earlier:handoff";
    h.target_run_id = "earlier";
    h.to_provider_thread_id = "pt1";
    h.delivery = contract::HandoffDelivery{.native_thread_id = std::move(native),
                                           .status = status,
                                           .item_ids = {},
                                           .omitted_item_ids = std::vector<std::string>{"a1"}};
    return h;
  };
  using contract::HandoffDeliveryStatus;
  struct Case {
    const char* name;
    std::function<void(History&)> setup;
    bool fresh;
    bool run1_seen;
  };
  // Run 1 counts as seen when one of its attempts has a provider turn and ran on pt1 in its
  // current conversation. It also counts as seen when a hand-off delivered to that conversation
  // named one of its items. Pending hand-offs, other conversations and a fresh start do not count.
  const std::vector<Case> cases{
      {"ran in the target conversation",
       [](History& t) {
         t.p.attempts[0].provider_thread_id = "pt1";
         t.p.attempts[0].native_thread_id = "native-thread";
       },
       false, true},
      {"attempt without a turn",
       [](History& t) {
         t.p.attempts[0].provider_thread_id = "pt1";
         t.p.attempts[0].native_thread_id = "native-thread";
         // Without a provider turn, the attempt never reached the conversation.
         t.p.attempts[0].provider_turn_id.reset();
       },
       false, false},
      {"ran in a conversation the provider thread no longer has",
       [](History& t) {
         t.p.attempts[0].provider_thread_id = "pt1";
         t.p.attempts[0].native_thread_id = "replaced-conv";
       },
       false, false},
      {"delivered hand-off naming an omitted item",
       [&](History& t) { t.p.context_handoffs.push_back(earlier_handoff("native-thread", HandoffDeliveryStatus::inline_)); },
       false, true},
      {"hand-off still pending",
       [&](History& t) { t.p.context_handoffs.push_back(earlier_handoff("native-thread", HandoffDeliveryStatus::pending)); },
       false, false},
      {"hand-off delivered to another conversation",
       [&](History& t) { t.p.context_handoffs.push_back(earlier_handoff("replaced-conv", HandoffDeliveryStatus::injected)); },
       false, false},
      {"fresh conversation sees nothing",
       [](History& t) {
         t.p.attempts[0].provider_thread_id = "pt1";
         t.p.attempts[0].native_thread_id = "native-thread";
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = two_runs();
    c.setup(t);
    const auto out = t.prepare(3, c.fresh);
    ASSERT_TRUE(out && *out);
    const auto& h = (*out)->handoff;
    // observations[1] is the context-transfer.created event, in the order that
    // RecordsAndObservationsOfAFullHandoff checks.
    const auto& transfer = (*out)->observations[1].body.payload<Type::context_transfer_created>();
    if (c.run1_seen) {
      // Only run 2 is missing: it is sent as a delta with run 1 as the base point.
      EXPECT_EQ(h.covered_run_ordinals, (contract::CoveredRunOrdinals{2, 2}));
      EXPECT_EQ(h.strategy, contract::HandoffStrategy::delta_since_target_last_seen);
      EXPECT_EQ(ids_of(h.history->messages), (std::vector<std::string>{"u2", "a2", "c2"}));
      EXPECT_EQ(transfer.base_point, (contract::ContextSourcePoint{"t1", Thread::run_id(1)}));
      EXPECT_EQ(transfer.resolution, contract::ContextTransferResolution{contract::DeltaContext{h.id}});
    } else {
      // Nothing has been seen: both runs are covered, as a full summary with portable resolution
      // and no base point.
      EXPECT_EQ(h.covered_run_ordinals, (contract::CoveredRunOrdinals{1, 2}));
      EXPECT_EQ(h.strategy, contract::HandoffStrategy::full_thread_summary);
      EXPECT_EQ(ids_of(h.history->messages), (std::vector<std::string>{"u1", "a1", "u2", "a2", "c2"}));
      EXPECT_FALSE(transfer.base_point);
      EXPECT_EQ(transfer.resolution, contract::ContextTransferResolution{contract::PortableContext{h.id}});
    }
  }
}

// ---- The records ----------------------------------------------------------------------------------

TEST(HandoffPrepare, RecordsAndObservationsOfAFullHandoff) {
  // Runs on three provider threads of two instances: the records name each once, sorted.
  History t;
  t.run(1, RunStatus::completed, true, "pt0");
  t.user(1, "u1", "How do I build it?");
  t.said(1, "r1", contract::ReasoningBody{.text = "looking"});
  t.answer(1, "a1", "Run make.");
  // Run 2 is on another provider instance, which then appears in the hand-off item's instance
  // list.
  t.run(2, RunStatus::interrupted, true, "pt-b").provider_instance_id = "claude-1";
  t.user(2, "u2", "It fails.");
  t.command(2, "c2", "make");
  t.run(3, RunStatus::failed, true, "pt-a");
  t.user(3, "u3", "Try again.");
  t.target(4);
  // Copies taken before prepare, so the expected payloads can be built as the old state plus the
  // changes.
  const auto target_run = *projection::run(t.p, Thread::run_id(4));
  const auto pt1_before = t.pt1();

  const auto out = t.prepare(4);
  ASSERT_TRUE(out && *out) << (out ? "" : out.error());
  const auto& prepared = **out;
  const auto& h = prepared.handoff;
  const std::string run4 = Thread::run_id(4);
  const std::string hid = run4 + ":handoff";

  // The text: coverage line, one line per message in history order, footer.
  const std::vector<std::string> all{"u1", "a1", "u2", "c2", "u3"};
  // The expected history is built item by item in turn_items order; r1 yields nothing.
  std::vector<HistoricalMessage> history;
  for (const auto& item : t.p.turn_items) {
    if (auto m = handoff::historical(item, projection::run(t.p, *item.run_id)->status)) history.push_back(*m);
  }
  // The default budget fits all five messages, so none are omitted.
  std::string expected_text = coverage(1, 3, 5, 0);
  for (const auto& m : history) expected_text += handoff::render(m);
  expected_text += footer;
  EXPECT_EQ(h.summary_text, expected_text);
  EXPECT_EQ(ids_of(history), all);
  // Each message carries its run's status; u2 carries run 2's interrupted.
  EXPECT_EQ(history[2].run_status, "interrupted");

  contract::ContextHandoff expected;
  expected.id = hid;
  expected.transfer_id = run4 + ":transfer";
  expected.thread_id = "t1";
  expected.target_run_id = run4;
  // Sorted by byte: '-' sorts before '0', so pt-a and pt-b come before pt0, and each thread is
  // named once.
  expected.from_provider_thread_ids = {"pt-a", "pt-b", "pt0"};
  expected.to_provider_thread_id = "pt1";
  // Runs 1 through 3 are covered, that is, the ended runs before target run 4.
  expected.covered_run_ordinals = {1, 3};
  expected.strategy = contract::HandoffStrategy::full_thread_summary;
  expected.status = contract::HandoffStatus::ready;
  expected.summary_text = expected_text;
  // The stored history keeps the messages, the coverage text alone, an omitted count of 0 and an
  // empty omitted list.
  expected.history = contract::HandoffHistory{history, coverage(1, 3, 5, 0), 0, std::vector<std::string>{}};
  // Delivery waits as pending on pt1's conversation and lists every included item id.
  expected.delivery = contract::HandoffDelivery{"native-thread", contract::HandoffDeliveryStatus::pending, all,
                                                std::vector<std::string>{}};
  expected.created_at = now();
  expected.updated_at = now();
  EXPECT_EQ(h, expected);

  // The five events come in this order, which the index reads below rely on.
  ASSERT_EQ(types(prepared.observations),
            (std::vector<std::string_view>{"context-handoff.updated", "context-transfer.created",
                                           "provider-thread.updated", "run.updated", "turn-item.updated"}));
  for (const auto& o : prepared.observations) {
    EXPECT_EQ(o.run_id, run4);
    EXPECT_EQ(o.node_id, ids::root_node(run4));
  }
  EXPECT_EQ(payload<Type::context_handoff_updated>(prepared.observations[0]), h);

  contract::ContextTransfer transfer;
  transfer.id = run4 + ":transfer";
  transfer.source_thread_id = "t1";
  transfer.target_thread_id = "t1";
  // The source point is the last covered run, run 3.
  transfer.source_point = {"t1", Thread::run_id(3)};
  transfer.source_provider_instance_id = "codex-1";
  transfer.target_provider_instance_id = "codex-1";
  transfer.target_run_id = run4;
  // A full summary resolves as portable context, named by the hand-off id.
  transfer.status = contract::ContextTransferStatus::resolved_portable;
  transfer.resolution = contract::ContextTransferResolution{contract::PortableContext{hid}};
  transfer.created_by = contract::Actor::system;
  transfer.created_at = now();
  transfer.updated_at = now();
  EXPECT_EQ(payload<Type::context_transfer_created>(prepared.observations[1]), transfer);

  auto pt1 = pt1_before;
  // The target provider thread gains the hand-off id and a new update time.
  pt1.handoff_ids.push_back(hid);
  pt1.updated_at = now();
  EXPECT_EQ(payload<Type::provider_thread_updated>(prepared.observations[2]), pt1);

  auto run = target_run;
  // The target run gains a link to the hand-off and is otherwise unchanged.
  run.context_handoff_id = hid;
  EXPECT_EQ(payload<Type::run_updated>(prepared.observations[3]), run);

  contract::TurnItem item;
  item.id = hid + ":item";
  item.thread_id = "t1";
  item.run_id = run4;
  item.node_id = ids::root_node(run4);
  item.provider_thread_id = "pt1";
  item.status = WorkStatus::pending;
  // The hand-off item takes the next ordinal after the thread's last item, and it stays pending
  // until delivery.
  item.ordinal = t.p.turn_items.back().ordinal + 1;
  item.started_at = now();
  item.updated_at = now();
  // Instance ids are listed once each, sorted. The summary is left empty, since the text lives on
  // the hand-off record.
  item.body = contract::HandoffBody{.context_handoff_id = hid,
                                    .from_provider_thread_ids = {"pt-a", "pt-b", "pt0"},
                                    .to_provider_thread_id = "pt1",
                                    .from_provider_instance_ids = {"claude-1", "codex-1"},
                                    .to_provider_instance_id = "codex-1",
                                    .strategy = contract::HandoffStrategy::full_thread_summary,
                                    .summary = std::nullopt};
  EXPECT_EQ(payload<Type::turn_item_updated>(prepared.observations[4]), item);
}

// ---- Budget and selection -------------------------------------------------------------------------

// The budget decides at the byte whether the history's frame still fits: a request one byte longer
// than the boundary fails with "agent_handoff_context_full".
TEST(HandoffBudget, WindowUseRequestAndAttachments) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> window;  // absent: no usage report
    std::uint64_t used;
    std::size_t attachments;
    // The byte length of the request (as a JSON string) at which the budget equals the frame, as a
    // function of the frame; absent when no request fits.
    std::function<std::int64_t(std::int64_t)> boundary;
  };
  // The budget is the window (128,000 when none is reported) less the usage and a reserve, less
  // 8,192 per attachment. The quoted request and the frame must fit in what remains.
  const std::vector<Case> cases{
      // 128,000 − 32,000 reserved.
      {"default window, nothing used", std::nullopt, 0, 0, [](std::int64_t f) { return 96'000 - f; }},
      {"window reported without a maximum", std::nullopt, 40'000, 0, [](std::int64_t f) { return 56'000 - f; }},
      // 40,000 − 10,000 − 16,000 reserved.
      {"40,000 window, 10,000 used", 40'000, 10'000, 0, [](std::int64_t f) { return 14'000 - f; }},
      {"one attachment", 40'000, 10'000, 1, [](std::int64_t f) { return 14'000 - 8'192 - f; }},
      // A quarter of 70,001 is 17,500.25, reserved as 17,501.
      {"reserve rounds up", 70'001, 0, 0, [](std::int64_t f) { return 70'001 - 17'501 - f; }},
      {"two attachments leave nothing", 40'000, 10'000, 2, nullptr},
      {"more used than the window", 10'000, 50'000, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto prepare_with = [&](std::int64_t request_bytes) {
      auto t = two_runs();
      // A usage report is attached only when a case supplies one, so the first case has none at
      // all.
      if (c.window || c.used != 0) {
        t.pt1().context_usage = contract::ThreadTokenUsageSnapshot{.used_tokens = c.used, .max_tokens = c.window};
      }
      auto& message = t.p.messages.back();
      // request_bytes counts the two JSON quotes, so the text is two characters shorter;
      // prepare_with(2) sends an empty request.
      message.text = std::string(static_cast<std::size_t>(request_bytes - 2), 'x');
      message.attachments.resize(c.attachments);
      return t.prepare(3);
    };
    // The frame for runs 1-2 with five messages, the shape that two_runs produces.
    const auto f = static_cast<std::int64_t>(frame(1, 2, 5));
    if (!c.boundary) {
      // With no boundary, even an empty request fails.
      const auto out = prepare_with(2);
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), "agent_handoff_context_full");
      continue;
    }
    // At the boundary the frame still fits, but nothing is left over for messages.
    const auto at_boundary = prepare_with(c.boundary(f));
    ASSERT_TRUE(at_boundary && *at_boundary) << (at_boundary ? "" : at_boundary.error());
    // Nothing is left for messages: every one is omitted.
    EXPECT_TRUE((*at_boundary)->handoff.history->messages.empty());
    EXPECT_EQ((*at_boundary)->handoff.history->coverage, coverage(1, 2, 0, 5));
    const auto over = prepare_with(c.boundary(f) + 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "agent_handoff_context_full");
  }
}

TEST(HandoffBudget, HistoryIsCappedAt16000Bytes) {
  // A large window with nothing used would allow far more; the history still gets 16,000 bytes.
  for (const auto extra : {0, 1}) {
    History t;
    t.run(1, RunStatus::completed, true, "pt0");
    t.user(1, "u1", "x");
    t.target(2);
    t.pt1().context_usage = contract::ThreadTokenUsageSnapshot{.used_tokens = 0, .max_tokens = 1'000'000};
    // line is u1's rendered size while its text is a single character.
    const auto line = t.size_of("u1");
    t.p.turn_items[0].body =
        contract::UserMessageBody{.message_id = "m1", .text = std::string(16'000 - frame(1, 1, 1) - line + 1 + extra, 'x')};
    const auto out = t.prepare(2);
    ASSERT_TRUE(out && *out);
    // A message past the cap is omitted rather than causing an error.
    EXPECT_EQ((*out)->handoff.history->messages.size(), extra == 0 ? 1u : 0u) << "extra " << extra;
  }
}

TEST(HandoffSelection, LatestRequestAndAnswerFirstThenFirstRequestThenNewest) {
  struct Case {
    const char* name;
    std::vector<std::string> allowance_of;  // the allowance is the sum of these items' sizes
    std::int64_t adjust;
    std::vector<std::string> included;
  };
  // Messages are chosen in the order u2 (last request), a2 (last answer), u1 (first request), then
  // c2 and a1, newest first. a1, chosen last, is the one dropped when the allowance is one byte
  // short.
  const std::vector<Case> cases{
      {"only the last request fits", {"u2"}, 0, {"u2"}},
      {"then the last answer", {"u2", "a2"}, 0, {"a2", "u2"}},
      {"then the first request, before newer messages", {"u2", "a2", "u1"}, 0, {"u1", "u2", "a2"}},
      {"the rest newest first", {"u2", "a2", "u1", "c2"}, 0, {"u1", "u2", "a2", "c2"}},
      {"everything", {"u1", "a1", "u2", "a2", "c2"}, 0, {"u1", "a1", "u2", "a2", "c2"}},
      {"one byte short of everything", {"u1", "a1", "u2", "a2", "c2"}, -1, {"u1", "u2", "a2", "c2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = two_runs();
    std::int64_t allowance = c.adjust;
    // The allowance is the exact sum of the listed sizes plus adjust.
    for (const auto& id : c.allowance_of) allowance += static_cast<std::int64_t>(t.size_of(id));
    t.leave_allowance(static_cast<std::size_t>(allowance), 1, 2, 5, t.p.messages.back().text.size());
    const auto out = t.prepare(3);
    ASSERT_TRUE(out && *out) << (out ? "" : out.error());
    const auto& h = (*out)->handoff;
    // Included in history order, whatever order they were chosen in.
    std::vector<std::string> in_order;
    std::vector<std::string> omitted;
    // Splits the five ids into included and omitted, both kept in history order.
    for (const auto* id : {"u1", "a1", "u2", "a2", "c2"}) {
      const bool in = std::find(c.included.begin(), c.included.end(), id) != c.included.end();
      (in ? in_order : omitted).push_back(id);
    }
    EXPECT_EQ(ids_of(h.history->messages), in_order);
    // Delivery records the same ids as the stored history.
    EXPECT_EQ(h.delivery->item_ids, in_order);
    EXPECT_EQ(h.history->omitted_item_ids, omitted);
    EXPECT_EQ(h.delivery->omitted_item_ids, omitted);
    EXPECT_EQ(h.history->omitted_items, omitted.size());
    const auto line = coverage(1, 2, in_order.size(), omitted.size());
    EXPECT_EQ(h.history->coverage, line);
    // The summary starts with the coverage line, followed directly by the first message's JSON
    // object.
    EXPECT_TRUE(h.summary_text.starts_with(line + "{"));
  }
}

TEST(HandoffSelection, ATooLargeMessageIsPassedOver) {
  auto t = two_runs();
  // turn_items[4] is a2, since the order is u1, r1, a1, u2, a2, c2.
  std::get<contract::AssistantMessageBody>(t.p.turn_items[4].body).text = std::string(3'000, 'a');  // a2
  ASSERT_EQ(t.p.turn_items[4].id, "a2");
  const auto small = t.size_of("u1") + t.size_of("a1") + t.size_of("u2") + t.size_of("c2");
  // a2 alone outweighs the four others together.
  ASSERT_GT(t.size_of("a2"), small);
  t.leave_allowance(small, 1, 2, 5, t.p.messages.back().text.size());
  const auto out = t.prepare(3);
  ASSERT_TRUE(out && *out);
  // a2 is passed over, but the smaller messages chosen after it still go in.
  EXPECT_EQ(ids_of((*out)->handoff.history->messages), (std::vector<std::string>{"u1", "a1", "u2", "c2"}));
  EXPECT_EQ((*out)->handoff.history->omitted_item_ids, std::vector<std::string>{"a2"});
}

TEST(HandoffBudget, WithoutUsageReportTheHeldHistoryCountsAsUsed) {
  // Run 1 ran in the target conversation; item "u2" of run 2 reached it through a hand-off that left
  // "a2" out. Both are held: their sizes count as used, "a2" does not.
  auto t = two_runs();
  t.p.attempts[0].provider_thread_id = "pt1";
  t.p.attempts[0].native_thread_id = "native-thread";
  contract::ContextHandoff earlier;
  earlier.id = "earlier:handoff";
  earlier.target_run_id = "earlier";
  earlier.to_provider_thread_id = "pt1";
  earlier.delivery = contract::HandoffDelivery{"native-thread", contract::HandoffDeliveryStatus::inline_, {"u2"},
                                               std::vector<std::string>{"a2"}};
  t.p.context_handoffs.push_back(earlier);
  // Run 4, on pt0 and after target 3, is the only run the conversation lacks.
  t.run(4, RunStatus::completed, false, "pt0");
  t.user(4, "u4", "And now?");

  // Sizes of what the conversation already holds: run 1's items and u2. The omitted a2 is not
  // counted.
  const std::size_t held = t.size_of("u1") + t.size_of("a1") + t.size_of("u2");
  const auto f = frame(4, 4, 1);
  for (const auto extra : {0, 1}) {
    // At extra 0, 96,000 less the held sizes, the frame and the quoted request is exactly zero;
    // one more byte overflows.
    t.p.messages.back().text = std::string(96'000 - held - f - 2 + extra, 'x');
    const auto out = t.prepare(3);
    if (extra == 0) {
      ASSERT_TRUE(out && *out) << (out ? "" : out.error());
      // Only run 4 is covered, because runs 1 and 2 are already held.
      EXPECT_EQ((*out)->handoff.covered_run_ordinals, (contract::CoveredRunOrdinals{4, 4}));
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), "agent_handoff_context_full");
    }
  }
}

// ---- Delivery -------------------------------------------------------------------------------------

void commit(contract::ThreadProjection& p, const std::vector<contract::Observation>& observations) {
  // apply takes an optional projection, so the projection is moved in, updated and moved back out.
  std::optional<contract::ThreadProjection> slot = std::move(p);
  // Each observation becomes an event of the thread, timed now, and is applied in order.
  for (const auto& o : observations) projection::apply(slot, contract::observed(slot->thread.id, o, now()));
  p = std::move(*slot);
}

TEST(HandoffDelivered, MarksThePendingHandoffOnceAndOnlyOnce) {
  auto t = two_runs();
  const auto prepared = t.prepare(3);
  ASSERT_TRUE(prepared && *prepared);
  commit(t.p, (*prepared)->observations);
  const std::string run3 = Thread::run_id(3);
  // Run 2 has no hand-off, so nothing is returned.
  EXPECT_TRUE(handoff::delivered(t.p, Thread::run_id(2), at(200)).empty()) << "another run has no hand-off";

  const auto later = at(200);
  const auto out = handoff::delivered(t.p, run3, later);
  ASSERT_EQ(types(out), (std::vector<std::string_view>{"context-handoff.updated", "context-transfer.updated",
                                                        "turn-item.updated"}));
  // Delivery events carry no run and no node.
  for (const auto& o : out) EXPECT_FALSE(o.run_id || o.node_id);

  auto handoff = (*prepared)->handoff;
  // The only changes to the hand-off are delivery status inline_ and the new update time.
  handoff.delivery->status = contract::HandoffDeliveryStatus::inline_;
  handoff.updated_at = later;
  EXPECT_EQ(payload<Type::context_handoff_updated>(out[0]), handoff);

  const auto& transfer = payload<Type::context_transfer_updated>(out[1]);
  EXPECT_EQ(transfer.id, run3 + ":transfer");
  // The transfer is consumed at the delivery time.
  EXPECT_EQ(transfer.status, contract::ContextTransferStatus::consumed);
  EXPECT_EQ(transfer.consumed_at, later);
  EXPECT_EQ(transfer.updated_at, later);

  // The hand-off item from prepare becomes completed at that same time.
  auto item = payload<Type::turn_item_updated>((*prepared)->observations[4]);
  item.status = WorkStatus::completed;
  item.completed_at = later;
  EXPECT_EQ(payload<Type::turn_item_updated>(out[2]), item);

  // The engine's ingestion marks delivery with this same step unless told otherwise.
  EXPECT_EQ(agent::engine::ingest::Services{}.handoff_delivered(t.p, run3, later), out);

  commit(t.p, out);
  EXPECT_EQ(t.p.context_handoffs[0].delivery->status, contract::HandoffDeliveryStatus::inline_);
  // After commit the delivery is no longer pending, so a second call returns nothing.
  EXPECT_TRUE(handoff::delivered(t.p, run3, at(300)).empty()) << "no longer pending";
}

TEST(HandoffDelivered, WithoutTransferOrItemOnlyTheHandoff) {
  contract::ContextHandoff h;
  h.id = "r:handoff";
  h.transfer_id = "r:transfer";  // never recorded
  h.target_run_id = "r";
  h.delivery = contract::HandoffDelivery{"conv", contract::HandoffDeliveryStatus::pending, {}, std::nullopt};
  Thread t;
  t.p.context_handoffs.push_back(h);
  // When the transfer and the item are not in the projection, only the hand-off is updated.
  const auto out = handoff::delivered(t.p, "r", now());
  EXPECT_EQ(types(out), std::vector<std::string_view>{"context-handoff.updated"});
}

}  // namespace

}  // namespace agent_engine_handoff_handoff_test

/*
 * Checks how ContextTransfer and ContextHandoff records are written as JSON text and read back.
 * Each kind has a full builder and a minimal builder, each paired with an exact expected text.
 * write must produce that text, the reader must return an equal value, and writing that value
 * again must give the same text. Reader tables build bad or unusual inputs by string edits of the
 * full text. They compare the failure message, with its position stripped by failure, against the
 * expected one, where empty means success. Equality tests show that every field, list order, and
 * absent versus empty optional make records differ.
 */
#include "agent/engine/contract/context.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "context_test_support.hpp"

namespace agent::engine::contract {
namespace agent_engine_contract_context_test {
namespace {

using context_test::at;
using context_test::failure;

// ---- Transfers ----------------------------------------------------------------------------------

// As the engine makes them when a run starts on a conversation that saw an earlier run.
ContextTransfer delta_transfer() {
  // Fills every field except error, so delta_text shows each optional key with a value and error
  // as null.
  ContextTransfer t;
  t.id = "run-3:transfer";
  t.source_thread_id = "thread-1";
  t.target_thread_id = "thread-1";
  // Written as {"threadId":"thread-1","runId":"run-2"}; ReaderCases edits this exact object, so a
  // change here needs the same change in those cases.
  t.source_point = {"thread-1", "run-2"};
  // A base point makes basePoint an object; the portable variant in the first test resets it to
  // get basePoint null.
  t.base_point = ContextSourcePoint{"thread-1", "run-1"};
  t.source_provider_instance_id = "claude";
  t.target_provider_instance_id = "codex";
  t.target_run_id = "run-3";
  t.status = ContextTransferStatus::consumed;
  // DeltaContext is written as an object tagged "strategy":"delta_context", placed next to its
  // contextHandoffId.
  t.resolution = DeltaContext{"run-3:handoff"};
  t.created_by = Actor::system;
  // at throws if the text does not parse; times are written back with milliseconds, as in
  // "10:00:00.000Z".
  t.created_at = at("2024-05-01T10:00:00.000Z");
  t.updated_at = at("2024-05-01T10:00:05.250Z");
  // consumed_at equals updated_at, 5.25 s after created_at, and is written as consumedAt;
  // bare_transfer leaves it unset, which writes null.
  t.consumed_at = at("2024-05-01T10:00:05.250Z");
  return t;
}

// Only the required fields. Every optional top-level field is written as null in bare_text, while
// the source point's missing run is left out of its object instead.
ContextTransfer bare_transfer() {
  ContextTransfer t;
  t.id = "x";
  t.source_thread_id = "thread-1";
  t.target_thread_id = "thread-2";
  t.source_point = {"thread-1", std::nullopt};
  t.status = ContextTransferStatus::pending;
  t.created_by = Actor::user;
  t.created_at = at("2024-05-01T10:00:00.000Z");
  t.updated_at = at("2024-05-01T10:00:00.000Z");
  return t;
}

// The exact text write gives for delta_transfer: keys in a fixed order, "type":"provider_handoff"
// written though no field sets it, and the unset error as null.
constexpr std::string_view delta_text =
    R"({"id":"run-3:transfer","type":"provider_handoff","sourceThreadId":"thread-1","targetThreadId":"thread-1",)"
    R"("sourcePoint":{"threadId":"thread-1","runId":"run-2"},"basePoint":{"threadId":"thread-1","runId":"run-1"},)"
    R"("sourceProviderInstanceId":"claude","targetProviderInstanceId":"codex","targetRunId":"run-3",)"
    R"("status":"consumed","resolution":{"strategy":"delta_context","contextHandoffId":"run-3:handoff"},)"
    R"("createdBy":"system","error":null,"createdAt":"2024-05-01T10:00:00.000Z",)"
    R"("updatedAt":"2024-05-01T10:00:05.250Z","consumedAt":"2024-05-01T10:00:05.250Z"})";

// Differs from delta_text only in values and nulls; the key order stays the same whatever is set.
constexpr std::string_view bare_text =
    R"({"id":"x","type":"provider_handoff","sourceThreadId":"thread-1","targetThreadId":"thread-2",)"
    R"("sourcePoint":{"threadId":"thread-1"},"basePoint":null,"sourceProviderInstanceId":null,)"
    R"("targetProviderInstanceId":null,"targetRunId":null,"status":"pending","resolution":null,)"
    R"("createdBy":"user","error":null,"createdAt":"2024-05-01T10:00:00.000Z",)"
    R"("updatedAt":"2024-05-01T10:00:00.000Z","consumedAt":null})";

TEST(ContextTransferText, GoldenTextsReadBackUnchanged) {
  // A third case built from the delta transfer: portable resolution, no base point,
  // resolved_portable status and an error, a mix neither builder gives.
  ContextTransfer portable = delta_transfer();
  portable.base_point.reset();
  portable.resolution = PortableContext{"run-3:handoff"};
  portable.status = ContextTransferStatus::resolved_portable;
  portable.error = "boom";
  // Its text comes from write itself, so only the two find checks below pin its shape before the
  // loop checks that it reads back.
  const std::string portable_text = write(portable);
  EXPECT_NE(portable_text.find(R"("basePoint":null,)"), std::string::npos);
  EXPECT_NE(portable_text.find(R"("resolution":{"strategy":"portable_context","contextHandoffId":"run-3:handoff"})"),
            std::string::npos);

  // Each pair is written, read back and written again; equal values and identical texts show that
  // the writer, the reader and operator== agree.
  for (const auto& [transfer, text] : {std::pair{delta_transfer(), std::string(delta_text)},
                                       std::pair{bare_transfer(), std::string(bare_text)},
                                       std::pair{portable, portable_text}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(write(transfer), text);
    const auto back = read_context_transfer(text);
    // ASSERT returns from the whole test on a failed read, so *back below is only reached once a
    // value was read, and any later pairs are skipped.
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, transfer);
    EXPECT_EQ(write(*back), text);
  }
}

// One reader case: the first occurrence of from becomes to, then an optional second edit follows.
// error is the expected message without its position, empty when the read must succeed.
struct ReadCase {
  std::string_view name;
  std::string from;  // replaced in the golden text
  std::string to;
  std::string_view error;
  std::string also_from = {};  // a second edit, when the case needs one
  std::string also_to = {};
};

// Replaces only the first occurrence of from. If from is absent, it records a failure and returns
// the text unedited, so a case whose anchor no longer matches fails instead of quietly reading the
// unedited text.
std::string edited(std::string_view text, const std::string& from, const std::string& to) {
  std::string out(text);
  const auto at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

TEST(ContextTransferText, ReaderCases) {
  // Together the cases show the following. Unknown keys are skipped at any depth, and the strategy
  // tag may follow other resolution keys. A null run reads as none. When two fields are missing,
  // the one earlier in the text is named.
  const ReadCase cases[] = {
      {"unlisted key is skipped", R"("status":)", R"("later":{"a":[1]},"status":)", ""},
      {"resolution tag last, unlisted key skipped",
       R"({"strategy":"delta_context","contextHandoffId":"run-3:handoff"})",
       R"({"contextHandoffId":"run-3:handoff","strategy":"delta_context","note":1})", ""},
      {"resolution without strategy", R"({"strategy":"delta_context","contextHandoffId":"run-3:handoff"})",
       R"({"contextHandoffId":"run-3:handoff"})", "missing field `strategy`"},
      {"resolution without hand-off id", R"({"strategy":"delta_context","contextHandoffId":"run-3:handoff"})",
       R"({"strategy":"delta_context"})", "missing field `contextHandoffId`"},
      {"unknown resolution strategy", R"("strategy":"delta_context")", R"("strategy":"full")",
       "unknown variant `full`, expected `portable_context` or `delta_context`"},
      {"resolution as text", R"({"strategy":"delta_context","contextHandoffId":"run-3:handoff"})",
       R"("delta_context")",
       "invalid type: string \"delta_context\", expected internally tagged enum ContextTransferResolution"},
      {"kind spelt with a hyphen", R"("provider_handoff")", R"("provider-handoff")",
       "unknown variant `provider-handoff`, expected `provider_handoff`"},
      {"status by number", R"("status":"consumed")", R"("status":3)",
       "invalid type: integer `3`, expected enum ContextTransferStatus"},
      {"unknown actor", R"("createdBy":"system")", R"("createdBy":"engine")",
       "unknown variant `engine`, expected one of `user`, `agent`, `system`"},
      {"source point run given as null", R"({"threadId":"thread-1","runId":"run-2"})",
       R"({"threadId":"thread-1","runId":null})", ""},
      {"source point without thread", R"({"threadId":"thread-1","runId":"run-2"})", R"({"runId":"run-2"})",
       "missing field `threadId`"},
      {"id twice", R"("type":)", R"("id":"again","type":)", "duplicate field `id`"},
      {"missing source thread and status names the first", R"("sourceThreadId":"thread-1",)", "",
       "missing field `sourceThreadId`", R"("status":"consumed",)", ""},
      {"time that does not read", R"("createdAt":"2024-05-01T10:00:00.000Z")", R"("createdAt":"yesterday")",
       "premature end of input"},
      {"not an object", std::string(delta_text), R"("x")", "invalid type: string \"x\", expected struct ContextTransfer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from delta_text; the "not an object" case uses the whole text as its
    // anchor, so its input becomes just "x".
    std::string text = edited(delta_text, c.from, c.to);
    // The second edit runs only for cases that give one; with an empty also_to it deletes, as in
    // the case missing both source thread and status.
    if (!c.also_from.empty()) text = edited(text, c.also_from, c.also_to);
    // failure gives "" for a successful read, so the success cases expect an empty error.
    EXPECT_EQ(failure(read_context_transfer(text)), c.error);
  }

  // A run given as null is no run, and is left out when written again.
  const auto null_run = read_context_transfer(
      edited(delta_text, R"({"threadId":"thread-1","runId":"run-2"})", R"({"threadId":"thread-1","runId":null})"));
  ASSERT_TRUE(null_run.has_value());
  // A null runId reads as no run at all.
  EXPECT_FALSE(null_run->source_point.run_id.has_value());
  // The run key is then left out of the written source point rather than written as null.
  EXPECT_NE(write(*null_run).find(R"("sourcePoint":{"threadId":"thread-1"},)"), std::string::npos);

  // A missing resolution and a null one are both none.
  const auto no_resolution = read_context_transfer(edited(
      delta_text, R"("resolution":{"strategy":"delta_context","contextHandoffId":"run-3:handoff"},)", ""));
  // Deleting the resolution key with its comma still reads; the missing key gives no resolution,
  // just as the null in bare_text does.
  ASSERT_TRUE(no_resolution.has_value());
  EXPECT_FALSE(no_resolution->resolution.has_value());
}

TEST(ContextTransferEquality, EveryFieldCounts) {
  ContextTransfer with_error = delta_transfer();
  with_error.error = "failed";
  // Only error differs here, so operator== must compare it.
  EXPECT_NE(with_error, delta_transfer());

  // The two strategies name the same hand-off and still differ.
  ContextTransfer portable = delta_transfer();
  portable.resolution = PortableContext{"run-3:handoff"};
  EXPECT_NE(portable, delta_transfer());

  ContextTransfer no_run = delta_transfer();
  no_run.source_point.run_id.reset();
  // Source points with and without a run differ even when the thread matches.
  EXPECT_NE(no_run, delta_transfer());
  // A copy compares equal, so equality goes by value.
  EXPECT_EQ(ContextTransfer(delta_transfer()), delta_transfer());
}

// ---- Hand-offs ----------------------------------------------------------------------------------

HistoricalMessage asked() {
  // A single user message from run 1 with every field set; delivered_text shows its keys in this
  // same order, from role to kind.
  HistoricalMessage m;
  m.role = HistoricalMessageRole::user;
  m.text = "Fix the build";
  m.run_status = "completed";
  m.thread_id = "thread-1";
  m.run_id = "run-1";
  m.item_id = "item-1";
  m.provider_thread_id = "pt-1";
  m.status = "completed";
  m.kind = "user_message";
  return m;
}

// As the builder makes one and the delivery step has marked it delivered.
ContextHandoff delivered_handoff() {
  // Every optional part is set except summary_message_id and created_by_provider_instance_id,
  // which delivered_text shows as null.
  ContextHandoff h;
  h.id = "run-3:handoff";
  h.transfer_id = "run-3:transfer";
  h.thread_id = "thread-1";
  h.target_run_id = "run-3";
  // Order is kept on write and counts for equality.
  h.from_provider_thread_ids = {"pt-1", "pt-2"};
  h.to_provider_thread_id = "pt-3";
  // Written as {"from":1,"to":2}; both ends are read as u32, as the reader cases show.
  h.covered_run_ordinals = {1, 2};
  h.strategy = HandoffStrategy::full_thread_summary;
  h.status = HandoffStatus::ready;
  h.summary_text = "Earlier runs:\n...";
  // History holds the messages, the coverage text, an omitted count of 1 and the single omitted
  // id. no_omitted later drops only the id list, so the count stands on its own.
  h.history = HandoffHistory{{asked()}, "Runs 1-2: 1 item included, 1 omitted", 1, std::vector<std::string>{"item-2"}};
  // Delivery holds the native thread, status inline_ written as "inline", the delivered item-1 and
  // the omitted item-2.
  h.delivery = HandoffDelivery{"native-9", HandoffDeliveryStatus::inline_, {"item-1"}, std::vector<std::string>{"item-2"}};
  h.created_at = at("2024-05-01T10:00:00.000Z");
  h.updated_at = at("2024-05-01T10:00:05.000Z");
  return h;
}

// Minimal hand-off. With no transfer id, the transferId key is left out, while summaryMessageId
// and createdByProviderInstanceId are written as null. With no history or delivery those keys are
// absent, the empty provider list is written as [] and the empty summary text as "".
ContextHandoff bare_handoff() {
  ContextHandoff h;
  h.id = "h";
  h.thread_id = "thread-1";
  h.target_run_id = "run-2";
  h.to_provider_thread_id = "pt-2";
  // A range of one run: from and to are both 1.
  h.covered_run_ordinals = {1, 1};
  h.strategy = HandoffStrategy::delta_since_target_last_seen;
  h.status = HandoffStatus::pending;
  h.created_at = at("2024-05-01T10:00:00.000Z");
  h.updated_at = at("2024-05-01T10:00:00.000Z");
  return h;
}

// The summary's line break is written as the JSON escape \n, and history and delivery sit between
// summaryText and createdByProviderInstanceId.
constexpr std::string_view delivered_text =
    R"({"id":"run-3:handoff","transferId":"run-3:transfer","threadId":"thread-1","targetRunId":"run-3",)"
    R"("fromProviderThreadIds":["pt-1","pt-2"],"toProviderThreadId":"pt-3","coveredRunOrdinals":{"from":1,"to":2},)"
    R"("strategy":"full_thread_summary","status":"ready","summaryMessageId":null,"summaryText":"Earlier runs:\n...",)"
    R"("history":{"messages":[{"role":"user","text":"Fix the build","runStatus":"completed","threadId":"thread-1",)"
    R"("runId":"run-1","itemId":"item-1","providerThreadId":"pt-1","status":"completed","kind":"user_message"}],)"
    R"("coverage":"Runs 1-2: 1 item included, 1 omitted","omittedItems":1,"omittedItemIds":["item-2"]},)"
    R"("delivery":{"nativeThreadId":"native-9","status":"inline","itemIds":["item-1"],"omittedItemIds":["item-2"]},)"
    R"("createdByProviderInstanceId":null,"createdAt":"2024-05-01T10:00:00.000Z","updatedAt":"2024-05-01T10:00:05.000Z"})";

constexpr std::string_view bare_handoff_text =
    R"({"id":"h","threadId":"thread-1","targetRunId":"run-2","fromProviderThreadIds":[],"toProviderThreadId":"pt-2",)"
    R"("coveredRunOrdinals":{"from":1,"to":1},"strategy":"delta_since_target_last_seen","status":"pending",)"
    R"("summaryMessageId":null,"summaryText":"","createdByProviderInstanceId":null,)"
    R"("createdAt":"2024-05-01T10:00:00.000Z","updatedAt":"2024-05-01T10:00:00.000Z"})";

TEST(ContextHandoffText, GoldenTextsReadBackUnchanged) {
  // Built from the delivered hand-off with both omitted id lists removed and a creator set, giving
  // a text no builder makes.
  ContextHandoff no_omitted = delivered_handoff();
  no_omitted.history->omitted_item_ids.reset();
  no_omitted.delivery->omitted_item_ids.reset();
  no_omitted.created_by_provider_instance_id = "claude";
  const std::string no_omitted_text = write(no_omitted);
  // Without the ids, history ends right after omittedItems; the count stays though the list is
  // gone.
  EXPECT_NE(no_omitted_text.find(R"("coverage":"Runs 1-2: 1 item included, 1 omitted","omittedItems":1},)"),
            std::string::npos);
  // Delivery likewise ends after itemIds, and the creator is written as a string instead of null.
  EXPECT_NE(no_omitted_text.find(R"("itemIds":["item-1"]},"createdByProviderInstanceId":"claude",)"),
            std::string::npos);

  // The same three-way check as for transfers: exact text, an equal value read back, and the same
  // text written again.
  for (const auto& [handoff, text] : {std::pair{delivered_handoff(), std::string(delivered_text)},
                                      std::pair{bare_handoff(), std::string(bare_handoff_text)},
                                      std::pair{no_omitted, no_omitted_text}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(write(handoff), text);
    const auto back = read_context_handoff(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, handoff);
    EXPECT_EQ(write(*back), text);
  }
}

TEST(ContextHandoffText, ReaderCases) {
  // Run ordinals read as u32: 4294967295 is accepted, while negatives, 4294967296 and fractions
  // are refused. An empty provider thread list reads, but a missing one does not, and a null
  // transfer id reads. Delivery status, strategy and message role accept only their listed
  // lowercase names. Unknown keys are skipped and a repeated key is refused.
  const ReadCase cases[] = {
      {"largest ordinal", R"("to":2)", R"("to":4294967295)", ""},
      {"negative ordinal", R"("from":1)", R"("from":-1)", "invalid value: integer `-1`, expected u32"},
      {"ordinal beyond 32 bits", R"("to":2)", R"("to":4294967296)",
       "invalid value: integer `4294967296`, expected u32"},
      {"ordinal with a fraction", R"("to":2)", R"("to":2.5)", "invalid type: floating point `2.5`, expected u32"},
      {"ordinals without to", R"({"from":1,"to":2})", R"({"from":1})", "missing field `to`"},
      {"no provider thread list", R"("fromProviderThreadIds":["pt-1","pt-2"],)", "",
       "missing field `fromProviderThreadIds`"},
      {"empty provider thread list", R"(["pt-1","pt-2"])", "[]", ""},
      {"transfer given as null", R"("transferId":"run-3:transfer")", R"("transferId":null)", ""},
      {"delivery status with a capital", R"("status":"inline")", R"("status":"Inline")",
       "unknown variant `Inline`, expected one of `pending`, `injected`, `inline`"},
      {"delivery status by number", R"("status":"inline")", R"("status":2)",
       "invalid type: integer `2`, expected enum HandoffDeliveryStatus"},
      {"unknown strategy", R"("full_thread_summary")", R"("summary")",
       "unknown variant `summary`, expected `delta_since_target_last_seen` or `full_thread_summary`"},
      {"history without coverage", R"("coverage":"Runs 1-2: 1 item included, 1 omitted",)", "",
       "missing field `coverage`"},
      {"delivery without item ids", R"("itemIds":["item-1"],)", "", "missing field `itemIds`"},
      {"a message of the history that does not read", R"("role":"user")", R"("role":"tool")",
       "unknown variant `tool`, expected `user` or `assistant`"},
      {"unlisted key is skipped", R"("strategy":)", R"("weight":[1,{"a":2}],"strategy":)", ""},
      {"summary text twice", R"("summaryText":)", R"("summaryText":"a","summaryText":)",
       "duplicate field `summaryText`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case makes one edit, so its anchor must pick the intended spot: "status":"inline"
    // matches the delivery status, not the hand-off's "ready" one.
    EXPECT_EQ(failure(read_context_handoff(edited(delivered_text, c.from, c.to))), c.error);
  }

  // The largest ordinal is written back unchanged; a null transfer is written back without the key.
  const auto largest = read_context_handoff(edited(delivered_text, R"("to":2)", R"("to":4294967295)"));
  ASSERT_TRUE(largest.has_value());
  // The largest u32 survives the round trip unchanged.
  EXPECT_NE(write(*largest).find(R"("coveredRunOrdinals":{"from":1,"to":4294967295})"), std::string::npos);
  const auto no_transfer = read_context_handoff(edited(delivered_text, R"("transferId":"run-3:transfer")", R"("transferId":null)"));
  ASSERT_TRUE(no_transfer.has_value());
  // A null transfer id reads as none, and the key is then left out entirely when written.
  EXPECT_EQ(write(*no_transfer).find("transferId"), std::string::npos);
}

TEST(ContextHandoffEquality, EveryFieldAndListOrderCount) {
  ContextHandoff reordered = delivered_handoff();
  reordered.delivery->item_ids = {"b", "a"};
  ContextHandoff ordered = delivered_handoff();
  ordered.delivery->item_ids = {"a", "b"};
  // The same items in another order make the hand-offs differ, so item lists compare in order.
  EXPECT_NE(reordered, ordered);

  ContextHandoff other_message = delivered_handoff();
  other_message.history->messages.front().text = "Fix the tests";
  // A change inside a history message counts, so equality reaches the nested messages.
  EXPECT_NE(other_message, delivered_handoff());

  // Absent differs from present and empty.
  ContextHandoff empty_omitted = delivered_handoff();
  empty_omitted.history->omitted_item_ids = std::vector<std::string>{};
  ContextHandoff no_omitted = delivered_handoff();
  no_omitted.history->omitted_item_ids.reset();
  EXPECT_NE(empty_omitted, no_omitted);

  // A copy compares equal, so equality goes by value.
  EXPECT_EQ(ContextHandoff(delivered_handoff()), delivered_handoff());
}

}  // namespace
}  // namespace agent_engine_contract_context_test
}  // namespace agent::engine::contract

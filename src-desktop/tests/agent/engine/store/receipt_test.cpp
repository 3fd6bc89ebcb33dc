// Command receipts: the fingerprint that tells a repeated command from another one under the same
// id, and the receipt rows on a real SQLite file.

#include "agent/engine/store/receipt.hpp"

#include <gtest/gtest.h>

#include <set>

#include "store_fixture.hpp"

namespace store_test {
namespace agent_engine_store_receipt_test {
namespace {

namespace command = contract::command;

// Checks ReceiptInput::of, which turns a command into receipt fields whose fingerprint is the
// SHA-256 of the command's compact JSON form, and the receipt rows that commit, commit_rejection,
// insert_receipt and receipt write and read. The fingerprint tests pin one digest and show that
// the acceptance time stays out of it. They also show that changing any one field, including
// omitted against empty or null, gives a new fingerprint. The store tests show that a receipt
// carries the sequence reached by its commit, and that an id with a receipt already is answered
// from it with nothing written. dispatch_of builds a message dispatch with fixed ids that differs
// only in its text.
contract::AgentCommand dispatch_of(std::string text) {
  command::MessageDispatch d;
  d.command_id = "send-m1";
  d.thread_id = "t1";
  d.message_id = "m1";
  d.text = std::move(text);
  return d;
}

TEST(ReceiptInputOf, TakesTheSha256OfTheCompactForm) {
  const contract::AgentCommand archive = command::ThreadArchive{"c1", "t1"};
  // printf '%s' '{"type":"thread.archive","commandId":"c1","threadId":"t1"}' | sha256sum
  const auto input = store::ReceiptInput::of(archive, at("2024-05-01T10:00:00.123Z"));
  // The expected digest is that of the compact text in the comment above, so any change to field
  // order, spacing or names of the JSON form breaks this check.
  EXPECT_EQ(input.fingerprint, "0c6be5eeca555877178b5c2482caf94bcf6c907e5f12b37d9f79123d9975cc07");
  // The id, thread and type are copied out of the command, and command_type is its JSON type name.
  EXPECT_EQ(input.command_id, "c1");
  EXPECT_EQ(input.thread_id, "t1");
  EXPECT_EQ(input.command_type, "thread.archive");
  EXPECT_EQ(input.accepted_at, at("2024-05-01T10:00:00.123Z"));
}

// Two times more than half a year apart give the same fingerprint, so accepted_at is kept out of
// the hash.
TEST(ReceiptInputOf, TheSameCommandGivesTheSameFingerprintAtAnyTime) {
  const auto a = store::ReceiptInput::of(dispatch_of("hello"), at("2024-05-01T10:00:00Z"));
  const auto b = store::ReceiptInput::of(dispatch_of("hello"), at("2025-01-01T00:00:00Z"));
  EXPECT_EQ(a.fingerprint, b.fingerprint);
  EXPECT_EQ(a.command_type, "message.dispatch");
}

TEST(ReceiptInputOf, EveryChangeOfTheBodyChangesTheFingerprint) {
  // Each variant differs from the others in one field; all fingerprints must be distinct.
  std::vector<std::pair<std::string, contract::AgentCommand>> variants;
  // Each emplace_back copies the command, so later changes to c below do not alter variants
  // already stored.
  variants.emplace_back("base", dispatch_of("hello"));
  variants.emplace_back("other text", dispatch_of("hello!"));
  {
    auto c = dispatch_of("hello");
    // An empty title_seed must differ from the unset one in the base variant.
    std::get<command::MessageDispatch>(c).title_seed = "";
    variants.emplace_back("empty title seed", c);
    std::get<command::MessageDispatch>(c).title_seed = "x";
    variants.emplace_back("title seed", c);
  }
  {
    auto c = dispatch_of("hello");
    // Only the dispatch mode changes here, so a fingerprint that ignored it would repeat the
    // base's.
    std::get<command::MessageDispatch>(c).dispatch_mode = contract::dispatch::DeferStart{};
    variants.emplace_back("dispatch mode", c);
  }
  {
    auto c = dispatch_of("hello");
    std::get<command::MessageDispatch>(c).thread_id = "t2";
    variants.emplace_back("thread", c);
  }
  // "thread.metadata.update" with the recovery left alone, cleared, and set.
  variants.emplace_back("recovery omitted", command::MetadataUpdate{std::nullopt, "c", "t", std::nullopt, std::nullopt});
  // With the recovery change omitted, present but empty, or present with an update, the three JSON
  // forms must hash differently.
  variants.emplace_back("recovery null",
                        command::MetadataUpdate{contract::LimitRecoveryChange{}, "c", "t", std::nullopt, std::nullopt});
  variants.emplace_back(
      "recovery object",
      command::MetadataUpdate{contract::LimitRecoveryChange{contract::LimitRecoveryUpdate{"r", "x", std::nullopt}}, "c",
                              "t", std::nullopt, std::nullopt});
  // An omitted optional text and the same text present but empty.
  variants.emplace_back("reason omitted", command::ProviderSessionDetach{"c", "t", "s", std::nullopt});
  // An empty reason must not hash like an omitted one.
  variants.emplace_back("reason empty", command::ProviderSessionDetach{"c", "t", "s", ""});

  // insert returns false on a repeated fingerprint, which names the variant that collided; each
  // fingerprint must also be 64 lowercase hex characters.
  std::set<std::string> seen;
  for (const auto& [name, cmd] : variants) {
    const auto input = store::ReceiptInput::of(cmd, at("2024-05-01T10:00:00Z"));
    EXPECT_EQ(input.fingerprint.size(), 64u) << name;
    EXPECT_EQ(input.fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    EXPECT_TRUE(seen.insert(input.fingerprint).second) << name << " repeats another fingerprint";
  }
}

class StoreReceipts : public StoreTest {};

TEST_F(StoreReceipts, MissingIdReadsAsAbsent) {
  // An unknown id is a success with an empty optional, not an error.
  auto r = store::receipt(conn(), "nothing");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, std::nullopt);
}

// The receipt written in the same commit as two events records the last event's sequence, and an
// accepted receipt has no rejection text.
TEST_F(StoreReceipts, AnAcceptedReceiptReadsBackWithItsSequence) {
  store::Commit batch;
  batch.events = {created("e1", "t1"), created("e2", "t1")};
  batch.receipt = receipt_for("cmd-1", "t1");
  auto stored = store::commit(conn(), batch);
  ASSERT_TRUE(stored.has_value());

  auto r = store::receipt(conn(), "cmd-1");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, (store::Receipt{"t1", std::string(64, 'a'), static_cast<std::uint64_t>(stored->events.back().sequence),
                                 std::nullopt}));
}

TEST_F(StoreReceipts, ARejectionOnAnEmptyLogStoresZeroAndItsText) {
  // The rejection is stored on a log with no events, so result_sequence is 0; accepted_at comes
  // from receipt_for.
  auto input = receipt_for("cmd-r", "t1");
  // The type is overridden to show it is stored as given rather than taken from elsewhere.
  input.command_type = "queued-run.cancel";
  ASSERT_TRUE(store::commit_rejection(conn(), input, "The command changed nothing.").has_value());
  EXPECT_EQ(one("SELECT command_id, thread_id, command_type, status, result_sequence, error, accepted_at "
                "FROM engine_command_receipts"),
            "cmd-r|t1|queued-run.cancel|rejected|0|The command changed nothing.|2024-05-01T09:59:59.999Z");
  auto r = store::receipt(conn(), "cmd-r");
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->rejection, std::optional<std::string>("The command changed nothing."));
  EXPECT_EQ((*r)->result_sequence, 0u);
}

// The events belong to another thread, yet the rejection still records their maximum, so
// result_sequence is global, not per thread.
TEST_F(StoreReceipts, ARejectionAfterEventsStoresTheGlobalMaximum) {
  store::Commit batch;
  batch.events = {created("e1", "other"), created("e2", "other")};
  auto stored = store::commit(conn(), batch);
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(store::commit_rejection(conn(), receipt_for("cmd-r", "t1"), "No.").has_value());
  auto r = store::receipt(conn(), "cmd-r");
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->result_sequence, static_cast<std::uint64_t>(stored->events.back().sequence));
}

TEST_F(StoreReceipts, ARejectedReceiptWithoutTextReadsRejected) {
  // A rejected row with a NULL error, written directly, reads back with the text "Rejected." and
  // its stored sequence 4.
  raw().exec(
      "INSERT INTO engine_command_receipts (command_id, thread_id, command_type, status, result_sequence, error, "
      "fingerprint, accepted_at) VALUES ('cmd-n', 't1', 'thread.settle', 'rejected', 4, NULL, 'f', 'x')");
  auto r = store::receipt(conn(), "cmd-n");
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->rejection, std::optional<std::string>("Rejected."));
  EXPECT_EQ((*r)->result_sequence, 4u);
}

// A command id that already has a receipt is answered by it, whatever comes under the id the second
// time, and nothing more is written.
TEST_F(StoreReceipts, AnIdThatHasAReceiptIsAnsweredByItAndWritesNothing) {
  // Two receipts exist first: cmd-1 rejected with "First." and cmd-2 accepted with one event.
  ASSERT_TRUE(store::commit_rejection(conn(), receipt_for("cmd-1", "t1"), "First.").has_value());
  store::Commit accepted;
  accepted.events = {created("e1", "t1")};
  accepted.receipt = receipt_for("cmd-2", "t1");
  ASSERT_TRUE(store::commit(conn(), accepted).has_value());
  const auto before = raw().rows("SELECT * FROM engine_command_receipts ORDER BY command_id");

  // The same id under another thread and text is answered by the first receipt, thread t1 with
  // "First.", and writes no row.
  auto again = store::commit_rejection(conn(), receipt_for("cmd-1", "t2"), "Second.");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->thread_id, "t1");
  EXPECT_EQ((*again)->rejection, std::optional<std::string>("First."));

  store::Commit repeated;
  repeated.events = {created("e2", "t2")};
  repeated.receipt = receipt_for("cmd-2", "t2");
  // A commit whose receipt id already exists stores none of its events and returns the earlier
  // accepted receipt in earlier.
  auto answered = store::commit(conn(), repeated);
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_TRUE(answered->events.empty());
  ASSERT_TRUE(answered->earlier.has_value());
  EXPECT_EQ(answered->earlier->thread_id, "t1");
  EXPECT_EQ(answered->earlier->rejection, std::nullopt);

  auto first_rejection = store::commit_rejection(conn(), receipt_for("cmd-3", "t1"), "Third.");
  ASSERT_TRUE(first_rejection.has_value());
  // For a new id the rejection is written and the empty optional means there was no earlier
  // receipt.
  EXPECT_EQ(*first_rejection, std::nullopt);

  EXPECT_FALSE(conn().in_transaction());
  // Only e1 is in the log, so the repeated commit's event e2 was never written.
  EXPECT_EQ(raw().rows("SELECT event_id FROM engine_events"), std::vector<std::string>{"e1"});
  auto after = raw().rows("SELECT * FROM engine_command_receipts ORDER BY command_id");
  // Sorted by id, the new cmd-3 comes last, so the rows before it must equal the earlier ones
  // column for column.
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
}

TEST_F(StoreReceipts, InsertReceiptChoosesTheStatusByTheError) {
  // With no error the receipt is accepted with a NULL error; with text it is rejected with that
  // text, and "no" sorts before "ok".
  ASSERT_TRUE(store::insert_receipt(conn(), receipt_for("ok", "t1"), 9, std::nullopt).has_value());
  ASSERT_TRUE(store::insert_receipt(conn(), receipt_for("no", "t1"), 9, std::string("Refused.")).has_value());
  EXPECT_EQ(raw().rows("SELECT command_id, status, error FROM engine_command_receipts ORDER BY command_id"),
            (std::vector<std::string>{"no|rejected|Refused.", "ok|accepted|NULL"}));
}

}  // namespace
}  // namespace agent_engine_store_receipt_test
}  // namespace store_test

/*
 * Tests the usage-limit recovery helpers. reset_ms turns RFC 3339 reset text into epoch
 * milliseconds. recoverable decides whether a thread row's failed run may be resumed once its
 * limit resets. continuation builds the resume command when the reset is due and the row carries a
 * matching automatic recovery, and continuations does the same over a list of rows. Nearly every
 * test starts from limited_row and changes one field, so each case tests a single condition
 * against a row that otherwise passes.
 */
#include <gtest/gtest.h>

#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/limits/limits.hpp"

namespace agent_engine_limits_limits_test {

namespace {

namespace limits = agent::engine::limits;
namespace contract = agent::engine::contract;
using agent::engine::time::DateTimeUtc;

// Parses test literals, which are all expected to be valid.
DateTimeUtc at(std::string_view text) { return DateTimeUtc::parse(text).value(); }

// A thread whose run r1 ended at 10:00 on a usage limit that resets at 12:00, with an automatic
// resume asked for.
contract::ThreadShell limited_row() {
  contract::ThreadShell row;
  row.id = "t1";
  row.status = contract::ShellThreadStatus::failed;
  row.last_error_class = contract::ProviderFailureClass::usage_limit;
  row.latest_run_id = "r1";
  row.latest_run_completed_at = at("2030-05-01T10:00:00Z");
  // One second after the run's end; it matters only when latest_run_completed_at is missing.
  row.updated_at = at("2030-05-01T10:00:01Z");
  row.usage_limit_reset_at = "2030-05-01T12:00:00Z";
  // Recovery fields are the request id, the run to resume, the reset text it expects and the
  // auto-resume flag; the continuation cases change each in turn.
  row.limit_recovery = contract::LimitRecovery{"req-1", "r1", "2030-05-01T12:00:00Z", true};
  return row;
}

TEST(LimitsResetMs, ReadsRfc3339Times) {
  // One second after the epoch is 1000 ms.
  EXPECT_EQ(limits::reset_ms("1970-01-01T00:00:01Z"), 1000u);
  EXPECT_EQ(limits::reset_ms("2030-05-01T14:00:00+02:00"), limits::reset_ms("2030-05-01T12:00:00Z"));
  // A negative offset adds time: 12:00 at -00:30 is 12:30 UTC, and the milliseconds are kept.
  EXPECT_EQ(limits::reset_ms("2030-05-01T12:00:00.250-00:30"), at("2030-05-01T12:30:00.250Z").as_ms());
  // Instants before the epoch are rejected, as are free text, a date with no time, and an empty
  // string.
  EXPECT_FALSE(limits::reset_ms("1969-12-31T23:59:59Z"));
  EXPECT_FALSE(limits::reset_ms("in 5 minutes"));
  EXPECT_FALSE(limits::reset_ms("2030-05-01"));
  EXPECT_FALSE(limits::reset_ms(""));
}

TEST(LimitsRecoverable, NeedsAFailedUsageLimitRunThatEndedBeforeTheReset) {
  struct Case {
    const char* name;
    void (*change)(contract::ThreadShell&);
    bool recoverable;
  };
  // Only the unchanged row and the one reopened by the user pass. The reset must come strictly
  // after the run's end, so a reset equal to the end fails. Without latest_run_completed_at, the
  // end falls back to updated_at, which here equals the reset.
  const std::vector<Case> cases = {
      {"as is", [](contract::ThreadShell&) {}, true},
      {"user reopened", [](contract::ThreadShell& r) { r.settled_override = contract::SettledOverride::active; }, true},
      {"not failed", [](contract::ThreadShell& r) { r.status = contract::ShellThreadStatus::completed; }, false},
      {"other error", [](contract::ThreadShell& r) { r.last_error_class = contract::ProviderFailureClass::unknown; }, false},
      {"no run", [](contract::ThreadShell& r) { r.latest_run_id.reset(); }, false},
      {"archived", [](contract::ThreadShell& r) { r.archived_at = DateTimeUtc{}; }, false},
      {"settled", [](contract::ThreadShell& r) { r.settled_at = DateTimeUtc{}; }, false},
      {"settled override", [](contract::ThreadShell& r) { r.settled_override = contract::SettledOverride::settled; }, false},
      {"no reset", [](contract::ThreadShell& r) { r.usage_limit_reset_at.reset(); }, false},
      {"active run", [](contract::ThreadShell& r) { r.active_run_id = "r2"; }, false},
      {"pending request",
       [](contract::ThreadShell& r) { r.pending_runtime_request = contract::PendingRuntimeRequestSummary{}; }, false},
      {"unreadable reset", [](contract::ThreadShell& r) { r.usage_limit_reset_at = "soon"; }, false},
      {"reset when the run ended", [](contract::ThreadShell& r) { r.usage_limit_reset_at = "2030-05-01T10:00:00Z"; },
       false},
      {"reset before the end", [](contract::ThreadShell& r) { r.usage_limit_reset_at = "2030-05-01T09:00:00Z"; }, false},
      {"end from updatedAt",
       [](contract::ThreadShell& r) {
         r.latest_run_completed_at.reset();
         r.updated_at = at("2030-05-01T12:00:00Z");
       },
       false},
  };
  for (const Case& tc : cases) {
    contract::ThreadShell row = limited_row();
    tc.change(row);
    EXPECT_EQ(limits::recoverable(row), tc.recoverable) << tc.name;
  }
}

TEST(LimitsContinuation, IsDueFromTheResetOn) {
  const contract::ThreadShell row = limited_row();
  // Due is inclusive: one millisecond before the reset is not due, the reset instant is.
  EXPECT_FALSE(limits::continuation(row, at("2030-05-01T11:59:59.999Z")));
  const auto due = limits::continuation(row, at("2030-05-01T12:00:00Z"));
  ASSERT_TRUE(due) << "a reset equal to the current millisecond is due";
  EXPECT_TRUE(limits::continuation(row, at("2030-05-01T12:00:05Z")));

  EXPECT_EQ(due->thread_id, "t1");
  // The message and the command share one id.
  EXPECT_EQ(due->message_id, due->command_id);
  EXPECT_EQ(due->text, "Continue where you left off.");
  EXPECT_TRUE(due->attachments.empty());
  EXPECT_FALSE(due->context);
  EXPECT_FALSE(due->title_seed);
  EXPECT_FALSE(due->model_selection);
  EXPECT_TRUE(std::holds_alternative<contract::dispatch::StartImmediately>(due->dispatch_mode));
  EXPECT_EQ(due->created_by, contract::Actor::user);
  EXPECT_EQ(due->creation_source, contract::CreationSource::server);
  // The command links back to the run it continues and to the recovery request.
  EXPECT_EQ(due->usage_limit_continuation_of_run_id, "r1");
  EXPECT_EQ(due->usage_limit_recovery_request_id, "req-1");
}

TEST(LimitsContinuation, NeedsAMatchingAutomaticRecovery) {
  struct Case {
    const char* name;
    void (*change)(contract::ThreadShell&);
  };
  // Every case is checked long after the reset, so only the recovery mismatch can block it. The
  // offset case names the same instant as the row's reset but fails, because the two reset strings
  // are compared as text.
  const std::vector<Case> cases = {
      {"no recovery", [](contract::ThreadShell& r) { r.limit_recovery.reset(); }},
      {"manual resume", [](contract::ThreadShell& r) { r.limit_recovery->auto_resume = false; }},
      {"other run", [](contract::ThreadShell& r) { r.limit_recovery->run_id = "r0"; }},
      {"same time, other text",
       [](contract::ThreadShell& r) { r.limit_recovery->reset_at = "2030-05-01T14:00:00+02:00"; }},
      {"no request", [](contract::ThreadShell& r) { r.limit_recovery->request_id.reset(); }},
      {"settled", [](contract::ThreadShell& r) { r.settled_at = DateTimeUtc{}; }},
  };
  for (const Case& tc : cases) {
    contract::ThreadShell row = limited_row();
    tc.change(row);
    EXPECT_FALSE(limits::continuation(row, at("2030-06-01T00:00:00Z"))) << tc.name;
  }

  // A reset with an offset is converted for the time test but compared as text.
  contract::ThreadShell offset = limited_row();
  offset.usage_limit_reset_at = "2030-05-01T14:00:00+02:00";
  offset.limit_recovery->reset_at = "2030-05-01T14:00:00+02:00";
  EXPECT_FALSE(limits::continuation(offset, at("2030-05-01T11:59:59Z")));
  EXPECT_TRUE(limits::continuation(offset, at("2030-05-01T12:00:00Z")));
}

TEST(LimitsCommandId, IsTheDigestOfTheRecovery) {
  // sha256("t1:r1:2030-05-01T12:00:00Z:req-1")
  const std::string hex = "3e59a12f7c2bba890e7ecd98e80cdd090695714c143880f6525e71e505ef657f";
  // The id is "limit-resume-" plus a 64-character hex digest of thread, run, reset and request
  // joined by colons, so 13 + 64 = 77 characters.
  const std::string id = limits::command_id("t1", "r1", "2030-05-01T12:00:00Z", "req-1");
  EXPECT_EQ(id, "limit-resume-" + hex);
  EXPECT_EQ(id.size(), 77u) << "a valid command and message id";

  const auto due = limits::continuation(limited_row(), at("2030-06-01T00:00:00Z"));
  EXPECT_EQ(due->command_id, id);
  EXPECT_EQ(limits::continuation(limited_row(), at("2031-01-01T00:00:00Z"))->command_id, id)
      << "the same recovery always gives the same id";

  contract::ThreadShell new_request = limited_row();
  new_request.limit_recovery->request_id = "req-2";
  // Changing the request or the reset changes the id, so a new recovery is not deduplicated
  // against an earlier one.
  EXPECT_NE(limits::continuation(new_request, at("2030-06-01T00:00:00Z"))->command_id, id);
  contract::ThreadShell new_reset = limited_row();
  new_reset.usage_limit_reset_at = new_reset.limit_recovery->reset_at = "2030-05-01T12:00:01Z";
  EXPECT_NE(limits::continuation(new_reset, at("2030-06-01T00:00:00Z"))->command_id, id);
}

TEST(LimitsContinuations, KeepTheRowsOrderAndSkipRowsNotDue) {
  contract::ThreadShell later = limited_row();
  later.id = "t2";
  later.usage_limit_reset_at = later.limit_recovery->reset_at = "2030-05-01T13:00:00Z";
  contract::ThreadShell idle;
  idle.id = "t3";
  contract::ThreadShell first = limited_row();
  first.id = "t4";
  // Input order: t2 (reset at 13:00), t3 (a blank row), t1 and t4 (both resetting at 12:00).
  const std::vector<contract::ThreadShell> rows{later, idle, limited_row(), first};

  std::vector<std::string> threads;
  // At 12:30 only the two noon rows are due, and they come back in input order.
  for (const auto& c : limits::continuations(rows, at("2030-05-01T12:30:00Z"))) threads.push_back(c.thread_id);
  EXPECT_EQ(threads, (std::vector<std::string>{"t1", "t4"}));
  // At 13:00 t2 is due as well, because due is inclusive.
  EXPECT_EQ(limits::continuations(rows, at("2030-05-01T13:00:00Z")).size(), 3u);
}

}  // namespace

}  // namespace agent_engine_limits_limits_test

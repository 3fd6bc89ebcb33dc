// Archiving a thread and bringing it back, and the usage-limit recovery, through the router against
// a real chat, a real git repository and the fake Claude.

#include "commands/chat/archive.hpp"

#include "commands/chat/extras_fixture.hpp"

namespace commands {
namespace commands_chat_archive_test {
namespace {

// ---- Archive -------------------------------------------------------------------------------------

TEST_F(ChatExtras, ArchivingSettlesAndBringingBackUnsettlesTheListedThread) {
  // The path sent below must be an open repository, or the command refuses with "This repository
  // is not open." (see the refusal cases further down).
  open_repository(repo());
  create_thread(repo(), "t1");

  // Goes through the router with JSON arguments, as the window would; "archived" true settles the
  // thread.
  auto archived = call("set_agent_thread_archived", {{"path", repo().string()}, {"threadId", "t1"}, {"archived", true}});
  ASSERT_TRUE(archived) << error_of(archived);
  // object_of throws unless the answer succeeded and holds a JSON object, so the lookups below can
  // use at() freely.
  const object settled = object_of(archived);
  EXPECT_EQ(settled.at("id"), "t1");
  // Archiving is stored as a settled override plus a settled time, not as a separate archived
  // flag.
  EXPECT_EQ(settled.at("settledOverride"), "settled");
  EXPECT_TRUE(settled.at("settledAt").is_string());
  EXPECT_EQ(settled, row("t1")) << "the answer is the full row as committed";

  // Archived threads stay in the project's list.
  auto rows = run(list_project_agent_threads(core(), repo().string()));
  // Archiving does not filter the listing, so the project still has exactly its one thread.
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().id, "t1");

  // A snapshot time with "archived" false is ignored: the thread comes back.
  auto back = call("set_agent_thread_archived", {{"path", repo().string()},
                                                 {"threadId", "t1"},
                                                 {"archived", false},
                                                 {"snapshotAt", "2000-01-01T00:00:00.000Z"}});
  ASSERT_TRUE(back) << error_of(back);
  const object active = object_of(back);
  // Bringing back records the opposite override: settledAt is cleared and unsettledAt is stamped
  // instead.
  EXPECT_EQ(active.at("settledOverride"), "active");
  EXPECT_TRUE(active.at("settledAt").is_null());
  EXPECT_TRUE(active.at("unsettledAt").is_string());
}

// Calls set_agent_thread_archived directly rather than through the router so each case can choose
// the caller and pass a snapshot time.
TEST_F(ChatExtras, ASnapshotTimeSettlesAsTheApplicationWhoeverAsks) {
  open_repository(repo());
  // One hour (3'600'000 ms) after now, so no change to a freshly created thread can come after the
  // snapshot.
  const auto future = DateTimeUtc::from_ms(static_cast<std::int64_t>(DateTimeUtc::now().as_ms()) + 3'600'000);
  // Long before any thread here exists, so every thread counts as changed since this snapshot and
  // the settling is refused.
  const auto past = DateTimeUtc::from_ms(946'684'800'000);  // 2000-01-01

  struct Case {
    std::string thread;
    Caller caller;
    DateTimeUtc snapshot;
    std::string error;  // "" when the thread is settled
  };
  const Case cases[] = {
      {"window-unchanged", Caller::Window, future, ""},
      // A remote browser may not dispatch the engine's own command; the body does it as the
      // application, so the settling still happens.
      {"remote-unchanged", Caller::Remote, future, ""},
      {"remote-changed", Caller::Remote, past, "Thread remote-changed changed before automatic settlement."},
  };
  // Each case creates its own thread, so a settling in one case cannot affect the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread);
    create_thread(repo(), c.thread);
    auto settled = run(set_agent_thread_archived(core(), repo().string(), c.thread, true, c.snapshot, c.caller));
    // error_of on an expected<T, string> gives "" on success, so one comparison covers both the
    // settled and the refused cases.
    EXPECT_EQ(error_of(settled), c.error);
    const object now = row(c.thread);
    if (c.error.empty()) {
      ASSERT_TRUE(settled.has_value());
      // The direct call answers with the thread's shell, and it must serialise to exactly the
      // committed row.
      EXPECT_EQ(json::to_value(*settled).as_object(), now);
      EXPECT_EQ(now.at("settledOverride"), "settled");
    } else {
      EXPECT_TRUE(now.at("settledOverride").is_null()) << "a refused settling changes nothing";
      EXPECT_TRUE(now.at("settledAt").is_null());
    }
  }
}

// Three refusals, in order: a thread of another open project, a path that is no longer open, and
// an engine that failed. The engine failure comes last because it changes the answer of every
// later call.
TEST_F(ChatExtras, OnlyAThreadOfThisOpenProjectIsArchived) {
  // A second repository with a commit, beside repo() in the test folder, so both can be open at
  // once.
  const fs::path other = git_test::repo_with_commit(folder() / "other");
  open_repository(repo());
  open_repository(other);
  create_thread(other, "elsewhere");

  auto refused = call("set_agent_thread_archived", {{"path", repo().string()}, {"threadId", "elsewhere"}, {"archived", true}});
  EXPECT_EQ(error_of(refused), "The chat does not belong to this open project.");
  EXPECT_TRUE(row("elsewhere").at("settledAt").is_null()) << "nothing was dispatched";

  // Closing other makes its path fail the open-repository check before the thread is even looked
  // up.
  close_repository(other);
  auto closed = call("set_agent_thread_archived", {{"path", other.string()}, {"threadId", "elsewhere"}, {"archived", true}});
  EXPECT_EQ(error_of(closed), "This repository is not open.");

  // From here on every engine call answers this text, whatever the thread or path.
  engine_failed("The chat engine could not open its database.");
  auto failed = call("set_agent_thread_archived", {{"path", repo().string()}, {"threadId", "elsewhere"}, {"archived", true}});
  EXPECT_EQ(error_of(failed), "The chat engine could not open its database.");
}

TEST_F(ChatExtras, AThreadAtWorkIsNotArchived) {
  open_repository(repo());
  create_thread(repo(), "t1");
  // approval_turn makes the fake Claude stop and ask for approval, and pending_request waits until
  // the request shows as pending. Only then is the run surely at work when archiving is tried.
  start_turn("t1", approval_turn);
  pending_request("t1");

  auto busy = call("set_agent_thread_archived", {{"path", repo().string()}, {"threadId", "t1"}, {"archived", true}});
  // The busy refusal is a code rather than a sentence.
  EXPECT_EQ(error_of(busy), "agent_archive_busy");
  EXPECT_TRUE(row("t1").at("settledAt").is_null());
}

// ---- Usage-limit recovery ------------------------------------------------------------------------

TEST_F(ChatExtras, LimitRecoveryIsDispatchedWithAutoResumeOnlyWhenGiven) {
  open_repository(repo());
  create_thread(repo(), "t1");
  // In limited_turn the fake Claude reports a rejected rate limit and then an error result, so the
  // run stops at the usage limit.
  start_turn("t1", limited_turn);
  // run_ends polls until the newest run is neither in flight nor queued; if it never ends, the
  // agent's log is printed.
  ASSERT_TRUE(run_ends("t1")) << log_of_agent();
  const object stopped = row("t1");
  ASSERT_EQ(stopped.at("usageLimitResetAt"), value(limit_reset)) << boost::json::serialize(stopped);
  // The recovery must name this run; "another run" below uses a different id to show that a
  // mismatch is refused.
  const std::string run_id(stopped.at("latestRunId").as_string());

  // The thread need not belong to an open project.
  close_repository(repo());

  // Without "autoResume" the engine finds the recovery incomplete and refuses it; with it, it is
  // recorded as given.
  struct Case {
    std::string name;
    object recovery;
    std::string error;
    // nullopt means no limitRecovery key is expected on the row. A value, even false, means the
    // record is expected with that autoResume.
    std::optional<bool> recorded;
  };
  // The cases run in order on the same thread. "another run" is refused, yet its row still holds
  // the record left by the "true" case, so recorded is true there. The extra "note" key in the
  // "false" case is accepted.
  const Case cases[] = {
      {"absent", {{"runId", run_id}, {"resetAt", limit_reset}}, "agent_limit_recovery_changed", std::nullopt},
      {"null", {{"runId", run_id}, {"resetAt", limit_reset}, {"autoResume", nullptr}}, "agent_limit_recovery_changed",
       std::nullopt},
      {"false", {{"runId", run_id}, {"resetAt", limit_reset}, {"autoResume", false}, {"note", "ignored"}}, "", false},
      {"true", {{"runId", run_id}, {"resetAt", limit_reset}, {"autoResume", true}}, "", true},
      {"another run", {{"runId", "run:other"}, {"resetAt", limit_reset}, {"autoResume", true}},
       "agent_limit_recovery_changed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No path is sent: recovery is addressed by thread alone, which is why closing the repository
    // above does not matter.
    auto answer = call("set_agent_limit_recovery", {{"threadId", "t1"}, {"recovery", c.recovery}});
    EXPECT_EQ(error_of(answer), c.error);
    if (c.error.empty()) {
      // An accepted recovery answers JSON null rather than the row.
      EXPECT_TRUE(answer->is_null());
    }
    const object now = row("t1");
    // This tests whether the optional holds a value, not the bool inside, so the "false" case also
    // checks the stored record.
    if (c.recorded) {
      ASSERT_TRUE(now.contains("limitRecovery")) << boost::json::serialize(now);
      EXPECT_EQ(now.at("limitRecovery").at("runId"), value(run_id));
      EXPECT_EQ(now.at("limitRecovery").at("resetAt"), value(limit_reset));
      EXPECT_EQ(now.at("limitRecovery").at("autoResume"), value(*c.recorded));
    } else {
      EXPECT_FALSE(now.contains("limitRecovery"));
    }
  }

  auto unknown = call("set_agent_limit_recovery",
                      {{"threadId", "no-such"}, {"recovery", {{"runId", run_id}, {"resetAt", limit_reset}, {"autoResume", true}}}});
  // Only failure is checked here; the text comes from the engine.
  EXPECT_FALSE(unknown) << "the engine judges a thread it does not have";
}

// expect_refused checks that each error begins with the standard invalid-arguments prefix naming
// the key, and that row "t1" is unchanged afterwards.
TEST_F(ChatExtras, MalformedArgumentsAreRefusedBeforeAnythingIsDone) {
  open_repository(repo());
  create_thread(repo(), "t1");
  const std::string path = repo().string();
  // A recovery without "resetAt" and one that is a string rather than an object both fail on the
  // "recovery" key as a whole.
  expect_refused({
      {"set_agent_thread_archived", {{"path", path}, {"threadId", "t1"}, {"archived", "yes"}}, "archived"},
      {"set_agent_thread_archived",
       {{"path", path}, {"threadId", "t1"}, {"archived", true}, {"snapshotAt", "yesterday"}}, "snapshotAt"},
      {"set_agent_thread_archived", {{"threadId", "t1"}, {"archived", true}}, "path"},
      {"set_agent_limit_recovery", {{"threadId", "t1"}, {"recovery", {{"runId", "r"}, {"autoResume", true}}}}, "recovery"},
      {"set_agent_limit_recovery", {{"threadId", "t1"}, {"recovery", "later"}}, "recovery"},
  });
}

}  // namespace
}  // namespace commands_chat_archive_test
}  // namespace commands

// The facade's commands against a real engine and real attachment folders: what reaches the engine
// (read back from its receipts and records), what reaches the provider sessions and the agent
// services, and what is left on disk after a failure.

#include <boost/json/serialize.hpp>

#include "agent/engine/contract/message_context.hpp"
#include "support/agent_error.hpp"
#include "agent/engine/contract/run.hpp"
#include "chat_fixture.hpp"
#include "git/repo_fixture.hpp"
#include "os/base64.hpp"

namespace agent_engine_host_commands_test {

namespace {

using namespace chat_test;

// Each test starts with a facade already open on a fresh data folder. The helpers check results in
// two places: the attachment folders on disk, and the engine's command receipts through SQL run on
// the storage thread.
class ChatCommandsTest : public ChatFixture {
 protected:
  // open_chat throws if the facade does not open, so every test body can call chat() without
  // checking first.
  void SetUp() override { open_chat(); }

  // Uploads that the facade saves for a thread land in this folder under the data folder.
  fs::path attachments(const std::string& thread_id = "t1") { return data_dir_ / "agent" / "attachments" / thread_id; }
  // A folder that was never made counts as zero files, so a test can assert that nothing was saved
  // without caring whether the folder exists. The exists check also keeps directory_iterator from
  // failing on a missing path.
  std::size_t saved_files(const std::string& thread_id = "t1") {
    if (!fs::exists(attachments(thread_id))) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(attachments(thread_id)), fs::directory_iterator()));
  }
  // An upload named notes.txt whose data is the given text, base64-encoded. The id may be absent,
  // to cover an upload that carries none.
  static agent::model::FileUpload file(std::optional<std::string> id, std::string text) {
    agent::model::FileUpload f;
    f.id = std::move(id);
    f.name = "notes.txt";
    f.mime_type = "text/plain";
    f.data = os::base64_encode(text);
    return f;
  }
  // Unlike the fixture's send, this takes a whole message, so a test can add uploads, a context or
  // generate_names before sending.
  std::expected<std::string, agent::AgentError> send_with(host::NewMessage message) {
    return run(chat().send_message(std::move(message), Caller::Window));
  }
  // A bare message with no uploads or context, ready for a test to extend.
  host::NewMessage message(std::string text, std::string id, std::string thread_id = "t1") {
    host::NewMessage m;
    m.thread_id = std::move(thread_id);
    m.text = std::move(text);
    m.message_id = std::move(id);
    return m;
  }
  // The tag of the newest receipt.
  std::string last_command() {
    // The highest rowid is the receipt written last, so this names the command that the most
    // recent call dispatched.
    return text("SELECT command_type FROM engine_command_receipts ORDER BY rowid DESC LIMIT 1");
  }
  // Tests compare this count before and after a call to tell whether that call dispatched
  // anything.
  std::int64_t receipts() { return count("SELECT COUNT(*) FROM engine_command_receipts"); }
};

// The resend reuses the first message's id on the same thread, so it is answered from the first
// send rather than handled as new. The same id on another thread collides with the stored command.
TEST_F(ChatCommandsTest, AMessageSentAgainUnderItsIdIsNeitherSavedNorDispatchedAgain) {
  create("t1");
  auto first = message("Look at this", "m1");
  first.uploads.files.push_back(file("up-1", "hello"));
  ASSERT_EQ(send_with(first), "m1");
  ASSERT_EQ(saved_files(), 1u);
  // The event count after the first send is the baseline that the resend must leave unchanged.
  const auto events = count("SELECT COUNT(*) FROM engine_events");

  // The resend carries different bytes under another upload id. A file count still at one
  // therefore shows that the second upload was never written.
  auto again = message("Look at this", "m1");
  again.uploads.files.push_back(file("up-2", "other bytes"));
  ASSERT_EQ(send_with(again), "m1");
  EXPECT_EQ(saved_files(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_events"), events);

  // The same id on another thread is another command: refused, and nothing saved for it.
  create("t2");
  // The refusal text names the command id as send-m1, built from the message id alone. That is why
  // the thread does not tell the two sends apart.
  auto elsewhere = message("Look at this", "m1", "t2");
  elsewhere.uploads.files.push_back(file("up-3", "x"));
  EXPECT_EQ(send_with(elsewhere), std::unexpected(std::string("The command id send-m1 was already used for another command.")));
  EXPECT_EQ(saved_files("t2"), 0u);
}

// Both refusals must come before any upload is written, whether the thread is unknown or the
// engine rejects the message.
TEST_F(ChatCommandsTest, ARefusedOrMisdirectedMessageLeavesNoFileBehind) {
  auto unknown = message("Hello", "m0", "nope");
  unknown.uploads.files.push_back(file("up-1", "hello"));
  EXPECT_EQ(send_with(unknown), std::unexpected(std::string("Unknown thread.")));
  EXPECT_FALSE(fs::exists(attachments("nope")));

  create("t1");
  auto refused = message("Hello", "m1");
  refused.uploads.files.push_back(file("up-1", "hello"));
  // A context whose version is 2 is refused by the engine with the message checked below.
  refused.context.emplace();
  refused.context->version = 2;
  EXPECT_EQ(send_with(refused), std::unexpected(std::string("A message context is version 1.")));
  EXPECT_EQ(saved_files(), 0u);

  // Sent again under the same id, the stored refusal answers, and again nothing stays on disk.
  auto retried = message("Hello", "m1");
  // The retry uses the same id and upload, and gets back the refusal recorded for the first
  // attempt.
  retried.uploads.files.push_back(file("up-1", "hello"));
  EXPECT_EQ(send_with(retried), std::unexpected(std::string("A message context is version 1.")));
  EXPECT_EQ(saved_files(), 0u);
}

// One upload has an id and one has none. The context has one record pointing at up-1 and one
// pointing at an id that no upload carries.
TEST_F(ChatCommandsTest, TheContextNamesTheAttachmentsAsSaved) {
  create("t1");
  auto sent = message("See the notes", "m1");
  sent.uploads.files.push_back(file("up-1", "hello"));
  sent.uploads.files.push_back(file(std::nullopt, "no id"));
  contract::MessageContext context;
  context.version = 1;
  for (const char* id : {"up-1", "unrelated"}) {
    contract::ContextRecord record;
    contract::KnownContextRecord known;
    known.kind = contract::KnownContextRecord::Kind::file;
    // attachment_id is set to the loop's id, so the first record points at up-1 and the second at
    // unrelated.
    known.attachment = {1, std::string("ctx-") + id, "Notes", id, "notes.txt", "text/plain", 5};
    record.form = known;
    context.records.push_back(record);
  }
  sent.context = context;
  ASSERT_TRUE(send_with(sent));

  const auto p = projection();
  ASSERT_EQ(p.messages.size(), 1u);
  // Both uploads become attachments, including the one sent without an id.
  ASSERT_EQ(p.messages[0].attachments.size(), 2u);
  const auto& saved = std::get<contract::FileAttachment>(p.messages[0].attachments[0]);
  ASSERT_TRUE(p.messages[0].context);
  const auto& records = p.messages[0].context->records;
  EXPECT_EQ(std::get<contract::KnownContextRecord>(records[0].form).attachment.attachment_id, saved.id);
  // The saved attachment gets a new id. The record that pointed at up-1 now points at that new id,
  // while the unmatched record keeps unrelated.
  EXPECT_NE(saved.id, "up-1");
  EXPECT_EQ(std::get<contract::KnownContextRecord>(records[1].form).attachment.attachment_id, "unrelated");
}

TEST_F(ChatCommandsTest, OnlyTheFirstMessageCarriesATitleSeedAndABlankOneStartsNoNaming) {
  create("t1");
  ASSERT_TRUE(send("Fix the login page", "m1"));
  // The text is only whitespace, but the message carries a file and asks for names. Even so, no
  // naming question reaches the agent services.
  auto blank = message("   \n\t ", "m2");
  blank.uploads.files.push_back(file("up-1", "the text is in here"));
  blank.generate_names = true;
  ASSERT_TRUE(send_with(blank));
  ASSERT_TRUE(send("And the signup page", "m3"));
  const auto p = projection();
  // Each of the three messages gets its own run, the blank one included.
  ASSERT_EQ(p.runs.size(), 3u);
  EXPECT_EQ(p.thread.title, "Fix the login page") << "the first message's seed is the provisional title";
  // No naming job ran for the blank message: nothing was asked of the agent services.
  EXPECT_TRUE(agents_->asked().empty());
}

TEST_F(ChatCommandsTest, ANewThreadRecordsOnlyATemporaryBranchItIsStillOn) {
  const fs::path repo = git_test::repo_with_commit(dir_ / "repo");
  // The thread is created while the checkout is on the very branch the request names.
  git_test::git(repo, {"switch", "-q", "-c", "van/0a1b2c3d"});
  auto row = create("t1", repo, "van/0a1b2c3d");
  EXPECT_EQ(row.branch, "van/0a1b2c3d");
  EXPECT_EQ(row.title, "New chat");
  EXPECT_EQ(row.worktree_path, repo.string());

  git_test::git(repo, {"switch", "-q", "-c", "feature/mine"});
  // The checkout is on the requested branch here as well, so the only difference from t1 is the
  // branch name.
  row = create("t2", repo, "feature/mine");
  EXPECT_EQ(row.branch, std::nullopt) << "a branch the user named is not recorded";

  // This request names van/0a1b2c3d while the checkout is now on feature/mine.
  host::NewThread moved;
  moved.worktree = repo;
  moved.instance_id = "codex-1";
  moved.thread_id = "t3";
  moved.branch = "van/0a1b2c3d";
  auto refused = run(chat().create_thread(moved, Caller::Window));
  EXPECT_EQ(refused, std::unexpected(std::string("The chat branch changed.")));

  // A worktree that does not exist fails with some other message. Neither refused request leaves a
  // thread t3 behind, as the shell lookup shows.
  moved.worktree = dir_ / "gone";
  refused = run(chat().create_thread(moved, Caller::Window));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error(), "The chat branch changed.");
  EXPECT_EQ(run(chat().shell("t3")), std::unexpected(std::string("Unknown thread.")));
}

// Each answer test starts from thread t1 with one message sent and that run's turn started on
// session-1, so requests added to the run are live.
class ChatAnswerTest : public ChatCommandsTest {
 protected:
  void SetUp() override {
    ChatCommandsTest::SetUp();
    create("t1");
    ASSERT_TRUE(send("Deploy", "m1"));
    run_id = runs().back().id;
    start_turn(run_id);
  }
  // Two questions. The token question is secret and the region question is not.
  contract::RequestDetail input_detail() {
    agent::model::ToolUserInput input;
    for (auto [id, secret] : {std::pair{"token", true}, std::pair{"region", false}}) {
      agent::model::UserInputQuestion q;
      q.id = id;
      q.header = id;
      q.question = id;
      q.is_secret = secret;
      input.questions.push_back(q);
    }
    contract::RequestDetail detail;
    detail.body = input;
    return detail;
  }
  // Answers both questions. The token's value is what the checks below look for in the stored
  // events.
  agent::model::RequestResponse answer(std::string request_id) {
    agent::model::RequestResponse a;
    a.request_id = std::move(request_id);
    a.decision = agent::model::RequestDecision::answer;
    a.answers = {{"token", "hunter2"}, {"region", "eu"}};
    return a;
  }
  // The run that SetUp started; requests are added to it.
  std::string run_id;
};

TEST_F(ChatAnswerTest, TheAgentGetsTheSecretAndTheLogOnlyItsMark) {
  add_request(run_id, "req-1", contract::RuntimeRequestStatus::pending, "native-1", input_detail());
  auto answered = run(chat().respond("t1", answer("req-1"), Caller::Window));
  ASSERT_TRUE(answered) << answered.error();

  // The recording sessions keep the held answer under the engine's request id, req-1.
  auto held = sessions_->held("req-1");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->answer.answers.at("token"), "hunter2");
  // Held under the engine's id, for the agent under its own.
  EXPECT_EQ(held->answer.request_id, "native-1");
  EXPECT_EQ(last_command(), "runtime-request.respond");
  // A LIKE scan over the raw event text shows that the secret value appears in no stored event.
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_events WHERE event LIKE '%hunter2%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_command_receipts WHERE command_type = 'runtime-request.respond'"), 1);
  const auto p = projection();
  const auto& request = p.runtime_requests.front();
  ASSERT_TRUE(request.answers);
  // In the projection, the non-secret answer keeps its value and the secret one is replaced by a
  // mark.
  EXPECT_EQ(boost::json::serialize(*request.answers), R"({"region":"eu","token":"[secret]"})");
  // An answer to questions leaves the request's decision unset.
  EXPECT_EQ(request.decision, std::nullopt);
}

TEST_F(ChatAnswerTest, AnAnswerThatIsNotTakenLeavesNothingHeld) {
  // No open request: refused before anything is held.
  auto closed = run(chat().respond("t1", answer("req-9"), Caller::Window));
  EXPECT_EQ(closed, std::unexpected(std::string("This request is no longer open.")));
  // The recording sessions log each call by name. An empty hold_response list means the refusal
  // came before anything was held.
  EXPECT_TRUE(sessions_->calls("hold_response").empty());

  // A choice the request does not offer.
  add_request(run_id, "req-1", contract::RuntimeRequestStatus::pending, "native-1", input_detail());
  auto picked = answer("req-1");
  picked.decision = agent::model::RequestDecision::option;
  picked.option_id = "made-up";
  EXPECT_EQ(run(chat().respond("t1", picked, Caller::Window)),
            std::unexpected(std::string("This request does not offer that choice.")));
  EXPECT_TRUE(sessions_->calls("hold_response").empty());

  // The engine cannot store the answer: what was held for it is withdrawn.
  exec("DROP TABLE engine_command_receipts");
  auto failed = run(chat().respond("t1", answer("req-1"), Caller::Window));
  ASSERT_FALSE(failed);
  const auto holds = sessions_->calls("hold_response");
  const auto drops = sessions_->calls("drop_response");
  ASSERT_EQ(holds.size(), 1u);
  ASSERT_EQ(drops.size(), 1u);
  // The drop names the same request and carries the same detail as the hold, so exactly what was
  // held is withdrawn.
  EXPECT_EQ(drops[0], (support::RecordingSessions::Call{"drop_response", "req-1", holds[0].detail}));
  EXPECT_FALSE(sessions_->held("req-1"));
}

TEST_F(ChatCommandsTest, InterruptStopsTheActiveRunElseDetachesTheSessionsElseDoesNothing) {
  create("t1");
  ASSERT_TRUE(send("First", "m1"));
  ASSERT_TRUE(send("Second", "m2"));
  // Runs come oldest first, so index 0 is the run of m1 and index 1 the run of m2.
  const std::string first = runs()[0].id;
  start_turn(first);

  // With the first run's turn started, interrupt dispatches run.interrupt.
  ASSERT_TRUE(run(chat().interrupt("t1", Caller::Window)));
  EXPECT_EQ(last_command(), "run.interrupt");
  // The agent confirms the stop; the queue stays held, so the queued run does not start.
  end_run(first, contract::RunStatus::interrupted);
  ASSERT_EQ(runs()[1].status, contract::RunStatus::queued);

  // No run in flight, one session attached: it is detached.
  const auto before = receipts();
  ASSERT_TRUE(run(chat().interrupt("t1", Caller::Window)));
  // Exactly one new receipt: the detach, and nothing else.
  EXPECT_EQ(receipts(), before + 1);
  EXPECT_EQ(last_command(), "provider-session.detach");

  // A thread with only a queued run and no session: nothing is dispatched.
  create("t2");
  ASSERT_TRUE(send("Only", "m3", "t2"));
  // The run is ended as failed without ever getting a session. t2 then has no running run and no
  // attached session.
  end_run(runs("t2")[0].id, contract::RunStatus::failed, "t2");
  const auto quiet = receipts();
  ASSERT_TRUE(run(chat().interrupt("t2", Caller::Window)));
  EXPECT_EQ(receipts(), quiet);

  // An unknown thread is refused rather than treated as having nothing to stop.
  EXPECT_EQ(run(chat().interrupt("nope", Caller::Window)), std::unexpected(std::string("Unknown thread.")));
}

TEST_F(ChatCommandsTest, SendQueuedNowSteersIntoTheActiveRunOrStartsTheMessage) {
  create("t1");
  ASSERT_TRUE(send("First", "m1"));
  ASSERT_TRUE(send("Second", "m2"));
  const std::string first = runs()[0].id;
  start_turn(first);

  (void)run(chat().send_queued_now("t1", "m2", Caller::Window));
  EXPECT_EQ(last_command(), "queued-message.promote-to-steer");

  // With a request waiting for the user, the queue waits too.
  add_request(first, "req-1", contract::RuntimeRequestStatus::pending, "native-1", std::nullopt);
  EXPECT_EQ(run(chat().send_queued_now("t1", "m2", Caller::Window)),
            std::unexpected(std::string("agent_queue_request_pending")));
  // The same request recorded again as cancelled removes the block before the run is interrupted.
  add_request(first, "req-1", contract::RuntimeRequestStatus::cancelled, "native-1", std::nullopt);

  ASSERT_TRUE(run(chat().interrupt("t1", Caller::Window)));
  end_run(first, contract::RunStatus::interrupted);
  ASSERT_EQ(runs()[1].status, contract::RunStatus::queued);
  // With the first run ended and m2's run still queued, sending now resumes the queue instead of
  // steering.
  auto started = run(chat().send_queued_now("t1", "m2", Caller::Window));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(last_command(), "queue.resume");
  EXPECT_NE(runs()[1].status, contract::RunStatus::queued);
  // After m2 has started it is no longer in the queue, so a second call finds nothing to send.
  EXPECT_EQ(run(chat().send_queued_now("t1", "m2", Caller::Window)),
            std::unexpected(std::string("agent_queue_missing")));
}

TEST_F(ChatCommandsTest, ModeAndModelWaitForAnEmptyQueueAndAnIdleSessionSwitchesAtOnce) {
  create("t1");
  // Idle thread: the live session is switched first, and its refusal stops the change.
  sessions_->refuse_mode("the agent said no");
  EXPECT_EQ(run(chat().set_mode("t1", contract::RuntimeMode::full_access, Caller::Window)),
            std::unexpected(std::string("the agent said no")));
  // The session's refusal leaves the thread on approval_required.
  EXPECT_EQ(run(chat().shell("t1"))->runtime_mode, contract::RuntimeMode::approval_required);
  sessions_->refuse_mode(std::nullopt);
  ASSERT_TRUE(run(chat().set_mode("t1", contract::RuntimeMode::full_access, Caller::Window)));
  EXPECT_EQ(run(chat().shell("t1"))->runtime_mode, contract::RuntimeMode::full_access);
  // Both attempts reached the session. The second carries the model's RuntimeMode value as a
  // number in its detail.
  ASSERT_EQ(sessions_->calls("try_mode").size(), 2u);
  EXPECT_EQ(sessions_->calls("try_mode")[1].detail,
            std::to_string(static_cast<int>(agent::model::RuntimeMode::full_access)));

  // During a turn the mode is only recorded.
  ASSERT_TRUE(send("Work", "m1"));
  start_turn(runs()[0].id);
  // With the turn running, try_mode is not called again, yet the shell shows the new mode.
  ASSERT_TRUE(run(chat().set_mode("t1", contract::RuntimeMode::auto_accept_edits, Caller::Window)));
  EXPECT_EQ(sessions_->calls("try_mode").size(), 2u);
  EXPECT_EQ(run(chat().shell("t1"))->runtime_mode, contract::RuntimeMode::auto_accept_edits);

  // The model keeps the thread's instance unless another is named.
  agent::model::ModelSelection selection;
  selection.model = "gpt-6";
  selection.options = {{"reasoning", "high"}, {"fast", "no"}};
  // With no instance named, the thread keeps codex-1 and only the model and options change.
  ASSERT_TRUE(run(chat().set_provider_model("t1", std::nullopt, selection, Caller::Window)));
  const auto row = run(chat().shell("t1"));
  EXPECT_EQ(row->model_selection.instance_id, "codex-1");
  EXPECT_EQ(row->model_selection.model, "gpt-6");
  ASSERT_EQ(row->model_selection.options.size(), 2u);
  // The options come back in a different order from the one given: fast, sent second, comes first.
  EXPECT_EQ(row->model_selection.options[0].id, "fast");

  // Queued messages lock both.
  ASSERT_TRUE(send("Later", "m2"));
  EXPECT_EQ(run(chat().set_mode("t1", contract::RuntimeMode::approval_required, Caller::Window)),
            std::unexpected(std::string("agent_queue_settings_locked")));
  EXPECT_EQ(run(chat().set_provider_model("t1", "claude-1", selection, Caller::Window)),
            std::unexpected(std::string("agent_queue_settings_locked")));
  // Neither refused change reaches the session.
  EXPECT_EQ(sessions_->calls("try_mode").size(), 2u);
}

TEST_F(ChatCommandsTest, ArchivingStopsTheThreadsBrowserAndRestoringDoesNot) {
  create("t1");
  auto archived = run(chat().set_archived("t1", true, Caller::Window));
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_EQ(agents_->browsers_stopped(), std::vector<std::string>{"t1"});
  // Archiving dispatches thread.settle and stops t1's browser. Restoring dispatches
  // thread.unsettle and stops nothing more.
  EXPECT_EQ(last_command(), "thread.settle");
  auto restored = run(chat().set_archived("t1", false, Caller::Window));
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(last_command(), "thread.unsettle");
  EXPECT_EQ(agents_->browsers_stopped().size(), 1u);

  // Settling on a snapshot's word is the application's own command.
  create("t2");
  // auto_settle takes a time rather than a caller, and it also stops the thread's browser.
  auto settled = run(chat().auto_settle("t2", at(100000)));
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ(last_command(), "thread.auto-settle");
  EXPECT_EQ(agents_->browsers_stopped(), (std::vector<std::string>{"t1", "t2"}));
  // A thread the user restored is theirs to archive: the engine refuses, and no browser is stopped.
  EXPECT_FALSE(run(chat().auto_settle("t1", at(100000))));

  // Archiving an unknown thread fails and stops no browser.
  EXPECT_EQ(run(chat().set_archived("nope", true, Caller::Window)).has_value(), false);
  EXPECT_EQ(agents_->browsers_stopped().size(), 2u);
}

}  // namespace

}  // namespace agent_engine_host_commands_test

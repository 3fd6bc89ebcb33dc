/*
 * Checks decide::decide through the Thread harness: each test builds a thread projection by
 * accepting commands and folding in rows the provider side writes, then asserts either a refusal
 * text or the events and effects of a decision. Accepted events are folded back into the
 * projection, so later steps in a test see the state earlier steps produced, and the order of
 * accept, observe and set_status calls sets up each scenario. The tests cover the rules shared by
 * all commands, thread creation and metadata, limit recovery, modes, model and provider switching,
 * session detachment and the ordinal given to user items.
 */
#include <gtest/gtest.h>

#include "agent/engine/decide/decide_test_support.hpp"
#include "agent/engine/ids.hpp"

namespace agent_engine_decide_decide_test {

namespace {

using namespace decide_test;
namespace ids = agent::engine::ids;

// ---- Frame ------------------------------------------------------------------------------------------

TEST(DecideFrame, CommandsOnAMissingThreadAreRefusedExceptCreation) {
  // A default Thread has no projection, so every command meets a missing thread; the two archive
  // commands still get the not-available text, so that check answers before the existence check
  // does.
  Thread t;
  command::RuntimeModeSet mode{.command_id = "c1", .thread_id = "t9", .runtime_mode = contract::RuntimeMode::auto_};
  EXPECT_EQ(t.refuse(mode), "Thread t9 does not exist.");
  EXPECT_EQ(t.refuse(command::QueuedRunCancel{.command_id = "c2", .thread_id = "t9", .run_id = "r"}),
            "Thread t9 does not exist.");
  EXPECT_EQ(t.refuse(command::ThreadArchive{.command_id = "c3", .thread_id = "t9"}),
            "The command thread.archive is not available yet.");
  EXPECT_EQ(t.refuse(command::ThreadUnarchive{.command_id = "c4", .thread_id = "t9"}),
            "The command thread.unarchive is not available yet.");
}

TEST(DecideFrame, AProviderMadeSubagentThreadIsReadOnlyButForMetadata) {
  // Turns the thread into a provider-made subagent by folding a metadata row; after that, archive,
  // message and settle share one read-only refusal, while a metadata update is still accepted.
  Thread t = created_thread();
  contract::AppThread child = t.p().thread;
  child.creation_source = contract::CreationSource::provider;
  child.lineage.parent_thread_id = "parent";
  child.lineage.relationship_to_parent = contract::ThreadRelationship::subagent;
  t.observe<Type::thread_metadata_updated>(child);

  const std::string read_only = "A subagent's thread is read-only. Open its parent thread.";
  EXPECT_EQ(t.refuse(command::ThreadArchive{.command_id = "c1", .thread_id = "t1"}), read_only);
  EXPECT_EQ(t.refuse(message("m1")), read_only);
  EXPECT_EQ(t.refuse(command::ThreadSettle{.command_id = "c2", .thread_id = "t1"}), read_only);

  command::MetadataUpdate rename{.command_id = "c3", .thread_id = "t1", .title = "Renamed"};
  const auto d = t.accept(rename);
  EXPECT_EQ(types(d.events), std::vector<std::string_view>{"thread.metadata-updated"});
}

TEST(DecideFrame, NumbersTheEventsOfOneCommandFromZero) {
  Thread t = created_thread();
  // Pinning now lets every event's occurred_at be compared with the same instant.
  t.now = at(5);
  const auto d = t.accept(message("m1"));
  ASSERT_GE(d.events.size(), 3u);
  for (std::size_t i = 0; i < d.events.size(); ++i) {
    // Event ids join the command id with the event's index, so command send-m1 yields :0, :1, :2
    // and so on.
    EXPECT_EQ(d.events[i].id, ids::join("event", {"command", "send-m1", std::to_string(i)}));
    EXPECT_EQ(d.events[i].thread_id, "t1");
    EXPECT_EQ(d.events[i].occurred_at, at(5));
    EXPECT_FALSE(d.events[i].driver);
  }
  EXPECT_EQ(d.events[0].id, "event:command:send-m1:0");
  EXPECT_FALSE(d.cancels_pending_effects);
}

// t.decide does not fold events, so each command runs against the same fresh projection; each one
// must either be accepted or be refused as decide::Invalid, and any other error kind fails.
TEST(DecideFrame, EveryKindButArchivingIsDecided) {
  Thread t = created_thread();
  const std::vector<contract::AgentCommand> commands = {
      command::ThreadSettle{.command_id = "c", .thread_id = "t1"},
      command::ThreadAutoSettle{.command_id = "c", .thread_id = "t1", .snapshot_at = at(0)},
      command::ThreadUnsettle{.command_id = "c", .thread_id = "t1"},
      command::PullRequestLink{.command_id = "c", .thread_id = "t1", .host = "github.com", .repository = "o/r",
                               .number = 1, .url = "https://github.com/o/r/pull/1"},
      command::PullRequestUnlink{.command_id = "c", .thread_id = "t1", .host = "github.com", .repository = "o/r",
                                 .number = 1},
      command::PullRequestLinkSync{.command_id = "c", .thread_id = "t1", .host = "github.com", .repository = "o/r",
                                   .number = 1},
      command::RunInterrupt{.command_id = "c", .thread_id = "t1", .run_id = "r"},
      command::RuntimeRequestRespond{.command_id = "c", .thread_id = "t1", .request_id = "q"},
  };
  for (const contract::AgentCommand& c : commands) {
    const auto out = t.decide(c);
    if (!out) {
      // The command's type name tags a failing case.
      EXPECT_TRUE(std::holds_alternative<decide::Invalid>(out.error())) << c.type_name();
    }
  }
}

// ---- thread.create ----------------------------------------------------------------------------------

TEST(ThreadCreate, BuildsTheThreadRecord) {
  Thread t;
  t.now = at(1);
  command::ThreadCreate c = create();
  // The title is trimmed but the branch is stored exactly as given, spaces included.
  c.title = "  Two words  ";
  c.branch = " feature/x ";
  c.runtime_mode = contract::RuntimeMode::full_access;
  c.interaction_mode = contract::InteractionMode::plan;
  const auto d = t.accept(c);
  ASSERT_EQ(types(d.events), std::vector<std::string_view>{"thread.created"});
  // The event takes the provider instance of create()'s model selection; with no message sent,
  // there is no run yet.
  EXPECT_EQ(d.events[0].provider_instance_id, "codex-1");
  EXPECT_FALSE(d.events[0].run_id);

  const contract::AppThread& thread = d.events[0].body.payload<Type::thread_created>();
  EXPECT_EQ(thread.id, "t1");
  EXPECT_EQ(thread.title, "Two words");
  EXPECT_EQ(thread.branch, " feature/x ");
  EXPECT_EQ(thread.provider_instance_id, "codex-1");
  EXPECT_EQ(thread.model_selection, selection());
  EXPECT_EQ(thread.runtime_mode, contract::RuntimeMode::full_access);
  EXPECT_EQ(thread.interaction_mode, contract::InteractionMode::plan);
  // A new thread is its own lineage root and has no parent.
  EXPECT_EQ(thread.lineage.root_thread_id, "t1");
  EXPECT_FALSE(thread.lineage.parent_thread_id);
  EXPECT_FALSE(thread.pull_requests);
  EXPECT_FALSE(thread.active_provider_thread_id);
  EXPECT_EQ(thread.created_at, at(1));
  EXPECT_EQ(thread.updated_at, at(1));
  EXPECT_FALSE(thread.settled_at);
  EXPECT_TRUE(d.effects.empty());
}

TEST(ThreadCreate, RefusesBadInput) {
  struct Case {
    const char* name;
    void (*change)(command::ThreadCreate&);
    std::string expected;
  };
  // An id has 1 to 80 letters, digits or hyphens; the cases hit both length bounds (81 and 0) and
  // two characters outside the set.
  const std::string bad_id = "A thread id is 1 to 80 letters, digits, or hyphens.";
  const std::vector<Case> cases = {
      {"81 letters", [](command::ThreadCreate& c) { c.thread_id = std::string(81, 'a'); }, bad_id},
      {"empty id", [](command::ThreadCreate& c) { c.thread_id = ""; }, bad_id},
      {"underscore", [](command::ThreadCreate& c) { c.thread_id = "t_1"; }, bad_id},
      {"colon", [](command::ThreadCreate& c) { c.thread_id = "t:1"; }, bad_id},
      {"blank title", [](command::ThreadCreate& c) { c.title = " \t "; }, "A thread needs a title."},
      {"relative worktree", [](command::ThreadCreate& c) { c.worktree_path = "work/repo"; },
       "A thread needs the absolute path of its worktree."},
      {"no worktree", [](command::ThreadCreate& c) { c.worktree_path = ""; },
       "A thread needs the absolute path of its worktree."},
      {"unknown provider", [](command::ThreadCreate& c) { c.model_selection = selection("gone-1"); },
       "The provider gone-1 is not configured."},
  };
  for (const Case& tc : cases) {
    command::ThreadCreate c = create();
    tc.change(c);
    // Thread{} has no projection, so each case is decided as the first command.
    EXPECT_EQ(Thread{}.refuse(c), tc.expected) << tc.name;
  }

  command::ThreadCreate longest = create();
  // 40 letters, 39 digits and a trailing hyphen make 80 characters, the largest allowed.
  longest.thread_id = std::string(40, 'a') + std::string(39, '7') + "-";
  EXPECT_TRUE(Thread{}.decide(longest)) << "80 letters, digits and hyphens";

  Thread t = created_thread();
  // Creating again with an id that already exists is refused.
  EXPECT_EQ(t.refuse(create()), "Thread t1 already exists.");
}

// ---- thread.metadata.update -------------------------------------------------------------------------

TEST(ThreadMetadataUpdate, ChangesTitleAndBranchTrimmed) {
  Thread t = created_thread();
  t.now = at(3);
  // Both fields are trimmed, and the metadata event carries no provider instance.
  command::MetadataUpdate c{.command_id = "c1", .thread_id = "t1", .title = " New name ", .branch = " main "};
  const auto d = t.accept(c);
  ASSERT_EQ(types(d.events), std::vector<std::string_view>{"thread.metadata-updated"});
  const auto& thread = d.events[0].body.payload<Type::thread_metadata_updated>();
  EXPECT_EQ(thread.title, "New name");
  EXPECT_EQ(thread.branch, "main");
  EXPECT_EQ(thread.updated_at, at(3));
  EXPECT_EQ(d.events[0].provider_instance_id, std::nullopt);

  EXPECT_EQ(t.refuse(command::MetadataUpdate{.command_id = "c2", .thread_id = "t1", .title = "  "}),
            "A thread needs a title.");
  EXPECT_EQ(t.refuse(command::MetadataUpdate{.command_id = "c3", .thread_id = "t1", .branch = ""}),
            "A branch needs a name.");
  // c1 was folded in, so New name is already the title and this update changes nothing.
  EXPECT_EQ(t.refuse(command::MetadataUpdate{.command_id = "c4", .thread_id = "t1", .title = "New name"}),
            "Nothing to change.");
  // An empty LimitRecoveryChange on a thread with no recovery is also nothing to change.
  command::MetadataUpdate clear{.limit_recovery = contract::LimitRecoveryChange{}, .command_id = "c5", .thread_id = "t1"};
  EXPECT_EQ(t.refuse(clear), "Nothing to change.");
}

// A thread whose only run failed at a usage limit that resets at `reset_at`.
Thread limited_thread(std::string reset_at = "2031-01-01T00:00:00Z") {
  // Sends one message to create a run, folds in a failed error item with a usage_limit failure and
  // the given reset time, then marks the run failed; recovery updates are checked against this run
  // and this reset text.
  Thread t = created_thread();
  t.accept(message("m1"));
  const std::string run_id = t.p().runs[0].id;
  contract::TurnItem error;
  error.id = "error-1";
  error.thread_id = "t1";
  error.run_id = run_id;
  error.ordinal = 5;
  error.status = contract::WorkStatus::failed;
  contract::ErrorBody body;
  body.failure.class_ = contract::ProviderFailureClass::usage_limit;
  body.failure.message = "Usage limit reached.";
  body.failure.reset_at = std::move(reset_at);
  error.body = body;
  t.observe<Type::turn_item_updated>(error);
  t.set_status(run_id, RunStatus::failed);
  return t;
}

TEST(ThreadMetadataUpdate, SetsALimitRecoveryOnlyWhenItMatchesTheLastRun) {
  Thread t = limited_thread();
  const std::string run_id = t.p().runs[0].id;
  const auto update = [&](std::string run, std::string reset, std::optional<bool> auto_resume) {
    return command::MetadataUpdate{
        .limit_recovery = contract::LimitRecoveryChange{contract::LimitRecoveryUpdate{run, reset, auto_resume}},
        .command_id = "set-recovery",
        .thread_id = "t1"};
  };
  // Three refusals share one code: no auto-resume choice, a run id other than the last run's, and
  // the same instant written with milliseconds.
  EXPECT_EQ(t.refuse(update(run_id, "2031-01-01T00:00:00Z", std::nullopt)), "agent_limit_recovery_changed");
  EXPECT_EQ(t.refuse(update("other", "2031-01-01T00:00:00Z", true)), "agent_limit_recovery_changed");
  EXPECT_EQ(t.refuse(update(run_id, "2031-01-01T00:00:00.000Z", true)), "agent_limit_recovery_changed")
      << "the reset time is compared as text";

  // Accepted only with the exact run id, the exact reset text and an auto-resume choice; the
  // stored recovery also records the command id.
  const auto d = t.accept(update(run_id, "2031-01-01T00:00:00Z", true));
  const auto& thread = d.events.at(0).body.payload<Type::thread_metadata_updated>();
  EXPECT_EQ(thread.limit_recovery,
            (contract::LimitRecovery{"set-recovery", run_id, "2031-01-01T00:00:00Z", true}));

  // Once a recovery is set, the same empty change clears it instead of being refused as at c5.
  command::MetadataUpdate clear{.limit_recovery = contract::LimitRecoveryChange{}, .command_id = "c", .thread_id = "t1"};
  const auto cleared = t.accept(clear);
  EXPECT_FALSE(cleared.events.at(0).body.payload<Type::thread_metadata_updated>().limit_recovery);
}

// ---- modes and model ------------------------------------------------------------------------------

TEST(ThreadModes, ChangeOrRefuseNothingToChange) {
  Thread t = created_thread();
  t.now = at(2);
  const auto runtime = t.accept(
      command::RuntimeModeSet{.command_id = "c1", .thread_id = "t1", .runtime_mode = contract::RuntimeMode::auto_});
  ASSERT_EQ(types(runtime.events), std::vector<std::string_view>{"thread.runtime-mode-updated"});
  // accept folded the event, so the projection already shows the new mode and updated_at of at(2).
  EXPECT_EQ(t.p().thread.runtime_mode, contract::RuntimeMode::auto_);
  EXPECT_EQ(t.p().thread.updated_at, at(2));
  // Setting the mode it already has is refused.
  EXPECT_EQ(t.refuse(command::RuntimeModeSet{.command_id = "c2", .thread_id = "t1",
                                             .runtime_mode = contract::RuntimeMode::auto_}),
            "Nothing to change.");

  const auto interaction = t.accept(command::InteractionModeSet{
      .command_id = "c3", .thread_id = "t1", .interaction_mode = contract::InteractionMode::plan});
  EXPECT_EQ(types(interaction.events), std::vector<std::string_view>{"thread.interaction-mode-updated"});
  EXPECT_EQ(t.refuse(command::InteractionModeSet{.command_id = "c4", .thread_id = "t1",
                                                 .interaction_mode = contract::InteractionMode::plan}),
            "Nothing to change.");
}

TEST(ThreadModelSelection, SameProviderChangesTheModelOnly) {
  Thread t = created_thread();
  // The same instance and model as create() is nothing to change.
  EXPECT_EQ(t.refuse(command::ModelSelectionSet{.command_id = "c1", .thread_id = "t1", .model_selection = selection()}),
            "Nothing to change.");
  // Same instance with a new model gives one model-selection event and no effects.
  const auto d = t.accept(command::ModelSelectionSet{
      .command_id = "c2", .thread_id = "t1", .model_selection = selection("codex-1", "gpt-5-mini")});
  EXPECT_EQ(types(d.events), std::vector<std::string_view>{"thread.model-selection-updated"});
  EXPECT_TRUE(d.effects.empty());
  EXPECT_EQ(t.p().thread.model_selection.model, "gpt-5-mini");
}

TEST(ThreadModelSelection, SwitchingProviderDetachesEverySession) {
  Thread t = created_thread();
  t.accept(message("m1"));
  const std::string run_id = t.p().runs[0].id;
  // start_turn attaches session s-a and runs a turn; a second session, s-b, is then attached for
  // the same instance.
  t.start_turn(run_id, true, "s-a");
  contract::ProviderSession second;
  second.id = "s-b";
  second.provider_instance_id = "codex-1";
  t.observe<Type::provider_session_attached>(second);

  const command::ModelSelectionSet to_claude{
      .command_id = "switch", .thread_id = "t1", .model_selection = selection("claude-1", "sonnet")};
  // The switch is refused while the run is running and accepted only after it completes.
  EXPECT_EQ(t.refuse(to_claude), "agent_provider_switch_busy") << "a running run";
  t.set_status(run_id, RunStatus::completed);

  // An unconfigured instance is refused with a code, not the sentence thread creation uses.
  EXPECT_EQ(t.refuse(command::ModelSelectionSet{.command_id = "x", .thread_id = "t1",
                                                .model_selection = selection("gone-1")}),
            "agent_provider_unavailable");

  // One provider-switched event plus one detach effect for each attached session, s-a then s-b;
  // each effect id is built from the command id, the request kind and the session id.
  const auto d = t.accept(to_claude);
  ASSERT_EQ(types(d.events), std::vector<std::string_view>{"thread.provider-switched"});
  const auto& thread = d.events[0].body.payload<Type::thread_provider_switched>();
  EXPECT_EQ(thread.provider_instance_id, "claude-1");
  EXPECT_EQ(thread.model_selection, selection("claude-1", "sonnet"));
  EXPECT_FALSE(thread.active_provider_thread_id) << "claude has no provider thread yet";
  EXPECT_EQ(effect_ids(d), (std::vector<std::string>{"effect:switch:provider-session.detach:s-a",
                                                     "effect:switch:provider-session.detach:s-b"}));
  EXPECT_EQ(d.effects[1].command_id, "switch");
  EXPECT_EQ(d.effects[1].request, agent::engine::effects::EffectRequest{
                                      agent::engine::effects::request::ProviderSessionDetach{"s-b"}});

  // Back to codex: its provider thread becomes the active one again.
  const auto back = t.accept(command::ModelSelectionSet{
      .command_id = "back", .thread_id = "t1", .model_selection = selection("codex-1")});
  // Switching back makes the provider thread created by the first run active again.
  EXPECT_EQ(back.events.at(0).body.payload<Type::thread_provider_switched>().active_provider_thread_id,
            t.p().provider_threads[0].id);
}

TEST(ThreadModelSelection, AQueuedRunOrBackgroundWorkKeepsTheProvider) {
  Thread t = created_thread();
  t.accept(message("m1"));
  // m1's run is marked running so that m2, sent with queue_after, is queued behind it; completing
  // m1's run then leaves only the queued run as a blocker.
  t.set_status(t.p().runs[0].id, RunStatus::running);
  t.accept(message("m2", "next", queue_after()));
  t.set_status(t.p().runs[0].id, RunStatus::completed);
  const command::ModelSelectionSet to_claude{
      .command_id = "switch", .thread_id = "t1", .model_selection = selection("claude-1")};
  EXPECT_EQ(t.refuse(to_claude), "agent_provider_switch_busy") << "one queued run";

  // Cancelling the queued run removes that blocker, so the next refusal comes from the pending
  // background task alone.
  t.accept(command::QueuedRunCancel{.command_id = "cancel", .thread_id = "t1", .run_id = t.p().runs[1].id});
  contract::ProviderThread busy = t.p().provider_threads[0];
  busy.pending_background_tasks.push_back(contract::pending_task::Command{.task_id = "bg"});
  t.observe<Type::provider_thread_updated>(busy);
  EXPECT_EQ(t.refuse(to_claude), "agent_provider_switch_busy") << "a background command";
}

// ---- provider-session.detach ----------------------------------------------------------------------

TEST(ProviderSessionDetach, DetachesAKnownSession) {
  Thread t = created_thread();
  contract::ProviderSession session;
  session.id = "s1";
  session.provider_instance_id = "codex-1";
  t.observe<Type::provider_session_attached>(session);
  t.now = at(9);

  // A session id that is not attached to the thread is refused.
  EXPECT_EQ(t.refuse(command::ProviderSessionDetach{.command_id = "c0", .thread_id = "t1", .provider_session_id = "s9"}),
            "Provider session s9 does not belong to thread t1.");
  const auto d = t.accept(command::ProviderSessionDetach{
      .command_id = "c1", .thread_id = "t1", .provider_session_id = "s1", .reason = "user"});
  // The detached event takes the session's instance id and the time at(9), and one detach effect
  // is requested under command c1's id.
  ASSERT_EQ(types(d.events), std::vector<std::string_view>{"provider-session.detached"});
  EXPECT_EQ(d.events[0].provider_instance_id, "codex-1");
  EXPECT_EQ(d.events[0].body.payload<Type::provider_session_detached>(),
            (contract::ProviderSessionDetached{"s1", at(9), "user"}));
  EXPECT_EQ(effect_ids(d), std::vector<std::string>{"effect:c1:provider-session.detach:s1"});
}

// ---- user item -------------------------------------------------------------------------------------

TEST(UserItem, CopiesTheMessageAndTakesTheNextOrdinal) {
  Thread t = created_thread();
  contract::ConversationMessage m;
  m.id = "m1";
  m.text = "hi";
  m.sender_thread_id = "parent";
  m.created_by = contract::Actor::agent;
  contract::Run r;
  r.id = "r1";
  r.root_node_id = "n1";
  r.provider_thread_id = "pt1";

  // Called directly: the first item gets ordinal 0, its id is built from the message id, and its
  // node, provider thread and turn id come from the run and the given turn.
  auto item = decide::user_item(t.p(), m, r, "turn-9", contract::UserMessageInputIntent::steer, at(4));
  EXPECT_EQ(item.id, "turn-item:message:m1");
  EXPECT_EQ(item.ordinal, 0u);
  EXPECT_EQ(item.node_id, "n1");
  EXPECT_EQ(item.provider_thread_id, "pt1");
  EXPECT_EQ(item.provider_turn_id, "turn-9");
  EXPECT_EQ(item.status, contract::WorkStatus::completed);
  EXPECT_EQ(item.completed_at, at(4));
  const auto& body = std::get<contract::UserMessageBody>(item.body);
  EXPECT_EQ(body.input_intent, contract::UserMessageInputIntent::steer);
  EXPECT_EQ(body.sender_thread_id, "parent");
  EXPECT_EQ(body.created_by, contract::Actor::agent);

  // Folding the item in makes the next ordinal 1.
  t.observe<Type::turn_item_updated>(item);
  EXPECT_EQ(decide::user_item(t.p(), m, r, std::nullopt, contract::UserMessageInputIntent::turn_start, at(4)).ordinal,
            1u);

  // The first item of a provider-made subagent thread follows its prompt.
  Thread child = created_thread();
  contract::AppThread record = child.p().thread;
  record.creation_source = contract::CreationSource::provider;
  record.lineage.relationship_to_parent = contract::ThreadRelationship::subagent;
  child.observe<Type::thread_metadata_updated>(record);
  // A provider-made subagent thread starts at ordinal 1 even with no items folded.
  EXPECT_EQ(decide::user_item(child.p(), m, r, std::nullopt, contract::UserMessageInputIntent::turn_start, at(4)).ordinal,
            1u);
}

}  // namespace

}  // namespace agent_engine_decide_decide_test

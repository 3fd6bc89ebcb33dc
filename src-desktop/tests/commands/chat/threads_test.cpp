/*
 * Tests the chat thread commands as the window and remote browsers reach them through the router:
 * listing a worktree's and a project's threads, creating and renaming threads, and opening and
 * closing thread streams on channels. The ChatThreads fixture wraps each command in a helper that
 * fills in defaults and reads answers back as ids or error text. channels() records every message
 * sent on each channel id, and run() waits for the engine's coroutines. Each test opens a
 * repository before calling thread commands. RemoteThreadStreams repeats the stream commands for a
 * remote caller whose messages are queued on a remote::Connection.
 */
#include "commands/chat/threads.hpp"

#include "support/agent_error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/engine/contract/stream.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/host/records.hpp"
#include "agent/engine/store/receipt.hpp"
#include "agent/engine/provider/agent_steps.hpp"
#include "commands/chat_fixture.hpp"
#include "commands/chat/frame.hpp"
#include "commands/helpers.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "os/fd.hpp"
#include "remote/mod/connection.hpp"
#include "shell/bridge.hpp"
#include "support/patterns.hpp"

namespace commands {
namespace commands_chat_threads_test {
namespace {

namespace fs = std::filesystem;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using commands_test::text;
using git_test::git;
using namespace std::chrono_literals;

// Several commands answer this exact text when the path is not an open repository.
const std::string not_open = "This repository is not open.";

// The fake Claude: its opening, then one turn that ends at once.
std::vector<value> provider_steps() {
  // The fake provider sends its opening, waits for one user message, then sends a successful
  // result with one input and one output token, so each turn completes straight away.
  return provider_test::lines_of(std::string(provider_test::claude_opening) + R"(
{"expect":{"type":"user"}}
{"send":{"type":"result","subtype":"success","usage":{"input_tokens":1,"output_tokens":1}}}
)");
}

class ChatThreads : public commands_test::ChatFixture {
 protected:
  // Creates a linked worktree of repo() on a new branch, in a folder under the test folder.
  fs::path add_worktree(const std::string& name, const std::string& branch) {
    const fs::path path = folder() / name;
    git(repo(), {"worktree", "add", "-q", "-b", branch, path.string()});
    return path;
  }

  // The ids of the rows a listing answered, in order; the failure's text otherwise.
  std::vector<std::string> ids(const shell::Answer& answer) {
    // On failure this returns a one-element list holding the error text, so an EXPECT_EQ against
    // expected ids shows that text in its diff.
    if (!answer) return {"error: " + text(answer.error())};
    std::vector<std::string> out;
    for (const auto& row : answer->as_array()) out.emplace_back(row.at("id").as_string());
    return out;
  }
  // Success becomes "(succeeded)", so a comparison with an expected error text fails with a
  // readable value.
  std::string error(const shell::Answer& answer) { return answer ? "(succeeded)" : text(answer.error()); }

  // Only missing keys are filled in. For example, create({}) sends repo(), instance "claude", mode
  // approval_required and model haiku.
  shell::Answer create(object args) {
    if (!args.contains("path")) args["path"] = repo().string();
    if (!args.contains("instanceId")) args["instanceId"] = "claude";
    if (!args.contains("mode")) args["mode"] = "approval_required";
    if (!args.contains("model")) args["model"] = object{{"model", "haiku"}};
    return call("create_agent_thread", std::move(args));
  }
  shell::Answer rename(const fs::path& path, const std::string& thread_id, const std::string& title) {
    return call("rename_agent_thread", {{"path", path.string()}, {"threadId", thread_id}, {"title", title}});
  }

  // Opens the thread on a fresh channel: the channel and the answer.
  std::pair<std::uint64_t, shell::Answer> open(const std::string& thread_id) {
    // The fresh channel's id is passed in the "events" argument, and the returned pair is that id
    // with the command's answer.
    return call_with_channel("open_agent_thread", {{"threadId", thread_id}}, "events");
  }
  shell::Answer close(const std::string& thread_id, value subscription) {
    return call("close_agent_thread", {{"threadId", thread_id}, {"subscription", subscription}});
  }

  // The sequences of the "event" messages of the channel, in the order they came.
  std::vector<std::uint64_t> event_sequences(std::uint64_t channel) {
    std::vector<std::uint64_t> out;
    // Only messages of kind "event" are kept, so the snapshot and "synchronized" messages are
    // skipped.
    for (const auto& message : channels().messages(channel))
      if (message.at("kind") == "event") out.push_back(message.at("sequence").to_number<std::uint64_t>());
    return out;
  }

  // Waits until the thread's row shows the status.
  bool wait_status(const std::string& thread_id, agent::engine::contract::ShellThreadStatus status) {
    // Polls the thread's shell row every 10ms for up to 20s. A timeout returns false so the
    // caller's ASSERT fails instead of hanging.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      auto row = run(chat().shell(thread_id));
      if (row && row->status == status) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(ChatThreads, WorktreeListsHoldItsOwnThreadsNewestFirstArchivedToo) {
  open_repository(repo());
  const fs::path linked = add_worktree("linked", "feature");
  EXPECT_EQ(call("list_agent_threads", {{"path", repo().string()}}).value(), value(array{}));

  create_thread(repo(), "t1");
  create_thread(linked, "elsewhere");
  create_thread(repo(), "t2");
  create_thread(repo(), "t3");
  // t2 is archived through the engine after t3 was created, which makes t2's update the newest.
  ASSERT_TRUE(run(chat().set_archived("t2", true, agent::engine::policy::Caller::Window)).has_value());
  // Archived later, so the newest; listed all the same.
  EXPECT_EQ(ids(call("list_agent_threads", {{"path", repo().string()}})), (std::vector<std::string>{"t2", "t3", "t1"}));
  // The same folder written another way is the same open repository.
  EXPECT_EQ(ids(call("list_agent_threads", {{"path", repo().string() + "/"}})),
            (std::vector<std::string>{"t2", "t3", "t1"}));
  const auto answer = call("list_agent_threads", {{"path", repo().string()}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->as_array()[0].as_object().contains("archivedAt"));
  // Index 2 is t1, the oldest. Its worktreePath is the repository folder.
  EXPECT_EQ(answer->as_array()[2].at("worktreePath"), value(repo().string()));

  // The project's list has the linked worktree's threads and the remembered ones.
  EXPECT_EQ(ids(call("list_project_agent_threads", {{"path", repo().string()}})),
            (std::vector<std::string>{"t2", "t3", "elsewhere", "t1"}));
  // Once the linked worktree is removed, "elsewhere" is still listed.
  git(repo(), {"worktree", "remove", linked.string()});
  EXPECT_EQ(ids(call("list_project_agent_threads", {{"path", repo().string()}})),
            (std::vector<std::string>{"t2", "t3", "elsewhere", "t1"}));
}

TEST_F(ChatThreads, ListingsAreRefusedWhereNoOpenRepositoryIs) {
  open_repository(repo());
  const fs::path linked = add_worktree("linked", "feature");
  // While this reservation lives, which is until the end of the test, listings of the linked
  // worktree are refused.
  WorktreeRemovals removal(core());
  ASSERT_TRUE(removal.reserve(linked).has_value());
  struct Case {
    std::string command;
    object args;
    std::string error;
  };
  const Case cases[] = {
      {"list_agent_threads", {{"path", (folder() / "nowhere").string()}}, not_open},
      {"list_agent_threads", {{"path", linked.string()}}, "This worktree is being removed. Wait for deletion to finish."},
      {"list_project_agent_threads", {{"path", (folder() / "nowhere").string()}}, not_open},
      {"list_agent_threads", {}, "invalid args `path` for command `list_agent_threads`: "},
      {"list_project_agent_threads", {{"path", 7}}, "invalid args `path` for command `list_project_agent_threads`: "},
  };
  for (const Case& c : cases) {
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer) << c.command;
    EXPECT_TRUE(text(answer.error()).starts_with(c.error)) << c.command << ": " << text(answer.error());
  }
}

TEST_F(ChatThreads, AnEngineThatFailedAtStartUpAnswersItsText) {
  open_repository(repo());
  create_thread(repo(), "t1");
  // After the engine is marked failed, every command below that needs it answers this text instead
  // of running.
  engine_failed("The chat engine has not started.");
  const object cases[] = {
      {{"path", repo().string()}},
  };
  for (const char* command : {"list_agent_threads", "list_project_agent_threads"})
    EXPECT_EQ(error(call(command, cases[0])), "The chat engine has not started.") << command;
  EXPECT_EQ(error(create({})), "The chat engine has not started.");
  EXPECT_EQ(error(rename(repo(), "t1", "New")), "The chat engine has not started.");
  EXPECT_EQ(error(open("t1").second), "The chat engine has not started.");
  // Closing a subscription still answers null while the engine is failed.
  EXPECT_EQ(close("t1", 1).value(), value(nullptr));
}

TEST_F(ChatThreads, ANewThreadIsMadeOnTheOpenWorktreeWithTheWindowsChoices) {
  open_repository(repo());
  // The window's spelling and the engine's.
  const std::pair<std::string, std::string> modes[] = {{"approval_required", "approval-required"},
                                                       {"auto_accept_edits", "auto-accept-edits"},
                                                       {"auto", "auto"},
                                                       {"full_access", "full-access"}};
  for (const auto& [mode, engine_mode] : modes) {
    SCOPED_TRACE(mode);
    // The path with a trailing "//" still names the open repository.
    auto answer = create({{"path", repo().string() + "//"},
                          {"mode", mode},
                          {"model", object{{"model", "opus"}, {"options", object{{"thinking", "on"}, {"effort", "high"}}}}}});
    ASSERT_TRUE(answer) << text(answer.error());
    const object& row = answer->as_object();
    const std::string id(row.at("id").as_string());
    EXPECT_TRUE(test_support::is_uuid_v4(id)) << id;
    EXPECT_EQ(row.at("title"), value("New chat"));
    EXPECT_EQ(row.at("providerInstanceId"), value("claude"));
    EXPECT_EQ(row.at("runtimeMode"), value(engine_mode));
    EXPECT_EQ(row.at("interactionMode"), value("default"));
    EXPECT_EQ(row.at("createdBy"), value("user"));
    EXPECT_EQ(row.at("creationSource"), value("web"));
    // The worktree as the repository was opened.
    EXPECT_EQ(row.at("worktreePath"), value(repo().string()));
    EXPECT_FALSE(row.contains("branch") && !row.at("branch").is_null());
    // The options object becomes an array of id/value pairs. Effort comes before thinking here,
    // though the window sent thinking first.
    EXPECT_EQ(boost::json::serialize(row.at("modelSelection")),
              R"({"instanceId":"claude","model":"opus","options":[{"id":"effort","value":"high"},{"id":"thinking","value":"on"}]})");
    // Its command id is "create-" and the thread id.
    auto engine = chat().engine();
    // The creation's receipt is stored under "create-" plus the new id.
    auto receipt = run(engine.accepted("create-" + id));
    ASSERT_TRUE(receipt.has_value());
    EXPECT_TRUE(receipt->has_value());
  }
  EXPECT_EQ(error(create({{"path", (folder() / "nowhere").string()}})), not_open);
  // An unknown mode, or a model object without a "model" key, is refused as invalid arguments.
  EXPECT_TRUE(error(create({{"mode", "careful"}})).starts_with("invalid args `mode` for command `create_agent_thread`"));
  EXPECT_TRUE(error(create({{"model", object{{"name", "x"}}}})).starts_with("invalid args `model`"));
}

TEST_F(ChatThreads, AThreadIdIsTheCreationsKey) {
  open_repository(repo());
  // The command id is "create-" (7 characters) plus the thread id. 73 letters make 80, the limit,
  // so the id is accepted; one more letter makes 81 and is refused.
  const std::string seventy_three(73, 'a');
  struct Case {
    std::string thread_id;
    std::string error;  // "" when created
  };
  const Case cases[] = {
      {"my-thread-1", ""},
      {seventy_three, ""},
      {seventy_three + "b", "A command id is 1 to 80 letters, digits, or hyphens."},
      {"with_underscore", "A command id is 1 to 80 letters, digits, or hyphens."},
      {"with space", "A command id is 1 to 80 letters, digits, or hyphens."},
  };
  for (const Case& c : cases) {
    auto answer = create({{"threadId", c.thread_id}});
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.thread_id << ": " << text(answer.error());
      EXPECT_EQ(answer->at("id"), value(c.thread_id));
    } else {
      EXPECT_EQ(error(answer), c.error) << c.thread_id;
    }
  }
  // Again with the same arguments: the same thread, answered from the receipt.
  const auto first = create({{"threadId", "again"}});
  ASSERT_TRUE(first);
  const auto second = create({{"threadId", "again"}});
  ASSERT_TRUE(second) << text(second.error());
  EXPECT_EQ(*second, *first);
  // The same thread id with a different model is a different command under a used id, so it is
  // refused.
  EXPECT_EQ(error(create({{"threadId", "again"}, {"model", object{{"model", "opus"}}}})),
            "The command id create-again was already used for another command.");
  // The refused creations made no thread. The rest are listed newest first.
  EXPECT_EQ(ids(call("list_agent_threads", {{"path", repo().string()}})),
            (std::vector<std::string>{"again", seventy_three, "my-thread-1"}));
}

// Four threads create the same id at once. Every answer succeeds and equals the first, and only
// one thread exists afterwards.
TEST_F(ChatThreads, TwoCreationsAtOnceMakeOneThread) {
  open_repository(repo());
  std::vector<std::thread> callers;
  std::mutex m;
  std::vector<shell::Answer> answers;
  for (int i = 0; i < 4; ++i) {
    // Each caller shares answers by reference, so the push is guarded by m.
    callers.emplace_back([&] {
      auto answer = create({{"threadId", "same"}});
      std::lock_guard lock(m);
      answers.push_back(std::move(answer));
    });
  }
  for (auto& c : callers) c.join();
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << text(answer.error());
    EXPECT_EQ(*answer, answers[0]);
  }
  EXPECT_EQ(ids(call("list_agent_threads", {{"path", repo().string()}})), (std::vector<std::string>{"same"}));
}

TEST_F(ChatThreads, ANamingBranchMustStillBeTheWorktreesBranch) {
  // The chat worktree's branch is the naming branch used below. Both folders are opened.
  const fs::path chat_worktree = add_worktree("chat", "van/0a1b2c3d");
  open_repository(chat_worktree);
  open_repository(repo());
  struct Case {
    fs::path path;
    std::string branch;
    std::string error;                  // "" when created
    std::optional<std::string> stored;  // the row's branch
  };
  // A naming branch must equal the current branch of the worktree at the path. On repo() with
  // "main" the thread is created, but no branch is stored. A branch from another worktree, or one
  // that no longer matches, is refused.
  const Case cases[] = {
      {chat_worktree, "van/0a1b2c3d", "", "van/0a1b2c3d"},
      // The user's own branch is not the thread's to rename: created without one.
      {repo(), "main", "", std::nullopt},
      {repo(), "van/0a1b2c3d", "The chat branch changed.", std::nullopt},
      {chat_worktree, "van/ffffffff", "The chat branch changed.", std::nullopt},
  };
  for (const Case& c : cases) {
    auto answer = create({{"path", c.path.string()}, {"namingBranch", c.branch}});
    if (!c.error.empty()) {
      EXPECT_EQ(error(answer), c.error) << c.branch;
      continue;
    }
    ASSERT_TRUE(answer) << text(answer.error());
    const value* branch = answer->as_object().if_contains("branch");
    EXPECT_EQ(branch && branch->is_string() ? std::optional<std::string>(branch->as_string()) : std::nullopt,
              c.stored)
        << c.branch;
  }
  // A detached HEAD leaves the worktree on no branch, so the naming branch that worked before is
  // now refused.
  git(chat_worktree, {"switch", "-q", "--detach"});
  EXPECT_EQ(error(create({{"path", chat_worktree.string()}, {"namingBranch", "van/0a1b2c3d"}})),
            "The chat branch changed.");
  // Nothing was made by the refusals.
  EXPECT_EQ(ids(call("list_project_agent_threads", {{"path", repo().string()}})).size(), 2u);
}

TEST_F(ChatThreads, RenamingChangesOnlyTheTitleOfAThreadOfThisProject) {
  const fs::path linked = add_worktree("linked", "feature");
  const fs::path other = folder() / "other";
  git_test::repo_with_commit(other);
  open_repository(repo());
  open_repository(linked);
  open_repository(other);
  const auto before = create_thread(repo(), "t1");
  create_thread(other, "foreign");

  // The rename goes through the linked worktree's path, yet it reaches t1 of repo(). The title is
  // trimmed and the worktreePath stays repo().
  auto renamed = rename(linked, "t1", "  Login page  ");
  ASSERT_TRUE(renamed) << text(renamed.error());
  EXPECT_EQ(renamed->at("title"), value("Login page"));
  EXPECT_EQ(renamed->at("id"), value("t1"));
  EXPECT_EQ(renamed->at("worktreePath"), value(repo().string()));
  EXPECT_NE(renamed->at("updatedAt"), agent::engine::contract::to_json_value(before).at("updatedAt"));

  struct Case {
    fs::path path;
    std::string thread;
    std::string title;
    std::string error;
  };
  // A title equal to the current one after trimming changes nothing. A blank title is refused. A
  // thread of another project, a path of another project and an unknown thread all get the same
  // "does not belong" text.
  const Case cases[] = {
      {repo(), "t1", "Login page", "Nothing to change."},
      {repo(), "t1", "\tLogin page ", "Nothing to change."},
      {repo(), "t1", "  ", "A thread needs a title."},
      {other, "t1", "Elsewhere", "The chat does not belong to this open project."},
      {repo(), "foreign", "Mine", "The chat does not belong to this open project."},
      {repo(), "nobody", "Title", "The chat does not belong to this open project."},
      {folder() / "nowhere", "t1", "Title", not_open},
  };
  for (const Case& c : cases) EXPECT_EQ(error(rename(c.path, c.thread, c.title)), c.error) << c.path << " " << c.title;
  // The refused rename left the other project's thread untouched.
  EXPECT_EQ(run(chat().shell("foreign")).value().title, "New chat");
}

TEST_F(ChatThreads, AnOpenedThreadStreamsItsSnapshotThenEveryCommittedEvent) {
  open_repository(repo());
  create_thread(repo(), "t1");
  // The answer is the subscription number. The channel first receives a snapshot, then a
  // "synchronized" marker.
  auto [channel, answer] = open("t1");
  ASSERT_TRUE(answer) << text(answer.error());
  ASSERT_TRUE(answer->is_number());
  ASSERT_TRUE(channels().wait_for(channel, 2));
  auto messages = channels().messages(channel);
  ASSERT_EQ(messages.size(), 2u);
  const object& snapshot = messages[0].as_object();
  EXPECT_EQ(snapshot.at("kind"), value("snapshot"));
  EXPECT_FALSE(snapshot.contains("historyCursor"));
  EXPECT_FALSE(snapshot.contains("hasMoreHistory"));
  EXPECT_EQ(snapshot.at("projection").at("thread").at("id"), value("t1"));
  // Events that follow the snapshot must carry sequences above this one.
  const auto snapshot_sequence = snapshot.at("snapshotSequence").to_number<std::uint64_t>();
  EXPECT_EQ(boost::json::serialize(messages[1]), R"({"kind":"synchronized"})");

  ASSERT_TRUE(rename(repo(), "t1", "First"));
  ASSERT_TRUE(rename(repo(), "t1", "Second"));
  // Two renames add two events, for four messages in all.
  ASSERT_TRUE(channels().wait_for(channel, 4));
  messages = channels().messages(channel);
  ASSERT_EQ(messages.size(), 4u);
  std::uint64_t last = snapshot_sequence;
  for (std::size_t i = 2; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].at("kind"), value("event"));
    const auto sequence = messages[i].at("sequence").to_number<std::uint64_t>();
    EXPECT_GT(sequence, last);
    last = sequence;
  }
  EXPECT_EQ(messages[3].at("event").at("payload").at("title"), value("Second"))
      << boost::json::serialize(messages[3]);
}

TEST_F(ChatThreads, StreamOrderHoldsUnderConcurrentCommands) {
  open_repository(repo());
  create_thread(repo(), "t1");
  auto [channel, answer] = open("t1");
  ASSERT_TRUE(answer) << text(answer.error());
  ASSERT_TRUE(channels().wait_for(channel, 2));
  const auto snapshot_sequence = channels().messages(channel)[0].at("snapshotSequence").to_number<std::uint64_t>();

  // Renames from several callers at once, and threads of other worktrees changing meanwhile.
  constexpr int kCallers = 6;
  constexpr int kEach = 5;
  std::vector<std::thread> callers;
  // Six callers each rename t1 five times, for 30 events on t1, while creating threads of their
  // own. The channel should hold 2 + 30 = 32 messages, since the side threads send nothing to t1's
  // channel.
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([this, c] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(rename(repo(), "t1", "title " + std::to_string(c) + "-" + std::to_string(i)));
        create_thread(repo(), "side-" + std::to_string(c) + "-" + std::to_string(i));
      }
    });
  }
  for (auto& c : callers) c.join();
  ASSERT_TRUE(channels().wait_for(channel, 2 + kCallers * kEach));

  // What the channel got is exactly the thread's stored events after the snapshot, in order.
  std::vector<std::uint64_t> stored;
  std::mutex m;
  // Replays t1's stored events after the snapshot's sequence. The subscriber returns true to keep
  // receiving, and the replay subscription is closed once run returns.
  auto replay = run(chat().open_thread("t1", snapshot_sequence, [&](const agent::engine::contract::ThreadStreamItem& item) {
    if (const auto* event = std::get_if<agent::engine::contract::stream::Event>(&item)) {
      std::lock_guard lock(m);
      stored.push_back(event->sequence);
    }
    return true;
  }));
  ASSERT_TRUE(replay.has_value()) << replay.error();
  chat().close_thread("t1", *replay);
  // Exactly 30 events were stored, one per rename, so the side creations added none to t1.
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kCallers * kEach));
  EXPECT_EQ(event_sequences(channel), stored);
}

TEST_F(ChatThreads, EachOpeningIsItsOwnSubscriptionAndClosingEndsOnlyIt) {
  open_repository(repo());
  create_thread(repo(), "t1");
  create_thread(repo(), "t2");
  auto [first, first_answer] = open("t1");
  auto [second, second_answer] = open("t1");
  ASSERT_TRUE(first_answer && second_answer);
  // Two openings of one thread get distinct subscription numbers.
  EXPECT_NE(*first_answer, *second_answer);
  ASSERT_TRUE(channels().wait_for(first, 2) && channels().wait_for(second, 2));

  ASSERT_TRUE(rename(repo(), "t1", "One"));
  ASSERT_TRUE(channels().wait_for(first, 3) && channels().wait_for(second, 3));

  // Closings that match nothing change nothing.
  const auto unknown = first_answer->to_number<std::uint64_t>() + second_answer->to_number<std::uint64_t>() + 100;
  EXPECT_EQ(close("t1", unknown).value(), value(nullptr));
  EXPECT_EQ(close("t2", *first_answer).value(), value(nullptr));
  EXPECT_EQ(close("nobody", *first_answer).value(), value(nullptr));
  ASSERT_TRUE(rename(repo(), "t1", "Two"));
  ASSERT_TRUE(channels().wait_for(first, 4) && channels().wait_for(second, 4));

  EXPECT_EQ(close("t1", *first_answer).value(), value(nullptr));
  // Closing an already closed subscription answers null again.
  EXPECT_EQ(close("t1", *first_answer).value(), value(nullptr));
  ASSERT_TRUE(rename(repo(), "t1", "Three"));
  ASSERT_TRUE(channels().wait_for(second, 5));
  // The first channel stopped at four messages, so "Three" reached only the second.
  EXPECT_EQ(channels().messages(first).size(), 4u);
  EXPECT_EQ(channels().messages(second).back().at("event").at("payload").at("title"), value("Three"));

  // A subscription given as a string, or as a negative number, is refused.
  EXPECT_TRUE(error(close("t1", "1")).starts_with("invalid args `subscription` for command `close_agent_thread`"));
  EXPECT_TRUE(error(close("t1", -1)).starts_with("invalid args `subscription`"));
}

TEST_F(ChatThreads, AChannelWhosePageWentAwayIsDropped) {
  open_repository(repo());
  create_thread(repo(), "t1");
  auto [gone, gone_answer] = open("t1");
  auto [kept, kept_answer] = open("t1");
  ASSERT_TRUE(gone_answer && kept_answer);
  ASSERT_TRUE(channels().wait_for(gone, 2) && channels().wait_for(kept, 2));

  // With the channel closed, the rename's event cannot be delivered. The subscription ends at that
  // event, so after reopening, "Two" does not arrive either and the channel keeps two messages.
  channels().close(gone);
  ASSERT_TRUE(rename(repo(), "t1", "One"));
  ASSERT_TRUE(channels().wait_for(kept, 3));
  // The page is back, but its subscription ended at the first item it could not take.
  channels().reopen(gone);
  ASSERT_TRUE(rename(repo(), "t1", "Two"));
  ASSERT_TRUE(channels().wait_for(kept, 4));
  EXPECT_EQ(channels().messages(gone).size(), 2u);
  // Closing a subscription that was already dropped still answers null.
  EXPECT_EQ(close("t1", *gone_answer).value(), value(nullptr));

  // A page that is gone before the snapshot: nothing is sent and nothing stays registered.
  auto [early, early_answer] = [&] {
    // The channel that open will use next is closed beforehand. The opening succeeds, but its
    // snapshot cannot be sent.
    channels().close(next_channel());
    return open("t1");
  }();
  ASSERT_TRUE(early_answer) << text(early_answer.error());
  channels().reopen(early);
  ASSERT_TRUE(rename(repo(), "t1", "Three"));
  ASSERT_TRUE(channels().wait_for(kept, 5));
  EXPECT_TRUE(channels().messages(early).empty());
}

TEST_F(ChatThreads, OpeningFindsTheThreadsOfOpenProjectsOnly) {
  open_repository(repo());
  const fs::path removed = add_worktree("removed", "gone");
  const fs::path other = folder() / "other";
  git_test::repo_with_commit(other);
  create_thread(removed, "remembered");
  create_thread(other, "closed-project");
  // The project is listed while the worktree still exists, then the worktree is removed. Its
  // thread can still be opened afterwards.
  ASSERT_TRUE(call("list_project_agent_threads", {{"path", repo().string()}}));
  git(repo(), {"worktree", "remove", removed.string()});

  auto [remembered, remembered_answer] = open("remembered");
  ASSERT_TRUE(remembered_answer) << text(remembered_answer.error());
  ASSERT_TRUE(channels().wait_for(remembered, 2));

  struct Case {
    std::string thread;
    std::string error;
  };
  const Case cases[] = {
      {"nobody", "Unknown thread."},
      {"closed-project", "The chat does not belong to an open project."},
  };
  for (const Case& c : cases) {
    auto [channel, answer] = open(c.thread);
    EXPECT_EQ(error(answer), c.error);
    // The short wait lets a late message arrive before the test checks that the refused opening
    // sent nothing.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(channels().messages(channel).empty()) << c.thread;
  }
  // Without an "events" argument, or with a number that is no channel this call carries, the
  // opening is refused.
  auto missing = call("open_agent_thread", {{"threadId", "remembered"}});
  EXPECT_TRUE(error(missing).starts_with("invalid args `events` for command `open_agent_thread`")) << error(missing);
  auto not_a_channel = call("open_agent_thread", {{"threadId", "remembered"}, {"events", 3}});
  EXPECT_TRUE(error(not_a_channel).starts_with("invalid args `events`")) << error(not_a_channel);
}

TEST_F(ChatThreads, AnAgentsTurnStreamsInOrderToItsEnd) {
  fake_agent::Scenario scenario(provider_steps());
  use_claude(scenario);
  open_repository(repo());
  auto created = create({{"threadId", "t1"}});
  ASSERT_TRUE(created) << text(created.error());
  auto [channel, answer] = open("t1");
  ASSERT_TRUE(answer) << text(answer.error());
  ASSERT_TRUE(channels().wait_for(channel, 2));
  const auto snapshot_sequence = channels().messages(channel)[0].at("snapshotSequence").to_number<std::uint64_t>();

  agent::engine::host::NewMessage message;
  message.thread_id = "t1";
  message.text = "Hello";
  message.message_id = "m1";
  // Sent as the window. The fake turn ends at once, so the thread's status should reach completed.
  auto sent = run(chat().send_message(std::move(message), agent::engine::policy::Caller::Window));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(wait_status("t1", agent::engine::contract::ShellThreadStatus::completed));

  // The run's last event reached the channel too; sequences rise, none repeated.
  std::vector<std::uint64_t> sequences;
  bool ended = false;
  // The row can show completed before the run's final event reaches the channel. The loop polls
  // for up to 20s until a run.updated event with status completed is seen.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    sequences = event_sequences(channel);
    const auto messages = channels().messages(channel);
    for (const auto& m : messages) {
      if (m.at("kind") != "event") continue;
      const auto& event = m.at("event").as_object();
      if (event.at("type") == "run.updated" && event.at("payload").at("status") == "completed") ended = true;
    }
    if (ended) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ended);
  ASSERT_GE(sequences.size(), 2u);
  std::uint64_t last = snapshot_sequence;
  for (std::uint64_t sequence : sequences) {
    EXPECT_GT(sequence, last);
    last = sequence;
  }
  std::vector<std::string> kinds;
  for (const auto& m : channels().messages(channel)) kinds.emplace_back(m.at("kind").as_string());
  EXPECT_EQ(kinds[0], "snapshot");
  EXPECT_EQ(kinds[1], "synchronized");
  // After the first two messages, no further snapshot is sent, only events.
  EXPECT_EQ(std::set<std::string>(kinds.begin() + 2, kinds.end()).count("snapshot"), 0u);
}

// Everything written to a pipe, read on a thread of its own until the writing end closes.
class PipeReader {
 public:
  // The reading thread appends until read returns 0 at end of file, or a negative value on error,
  // then closes its end. text_ is declared before thread_, so it exists before the thread starts.
  explicit PipeReader(int fd)
      : thread_([this, fd] {
          char buffer[16 * 1024];
          for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text_.append(buffer, static_cast<std::size_t>(n));
          ::close(fd);
        }) {}
  std::vector<std::string> lines() {
    // The join waits until the writing end is closed. Calling lines() before that would block, and
    // text_ is read only after the join.
    thread_.join();
    std::vector<std::string> out;
    std::size_t at = 0;
    // Splits on '\n'. Trailing text after the last newline is dropped.
    for (std::size_t nl; (nl = text_.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text_.substr(at, nl - at));
    return out;
  }

 private:
  std::string text_;
  std::thread thread_;
};

// A page that opens a thread through the bridge gets the snapshot line byte for byte as the whole
// message written into one string makes it, though it streams in pieces far smaller than the
// snapshot: odd characters, invalid UTF-8 and a text longer than a piece included.
TEST_F(ChatThreads, TheSnapshotStreamedToTheBridgeIsTheLineOfTheWholeMessage) {
  // The assistant's reply holds quotes, a backslash, control characters, DEL, accented and emoji
  // characters and U+2028, so the snapshot has to escape all of them.
  fake_agent::Scenario scenario(provider_test::lines_of(std::string(provider_test::claude_opening) + R"(
{"expect":{"type":"user"}}
{"send":{"type":"assistant","message":{"id":"a-1","content":[{"type":"text","text":"quote \" back\\slash\n tab\t ctl\u0001\u001f del\u007f é 😀 \u2028 end"}]}}}
{"send":{"type":"result","subtype":"success","usage":{"input_tokens":1,"output_tokens":1}}}
)"));
  use_claude(scenario);
  open_repository(repo());
  auto created = create({{"threadId", "t1"}});
  ASSERT_TRUE(created) << text(created.error());
  agent::engine::host::NewMessage message;
  message.thread_id = "t1";
  message.message_id = "m1";
  // The user text adds the invalid bytes \xff\xfe, a cut-off three-byte sequence and 3000 'x's, so
  // the message is longer than one 256-byte piece.
  message.text = "odd \"text\" \\ \n\t\x01\x1f \x7f é 😀 \xff\xfe cut \xe2\x82 " + std::string(3000, 'x') + " end";
  auto sent = run(chat().send_message(std::move(message), agent::engine::policy::Caller::Window));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(wait_status("t1", agent::engine::contract::ShellThreadStatus::completed));

  // The message as the page got it before it streamed: the item written whole into one string.
  // The thread may still take a last update after its run completed: wait until two snapshots agree.
  const auto whole_snapshot = [&] {
    std::string whole;
    // Keeps the snapshot item, serialized whole by to_json, and ignores any other items.
    agent::engine::dispatch::Subscriber keep = [&](const agent::engine::contract::ThreadStreamItem& item) {
      if (std::holds_alternative<agent::engine::contract::stream::Snapshot>(item))
        whole = agent::engine::contract::to_json(item);
      return true;
    };
    auto subscribed = run(chat().open_thread("t1", std::nullopt, std::move(keep)));
    if (subscribed) chat().close_thread("t1", *subscribed);
    return whole;
  };
  std::string whole = whole_snapshot();
  // Up to 50 tries, 100ms apart, stopping at the first two equal snapshots in a row.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto again = whole_snapshot();
    if (again == whole) break;
    whole = std::move(again);
  }
  // The 3000 'x's alone make the snapshot longer than 3000 bytes.
  ASSERT_GT(whole.size(), 3000u);
  EXPECT_NE(whole.find(R"(\u0001\u001f)"), std::string::npos);
  EXPECT_NE(whole.find("\xef\xbf\xbd"), std::string::npos) << "invalid UTF-8 became U+FFFD";

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  PipeReader reader(fds[0]);
  // The bridge output writes into the pipe in pieces of at most 256 bytes, using two buffers.
  auto output = std::make_shared<shell::bridge::Output>(os::Fd(fds[1]), shell::bridge::LinePieces{.bytes = 256, .buffers = 2});
  auto writer = std::make_shared<const shell::Channel::WriterSink>(
      [output](std::uint64_t channel, const shell::Channel::Message& message) {
        shell::bridge::write_channel_message(*output, channel, message);
      });
  // The writer sends this channel's messages through the bridge output instead of the recording
  // channels.
  auto [channel, answer] = call_with_channel("open_agent_thread", {{"threadId", "t1"}}, "events", writer);
  ASSERT_TRUE(answer) << text(answer.error());
  // The subscription is closed and then the output is ended. That closes the writing end, which
  // lets the reader's read return 0.
  ASSERT_TRUE(close("t1", *answer));
  output->end();

  const auto lines = reader.lines();
  ASSERT_GE(lines.size(), 2u);
  // Each line wraps one message as {"channel":N,"message":...}, so the snapshot line must be the
  // prefix, the whole snapshot and a closing brace.
  const std::string head = R"({"channel":)" + std::to_string(channel) + R"(,"message":)";
  EXPECT_EQ(lines[0], head + whole + "}");
  EXPECT_EQ(lines[1], head + R"({"kind":"synchronized"}})");
}


// A remote browser's streams: the same declarations run for a remote caller on its connection.
class RemoteThreadStreams : public ChatThreads {
 protected:
  // Every command is registered on a router of the fixture's own, used by the remote calls.
  RemoteThreadStreams() { register_all(router_); }

  // One call as a remote browser on `connection` sends it.
  shell::Answer remote(const remote::Connection& connection, const std::string& command, object args) {
    shell::Invocation invocation;
    invocation.command = command;
    invocation.body = value(std::move(args));
    invocation.channels = connection.channel_sink();
    invocation.channels_open = connection.channel_open();
    // The invocation carries the connection's channel sink and opener, and runs as Caller::Remote
    // with the connection. An empty result means no handler was found.
    auto answer =
        run(router_.run(app(), invocation, agent::engine::policy::Caller::Remote, &connection));
    if (!answer) throw std::runtime_error(command + " has no handler");
    return std::move(*answer);
  }
  // What the session loop takes next.
  value next(const remote::Connection& connection) {
    // next() runs on the runtime's executor. The test gives up after 20s, and an empty result
    // means the connection is closing.
    auto taking = boost::asio::co_spawn(runtime().executor(), connection.next(), boost::asio::use_future);
    if (taking.wait_for(20s) != std::future_status::ready) throw std::runtime_error("nothing came");
    auto got = taking.get();
    if (!got) throw std::runtime_error("the connection is closing");
    return std::move(*got);
  }
  // The next `count` messages, each as its channel id and item kind, sorted (the subscribers of one
  // item get it in no particular order).
  std::vector<std::pair<std::uint64_t, std::string>> take(const remote::Connection& connection, std::size_t count) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    while (out.size() < count) {
      const value message = next(connection);
      out.emplace_back(message.at("id").to_number<std::uint64_t>(), std::string(message.at("data").at("kind").as_string()));
    }
    // Sorting removes the order between channels, so only the set of (channel, kind) pairs is
    // compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Whether nothing more was queued: a value sent now is the next one taken.
  bool nothing_more(const remote::Connection& connection) {
    // A marker sent now is taken first only if nothing else was queued before it.
    return connection.send(value("marker")) && next(connection) == value("marker");
  }

  Router router_;
  std::mutex released_mutex_;
  std::vector<std::pair<std::string, std::uint64_t>> released_;
  // Records each released (thread, subscription) pair, then closes that subscription in the core.
  // The mutex guards released_, which the tests read as well.
  remote::ReleaseSubscription release_ = [this](const shell::App&, const std::string& thread_id,
                                                std::uint64_t subscription) {
    {
      std::lock_guard lock(released_mutex_);
      released_.emplace_back(thread_id, subscription);
    }
    close_chat_subscription(core(), thread_id, subscription);
  };
};

TEST_F(RemoteThreadStreams, ASubscriptionLivesOnTheConnectionThatOpenedIt) {
  open_repository(repo());
  create_thread(repo(), "t1");
  remote::Connection connection(app(), release_);
  remote::Connection other(app(), release_);
  // The browser's number names the channel; the stream comes before the answer.
  auto opened = remote(connection, "open_agent_thread", {{"threadId", "t1"}, {"events", 7}});
  ASSERT_TRUE(opened) << text(opened.error());
  const std::uint64_t subscription = opened->to_number<std::uint64_t>();
  auto kept = remote(connection, "open_agent_thread", {{"threadId", "t1"}, {"events", 8}});
  ASSERT_TRUE(kept) << text(kept.error());
  using Seen = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(take(connection, 4), (Seen{{7, "snapshot"}, {7, "synchronized"}, {8, "snapshot"}, {8, "synchronized"}}));
  EXPECT_TRUE(nothing_more(connection));

  // Another browser, or another thread id, cannot end it.
  EXPECT_EQ(remote(other, "close_agent_thread", {{"threadId", "t1"}, {"subscription", subscription}}).value(), value(nullptr));
  EXPECT_EQ(remote(connection, "close_agent_thread", {{"threadId", "t2"}, {"subscription", subscription}}).value(),
            value(nullptr));
  ASSERT_TRUE(rename(repo(), "t1", "One"));
  EXPECT_EQ(take(connection, 2), (Seen{{7, "event"}, {8, "event"}}));

  // Its own connection ends it in the engine: no item reaches it any more.
  EXPECT_EQ(remote(connection, "close_agent_thread", {{"threadId", "t1"}, {"subscription", subscription}}).value(),
            value(nullptr));
  ASSERT_TRUE(rename(repo(), "t1", "Two"));
  EXPECT_EQ(take(connection, 1), (Seen{{8, "event"}}));
  EXPECT_TRUE(nothing_more(connection));
  {
    std::lock_guard lock(released_mutex_);
    EXPECT_EQ(released_, (std::vector<std::pair<std::string, std::uint64_t>>{{"t1", subscription}}));
    released_.clear();
  }
  // The socket's end releases what is left, once.
  connection.close();
  connection.close();
  other.close();
  std::lock_guard lock(released_mutex_);
  EXPECT_EQ(released_, (std::vector<std::pair<std::string, std::uint64_t>>{{"t1", kept->to_number<std::uint64_t>()}}));
}

TEST_F(RemoteThreadStreams, AStreamOpenedAsTheSocketClosesIsReleasedAtOnce) {
  open_repository(repo());
  create_thread(repo(), "t1");
  remote::Connection connection(app(), release_);
  // The connection is closed before the opening, so the opening still answers but its subscription
  // is released straight away.
  connection.close();
  auto opened = remote(connection, "open_agent_thread", {{"threadId", "t1"}, {"events", 7}});
  ASSERT_TRUE(opened) << text(opened.error());
  std::lock_guard lock(released_mutex_);
  EXPECT_EQ(released_, (std::vector<std::pair<std::string, std::uint64_t>>{{"t1", opened->to_number<std::uint64_t>()}}));
}

}  // namespace
}  // namespace commands_chat_threads_test
}  // namespace commands

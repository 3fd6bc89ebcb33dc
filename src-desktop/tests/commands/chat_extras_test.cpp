// The chat commands on a thread as a whole and on what it left behind, through the router and the
// bodies, against a real chat (SQLite file), a real git repository and the fake Claude: archiving,
// the usage-limit recovery, agent links, attachment reads, turn changes and pull-request links.

#include "commands/chat_extras.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/observation.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/thread.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/contract/turn_item.hpp"
#include "agent/engine/ids.hpp"
#include "agent/engine/provider/agent_steps.hpp"
#include "agent/model/response.hpp"
#include "agent/model/uploads.hpp"
#include "commands/chat_fixture.hpp"
#include "commands/chat_frame.hpp"
#include "git/repo_fixture.hpp"
#include "model/repository.hpp"
#include "storage/database.hpp"
#include "support/fake_agent.hpp"

namespace commands::chat {
namespace {

namespace fs = std::filesystem;
namespace contract = agent::engine::contract;
using agent::engine::time::DateTimeUtc;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using commands_test::text;
using git_test::git;
using git_test::write_file;

// The failure text of an answer, or "" for a success.
std::string error_of(const shell::Answer& answer) { return answer ? std::string() : text(answer.error()); }
// The overload for the bodies called directly, whose failures are plain strings; like the one
// above it gives "" on success, so every case table can compare a single error field whether the
// call went through the router or straight to a body.
template <class T>
std::string error_of(const std::expected<T, std::string>& outcome) {
  return outcome ? std::string() : outcome.error();
}

// The fake Claude's turn: it asks to run a tool, waits for the answer, then ends the turn.
constexpr std::string_view approval_turn = R"(
{"expect_keep":{"type":"control_request","request":{"subtype":"initialize"}},"keep":["request_id"]}
{"send":{"type":"control_response","response":{"subtype":"success","request_id":"$request_id","response":{"models":[{"value":"haiku","displayName":"Haiku"}]}}}}
{"expect":{"type":"user"}}
{"send":{"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"tu_1","name":"Bash","input":{"command":"make"}}]}}}
{"send":{"type":"control_request","request_id":"cli-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"make"},"tool_use_id":"tu_1"}}}
{"expect":{"type":"control_response"}}
{"send":{"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu_1","content":"built"}]}}}
{"send":{"type":"result","subtype":"success","usage":{"input_tokens":3,"output_tokens":2}}}
)";

// The fake Claude's turn that stops at the usage limit, which resets on 2100-01-01.
constexpr std::string_view limited_turn = R"(
{"expect_keep":{"type":"control_request","request":{"subtype":"initialize"}},"keep":["request_id"]}
{"send":{"type":"control_response","response":{"subtype":"success","request_id":"$request_id","response":{"models":[{"value":"haiku","displayName":"Haiku"}]}}}}
{"expect":{"type":"user"}}
{"send":{"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"five_hour","resetsAt":4102444800}}}
{"send":{"type":"result","subtype":"success","is_error":true,"terminal_reason":"blocking_limit","result":"Limit reached"}}
)";

// The reset time as the thread row is expected to show it in usageLimitResetAt; the recovery cases
// send it back as resetAt, so it must match the reset the limited turn reports or the engine would
// judge a different limit.
const std::string limit_reset = "2100-01-01T00:00:00.000Z";

// What the system opener was handed, from any thread; it fails while `failure` is set.
struct OpenerLog {
  // Guards the log and the read of `failure` inside the opener, which may run on a thread other
  // than the test's.
  std::mutex mutex;
  // Addresses handed to the opener since the last taken(), in the order they came.
  std::vector<std::string> opened;
  // While set, the opener returns this text as its error and records nothing; the link test
  // expects the text to reach the caller unchanged.
  std::optional<std::string> failure;

  // The returned opener captures this log by address, so the log has to outlive every core that
  // holds the opener; as a fixture member it lives as long as the test.
  window::Opener opener() {
    return [this](const std::string& address) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      if (failure) return std::unexpected(*failure);
      opened.push_back(address);
      return {};
    };
  }
  // Drains the log, so each case sees only the addresses opened since the previous call; cases
  // drain after every answer so that a refused case can assert that nothing was opened.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(opened, {});
  }
};

// Runs the chat commands against the shared fixture with the system opener swapped for a log, and
// adds helpers that drive one fake agent turn and read the engine's projection and the thread's
// stored row.
class ChatExtras : public commands_test::ChatFixture {
 protected:
  // Installed before any test body runs, so no command in these tests reaches the real system
  // opener.
  ChatExtras() { core().opener = opener_log.opener(); }

  // A turn's effects may still be at work when the test ends. Once the agents are stopped, the
  // runtime stops running tasks and the engine's storage thread finishes the jobs it was given
  // before the fixture destroys the runtime: a storage job that completed later would hand its
  // result to a runtime that is gone.
  // --- The engine's view ---------------------------------------------------------------------------

  contract::ThreadProjection projection(const std::string& thread_id) {
    // Throws rather than asserting, so it can be used inside helpers that return values and inside
    // eventually() predicates; both a failed read and an absent projection count as failures.
    agent::engine::dispatch::Engine engine = chat().engine();
    auto read = run(engine.projection(thread_id));
    if (!read || !*read) throw std::runtime_error("no projection of " + thread_id);
    return std::move(**read);
  }
  // The thread's shell serialized to JSON, which is the shape the commands answer with, so tests
  // can check that an answer is exactly the committed row.
  object row(const std::string& thread_id) {
    auto shell = run(chat().shell(thread_id));
    if (!shell) throw std::runtime_error(shell.error().message());
    return json::to_value(*shell).as_object();
  }
  // Throws when the answer failed or is not a JSON object, and puts the failure text in the
  // message so the test log shows why.
  static object object_of(const shell::Answer& answer) {
    if (!answer || !answer->is_object()) throw std::runtime_error("not an object: " + error_of(answer));
    return answer->as_object();
  }

  // --- A turn of the fake Claude -------------------------------------------------------------------

  // Sends a message; the fake Claude plays `steps` for it.
  void start_turn(const std::string& thread_id, std::string_view steps) {
    // Each turn replaces the previous scenario; it is kept as a member so log_of_agent can still
    // print what the fake agent saw once a wait has failed.
    scenario.emplace(provider_test::lines_of(steps));
    use_claude(*scenario);
    agent::engine::host::NewMessage message;
    message.thread_id = thread_id;
    message.text = "Build it";
    // A fixed message id is enough, because each test starts at most one turn per thread.
    message.message_id = "message-1";
    auto sent = run(chat().send_message(std::move(message), agent::engine::policy::Caller::Window));
    if (!sent) throw std::runtime_error("the message was not sent: " + sent.error().message());
  }
  // The id of the first request of the thread that waits for an answer, once there is one.
  std::string pending_request(const std::string& thread_id) {
    // The loop overwrites `found` for every pending request, so it ends on the last one in the
    // list; the tests call this only while a single request is pending.
    std::string found;
    // eventually() keeps retrying the predicate and gives false if it never holds, which turns a
    // request that never comes into an error carrying the agent's log rather than a hang.
    const bool seen = fake_agent::eventually([&] {
      for (const auto& request : projection(thread_id).runtime_requests)
        if (request.status == contract::RuntimeRequestStatus::pending) found = request.id;
      return !found.empty();
    });
    if (!seen) throw std::runtime_error("no request came; the agent saw: " + log_of_agent());
    return found;
  }
  // True once the newest run is neither in flight nor queued; a thread with no runs yet keeps the
  // wait going. Queued is checked on its own, so a run that has not started is not taken as
  // finished.
  bool run_ends(const std::string& thread_id) {
    return fake_agent::eventually([&] {
      auto runs = projection(thread_id).runs;
      return !runs.empty() && !contract::is_in_flight(runs.back().status) &&
             runs.back().status != contract::RunStatus::queued;
    });
  }
  // One serialized JSON entry per line, or "" when no turn was started.
  std::string log_of_agent() {
    std::string lines;
    if (scenario)
      for (const auto& entry : scenario->log()) lines += boost::json::serialize(entry) + "\n";
    return lines;
  }

  // Allows the agent's request as the answer command does: the answer is held for the agent under
  // the agent's own id of the request, then the engine resolves the request and delivers it.
  void allow(const std::string& thread_id, const std::string& request_id) {
    // A copy of the requests, so the iterator found below stays valid while the request's fields
    // are read.
    const auto requests = projection(thread_id).runtime_requests;
    const auto request = std::ranges::find(requests, request_id, &contract::RuntimeRequest::id);
    ASSERT_NE(request, requests.end());
    agent::model::RequestResponse answer;
    // The held answer carries the agent's own id for the request, not the engine's id, so the
    // request must have a native reference with an id.
    answer.request_id = *request->native_request_ref->native_id;
    answer.decision = agent::model::RequestDecision::allow;
    // The same command id ties the held answer to the respond command. The answer is held before
    // the command is dispatched, so it is already there when the engine resolves the request.
    const std::string id = command_id();
    chat().sessions().hold_response(request_id, id, std::move(answer));
    contract::command::RuntimeRequestRespond respond;
    respond.command_id = id;
    respond.thread_id = thread_id;
    respond.request_id = request_id;
    respond.decision = contract::ApprovalDecision::accept;
    agent::engine::dispatch::Engine engine = chat().engine();
    auto sent = run(engine.dispatch(contract::AgentCommand(std::move(respond)), Caller::Window));
    ASSERT_TRUE(sent) << sent.error().message();
  }

  // An open request of the thread's newest run, as the provider runtime records one, carrying an
  // MCP server's question with `url` as its link.
  void add_elicitation(const std::string& thread_id, const std::string& request_id, std::optional<std::string> url) {
    // The lambda captures thread_id, request_id and url by reference; that holds only because
    // observe is awaited through run() before this function returns. It reads the newest run, so
    // the thread needs at least one run with a root node.
    agent::engine::dispatch::ObserveFn make = [&](const contract::ThreadProjection& p, DateTimeUtc now) {
      const contract::Run& r = p.runs.back();
      contract::RuntimeRequest request;
      request.id = request_id;
      request.node_id = *r.root_node_id;
      // The native id differs from the engine's id, so a lookup that mixed up the two would not
      // find the request.
      request.native_request_ref = contract::ProviderRef{"claude", "native-" + request_id, {}, {}, {}};
      request.kind = contract::RuntimeRequestKind::mcp_elicitation;
      request.response_capability = contract::response_capability::Live{"session"};
      request.created_at = now;
      contract::RequestDetail detail;
      detail.body = agent::model::McpElicitation{.server = "docs", .message = "Sign in", .url = std::move(url)};
      contract::ApprovalRequestBody body;
      body.request_id = request_id;
      body.request_kind = contract::RuntimeRequestKind::mcp_elicitation;
      body.detail = std::move(detail);
      contract::TurnItem item;
      // The turn item's id is built from the request id, so each elicitation added to a thread
      // gets its own item instead of replacing the previous one.
      item.id = agent::engine::ids::join("turn-item", {"runtime-request", request_id});
      item.thread_id = thread_id;
      item.run_id = r.id;
      item.ordinal = 1000;
      item.status = contract::WorkStatus::waiting;
      item.updated_at = now;
      item.body = std::move(body);
      using Type = contract::DomainEventType;
      // Two observations inside the same run: the open request itself and the turn item that shows
      // it while it waits.
      return std::vector<contract::Observation>{
          contract::Observation::in_run(r, contract::DomainEventBody::make<Type::runtime_request_updated>(request)),
          contract::Observation::in_run(r, contract::DomainEventBody::make<Type::turn_item_updated>(item)),
      };
    };
    agent::engine::dispatch::Engine engine = chat().engine();
    auto observed = run(engine.observe(thread_id, std::move(make)));
    if (!observed) throw std::runtime_error(observed.error().message());
  }

  // A linked worktree of repo() on a new branch.
  fs::path add_worktree(const std::string& name, const std::string& branch) {
    // The worktree gets a new branch because git will not check out one branch in two worktrees at
    // once.
    const fs::path path = folder() / name;
    git(repo(), {"worktree", "add", "-q", "-b", branch, path.string()});
    return path;
  }

  OpenerLog opener_log;
  // Empty until the first start_turn.
  std::optional<fake_agent::Scenario> scenario;
};

// ---- Archive -------------------------------------------------------------------------------------

TEST_F(ChatExtras, ArchivingSettlesAndBringingBackUnsettlesTheListedThread) {
  // The thread must belong to an open project, since set_agent_thread_archived refuses threads of
  // projects that are not open.
  open_repository(repo());
  create_thread(repo(), "t1");

  auto archived = call("set_agent_thread_archived", {{"path", repo().string()}, {"threadId", "t1"}, {"archived", true}});
  ASSERT_TRUE(archived) << error_of(archived);
  const object settled = object_of(archived);
  EXPECT_EQ(settled.at("id"), "t1");
  EXPECT_EQ(settled.at("settledOverride"), "settled");
  EXPECT_TRUE(settled.at("settledAt").is_string());
  // Comparing the whole object makes sure the answer carries no field that differs from what was
  // stored.
  EXPECT_EQ(settled, row("t1")) << "the answer is the full row as committed";

  // Archived threads stay in the project's list.
  auto rows = run(list_project_agent_threads(core(), repo().string()));
  // The listing is read straight from the body, whose failure is a plain string.
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().id, "t1");

  // A snapshot time with "archived" false is ignored: the thread comes back.
  auto back = call("set_agent_thread_archived", {{"path", repo().string()},
                                                 {"threadId", "t1"},
                                                 {"archived", false},
                                                 {"snapshotAt", "2000-01-01T00:00:00.000Z"}});
  // The snapshot given here is far in the past; had it been applied, the un-archive would be
  // refused as a change made after the snapshot, so success shows it was ignored.
  ASSERT_TRUE(back) << error_of(back);
  const object active = object_of(back);
  EXPECT_EQ(active.at("settledOverride"), "active");
  EXPECT_TRUE(active.at("settledAt").is_null());
  EXPECT_TRUE(active.at("unsettledAt").is_string());
}

// A settle with a snapshot time succeeds only if the thread has not changed since then, and this
// holds for a remote caller too, because the body dispatches the settle as the application.
TEST_F(ChatExtras, ASnapshotTimeSettlesAsTheApplicationWhoeverAsks) {
  open_repository(repo());
  // One hour ahead (3'600'000 ms), so a thread just created has not changed since the snapshot,
  // and the settle goes through.
  const auto future = DateTimeUtc::from_ms(static_cast<std::int64_t>(DateTimeUtc::now().as_ms()) + 3'600'000);
  const auto past = DateTimeUtc::from_ms(946'684'800'000);  // 2000-01-01

  struct Case {
    std::string thread;
    Caller caller;
    DateTimeUtc snapshot;
    std::string error;  // "" when the thread is settled
  };
  // The past snapshot predates the thread's creation, so the thread counts as changed after it and
  // the settle is refused with the thread named in the message.
  const Case cases[] = {
      {"window-unchanged", Caller::Window, future, ""},
      // A remote browser may not dispatch the engine's own command; the body does it as the
      // application, so the settling still happens.
      {"remote-unchanged", Caller::Remote, future, ""},
      {"remote-changed", Caller::Remote, past, "Thread remote-changed changed before automatic settlement."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread);
    create_thread(repo(), c.thread);
    // The body is called directly so that the caller can be chosen, which the router call does not
    // allow.
    auto settled = run(set_agent_thread_archived(core(), repo().string(), c.thread, true, c.snapshot, c.caller));
    EXPECT_EQ(error_of(settled), c.error);
    const object now = row(c.thread);
    if (c.error.empty()) {
      ASSERT_TRUE(settled.has_value());
      EXPECT_EQ(json::to_value(*settled).as_object(), now);
      EXPECT_EQ(now.at("settledOverride"), "settled");
    } else {
      // Both settle fields stay null, so a refused settle writes neither the override nor the
      // time.
      EXPECT_TRUE(now.at("settledOverride").is_null()) << "a refused settling changes nothing";
      EXPECT_TRUE(now.at("settledAt").is_null());
    }
  }
}

// The archive command's checks are taken in order: the thread must belong to the project at the
// given path, the path must be open, and an engine that failed to start is reported before either.
TEST_F(ChatExtras, OnlyAThreadOfThisOpenProjectIsArchived) {
  // A second repository with one commit, so the thread it holds belongs to a project other than
  // the one named by path.
  const fs::path other = git_test::repo_with_commit(folder() / "other");
  open_repository(repo());
  open_repository(other);
  create_thread(other, "elsewhere");

  auto refused = call("set_agent_thread_archived", {{"path", repo().string()}, {"threadId", "elsewhere"}, {"archived", true}});
  EXPECT_EQ(error_of(refused), "The chat does not belong to this open project.");
  EXPECT_TRUE(row("elsewhere").at("settledAt").is_null()) << "nothing was dispatched";

  close_repository(other);
  auto closed = call("set_agent_thread_archived", {{"path", other.string()}, {"threadId", "elsewhere"}, {"archived", true}});
  EXPECT_EQ(error_of(closed), "This repository is not open.");

  // After this the engine's start-up error is what comes back, even though the same call would
  // otherwise fail for the project check, so the engine's failure is reported first.
  engine_failed("The chat engine could not open its database.");
  auto failed = call("set_agent_thread_archived", {{"path", repo().string()}, {"threadId", "elsewhere"}, {"archived", true}});
  EXPECT_EQ(error_of(failed), "The chat engine could not open its database.");
}

// pending_request makes sure the run is waiting on a tool approval, and so still at work, when the
// archive is attempted.
TEST_F(ChatExtras, AThreadAtWorkIsNotArchived) {
  open_repository(repo());
  create_thread(repo(), "t1");
  start_turn("t1", approval_turn);
  // The request id is not needed; the call only waits until the run is blocked.
  pending_request("t1");

  auto busy = call("set_agent_thread_archived", {{"path", repo().string()}, {"threadId", "t1"}, {"archived", true}});
  EXPECT_EQ(error_of(busy), "agent_archive_busy");
  EXPECT_TRUE(row("t1").at("settledAt").is_null());
}

// ---- Usage-limit recovery ------------------------------------------------------------------------

TEST_F(ChatExtras, LimitRecoveryIsDispatchedWithAutoResumeOnlyWhenGiven) {
  // The run has to end before the recovery is set, since the row only carries the limit and the
  // run id once the stopped turn is stored.
  open_repository(repo());
  create_thread(repo(), "t1");
  start_turn("t1", limited_turn);
  ASSERT_TRUE(run_ends("t1")) << log_of_agent();
  const object stopped = row("t1");
  ASSERT_EQ(stopped.at("usageLimitResetAt"), value(limit_reset)) << boost::json::serialize(stopped);
  // The recovery must name this run; the "another run" case below sends a different id and is
  // refused.
  const std::string run_id(stopped.at("latestRunId").as_string());

  // The thread need not belong to an open project.
  close_repository(repo());

  // Without "autoResume" the engine finds the recovery incomplete and refuses it; with it, it is
  // recorded as given.
  struct Case {
    std::string name;
    object recovery;
    std::string error;
    std::optional<bool> recorded;
  };
  // Case order matters. "absent" and "null" run before anything is recorded, so no limitRecovery
  // shows. "false" records it, with the extra "note" key ignored, and "true" then replaces it.
  // "another run" is refused but still expects true, because the value recorded by "true" stays.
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
    // No path is sent; the recovery is judged by the engine alone, and the project was closed
    // above.
    auto answer = call("set_agent_limit_recovery", {{"threadId", "t1"}, {"recovery", c.recovery}});
    EXPECT_EQ(error_of(answer), c.error);
    if (c.error.empty()) {
      EXPECT_TRUE(answer->is_null());
    }
    const object now = row("t1");
    if (c.recorded) {
      ASSERT_TRUE(now.contains("limitRecovery")) << boost::json::serialize(now);
      EXPECT_EQ(now.at("limitRecovery").at("runId"), value(run_id));
      EXPECT_EQ(now.at("limitRecovery").at("resetAt"), value(limit_reset));
      EXPECT_EQ(now.at("limitRecovery").at("autoResume"), value(*c.recorded));
    } else {
      EXPECT_FALSE(now.contains("limitRecovery"));
    }
  }

  // A thread the engine does not have fails, with no project check that could be blamed.
  auto unknown = call("set_agent_limit_recovery",
                      {{"threadId", "no-such"}, {"recovery", {{"runId", run_id}, {"resetAt", limit_reset}, {"autoResume", true}}}});
  EXPECT_FALSE(unknown) << "the engine judges a thread it does not have";
}

// ---- Agent links ---------------------------------------------------------------------------------

TEST_F(ChatExtras, OnlyWebLinksReachTheOpener) {
  struct Case {
    std::string address;
    std::string opened;  // "" when refused
  };
  const Case cases[] = {
      {"https://example.com/docs?q=1", "https://example.com/docs?q=1"},
      {"  \n\thttps://example.com/a b\r\n ", "https://example.com/a b"},
      {"\u00a0\u2003http://example.com\u3000", "http://example.com"},
      {"http://", "http://"},
      {"HTTPS://example.com", ""},
      {"Http://example.com", ""},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"mailto:someone@example.com", ""},
      {"ftp://example.com/file", ""},
      {"vantrel-render://localhost/x", ""},
      {"https:/example.com", ""},
      {"//example.com", ""},
      {"", ""},
      {"   ", ""},
  };
  // After each case the log is drained, so a refused case can prove that the opener was never
  // called.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto answer = call("open_agent_link", {{"url", c.address}});
    if (c.opened.empty()) {
      EXPECT_EQ(error_of(answer), "Only http and https links can be opened.");
      EXPECT_TRUE(opener_log.taken().empty()) << "nothing reaches the opener";
    } else {
      ASSERT_TRUE(answer) << error_of(answer);
      EXPECT_TRUE(answer->is_null());
      EXPECT_EQ(opener_log.taken(), std::vector<std::string>{c.opened});
    }
  }

  // The opener's own failure is passed back as the answer's error, word for word.
  opener_log.failure = "No such file or directory (os error 2)";
  EXPECT_EQ(error_of(call("open_agent_link", {{"url", "https://example.com"}})),
            "No such file or directory (os error 2)");
}

TEST_F(ChatExtras, ARequestsLinkIsReadFromTheEngineAndOpenedOnlyWhileOpen) {
  open_repository(repo());
  create_thread(repo(), "t1");
  start_turn("t1", approval_turn);
  // The pending approval keeps the run open, so the elicitations below attach to a run that has a
  // root node.
  const std::string approval = pending_request("t1");

  add_elicitation("t1", "https-link", "https://docs.example.com/sign-in");
  add_elicitation("t1", "bare-http", "http://");
  // Unlike open_agent_link, a request's stored link is not trimmed: this leading blank is refused
  // below.
  add_elicitation("t1", "leading-blank", " https://docs.example.com");
  add_elicitation("t1", "script", "javascript:alert(1)");
  add_elicitation("t1", "file", "file:///etc/passwd");
  add_elicitation("t1", "capitals", "HTTPS://docs.example.com");
  add_elicitation("t1", "no-url", std::nullopt);

  struct Case {
    std::string request;
    std::string error;   // "" when opened
    std::string opened;
  };
  // A request with no url and an approval request both give "no link"; an id that was never asked
  // gives "no longer open", so an unknown id is not told apart from a closed one.
  const Case cases[] = {
      {"https-link", "", "https://docs.example.com/sign-in"},
      {"bare-http", "", "http://"},
      {"leading-blank", "Only http and https links can be opened.", ""},
      {"script", "Only http and https links can be opened.", ""},
      {"file", "Only http and https links can be opened.", ""},
      {"capitals", "Only http and https links can be opened.", ""},
      {"no-url", "This request has no link.", ""},
      {approval, "This request has no link.", ""},
      {"never-asked", "This request is no longer open.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto answer = call("open_agent_request_url", {{"threadId", "t1"}, {"requestId", c.request}});
    EXPECT_EQ(error_of(answer), c.error);
    // Drained before the branch, so the refused cases can check that nothing was opened and the
    // opened cases see exactly one address.
    const auto opened = opener_log.taken();
    if (c.error.empty()) {
      EXPECT_EQ(opened, std::vector<std::string>{c.opened});
      // The remote routing's body answers the same link and opens nothing.
      auto url = run(agent_request_url(core(), "t1", c.request));
      EXPECT_EQ(url.value_or("(refused)"), c.opened);
      EXPECT_TRUE(opener_log.taken().empty());
    } else {
      EXPECT_TRUE(opened.empty());
    }
  }

  // Once answered, the request is no longer open.
  allow("t1", approval);
  // Answering the approval closes it, so the error turns from "no link" to "no longer open".
  EXPECT_EQ(error_of(call("open_agent_request_url", {{"threadId", "t1"}, {"requestId", approval}})),
            "This request is no longer open.");

  // A thread whose worktree is not open resolves nothing.
  close_repository(repo());
  // Once the worktree's project is closed, even a request whose link opened above is refused
  // before it is looked up; an unknown thread is still reported as such.
  EXPECT_EQ(error_of(call("open_agent_request_url", {{"threadId", "t1"}, {"requestId", "https-link"}})),
            "This repository is not open.");
  EXPECT_EQ(error_of(call("open_agent_request_url", {{"threadId", "nobody"}, {"requestId", "https-link"}})),
            "Unknown thread.");
  EXPECT_TRUE(opener_log.taken().empty());
}

// ---- Attachment reads ----------------------------------------------------------------------------

const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "abc";
// The data field expected back when the png bytes are read.
constexpr std::string_view png_base64 = "iVBORw0KGgphYmM=";
// Bytes the reader is expected to report as image/jpeg, whatever the file is named.
const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + "jpeg";
constexpr std::string_view jpeg_base64 = "/9j/4GpwZWc=";

// Two threads, each with an attachments folder under the data directory; t1 also gets an artifacts
// folder. The cases build files in and around these folders to probe which paths the readers
// accept.
class ChatAttachments : public ChatExtras {
 protected:
  void SetUp() override {
    open_repository(repo());
    create_thread(repo(), "t1");
    create_thread(repo(), "t2");
    // Per-thread folders under the data directory; the readers serve files from these and nowhere
    // else.
    attachments = data_dir() / "agent" / "attachments" / "t1";
    artifacts = data_dir() / "agent" / "artifacts" / "t1";
    fs::create_directories(attachments);
    fs::create_directories(artifacts);
    // t2 gets a folder of its own so that a path into it can be tried from t1.
    fs::create_directories(data_dir() / "agent" / "attachments" / "t2");
  }

  // The image reader takes a bare attachment name or an absolute path.
  shell::Answer image(const std::string& path, const std::string& thread = "t1") {
    return call("read_agent_attachment", {{"threadId", thread}, {"path", path}});
  }
  // The text reader takes only an attachment name, as its id.
  shell::Answer text_file(const std::string& id, const std::string& thread = "t1") {
    return call("read_agent_attachment_text", {{"threadId", thread}, {"id", id}});
  }

  fs::path attachments;
  fs::path artifacts;
};

TEST_F(ChatAttachments, ImagesAreReadOnlyFromTheThreadsOwnFolders) {
  write_file(attachments / "0a1b.png", png);
  write_file(attachments / "named.png", jpeg);  // the bytes decide, not the name
  write_file(artifacts / "shot.jpg", jpeg);
  write_file(attachments / "drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  write_file(repo() / "copy.png", png);
  write_file(folder() / "elsewhere.png", png);
  write_file(data_dir() / "agent" / "attachments" / "t2" / "theirs.png", png);
  // A symlink whose name lies inside but whose target lies outside; it is refused below.
  fs::create_symlink(folder() / "elsewhere.png", attachments / "link.png");
  write_file(folder() / "shared.png", png);
  // A hard link has no target path to check, yet it is refused too, so the reader looks at more
  // than where the path points.
  fs::create_hard_link(folder() / "shared.png", attachments / "hard.png");
  // Opening a FIFO for reading waits for a writer, so a reader that opened it would hang; the
  // timing check below catches that.
  ASSERT_EQ(::mkfifo((attachments / "pipe.png").c_str(), 0600), 0);
  // A directory with an image's name, to be refused as not being a file.
  fs::create_directories(attachments / "folder.png");

  struct Case {
    std::string name;
    std::string path;
    std::string mime;  // "" when refused
    std::string_view data;
  };
  const std::string a = attachments.string();
  // Names resolve only against the attachments folder, so "shot.jpg" fails although an absolute
  // path to it is served. A detour through ".." counts by where it ends: back in t1 it is
  // accepted, in t2 it is refused. A relative path with ".." is refused outright.
  const Case cases[] = {
      {"an attachment name", "0a1b.png", "image/png", png_base64},
      {"its absolute path", a + "/0a1b.png", "image/png", png_base64},
      {"a .png name holding JPEG", "named.png", "image/jpeg", jpeg_base64},
      {"an artifact by path", (artifacts / "shot.jpg").string(), "image/jpeg", jpeg_base64},
      {"a detour that ends inside", a + "/../t1/./0a1b.png", "image/png", png_base64},
      {"an artifact by name (names are attachments)", "shot.jpg", "", {}},
      {"not an image", "drawing.svg", "", {}},
      {"the same image in the worktree", (repo() / "copy.png").string(), "", {}},
      {"a file outside", (folder() / "elsewhere.png").string(), "", {}},
      {"a detour that ends outside", a + "/../../../../elsewhere.png", "", {}},
      {"another thread's folder", a + "/../t2/theirs.png", "", {}},
      {"a relative path", "../t2/theirs.png", "", {}},
      {"a link to a file outside", "link.png", "", {}},
      {"a hard link", "hard.png", "", {}},
      {"a FIFO", "pipe.png", "", {}},
      {"a folder", "folder.png", "", {}},
      {"a missing file", "gone.png", "", {}},
      {"the folder itself", a, "", {}},
      {"a path with a NUL", std::string("0a1b.png\0.txt", 13), "", {}},
      {"an empty path", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is taken around each read so a blocking open, such as on the FIFO, fails the case
    // instead of hanging the test.
    const auto started = std::chrono::steady_clock::now();
    auto answer = image(c.path);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "nothing blocks the read";
    if (c.mime.empty()) {
      EXPECT_EQ(error_of(answer), "The image is no longer available.");
    } else {
      ASSERT_TRUE(answer) << error_of(answer);
      EXPECT_EQ(*answer, (object{{"mimeType", c.mime}, {"data", c.data}}));
    }
  }

  // Another thread reads only its own files.
  EXPECT_EQ(error_of(image(a + "/0a1b.png", "t2")), "The image is no longer available.");
  // t2 reads a bare name from its own folder, so the refusal above comes from the thread and not
  // from the path.
  ASSERT_TRUE(image("theirs.png", "t2"));
}

// With the artifacts folder itself a symlink, neither the link's path nor the real path is served.
TEST_F(ChatAttachments, AThreadFolderThatIsALinkServesNothing) {
  const fs::path real = folder() / "real-artifacts";
  fs::create_directories(real);
  write_file(real / "shot.png", png);
  // The folder is removed first because create_directory_symlink fails when something already
  // exists at that path.
  fs::remove(artifacts);
  fs::create_directory_symlink(real, artifacts);
  EXPECT_EQ(error_of(image((artifacts / "shot.png").string())), "The image is no longer available.");
  EXPECT_EQ(error_of(image((real / "shot.png").string())), "The image is no longer available.");
}

// The text reader answers null text for content that is not valid UTF-8 or holds a NUL, and cuts
// long files without splitting a character.
TEST_F(ChatAttachments, TextFilesAreReadByAttachmentNameOnly) {
  write_file(attachments / "notes.txt", "first line\nsecond line\n");
  write_file(attachments / "latin1.txt", "caf\xe9\n");
  write_file(attachments / "nul.txt", std::string("a\0b", 3));
  write_file(artifacts / "log.txt", "from a tool\n");
  fs::create_symlink(repo() / "README.md", attachments / "readme.txt");
  // The two bytes of é are placed where the limit falls: the expected text ends on the x's, so a
  // character that would be split is dropped whole, and truncated is true.
  const std::string long_text = std::string(262'143, 'x') + "\xc3\xa9" + "tail";  // é cut at the limit
  write_file(attachments / "long.txt", long_text);

  struct Case {
    std::string id;
    value expected;  // a string: the refusal
  };
  // latin1 and nul give null text instead of a refusal, so the caller can still show that the file
  // exists. Artifacts, symlinks, names starting with a dot, subpaths and absolute paths are all
  // refused.
  const Case cases[] = {
      {"notes.txt", object{{"text", "first line\nsecond line\n"}, {"truncated", false}}},
      {"latin1.txt", object{{"text", nullptr}, {"truncated", false}}},
      {"nul.txt", object{{"text", nullptr}, {"truncated", false}}},
      {"long.txt", object{{"text", std::string(262'143, 'x')}, {"truncated", true}}},
      {"log.txt", "The file is no longer available."},
      {"readme.txt", "The file is no longer available."},
      {"missing.txt", "The file is no longer available."},
      {".notes.txt", "The file is no longer available."},
      {"../t1/notes.txt", "The file is no longer available."},
      {"sub/notes.txt", "The file is no longer available."},
      {(attachments / "notes.txt").string(), "The file is no longer available."},
      {"", "The file is no longer available."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto answer = text_file(c.id);
    if (c.expected.is_string()) {
      EXPECT_EQ(error_of(answer), c.expected.as_string());
    } else {
      ASSERT_TRUE(answer) << error_of(answer);
      EXPECT_EQ(*answer, c.expected);
    }
  }
}

// A thread stays readable through a worktree that git once listed and no longer does.
TEST_F(ChatAttachments, ThreadsResolveByTheirHistory) {
  // A thread of a worktree that git listed once and no longer does is still read.
  const fs::path linked = add_worktree("linked", "feature");
  create_thread(linked, "gone");
  // Listing the worktrees records the linked one while it still exists; without this record the
  // thread could not be placed once the worktree is gone.
  ASSERT_TRUE(run(project_worktrees(core(), repo())));
  git(repo(), {"worktree", "remove", linked.string()});
  // The files are written after the worktree is removed; they live in the data directory, so they
  // are kept when the worktree goes.
  write_file(data_dir() / "agent" / "attachments" / "gone" / "shot.png", png);
  write_file(data_dir() / "agent" / "attachments" / "gone" / "notes.txt", "kept\n");
  auto shot = image("shot.png", "gone");
  ASSERT_TRUE(shot) << error_of(shot);
  EXPECT_EQ(shot->at("data"), value(png_base64));
  EXPECT_TRUE(text_file("notes.txt", "gone"));

  // A thread of no open project, and one the engine does not have.
  close_repository(repo());
  // With the project closed, both readers refuse the thread by project; an unknown thread is still
  // told apart.
  EXPECT_EQ(error_of(image("shot.png", "gone")), "The chat does not belong to an open project.");
  EXPECT_EQ(error_of(text_file("notes.txt", "gone")), "The chat does not belong to an open project.");
  EXPECT_EQ(error_of(image("shot.png", "nobody")), "Unknown thread.");
}

// ---- Turn changes and checkpoint diffs -----------------------------------------------------------

TEST_F(ChatExtras, ATurnsChangesAndDiffsComeFromItsCheckpoints) {
  // Five committed lines give git enough content to detect the rename below as a rename rather
  // than a delete and an add.
  write_file(repo() / "old.txt", "one\ntwo\nthree\nfour\nfive\n");
  git_test::commit_all(repo(), "second");
  open_repository(repo());
  create_thread(repo(), "t1");
  start_turn("t1", approval_turn);
  const std::string approval = pending_request("t1");
  // The newest run's id names the turn.
  const std::string turn = projection("t1").runs.back().id;

  // The turn runs: only its before checkpoint exists.
  auto running = call("agent_turn_changes", {{"threadId", "t1"}, {"turnId", turn}});
  // While the turn waits on its approval, only the checkpoint taken before it exists.
  EXPECT_EQ(error_of(running), "agent_checkpoint_missing");

  // What the tool does while the agent waits: an edit, a rename, a new binary file.
  write_file(repo() / "README.md", "hello\nworld\n");
  fs::rename(repo() / "old.txt", repo() / "new.txt");
  write_file(repo() / "new.txt", "one\ntwo\nthree\nfour\nfive\nsix\n");
  // NUL bytes in the content make git treat the file as binary, so it has no line counts.
  write_file(repo() / "logo.bin", std::string("\x89PNG\0\0\0\x01\x02", 9));
  allow("t1", approval);
  ASSERT_TRUE(run_ends("t1")) << log_of_agent();

  shell::Answer changes;
  // The after checkpoint may be stored a little after the run ends, so the changes are retried
  // until they are answered.
  ASSERT_TRUE(fake_agent::eventually([&] {
    changes = call("agent_turn_changes", {{"threadId", "t1"}, {"turnId", turn}});
    return changes.has_value();
  })) << error_of(changes);
  const object listed = object_of(changes);
  const std::string from(listed.at("from").as_string());
  const std::string to(listed.at("to").as_string());
  EXPECT_NE(from, to);
  // Files come in path order; the binary file has null counts, and the rename carries the old
  // path. README.md and new.txt each gain one line and lose none.
  EXPECT_EQ(listed.at("files"),
            (array{
                object{{"path", "README.md"}, {"originalPath", nullptr}, {"kind", "modified"}, {"additions", 1}, {"deletions", 0}},
                object{{"path", "logo.bin"}, {"originalPath", nullptr}, {"kind", "added"}, {"additions", nullptr}, {"deletions", nullptr}},
                object{{"path", "new.txt"}, {"originalPath", "old.txt"}, {"kind", "renamed"}, {"additions", 1}, {"deletions", 0}},
            }))
      << boost::json::serialize(listed);

  // One file's patch between the two trees.
  auto diff = [&](std::string a, std::string b, std::string path, std::optional<value> original) {
    // A nullopt leaves originalPath out, while a JSON null is sent as it is; the README check
    // below expects both to answer the same.
    object args{{"threadId", "t1"}, {"from", std::move(a)}, {"to", std::move(b)}, {"path", std::move(path)}};
    if (original) args["originalPath"] = *original;
    return call("agent_checkpoint_file_diff", std::move(args));
  };
  auto readme = diff(from, to, "README.md", std::nullopt);
  ASSERT_TRUE(readme) << error_of(readme);
  EXPECT_NE(readme->at("patch").as_string().find("+world"), boost::json::string::npos) << readme->at("patch");
  EXPECT_EQ(readme->at("binary"), false);
  EXPECT_EQ(diff(from, to, "README.md", value(nullptr)), readme) << "originalPath null is no originalPath";

  auto renamed = diff(from, to, "new.txt", value("old.txt"));
  ASSERT_TRUE(renamed) << error_of(renamed);
  EXPECT_NE(renamed->at("patch").as_string().find("rename from old.txt"), boost::json::string::npos);
  EXPECT_NE(renamed->at("patch").as_string().find("+six"), boost::json::string::npos);
  // Without the old path only new.txt is compared, so its patch shows a new file and not a rename.
  auto added = diff(from, to, "new.txt", std::nullopt);
  ASSERT_TRUE(added) << error_of(added);
  EXPECT_NE(added->at("patch").as_string().find("new file mode"), boost::json::string::npos);

  auto binary = diff(from, to, "logo.bin", std::nullopt);
  ASSERT_TRUE(binary) << error_of(binary);
  EXPECT_EQ(binary->at("binary"), true);
  EXPECT_NE(binary->at("patch").as_string().find("Binary files /dev/null and b/logo.bin differ"),
            boost::json::string::npos);

  // Comparing a tree with itself gives an empty patch that is not binary.
  auto same = diff(to, to, "README.md", std::nullopt);
  ASSERT_TRUE(same) << error_of(same);
  EXPECT_EQ(*same, (object{{"patch", ""}, {"binary", false}}));
  // Pathspec magic is taken literally: no file has that name.
  auto magic = diff(from, to, ":(glob)*", std::nullopt);
  ASSERT_TRUE(magic) << error_of(magic);
  EXPECT_EQ(magic->at("patch"), "");

  // Refused before git runs.
  struct Refusal {
    std::string from;
    std::string to;
    std::string path;
    std::optional<value> original;
    std::string error;
  };
  // Tree ids that are names, too long, too short or shaped like options are refused before git
  // runs, as are paths that are absolute, escape upward, begin with "./" or are empty;
  // originalPath is checked the same way.
  const Refusal refusals[] = {
      {"main", to, "README.md", {}, "Could not read the git output: not a tree id: \"main\""},
      {from, std::string(65, 'a'), "README.md", {},
       "Could not read the git output: not a tree id: \"" + std::string(65, 'a') + "\""},
      {"abc", to, "README.md", {}, "Could not read the git output: not a tree id: \"abc\""},
      {from, "--output=/tmp/x", "README.md", {}, "Could not read the git output: not a tree id: \"--output=/tmp/x\""},
      {from, to, "../outside", {}, "\"../outside\" is not a path in the repository."},
      {from, to, "docs/../../outside", {}, "\"docs/../../outside\" is not a path in the repository."},
      {from, to, "/etc/passwd", {}, "\"/etc/passwd\" is not a path in the repository."},
      {from, to, "./README.md", {}, "\"./README.md\" is not a path in the repository."},
      {from, to, "", {}, "\"\" is not a path in the repository."},
      {from, to, "new.txt", value("../old.txt"), "\"../old.txt\" is not a path in the repository."},
  };
  // The trace names the path and both tree ids, so a failing row can be found in the table.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.path + " " + r.from + " " + r.to);
    EXPECT_EQ(error_of(diff(r.from, r.to, r.path, r.original)), r.error);
  }

  // Turns without both checkpoints, and a store that is gone.
  EXPECT_EQ(error_of(call("agent_turn_changes", {{"threadId", "t1"}, {"turnId", "run:not-a-turn"}})),
            "agent_checkpoint_missing");
  EXPECT_EQ(error_of(call("agent_turn_changes", {{"threadId", "nobody"}, {"turnId", turn}})), "Unknown thread.");
  // With the thread's checkpoint store gone the changes are unavailable; the file diff still
  // fails, but with a different error.
  fs::remove_all(data_dir() / "agent" / "checkpoints" / "t1");
  EXPECT_EQ(error_of(call("agent_turn_changes", {{"threadId", "t1"}, {"turnId", turn}})),
            "agent_checkpoint_unavailable");
  const std::string gone = error_of(diff(from, to, "README.md", std::nullopt));
  EXPECT_FALSE(gone.empty());
  EXPECT_NE(gone, "agent_checkpoint_unavailable");

  // Both need the thread's worktree open.
  close_repository(repo());
  // Both commands check that the worktree's project is open.
  EXPECT_EQ(error_of(call("agent_turn_changes", {{"threadId", "t1"}, {"turnId", turn}})), "This repository is not open.");
  EXPECT_EQ(error_of(diff(from, to, "README.md", std::nullopt)), "This repository is not open.");
}

// ---- Pull-request links --------------------------------------------------------------------------

object pull_request(std::uint64_t number, std::string url, std::string title, std::string head = "feature") {
  // Every link made here is open with base branch main; the head branch defaults to "feature", and
  // "" stands for no head branch.
  return {{"number", number}, {"title", std::move(title)}, {"url", std::move(url)},   {"state", "open"},
          {"headBranch", std::move(head)}, {"baseBranch", "main"}};
}

// Pull-request links on one thread of the open repository, added and removed through the router.
class ChatPullRequests : public ChatExtras {
 protected:
  void SetUp() override {
    open_repository(repo());
    create_thread(repo(), "t1");
  }
  // Adds a list of links to the thread at the open repository's path.
  shell::Answer add(array pull_requests, const std::string& thread = "t1") {
    return call("add_agent_thread_pull_requests",
                {{"path", repo().string()}, {"threadId", thread}, {"pullRequests", std::move(pull_requests)}});
  }
  // Removes the link that matches both url and number.
  shell::Answer remove(std::string url, std::uint64_t number, const std::string& thread = "t1") {
    return call("remove_agent_thread_pull_request",
                {{"path", repo().string()}, {"threadId", thread}, {"url", std::move(url)}, {"number", number}});
  }
  // The links of an answered row as (url, snapshot title) pairs.
  static std::vector<std::pair<std::string, std::string>> links(const shell::Answer& answer) {
    // A row with no pullRequests field gives an empty list; a link whose snapshot is null gets an
    // empty title.
    std::vector<std::pair<std::string, std::string>> out;
    const object row = object_of(answer);
    if (!row.contains("pullRequests")) return out;
    for (const auto& link : row.at("pullRequests").as_array()) {
      const auto& snapshot = link.at("snapshot");
      out.emplace_back(link.at("url").as_string(), snapshot.is_null() ? "" : snapshot.at("title").as_string());
    }
    return out;
  }
};

TEST_F(ChatPullRequests, LinksAreAddedInOrderOnceEachAndRefreshed) {
  auto both = add({pull_request(7, "https://github.com/acme/app/pull/7", "Fix the build"),
                   pull_request(12, "https://gitlab.example.com/acme/app/-/merge_requests/12", "Add docs")});
  ASSERT_TRUE(both) << error_of(both);
  using Links = std::vector<std::pair<std::string, std::string>>;
  // Links are kept in the order they were added.
  EXPECT_EQ(links(both), (Links{{"https://github.com/acme/app/pull/7", "Fix the build"},
                                {"https://gitlab.example.com/acme/app/-/merge_requests/12", "Add docs"}}));
  EXPECT_EQ(object_of(both), row("t1"));

  // The same request in other letter case adds no second link; its snapshot is refreshed.
  auto again = add({pull_request(7, "https://GitHub.com/Acme/App/pull/7", "Fix the build for good")});
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ(links(again), (Links{{"https://github.com/acme/app/pull/7", "Fix the build for good"},
                                 {"https://gitlab.example.com/acme/app/-/merge_requests/12", "Add docs"}}));

  // Removing needs the url exactly as linked and the number.
  for (const auto& [url, number] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"https://GitHub.com/Acme/App/pull/7", 7}, {"https://github.com/acme/app/pull/7", 8}, {"https://github.com/acme/app/pull/99", 99}}) {
    SCOPED_TRACE(url);
    auto unchanged = remove(url, number);
    ASSERT_TRUE(unchanged) << error_of(unchanged);
    EXPECT_EQ(links(unchanged).size(), 2u);
  }
  auto removed = remove("https://github.com/acme/app/pull/7", 7);
  ASSERT_TRUE(removed) << error_of(removed);
  EXPECT_EQ(links(removed), (Links{{"https://gitlab.example.com/acme/app/-/merge_requests/12", "Add docs"}}));
}

// A list with a single invalid element is refused whole, and nothing from it is linked.
TEST_F(ChatPullRequests, OneInvalidElementLinksNothing) {
  const object valid = pull_request(7, "https://github.com/acme/app/pull/7", "Fix");
  object agent_without_head = pull_request(8, "https://github.com/acme/app/pull/8", "By the agent", "");
  agent_without_head["source"] = "agent";
  struct Case {
    std::string name;
    array list;
    std::string error;
  };
  // Every list but the last two starts with a valid link, which must not be linked when a later
  // element fails. The last two have urls whose path looks right but whose scheme is not a web
  // one.
  const Case cases[] = {
      {"empty", {}, "No pull request to link."},
      {"number differs from the url", {valid, pull_request(13, "https://github.com/acme/app/pull/12", "Off by one")},
       "The pull request link is not valid."},
      {"empty title", {valid, pull_request(9, "https://github.com/acme/app/pull/9", "")},
       "The pull request link is not valid."},
      {"no head branch", {valid, pull_request(9, "https://github.com/acme/app/pull/9", "Headless", "")},
       "The pull request link is not valid."},
      {"an issue", {valid, pull_request(9, "https://github.com/acme/app/issues/9", "Issue")},
       "The pull request link is not valid."},
      {"a script", {pull_request(9, "javascript:alert('/pull/9')", "Script")}, "The pull request link is not valid."},
      {"a file", {pull_request(9, "file:///acme/app/pull/9", "File")}, "The pull request link is not valid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(add(c.list)), c.error);
    // The field may be absent or an empty array; either one counts as nothing linked.
    EXPECT_FALSE(row("t1").contains("pullRequests") && !row("t1").at("pullRequests").as_array().empty())
        << "nothing was linked: " << boost::json::serialize(row("t1"));
  }
  // The agent's own links need no head branch.
  auto agents = add({agent_without_head});
  ASSERT_TRUE(agents) << error_of(agents);
  EXPECT_EQ(links(agents).size(), 1u);
}

// Both the add and the remove check that the thread belongs to the open project at the given path.
TEST_F(ChatPullRequests, OnlyThreadsOfThisOpenProject) {
  const fs::path other = git_test::repo_with_commit(folder() / "other");
  open_repository(other);
  create_thread(other, "elsewhere");
  EXPECT_EQ(error_of(add({pull_request(7, "https://github.com/acme/app/pull/7", "Fix")}, "elsewhere")),
            "The chat does not belong to this open project.");
  EXPECT_EQ(error_of(remove("https://github.com/acme/app/pull/7", 7, "elsewhere")),
            "The chat does not belong to this open project.");
  EXPECT_FALSE(row("elsewhere").contains("pullRequests") && !row("elsewhere").at("pullRequests").as_array().empty());

  // The remote routing's caller reaches the same body.
  agent::model::ThreadPullRequest fix;
  fix.number = 7;
  fix.title = "Fix";
  fix.url = "https://github.com/acme/app/pull/7";
  fix.head_branch = "feature";
  fix.base_branch = "main";
  // Called as the remote caller, straight on the body, it links the pull request just as the
  // window does.
  auto remote = run(add_agent_thread_pull_requests(core(), repo().string(), "t1", {fix}, Caller::Remote));
  ASSERT_TRUE(remote) << remote.error();
  ASSERT_TRUE(remote->pull_requests);
  EXPECT_EQ(remote->pull_requests->size(), 1u);
}

// ---- Arguments -----------------------------------------------------------------------------------

TEST_F(ChatExtras, MalformedArgumentsAreRefusedBeforeAnythingIsDone) {
  // Each case breaks one argument of one command; the error must name both the key and the
  // command.
  open_repository(repo());
  create_thread(repo(), "t1");
  const std::string path = repo().string();
  struct Case {
    std::string command;
    object args;
    std::string key;
  };
  // A recovery without resetAt, a negative number, a pull request without a title, and one with an
  // unknown state all fail while the arguments are read, whereas a recovery missing only
  // autoResume reaches the engine.
  const Case cases[] = {
      {"set_agent_thread_archived", {{"path", path}, {"threadId", "t1"}, {"archived", "yes"}}, "archived"},
      {"set_agent_thread_archived",
       {{"path", path}, {"threadId", "t1"}, {"archived", true}, {"snapshotAt", "yesterday"}}, "snapshotAt"},
      {"set_agent_thread_archived", {{"threadId", "t1"}, {"archived", true}}, "path"},
      {"set_agent_limit_recovery", {{"threadId", "t1"}, {"recovery", {{"runId", "r"}, {"autoResume", true}}}}, "recovery"},
      {"set_agent_limit_recovery", {{"threadId", "t1"}, {"recovery", "later"}}, "recovery"},
      {"open_agent_link", {{"url", 5}}, "url"},
      {"open_agent_request_url", {{"threadId", "t1"}}, "requestId"},
      {"read_agent_attachment", {{"threadId", "t1"}, {"path", nullptr}}, "path"},
      {"read_agent_attachment_text", {{"threadId", "t1"}, {"id", 5}}, "id"},
      {"agent_turn_changes", {{"threadId", "t1"}}, "turnId"},
      {"agent_checkpoint_file_diff", {{"threadId", "t1"}, {"from", "abcd"}, {"to", "abcd"}}, "path"},
      {"agent_checkpoint_file_diff",
       {{"threadId", "t1"}, {"from", "abcd"}, {"to", "abcd"}, {"path", "a"}, {"originalPath", 1}}, "originalPath"},
      {"add_agent_thread_pull_requests",
       {{"path", path}, {"threadId", "t1"}, {"pullRequests", array{object{{"number", 7}, {"url", "https://github.com/a/b/pull/7"}}}}},
       "pullRequests"},
      {"add_agent_thread_pull_requests",
       {{"path", path}, {"threadId", "t1"}, {"pullRequests", array{[] {
          auto pr = pull_request(7, "https://github.com/a/b/pull/7", "x");
          pr["state"] = "reopened";
          return pr;
        }()}}},
       "pullRequests"},
      {"remove_agent_thread_pull_request",
       {{"path", path}, {"threadId", "t1"}, {"url", "https://github.com/a/b/pull/7"}, {"number", -1}}, "number"},
  };
  // The row is taken before the refused calls so the check after the loop can show that none of
  // them changed the thread.
  const object before = row("t1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.key);
    const std::string error = error_of(call(c.command, c.args));
    EXPECT_TRUE(error.starts_with("invalid args `" + c.key + "` for command `" + c.command + "`: ")) << error;
  }
  EXPECT_EQ(row("t1"), before) << "no refused call changed the thread";
  // A refused open_agent_link never reaches the opener.
  EXPECT_TRUE(opener_log.taken().empty());
}

}  // namespace
}  // namespace commands::chat

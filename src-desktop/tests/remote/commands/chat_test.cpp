// The chat commands through the remote routing: each command's keys read in the remote form (the
// first that fails is named and nothing runs), and well-formed calls reaching the chat operations.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "commands/engine_support.hpp"
#include "git/repo_fixture.hpp"
#include "model/json/codec.hpp"
#include "remote/commands/argument_table.hpp"
#include "remote/commands/chat_engine.hpp"
#include "remote/commands/route.hpp"
#include "remote/commands/routing_fixture.hpp"

namespace remote_commands_chat_test {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using remote_test::Declared;
using remote_test::refusal;
using remote_test::wire;

// Well-formed and wrong values of the chat keys.
const remote_test::Key path{"path", "/nowhere/open", 7};
// Each key gives its name, a well-formed value and then a wrong one; for threadId the wrong value
// is the same id wrapped in an array.
const remote_test::Key thread{"threadId", "thread-a", array{"thread-a"}};
const remote_test::Key message{"messageId", "m-1", 1};
const remote_test::Key mode{"mode", "auto", "Auto"};
// The wrong model object lacks the "model" member that the well-formed one has.
const remote_test::Key model{"model", object{{"model", "haiku"}}, object{{"options", object{}}}};
// The wrong context has the same shape as the well-formed one and differs only in its version
// number.
const remote_test::Key context{"context", object{{"version", 1}, {"records", array{}}},
                               object{{"version", 256}, {"records", array{}}}, true};
// A complete pull request object; pull_request_in copies it with another state.
const value pull_request = object{{"number", 4},         {"state", "open"},          {"title", "Fix"},
                                  {"url", "https://forge.test/o/r/pull/4"}, {"headBranch", "topic"},
                                  {"baseBranch", "main"}};
// Returns a one-element array holding a copy of pull_request whose state is replaced; the table
// uses the "draft" copy as the wrong pullRequests value.
value pull_request_in(const char* state) {
  object out = pull_request.as_object();
  out["state"] = state;
  return array{out};
}

// Every routed chat command with its keys in reading order.
const std::vector<Declared> chat_commands = {
    {"list_agent_threads", {path}},
    {"list_project_agent_threads", {path}},
    {"create_agent_thread",
     {path, {"instanceId", "claude", false}, mode, model, {"namingBranch", "topic", 3, true}, {"threadId", "t", 3, true}}},
    {"rename_agent_thread", {path, thread, {"title", "A title", nullptr}}},
    {"set_agent_thread_archived",
     {path, thread, {"archived", true, "true"}, {"snapshotAt", "2024-05-01T12:00:00.123456+02:00", "1969-12-31T23:59:59Z", true}}},
    {"set_agent_limit_recovery",
     {thread, {"recovery", object{{"runId", "r"}, {"resetAt", "2024-05-01T12:00:00Z"}}, object{{"runId", "r"}}}}},
    {"add_agent_thread_pull_requests", {path, thread, {"pullRequests", array{pull_request}, pull_request_in("draft")}}},
    {"remove_agent_thread_pull_request",
     {path, thread, {"url", "https://forge.test/o/r/pull/4", 4}, {"number", 4, 4.5}}},
    {"open_agent_thread", {thread, {"events", 7, object{{"$channel", 7}}, false, true}}},
    {"close_agent_thread", {thread, {"subscription", 7, -7}}},
    {"send_agent_message",
     {thread,
      {"text", "hello", array{"hello"}},
      {"images", array{object{{"name", "a.png"}, {"data", "aGk="}}}, array{object{{"name", "a.png"}}}, true},
      {"files", array{object{{"name", "a.txt"}, {"data", "hi"}}}, array{object{{"data", "hi"}}}, true},
      context,
      {"generateNames", false, "no", true},
      {"messageId", "m-1", 1, true}}},
    {"resume_agent_queue", {thread}},
    {"send_queued_agent_message_now", {thread, message}},
    {"edit_queued_agent_message", {thread, message, {"text", "again", false}, context}},
    {"cancel_queued_agent_message", {thread, message}},
    {"agent_turn_changes", {thread, {"turnId", "turn-1", 1}}},
    {"agent_checkpoint_file_diff",
     {thread, {"from", "c1", 1}, {"to", "c2", 2}, {"path", "a.txt", array{}}, {"originalPath", "b.txt", 5, true}}},
    {"read_agent_attachment", {thread, {"path", "a.png", object{}}}},
    {"read_agent_attachment_text", {thread, {"id", "att-1", 1}}},
    {"respond_agent_request",
     {thread, {"response", object{{"requestId", "q"}, {"decision", "allow"}}, object{{"requestId", "q"}, {"decision", "Allow"}}}}},
    {"interrupt_agent_turn", {thread}},
    {"stop_agent_session", {thread}},
    {"set_agent_mode", {thread, mode}},
    {"set_agent_model", {thread, model, {"instanceId", "claude", 1, true}}},
    {"get_agent_request_url", {thread, {"requestId", "q", 1}}},
};

// Only a routing, with no ChatEngine, so the core has no chat and every chat operation meets the
// "not started" path.
class RemoteChat : public ::testing::Test {
 protected:
  remote_test::Routing routing_;
};

TEST_F(RemoteChat, EveryCommandNamesTheFirstKeyThatCannotBeRead) {
  // The table's order matters: the helper expects the first unreadable key of each command to be
  // the one named.
  remote_test::expect_refused_calls(routing_, chat_commands);
}

// Builds each command's arguments from its well-formed values only, so every call gets past
// argument reading and reaches the operation.
TEST_F(RemoteChat, WellFormedCallsReachTheChatOperations) {
  // Without an engine every operation answers its message; closing a subscription answers null.
  for (const Declared& declared : chat_commands) {
    const value args = remote_test::well_formed(declared);
    // close_agent_thread is the one command that answers null without an engine; every other one
    // is refused with the same message.
    const std::string expected =
        declared.command == "close_agent_thread" ? "null" : refusal("The chat engine has not started.");
    EXPECT_EQ(wire(routing_.call(declared.command, args)), expected) << declared.command << " " << args;
  }
}

namespace fs = std::filesystem;
using agent::engine::policy::Caller;

// What a connection was sent so far, up to a marker sent now.
std::vector<value> drain(remote_test::Routing& routing, const remote::Connection& connection) {
  // Collects everything queued ahead of a marker. The marker goes in last, so reading until it
  // arrives empties what was there when drain began without waiting on later traffic.
  std::vector<value> out;
  if (!connection.send(value("marker"))) ADD_FAILURE() << "the connection is closed";
  for (;;) {
    // Each next() is run on the runtime's executor and awaited through a future, so a queue that
    // stays silent for 30 seconds fails the test instead of hanging it.
    auto taking = boost::asio::co_spawn(routing.runtime().executor(), connection.next(), boost::asio::use_future);
    if (taking.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the connection's queue did not answer";
      return out;
    }
    std::optional<value> got = taking.get();
    // An empty result means the connection's queue has ended, so what was read so far is returned.
    if (!got || *got == value("marker")) return out;
    out.push_back(std::move(*got));
  }
}

// The items of channel `id` among `messages`, by their kind.
std::vector<std::string> kinds_on(const std::vector<value>& messages, std::uint64_t id) {
  std::vector<std::string> out;
  for (const value& message : messages) {
    // Only channel messages whose id equals `id` count; the kind is read from the message's data.
    if (message.at("type") != value("channel") || message.at("id") != value(id)) continue;
    out.emplace_back(message.at("data").at("kind").as_string());
  }
  return out;
}

// A real engine with two threads in an open repository, and a second browser's connection.
class RemoteChatThreads : public ::testing::Test {
 protected:
  // The canonical repository path is used for opening the repository, creating both threads and
  // every later "path" key, so they all name one project.
  RemoteChatThreads() {
    repo_ = fs::canonical(git_test::repo_with_commit(routing_.folder() / "repo"));
    auto opened = routing_.call("open_repository", object{{"path", repo_.string()}});
    // A refused open is recorded as a failure, but the threads are still created so the test
    // reports its own checks.
    if (!opened) ADD_FAILURE() << wire(opened);
    engine_.create_thread(repo_, "thread-a");
    engine_.create_thread(repo_, "thread-b");
  }
  // The destructor body runs before any member is destroyed, so other_ closes while the engine and
  // routing are still alive.
  ~RemoteChatThreads() override { other_.close(); }

  // Opens thread `id` on `connection` under channel `events`; the subscription's number.
  std::uint64_t open_on(const remote::Connection& connection, const char* id, std::uint64_t events) {
    // The call goes through the given connection, so the subscription belongs to it; an answer
    // that is not a number throws with the wire form.
    auto answer = routing_.call_on(connection, "open_agent_thread", object{{"threadId", id}, {"events", events}});
    if (!answer || !answer->is_number()) throw std::runtime_error("open_agent_thread: " + wire(answer));
    return answer->to_number<std::uint64_t>();
  }
  void rename(const char* id, const char* title) {
    auto renamed = routing_.call("rename_agent_thread", object{{"path", repo_.string()}, {"threadId", id}, {"title", title}});
    ASSERT_TRUE(renamed) << wire(renamed);
  }
  // Waits until `connection` has been sent an event on channel `id`; what it got meanwhile.
  std::vector<value> until_event(const remote::Connection& connection, std::uint64_t id) {
    std::vector<value> got;
    // Tries up to 400 times with 50 ms sleeps, about 20 seconds plus draining time, and keeps
    // every message read in case the caller needs earlier ones.
    for (int i = 0; i < 400; ++i) {
      for (value& message : drain(routing_, connection)) got.push_back(std::move(message));
      for (const std::string& kind : kinds_on(got, id))
        if (kind == "event") return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no event arrived on channel " << id;
    return got;
  }

  // Members are destroyed in reverse order: repo_, other_, engine_, then routing_. This keeps the
  // engine's teardown ahead of the Routing it stops sessions for.
  remote_test::Routing routing_;
  remote_test::ChatEngine engine_{routing_};
  // A second connection on the same application, releasing its subscriptions through the routing's
  // own release_subscription.
  remote::Connection other_{routing_.app(), remote::commands::release_subscription};
  fs::path repo_;
};

TEST_F(RemoteChatThreads, OpeningStreamsTheThreadUnderTheBrowsersNumberBeforeTheAnswer) {
  const remote::Connection& mine = routing_.connection();
  open_on(mine, "thread-a", 7);
  // The snapshot and the synchronized mark came before the answer, on the browser's number only.
  const std::vector<value> first = drain(routing_, mine);
  EXPECT_EQ(kinds_on(first, 7), (std::vector<std::string>{"snapshot", "synchronized"}));
  EXPECT_EQ(first.size(), 2u);
  // A rename changes the thread, so the open subscription should get an event carrying the new
  // title.
  rename("thread-a", "Renamed remotely");
  const std::vector<value> later = until_event(mine, 7);
  EXPECT_NE(json::write_sorted(later.back()).find("Renamed remotely"), std::string::npos);
  // The same listing remotely and on the desktop.
  const value listing = object{{"path", repo_.string()}};
  // A remote caller and the desktop window caller must get the same listing, byte for byte.
  EXPECT_EQ(wire(routing_.call("list_agent_threads", listing)),
            wire(routing_.call("list_agent_threads", listing, Caller::Window)));
  // A thread that does not exist subscribes nothing and sends nothing.
  auto unknown = routing_.call("open_agent_thread", object{{"threadId", "no-such-thread"}, {"events", 8}});
  EXPECT_FALSE(unknown) << wire(unknown);
  EXPECT_EQ(kinds_on(drain(routing_, mine), 8), std::vector<std::string>{});
}

TEST_F(RemoteChatThreads, ClosingEndsOnlyASubscriptionOfTheCallersOwnConnectionAndThread) {
  const remote::Connection& mine = routing_.connection();
  // This subscription number is later sent from the other connection and under another thread, and
  // neither may end it.
  const std::uint64_t subscription = open_on(mine, "thread-a", 7);
  open_on(other_, "thread-a", 9);
  // Both connections are drained so the later until_event calls only see what follows the rename.
  drain(routing_, mine);
  drain(routing_, other_);
  // Another browser's close, and a close naming another thread: null, and the stream goes on.
  EXPECT_EQ(wire(routing_.call_on(other_, "close_agent_thread", object{{"threadId", "thread-a"}, {"subscription", subscription}})),
            "null");
  EXPECT_EQ(wire(routing_.call("close_agent_thread", object{{"threadId", "thread-b"}, {"subscription", subscription}})),
            "null");
  rename("thread-a", "Still streaming");
  until_event(mine, 7);
  until_event(other_, 9);
  // The browser's own close: null, and nothing more arrives, while the other browser still streams.
  EXPECT_EQ(wire(routing_.call("close_agent_thread", object{{"threadId", "thread-a"}, {"subscription", subscription}})),
            "null");
  rename("thread-a", "After the close");
  until_event(other_, 9);
  EXPECT_EQ(kinds_on(drain(routing_, mine), 7), std::vector<std::string>{});
}

TEST_F(RemoteChatThreads, ASocketThatEndsReleasesEverySubscriptionItStillHolds) {
  // A browser whose releases are recorded on their way to the engine.
  using Released = std::vector<std::pair<std::string, std::uint64_t>>;
  // The release list and its mutex are shared pointers captured by value, so the callback can
  // still record releases that arrive after this scope's references are gone.
  auto released = std::make_shared<Released>();
  auto lock = std::make_shared<std::mutex>();
  remote::Connection browser(routing_.app(), [released, lock](const shell::App& app, const std::string& thread,
                                                              std::uint64_t subscription) {
    {
      std::lock_guard hold(*lock);
      released->emplace_back(thread, subscription);
    }
    // After recording, each release is forwarded to the real release_subscription so the engine
    // frees the subscription.
    remote::commands::release_subscription(app, thread, subscription);
  });
  auto recorded = [&] {
    std::lock_guard hold(*lock);
    return *released;
  };
  const std::uint64_t on_a = open_on(browser, "thread-a", 3);
  const std::uint64_t on_b = open_on(browser, "thread-b", 4);
  // The routing's own connection also subscribes to thread-a, to show later that its stream
  // outlives the closed browser.
  open_on(routing_.connection(), "thread-a", 7);
  drain(routing_, routing_.connection());
  EXPECT_EQ(wire(routing_.call_on(browser, "close_agent_thread", object{{"threadId", "thread-b"}, {"subscription", on_b}})),
            "null");
  // An explicit close goes through the release callback at once.
  EXPECT_EQ(recorded(), (Released{{"thread-b", on_b}}));
  browser.close();
  // Closing the connection releases the subscription it still held on thread-a, after the earlier
  // explicit release.
  EXPECT_EQ(recorded(), (Released{{"thread-b", on_b}, {"thread-a", on_a}}));
  // The open socket's stream goes on.
  rename("thread-a", "After the socket ended");
  until_event(routing_.connection(), 7);
}

// Each change must answer the thread's row, and a path from another project must leave the thread
// unchanged.
TEST_F(RemoteChatThreads, ChangesAnswerTheThreadsRowAsOnTheDesktop) {
  // Archived as seen at a time written at another offset, with microseconds.
  auto archived = routing_.call("set_agent_thread_archived", object{{"path", repo_.string()},
                                                                    {"threadId", "thread-b"},
                                                                    {"archived", true},
                                                                    {"snapshotAt", "2099-05-01T12:00:00.123456+02:00"}});
  ASSERT_TRUE(archived) << wire(archived);
  EXPECT_EQ(archived->at("id"), value("thread-b"));
  EXPECT_EQ(archived->at("settledOverride"), value("settled")) << wire(archived);
  // Seen before the thread last changed: refused, and the thread stays as it is.
  EXPECT_EQ(wire(routing_.call("set_agent_thread_archived", object{{"path", repo_.string()},
                                                                   {"threadId", "thread-a"},
                                                                   {"archived", true},
                                                                   {"snapshotAt", "2001-01-01T02:00:00+02:00"}})),
            refusal("Thread thread-a changed before automatic settlement."));
  auto renamed = routing_.call("rename_agent_thread", object{{"path", repo_.string()}, {"threadId", "thread-b"}, {"title", "Remote"}});
  ASSERT_TRUE(renamed) << wire(renamed);
  EXPECT_EQ(renamed->at("title"), value("Remote"));
  // A path that is not the thread's project changes nothing.
  auto elsewhere = routing_.call("rename_agent_thread",
                                 object{{"path", routing_.folder().string()}, {"threadId", "thread-b"}, {"title", "Hijacked"}});
  // The routing's folder is not thread-b's project, so the rename fails and the title never shows
  // in the listing.
  EXPECT_FALSE(elsewhere) << wire(elsewhere);
  EXPECT_EQ(wire(routing_.call("list_agent_threads", object{{"path", repo_.string()}})).find("Hijacked"), std::string::npos);
}

TEST_F(RemoteChatThreads, HostileNamesAndPathsReachingTheChatAreRefusedAndChangeNothing) {
  const fs::path planted = routing_.folder() / "planted";
  const fs::path secret = routing_.folder() / "secret.txt";
  git_test::write_file(secret, "secret\n");
  const std::string option = "--output=" + planted.string();
  // The real tree of HEAD is used as a well-formed revision, so in each call only one argument is
  // malformed.
  const std::string tree = git_test::trim(git_test::git(repo_, {"rev-parse", "HEAD^{tree}"}));
  // Malformed values include revisions and ids that begin like options, "-x" used as a revision or
  // a path, relative paths that climb out, an absolute path to the secret file, and a thread id
  // with "..".
  const value calls[] = {
      object{{"command", "agent_checkpoint_file_diff"},
             {"args", object{{"threadId", "thread-a"}, {"from", option}, {"to", "HEAD"}, {"path", "README.md"}}}},
      object{{"command", "agent_checkpoint_file_diff"},
             {"args", object{{"threadId", "thread-a"}, {"from", tree}, {"to", "-x"}, {"path", "README.md"}}}},
      object{{"command", "agent_checkpoint_file_diff"},
             {"args", object{{"threadId", "thread-a"}, {"from", tree}, {"to", tree}, {"path", "../secret.txt"},
                             {"originalPath", secret.string()}}}},
      object{{"command", "agent_checkpoint_file_diff"},
             {"args", object{{"threadId", "thread-a"}, {"from", tree}, {"to", tree}, {"path", "-x"}}}},
      object{{"command", "agent_turn_changes"}, {"args", object{{"threadId", "thread-a"}, {"turnId", option}}}},
      object{{"command", "read_agent_attachment"}, {"args", object{{"threadId", "thread-a"}, {"path", secret.string()}}}},
      object{{"command", "read_agent_attachment"},
             {"args", object{{"threadId", "thread-a"}, {"path", "../../../secret.txt"}}}},
      object{{"command", "read_agent_attachment_text"}, {"args", object{{"threadId", "thread-a"}, {"id", "../../secret"}}}},
      object{{"command", "read_agent_attachment_text"}, {"args", object{{"threadId", "../thread-a"}, {"id", "a"}}}},
      object{{"command", "rename_agent_thread"},
             {"args", object{{"path", repo_.string()}, {"threadId", "../thread-a"}, {"title", "Escaped"}}}},
      object{{"command", "set_agent_thread_archived"},
             {"args", object{{"path", "/"}, {"threadId", "thread-a"}, {"archived", true}}}},
  };
  for (const value& c : calls) {
    const std::string command(c.at("command").as_string());
    auto answer = routing_.call(command, c.at("args"));
    EXPECT_FALSE(answer) << command << " " << c.at("args") << " " << wire(answer);
    // The secret file's content is looked for as it appears in the wire JSON, with an escaped
    // newline.
    EXPECT_EQ(wire(answer).find("secret\\n"), std::string::npos) << command;
    // Each refusal must equal what the desktop window caller gets for the same arguments.
    EXPECT_EQ(wire(answer), wire(routing_.call(command, c.at("args"), Caller::Window))) << command;
  }
  // No file at `planted` shows that the "--output=" value was never taken as an output option.
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_EQ(wire(routing_.call("list_agent_threads", object{{"path", repo_.string()}})).find("Escaped"), std::string::npos);
}

using engine_support::approval_turn;

TEST_F(RemoteChatThreads, ARequestsLinkIsAnsweredToTheBrowserAndNothingOpensOnTheDesktop) {
  std::vector<std::string> opened;
  // The opener records the addresses it is given instead of opening them, so the test can show
  // that no call opens anything on the desktop.
  routing_.core().opener = [&opened](const std::string& address) -> std::expected<void, std::string> {
    opened.push_back(address);
    return {};
  };
  // The scenario makes the fake agent ask for approval, which pending_request then waits for.
  engine_.use_claude(approval_turn);
  EXPECT_EQ(wire(routing_.call("send_agent_message",
                               object{{"threadId", "thread-a"}, {"text", "Build it"}, {"images", nullptr},
                                      {"files", nullptr}, {"messageId", "message-1"}})),
            R"({"messageId":"message-1"})");
  const std::string approval = engine_.pending_request("thread-a");
  // Three elicitations are added to the thread's last run: one with an https link, one with a
  // script link and one without a link.
  engine_.add_elicitation("thread-a", "https-link", "https://docs.example.com/sign-in");
  engine_.add_elicitation("thread-a", "script", "javascript:alert(1)");
  engine_.add_elicitation("thread-a", "no-url", std::nullopt);
  struct Case {
    const char* request;
    std::string answer;
  };
  // Only the https link is answered; the script link and the missing link get these refusals.
  const Case cases[] = {
      {"https-link", R"("https://docs.example.com/sign-in")"},
      {"script", refusal("Only http and https links can be opened.")},
      {"no-url", refusal("This request has no link.")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wire(routing_.call("get_agent_request_url", object{{"threadId", "thread-a"}, {"requestId", c.request}})),
              c.answer)
        << c.request;
  }
  EXPECT_EQ(opened, std::vector<std::string>{});
  // The desktop's opening command is not offered remotely.
  EXPECT_EQ(wire(routing_.call("open_agent_request_url", object{{"threadId", "thread-a"}, {"requestId", "https-link"}})),
            refusal("This command is not available through remote access."));
  EXPECT_EQ(opened, std::vector<std::string>{});
  // The agent's own question is answered remotely.
  EXPECT_EQ(wire(routing_.call("respond_agent_request",
                               object{{"threadId", "thread-a"},
                                      {"response", object{{"requestId", approval}, {"decision", "allow"}}}})),
            "null");
}

}  // namespace
}  // namespace remote_commands_chat_test

// The commands that talk to a thread's agent, called through the router as the window calls them:
// a real chat over a SQLite file in a fresh data folder, a real git repository, and the fake Claude
// program as the thread's agent where a test needs one to answer, ask, be interrupted or switch its
// mode. What the engine recorded is read back from the thread's projection and its stored rows;
// what the agent got is the fake's own log of the lines it read.

#include <future>
#include <set>

#include <boost/json/parse.hpp>

#include "agent/engine/contract/mode.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/request.hpp"
#include "agent/engine/contract/run.hpp"
#include "agent/engine/host/provider_sessions.hpp"
#include "agent/engine/host/records.hpp"
#include "agent/engine/host/runtime_sessions.hpp"
#include "agent/engine/provider/agent_steps.hpp"
#include "agent/engine/provider/state.hpp"
#include "commands/chat_fixture.hpp"
#include "commands/helpers.hpp"
#include "os/base64.hpp"
#include "storage/database.hpp"
#include "support/patterns.hpp"

namespace commands_chat_messages_test {

namespace {

using namespace commands_test;
using namespace std::chrono_literals;
namespace contract = agent::engine::contract;
namespace fs = std::filesystem;
using boost::json::object;
using boost::json::value;
using contract::RunStatus;

// What an answer was: "null", the failure's text, or the result's JSON.
std::string answer_text(const shell::Answer& answer) {
  // A failure becomes its error's text. A success is serialized to compact JSON, so a null result
  // reads "null" and a sent message reads {"messageId":"m1"}; the tests compare these strings
  // directly.
  if (!answer) return text(answer.error());
  return boost::json::serialize(*answer);
}

// A fixture over ChatFixture that adds readers of the engine's state and shorthands for the
// window's calls. Tests that need an agent call claude() before anything else that reads the
// agent's lines.
class ChatMessagesTest : public ChatFixture {
 protected:
  void TearDown() override {
    // With no chat, as when the engine failed to start, there are no sessions to stop and no
    // effects to wait for.
    if (!core().chat) return;
    // The fake agent's scenario folder goes with the test: its sessions end first.
    core().chat->sessions().stop_all_blocking();
    // The engine's work on the effects of the test's messages (a start that failed for want of an
    // agent, a delivered answer) ends while the runtime it reports to still exists.
    EXPECT_TRUE(settled());
  }

  // Waits until no effect of the engine is pending or under way, and its last report has landed.
  bool settled() {
    // The effects table is polled for up to 20 s. The short sleep afterwards leaves time for a
    // report that follows the last effect to land before the caller reads the projection or the
    // database.
    const bool quiet = fake_agent::eventually([&] {
      return count("SELECT COUNT(*) FROM engine_effects WHERE status IN ('pending', 'running')") == 0;
    }, 20s);
    std::this_thread::sleep_for(50ms);
    return quiet;
  }

  // --- The thread as the engine has it --------------------------------------------------------------

  contract::ThreadProjection projection(const std::string& thread_id = "t1") {
    // The read callback copies the projection it is handed. A failed read throws with the engine's
    // message, and an absent projection leaves copy empty, which is reported as an unknown thread.
    std::optional<contract::ThreadProjection> copy;
    agent::engine::dispatch::Engine engine = chat().engine();
    agent::engine::dispatch::ReadFn read = [&copy](const std::optional<contract::ThreadProjection>& p) {
      if (p) copy = *p;
    };
    auto done = run(engine.read(thread_id, std::move(read)));
    if (!done) throw std::runtime_error("the thread could not be read: " + done.error().message());
    if (!copy) throw std::runtime_error("no such thread: " + thread_id);
    return std::move(*copy);
  }

  // Polls the thread until `done` holds (20 s at most).
  bool until(const std::function<bool(const contract::ThreadProjection&)>& done, const std::string& thread_id = "t1") {
    // Each poll reads the whole projection again, so `done` always sees the latest state.
    return fake_agent::eventually([&] { return done(projection(thread_id)); }, 20s);
  }

  // The run that answers the message, if there is one.
  static const contract::Run* run_of(const contract::ThreadProjection& p, std::string_view message_id) {
    // The first run whose user message id matches, or null when the message has no run yet.
    for (const auto& r : p.runs)
      if (r.user_message_id == message_id) return &r;
    return nullptr;
  }
  bool run_is(std::string_view message_id, RunStatus status) {
    // Waits up to 20 s for the message's run to exist and reach `status`; a run that passes
    // through `status` between two polls can be missed.
    return until([&](const contract::ThreadProjection& p) {
      const contract::Run* r = run_of(p, message_id);
      return r != nullptr && r->status == status;
    });
  }
  static const contract::ConversationMessage* message_of(const contract::ThreadProjection& p, std::string_view id) {
    for (const auto& m : p.messages)
      if (m.id == id) return &m;
    return nullptr;
  }

  // The thread's pending request, once there is one (the scenarios here ask one at a time).
  std::optional<contract::RuntimeRequest> pending() {
    std::optional<contract::RuntimeRequest> found;
    // Every poll scans all requests and keeps the last pending one, which is the only one while a
    // scenario asks one question at a time. Returns nullopt if none appears within 20 s.
    until([&](const contract::ThreadProjection& p) {
      for (const auto& r : p.runtime_requests) {
        if (r.status == contract::RuntimeRequestStatus::pending) found = r;
      }
      return found.has_value();
    });
    return found;
  }
  std::optional<contract::RuntimeRequest> request(const std::string& id) {
    for (const auto& r : projection().runtime_requests)
      if (r.id == id) return r;
    return std::nullopt;
  }

  // The number a query of the engine's own database answers.
  std::int64_t count(const std::string& sql) {
    // The query runs through call_blocking on the engine's database, and the first column of the
    // first row is returned. value() throws if preparing or stepping the statement fails, so a bad
    // query fails the test.
    return chat()
        .engine()
        .database()
        .call_blocking([sql](storage::Connection& conn) -> std::expected<std::int64_t, storage::StorageError> {
          auto statement = conn.prepare(sql);
          if (!statement) return std::unexpected(statement.error());
          auto row = (*statement)->step();
          if (!row) return std::unexpected(row.error());
          return (*statement)->column_int64(0);
        })
        .value();
  }
  std::int64_t receipts(std::string_view type) {
    // Counts the command receipts of one command type, such as "provider-session.detach" or
    // "run.interrupt".
    return count("SELECT COUNT(*) FROM engine_command_receipts WHERE command_type = '" + std::string(type) + "'");
  }

  // The answers the provider runtime still holds for the agent.
  std::size_t held_answers() {
    // dynamic_cast on a reference throws if the sessions are of another type. The held list is
    // read under its own mutex because the provider runtime changes it from other threads.
    auto& sessions = dynamic_cast<host::RuntimeSessions&>(chat().sessions());
    auto& state = sessions.provider_runtime()->state();
    std::lock_guard lock(state.held_mutex);
    return state.held.size();
  }
  bool agent_gone() {
    // Waits for the repository's worktree to have no live agent session, for up to 20 s.
    return fake_agent::eventually([&] { return !chat().sessions().has_live_worktree(repo()); }, 20s);
  }

  // The files saved for the thread's messages.
  std::size_t saved_files(const std::string& thread_id = "t1") {
    // A thread whose attachments folder was never made counts zero files.
    const fs::path dir = data_dir() / "agent" / "attachments" / thread_id;
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  // --- Calls --------------------------------------------------------------------------------------

  shell::Answer send(std::string text, std::string message_id, object more = {}) {
    // The thread, text and message id overwrite any of the same keys already in `more`.
    more["threadId"] = "t1";
    more["text"] = std::move(text);
    more["messageId"] = std::move(message_id);
    return call("send_agent_message", std::move(more));
  }
  shell::Answer on_thread(std::string command, object more = {}) {
    more["threadId"] = "t1";
    return call(std::move(command), std::move(more));
  }
  shell::Answer respond(object response) {
    return on_thread("respond_agent_request", {{"response", std::move(response)}});
  }

  // A thread "t1" on the open repository.
  void open_thread() {
    open_repository(repo());
    create_thread(repo(), "t1");
  }

  // The fake Claude runs `steps` after its opening; the scenario lives as long as the test.
  fake_agent::Scenario& claude(std::string_view steps) {
    // emplace replaces any earlier scenario. The opening lines come first because the fake agent
    // expects its start-up exchange before the test's own steps.
    scenario_.emplace(provider_test::lines_of(std::string(provider_test::claude_opening) + std::string(steps)));
    use_claude(*scenario_);
    return *scenario_;
  }
  // The lines the agent read that contain `needle`, in order.
  std::vector<std::string> agent_lines(std::string_view needle) {
    std::vector<std::string> out;
    // Requires claude() to have run first, since scenario_ is dereferenced without a check.
    for (auto& line : scenario_->received())
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }
  bool agent_read(std::string_view needle, std::size_t times = 1) {
    // Waits until at least `times` matching lines were read, so a caller can wait for the second
    // answer by passing 2.
    return fake_agent::eventually([&] { return agent_lines(needle).size() >= times; }, 20s);
  }

  static std::string png(std::string_view tail) {
    // The eight-byte PNG signature lets the upload pass the image-kind check; the tail makes each
    // image's bytes differ.
    return os::base64_encode(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(tail));
  }
  static object image(std::string id, std::string tail) {
    return {{"id", std::move(id)}, {"name", "shot.png"}, {"data", png(tail)}};
  }
  static object file(std::string text) {
    return {{"name", "notes.txt"}, {"mimeType", "text/plain"}, {"data", os::base64_encode(text)}};
  }

  std::optional<fake_agent::Scenario> scenario_;
};

// An assistant line with a tool call, then Claude's permission prompt for it.
std::string prompt(std::string_view id, std::string_view tool, std::string_view input) {
  // Builds two scenario lines: an assistant message with tool call "tu-<id>", then a can_use_tool
  // control request "cli-<id>" for it. For id "1", the agent's answer must therefore carry
  // request_id "cli-1".
  const std::string n(id);
  return R"({"send":{"type":"assistant","message":{"id":"a-)" + n + R"(","content":[{"type":"tool_use","id":"tu-)" + n +
         R"(","name":")" + std::string(tool) + R"(","input":)" + std::string(input) + R"(}]}}}
{"send":{"type":"control_request","request_id":"cli-)" + n + R"(","request":{"subtype":"can_use_tool","tool_name":")" +
         std::string(tool) + R"(","input":)" + std::string(input) + R"(,"tool_use_id":"tu-)" + n + R"("}}}
)";
}
constexpr std::string_view bash = R"({"command":"make test"})";
// A successful result line, which ends the agent's turn.
constexpr std::string_view finish = R"({"send":{"type":"result","subtype":"success","usage":{"input_tokens":1,"output_tokens":1}}}
)";
// Answers the next control request of `subtype` with success.
std::string control_ok(std::string_view subtype) {
  // expect_keep waits for the control request and keeps its request_id; the reply then substitutes
  // it for "$request_id", so the acknowledgement answers exactly that request.
  return R"({"expect_keep":{"type":"control_request","request":{"subtype":")" + std::string(subtype) +
         R"("}},"keep":["request_id"]}
{"send":{"type":"control_response","response":{"subtype":"success","request_id":"$request_id"}}}
)";
}

// --- Every command: resolution and arguments ------------------------------------------------------------

struct Command {
  std::string name;
  object args;  // besides "threadId"
};

std::vector<Command> every_command() {
  // Each command gets arguments that pass its own checks, so in the situations below the only
  // reason left for a refusal is the thread or its worktree.
  return {
      {"send_agent_message", {{"text", "hello"}, {"files", boost::json::array{object{{"name", "a.txt"}, {"data", "aGk="}}}}}},
      {"edit_queued_agent_message", {{"messageId", "m1"}, {"text", "changed"}}},
      {"cancel_queued_agent_message", {{"messageId", "m1"}}},
      {"send_queued_agent_message_now", {{"messageId", "m1"}}},
      {"resume_agent_queue", {}},
      {"interrupt_agent_turn", {}},
      {"stop_agent_session", {}},
      {"set_agent_model", {{"model", object{{"model", "opus"}}}}},
      {"set_agent_mode", {{"mode", "auto"}}},
      {"respond_agent_request", {{"response", object{{"requestId", "r1"}, {"decision", "allow"}}}}},
  };
}

TEST_F(ChatMessagesTest, EveryCommandActsOnlyOnALiveThreadOfAnOpenWorktree) {
  create_thread(repo(), "t1");
  struct Situation {
    std::string name;
    std::function<void()> arrange;
    std::string thread;
    std::string answer;
  };
  // Each situation builds on the ones before: the worktree starts closed, then is opened, then
  // marked as being removed, and last the engine is marked failed.
  const std::vector<Situation> situations{
      {"worktree not open", [] {}, "t1", std::string(commands::not_open_text)},
      {"unknown thread", [&] { open_repository(repo()); }, "nope", "Unknown thread."},
      {"worktree being removed", [&] { (**core().removing->lock()).insert(repo()); }, "t1",
       std::string(commands::being_removed_text)},
      {"engine not started", [&] { engine_failed("another Vantrel process uses this data folder"); }, "t1",
       "another Vantrel process uses this data folder"},
  };
  std::int64_t before = 0;
  for (const auto& situation : situations) {
    situation.arrange();
    // Receipts can only be counted while a chat exists, so `before` keeps its old value in
    // situations where none exists.
    if (core().chat) before = count("SELECT COUNT(*) FROM engine_command_receipts");
    for (const auto& command : every_command()) {
      object args = command.args;
      args["threadId"] = situation.thread;
      EXPECT_EQ(answer_text(call(command.name, args)), situation.answer) << situation.name << ": " << command.name;
    }
    if (core().chat) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM engine_command_receipts"), before) << situation.name;
    }
    // No situation leaves a saved upload behind, even for the send_agent_message call that carries
    // a file.
    EXPECT_EQ(saved_files(), 0u) << situation.name;
  }
}

TEST_F(ChatMessagesTest, BadArgumentsAreRefusedBeforeAnythingHappens) {
  open_thread();
  struct Case {
    std::string command;
    object args;
    std::string key;
  };
  const boost::json::array one_file{file("hi")};
  // Each case breaks exactly one argument, and a valid file is supplied where needed so that the
  // refusal must name the broken key. Examples are an images value that is a string, a file with
  // no data, and a context record that is an empty object.
  const std::vector<Case> cases{
      {"send_agent_message", {{"text", "hi"}}, "threadId"},
      {"send_agent_message", {{"threadId", "t1"}, {"text", 5}}, "text"},
      {"send_agent_message", {{"threadId", "t1"}, {"text", "hi"}, {"images", "shot.png"}, {"files", one_file}}, "images"},
      {"send_agent_message", {{"threadId", "t1"}, {"text", "hi"}, {"files", boost::json::array{object{{"name", "a"}}}}},
       "files"},
      {"send_agent_message",
       {{"threadId", "t1"}, {"text", "hi"}, {"files", one_file}, {"context", object{{"version", 1}, {"records", boost::json::array{object{}}}}}},
       "context"},
      {"send_agent_message", {{"threadId", "t1"}, {"text", "hi"}, {"files", one_file}, {"generateNames", "yes"}}, "generateNames"},
      {"send_agent_message", {{"threadId", "t1"}, {"text", "hi"}, {"files", one_file}, {"messageId", 7}}, "messageId"},
      {"edit_queued_agent_message", {{"threadId", "t1"}, {"messageId", "m1"}}, "text"},
      {"edit_queued_agent_message", {{"threadId", "t1"}, {"messageId", "m1"}, {"text", "x"}, {"context", "none"}}, "context"},
      {"cancel_queued_agent_message", {{"threadId", "t1"}}, "messageId"},
      {"send_queued_agent_message_now", {{"threadId", "t1"}, {"messageId", false}}, "messageId"},
      {"resume_agent_queue", {}, "threadId"},
      {"interrupt_agent_turn", {{"threadId", 1}}, "threadId"},
      {"stop_agent_session", {}, "threadId"},
      {"set_agent_mode", {{"threadId", "t1"}, {"mode", "fast"}}, "mode"},
      {"set_agent_mode", {{"threadId", "t1"}}, "mode"},
      {"set_agent_model", {{"threadId", "t1"}, {"model", object{{"options", object{}}}}}, "model"},
      {"set_agent_model", {{"threadId", "t1"}, {"model", object{{"model", "opus"}}}, {"instanceId", 3}}, "instanceId"},
      {"respond_agent_request", {{"threadId", "t1"}}, "response"},
      {"respond_agent_request", {{"threadId", "t1"}, {"response", object{{"requestId", "r1"}, {"decision", "maybe"}}}},
       "response"},
      {"respond_agent_request", {{"threadId", "t1"}, {"response", object{{"decision", "allow"}}}}, "response"},
  };
  const auto before = count("SELECT COUNT(*) FROM engine_command_receipts");
  for (const auto& c : cases) {
    const std::string answer = answer_text(call(c.command, c.args));
    // Only the prefix is compared, e.g. "invalid args `text` for command `send_agent_message`: ";
    // the reason that follows is left unchecked.
    const std::string expected = "invalid args `" + c.key + "` for command `" + c.command + "`: ";
    EXPECT_TRUE(answer.starts_with(expected)) << boost::json::serialize(c.args) << "\n  answered: " << answer;
  }
  // No command receipt or saved file shows that the arguments are refused before the engine or the
  // disk is touched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_command_receipts"), before);
  EXPECT_EQ(saved_files(), 0u);
}

// --- Sending ------------------------------------------------------------------------------------------

TEST_F(ChatMessagesTest, AMessageIsSentOnceUnderItsIdWithItsUploadsAndContext) {
  open_thread();
  // The first record names upload "img-2", the second image sent below; the second record names
  // "nobody", which matches no upload.
  const object context{
      {"version", 1},
      {"records",
       boost::json::array{
           object{{"version", 1}, {"contextId", "c1"}, {"kind", "image"}, {"label", "Second"}, {"attachmentId", "img-2"},
                  {"name", "shot.png"}, {"mimeType", "image/png"}, {"sizeBytes", 12}},
           object{{"version", 1}, {"contextId", "c2"}, {"kind", "file"}, {"label", "Elsewhere"},
                  {"attachmentId", "nobody"}, {"name", "x.txt"}, {"mimeType", "text/plain"}, {"sizeBytes", 1}},
       }}};
  auto first = send("Look at these", "m1",
                    {{"images", boost::json::array{image("img-1", "one"), image("img-2", "two")}},
                     {"files", boost::json::array{file("some notes")}},
                     {"context", context}});
  ASSERT_EQ(answer_text(first), R"({"messageId":"m1"})");

  auto p = projection();
  const contract::ConversationMessage* sent = message_of(p, "m1");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->text, "Look at these");
  // Three attachments are stored in order: the two images, then the file.
  ASSERT_EQ(sent->attachments.size(), 3u);
  std::vector<std::string> ids;
  // Each attachment type has an id member, so one generic lambda reads it from whichever
  // alternative the variant holds.
  for (const auto& a : sent->attachments) ids.push_back(std::visit([](const auto& x) { return x.id; }, a));
  const auto& second = std::get<contract::ImageAttachment>(sent->attachments[1]);
  EXPECT_TRUE(std::holds_alternative<contract::FileAttachment>(sent->attachments[2]));
  ASSERT_TRUE(sent->context);
  // The record naming the second upload now names the second saved image; the other keeps its id.
  EXPECT_EQ(std::get<contract::KnownContextRecord>(sent->context->records[0].form).attachment.attachment_id, second.id);
  EXPECT_EQ(std::get<contract::KnownContextRecord>(sent->context->records[1].form).attachment.attachment_id, "nobody");
  for (const auto& id : ids) {
    // Saved ids are 32 lower-case hex digits plus the type's extension, and each one names a file
    // in the thread's attachments folder.
    EXPECT_TRUE(test_support::full_match(id, "[0-9a-f]{32}\\.(png|txt)")) << id;
    EXPECT_TRUE(fs::is_regular_file(data_dir() / "agent" / "attachments" / "t1" / id)) << id;
  }
  // Exactly one dispatch receipt is recorded for the message.
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_command_receipts WHERE command_type = 'message.dispatch'"), 1);
  // No agent runs here: the run's start fails, and the thread is left as it stays.
  ASSERT_TRUE(run_is("m1", RunStatus::failed));
  ASSERT_TRUE(settled());
  // These counts are taken after settled(), so the repeated send below is compared against a quiet
  // engine.
  const auto events = count("SELECT COUNT(*) FROM engine_events");
  const auto messages = projection().messages.size();

  // Sent again under its id: the same answer; nothing saved, dispatched or recorded.
  auto again = send("Look at these", "m1", {{"files", boost::json::array{file("other notes")}}});
  EXPECT_EQ(answer_text(again), R"({"messageId":"m1"})");
  EXPECT_EQ(saved_files(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_events"), events);
  EXPECT_EQ(projection().messages.size(), messages);

  // Without an id every call is a message of its own, under a fresh version-4 id.
  std::set<std::string> fresh;
  for (int i = 0; i < 2; ++i) {
    auto answer = call("send_agent_message", {{"threadId", "t1"}, {"text", "Once more"}});
    ASSERT_TRUE(answer) << text(answer.error());
    const std::string id(answer->as_object().at("messageId").as_string());
    // Each call without an id answers a fresh id that must be a version-4 UUID and name a recorded
    // message.
    EXPECT_TRUE(test_support::is_uuid_v4(id))
        << id;
    fresh.insert(id);
    EXPECT_NE(message_of(projection(), id), nullptr);
  }
  EXPECT_EQ(fresh.size(), 2u);
}

TEST_F(ChatMessagesTest, ARefusedMessageLeavesNoSavedFileBehind) {
  open_thread();
  // Nine images is one over the image limit of 8; eight images and thirteen files make 21 uploads,
  // one over the limit of 20.
  boost::json::array nine;
  for (int i = 0; i < 9; ++i) nine.push_back(image("i" + std::to_string(i), "x"));
  boost::json::array eight;
  for (int i = 0; i < 8; ++i) eight.push_back(image("i" + std::to_string(i), "x"));
  boost::json::array thirteen;
  for (int i = 0; i < 13; ++i) thirteen.push_back(file("f"));
  const boost::json::array two_files{file("one"), file("two")};
  struct Case {
    std::string name;
    std::string text;
    std::string message_id;
    object uploads;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"a message id the engine refuses", "hi", "not an id!", {{"files", two_files}},
       "A command id is 1 to 80 letters, digits, or hyphens."},
      {"a message id too long for its command id", "hi", std::string(76, 'a'), {{"files", two_files}},
       "A command id is 1 to 80 letters, digits, or hyphens."},
      {"nine images", "hi", "m-nine", {{"images", nine}}, "A message takes at most 8 images."},
      {"twenty-one uploads", "hi", "m-many", {{"images", eight}, {"files", thirteen}},
       "A message takes at most 20 attachments."},
      {"an upload that is not Base64", "hi", "m-bad", {{"files", boost::json::array{object{{"name", "a.txt"}, {"data", "%%%"}}}}},
       "A file could not be read."},
      {"an image of another kind", "hi", "m-empty", {{"images", boost::json::array{object{{"name", "a.png"}, {"data", os::base64_encode("GIF")}}}}},
       "Only PNG, JPEG, GIF, and WebP images can be attached."},
      {"no text and no upload", "", "m-nothing", {}, "A message needs text or an attachment."},
  };
  for (const auto& c : cases) {
    // Checked after every case: whichever rule refuses the message, no upload is left on disk.
    EXPECT_EQ(answer_text(send(c.text, c.message_id, c.uploads)), c.answer) << c.name;
    EXPECT_EQ(saved_files(), 0u) << c.name;
  }
  // No refused message reaches the thread's history.
  EXPECT_TRUE(projection().messages.empty());
}

// --- Answers to the agent's requests -----------------------------------------------------------------------

TEST_F(ChatMessagesTest, TheAgentGetsTheAnswerUnderItsOwnIdAndTheHistoryNoSecret) {
  const std::string ask =
      R"({"questions":[{"header":"Token","question":"What is the API token?","options":[]},{"header":"Region","question":"Which region?","options":[]}]})";
  // The agent reads the user message, asks to run Bash, waits for the answer, asks the two
  // questions, waits again, then finishes the turn.
  claude(R"({"expect":{"type":"user"}}
)" + prompt("1", "Bash", bash) + R"({"expect":{"type":"control_response"}}
)" + prompt("2", "AskUserQuestion", ask) + R"({"expect":{"type":"control_response"}}
)" + std::string(finish));
  open_thread();
  ASSERT_EQ(answer_text(send("Run the tests", "m1")), R"({"messageId":"m1"})");
  auto bash_request = pending();
  ASSERT_TRUE(bash_request);

  // Refused answers change nothing: the request stays open and nothing is held for the agent.
  struct Refused {
    object response;
    std::string answer;
  };
  // Each refusal is tried on the open request: a "cleared" decision, an option it does not offer,
  // an option with no id, a request id that matches none, and "answer" with no answers.
  const std::vector<Refused> refused{
      {{{"requestId", bash_request->id}, {"decision", "cleared"}, {"answers", object{{"x", 1}}}}, "An answer needs a decision."},
      {{{"requestId", bash_request->id}, {"decision", "option"}, {"optionId", "made-up"}},
       "This request does not offer that choice."},
      {{{"requestId", bash_request->id}, {"decision", "option"}}, "This request does not offer that choice."},
      {{{"requestId", "no-such-request"}, {"decision", "allow"}}, "This request is no longer open."},
      {{{"requestId", bash_request->id}, {"decision", "answer"}}, "An answer needs a decision or answers."},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(answer_text(respond(r.response)), r.answer) << boost::json::serialize(r.response);
  }
  // After the refusals the request is still pending, nothing is held for delivery and the agent
  // has read no answer.
  EXPECT_EQ(request(bash_request->id)->status, contract::RuntimeRequestStatus::pending);
  EXPECT_EQ(held_answers(), 0u);
  EXPECT_TRUE(agent_lines("control_response").empty());

  // An answer listed secret by the window is stored masked whatever the request's kind.
  ASSERT_EQ(answer_text(respond({{"requestId", bash_request->id},
                                 {"decision", "allow"},
                                 {"answers", object{{"note", "pw-123"}, {"comment", "fine"}}},
                                 {"secretAnswers", boost::json::array{"note", "unanswered"}}})),
            "null");
  // Listing "unanswered" as secret is accepted although no such answer was given. The delivered
  // line carries "cli-1", the request id from the prompt built for "1".
  ASSERT_TRUE(agent_read("control_response"));
  const std::string delivered = agent_lines("control_response").at(0);
  EXPECT_NE(delivered.find(R"("request_id":"cli-1")"), std::string::npos) << delivered;
  EXPECT_NE(delivered.find(R"("behavior":"allow")"), std::string::npos) << delivered;
  auto answered = request(bash_request->id);
  EXPECT_EQ(answered->status, contract::RuntimeRequestStatus::resolved);
  // The window's "allow" is recorded as ApprovalDecision::accept.
  EXPECT_EQ(answered->decision, contract::ApprovalDecision::accept);
  ASSERT_TRUE(answered->answers);
  // The stored answers read back with keys in alphabetical order, comment before note although
  // note was sent first, and the secret replaced by "[secret]".
  EXPECT_EQ(boost::json::serialize(*answered->answers), R"({"comment":"fine","note":"[secret]"})");
  // Answering it again finds it closed.
  EXPECT_EQ(answer_text(respond({{"requestId", bash_request->id}, {"decision", "deny"}})),
            "This request is no longer open.");

  // A question the agent marks secret reaches the agent as typed and the history as its mark.
  auto question = pending();
  ASSERT_TRUE(question);
  ASSERT_EQ(answer_text(respond({{"requestId", question->id},
                                 {"decision", "answer"},
                                 {"answers", object{{"Which region?", "eu"}, {"What is the API token?", "hunter2"}}}})),
            "null");
  ASSERT_TRUE(agent_read("control_response", 2));
  const std::string typed = agent_lines("control_response").at(1);
  EXPECT_NE(typed.find(R"("request_id":"cli-2")"), std::string::npos) << typed;
  // The token reaches the agent in plain text; only the stored copy is masked.
  EXPECT_NE(typed.find("hunter2"), std::string::npos) << typed;
  EXPECT_NE(typed.find(R"("Which region?":"eu")"), std::string::npos) << typed;
  ASSERT_TRUE(run_is("m1", RunStatus::completed));
  auto stored = request(question->id);
  ASSERT_TRUE(stored->answers);
  // The token is masked here although the window listed nothing as secret.
  EXPECT_EQ(boost::json::serialize(*stored->answers), R"({"What is the API token?":"[secret]","Which region?":"eu"})");
  // Answering questions records answers but no approval decision.
  EXPECT_EQ(stored->decision, std::nullopt);
  // Neither secret appears anywhere in the stored event rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_events WHERE event LIKE '%hunter2%' OR event LIKE '%pw-123%'"), 0);
  // Both answers were delivered, so nothing remains held for the agent.
  EXPECT_EQ(held_answers(), 0u);
}

// Two answers to one request race: one is taken, the other refused, and the agent gets exactly the
// one the thread's history records. Three rounds, so that both orders of arrival have a chance.
TEST_F(ChatMessagesTest, OfTwoAnswersToOneRequestTheAgentGetsTheOneRecorded) {
  std::string steps = R"({"expect":{"type":"user"}}
)";
  // Three rounds of the same Bash prompt, each waiting for its answer, then the turn's result.
  for (const char* round : {"1", "2", "3"}) steps += prompt(round, "Bash", bash) + R"({"expect":{"type":"control_response"}}
)";
  claude(steps + std::string(finish));
  open_thread();
  ASSERT_EQ(answer_text(send("Run the tests three times", "m1")), R"({"messageId":"m1"})");

  for (std::size_t round = 1; round <= 3; ++round) {
    auto open = pending();
    ASSERT_TRUE(open) << "round " << round;
    // The request id is copied into the lambda, so both threads read their own value and not
    // `open`.
    auto answer = [this, id = open->id](std::string decision) {
      return answer_text(respond({{"requestId", id}, {"decision", decision}, {"message", "no"}}));
    };
    // Both answers run on their own threads at once, so either can be the first to reach the
    // engine.
    auto allow = std::async(std::launch::async, answer, "allow");
    auto deny = std::async(std::launch::async, answer, "deny");
    const std::string allowed = allow.get();
    const std::string denied = deny.get();
    const std::multiset<std::string> answers{allowed, denied};
    // Exactly one call succeeds and one is refused, in whichever order; a multiset compares them
    // without caring which was which.
    ASSERT_EQ(answers, (std::multiset<std::string>{"null", "This request is no longer open."})) << "round " << round;

    ASSERT_TRUE(agent_read("control_response", round)) << "round " << round;
    // The agent reads one answer per round, so the round-th answer it read belongs to this round.
    const std::string delivered = agent_lines("control_response").at(round - 1);
    const auto recorded = request(open->id);
    ASSERT_TRUE(recorded->decision);
    // The winner is found from the answers: if allow got "null", the recorded decision and the
    // delivered behaviour must both be allow.
    if (allowed == "null") {
      EXPECT_EQ(*recorded->decision, contract::ApprovalDecision::accept);
      EXPECT_NE(delivered.find(R"("behavior":"allow")"), std::string::npos) << delivered;
    } else {
      EXPECT_EQ(*recorded->decision, contract::ApprovalDecision::decline);
      EXPECT_NE(delivered.find(R"("behavior":"deny")"), std::string::npos) << delivered;
    }
    // The refused answer was withdrawn; the taken one was delivered.
    EXPECT_TRUE(fake_agent::eventually([&] { return held_answers() == 0; })) << "round " << round;
  }
  ASSERT_TRUE(run_is("m1", RunStatus::completed));
  // Exactly three answers in all: a refused answer never reached the agent.
  EXPECT_EQ(agent_lines("control_response").size(), 3u);
}

// --- The queue ------------------------------------------------------------------------------------------

TEST_F(ChatMessagesTest, QueuedMessagesAreEditedCancelledSteeredAndResumed) {
  // The agent answers the first turn's Bash prompt, then reads a steering message and echoes it
  // back as a replay with the kept uuid. It then acknowledges an interrupt and ends that turn with
  // an error, acknowledges one mode switch, and finishes two more turns.
  claude(R"({"expect":{"type":"user"}}
)" + prompt("1", "Bash", bash) + R"({"expect":{"type":"control_response"}}
{"expect_keep":{"type":"user"},"keep":["uuid"]}
{"send":{"type":"user","isReplay":true,"uuid":"$uuid","message":{"role":"user","content":[{"type":"text","text":"third"}]}}}
)" + control_ok("interrupt") +
         R"({"send":{"type":"result","subtype":"error_during_execution","is_error":true}}
)" + control_ok("set_permission_mode") +
         R"({"expect":{"type":"user"}}
)" + std::string(finish) +
         R"({"expect":{"type":"user"}}
)" + std::string(finish));
  open_thread();
  ASSERT_EQ(answer_text(send("first", "m1")), R"({"messageId":"m1"})");
  auto open = pending();
  ASSERT_TRUE(open);

  // While the agent waits for an answer, a new message waits in the queue.
  ASSERT_EQ(answer_text(send("second", "m2")), R"({"messageId":"m2"})");
  // m2 queues because m1's run is still waiting on the open request.
  ASSERT_TRUE(run_is("m2", RunStatus::queued));
  // Text of only blanks is refused, so the edit is checked as trimmed text.
  EXPECT_EQ(answer_text(on_thread("edit_queued_agent_message", {{"messageId", "m2"}, {"text", "  "}})),
            "A message needs text.");
  EXPECT_EQ(answer_text(on_thread("edit_queued_agent_message", {{"messageId", "m2"}, {"text", "second, edited"}})),
            "null");
  EXPECT_EQ(message_of(projection(), "m2")->text, "second, edited");
  // Sending now is refused while the running turn waits on a request, and mode or model changes
  // are refused while a message waits in the queue.
  EXPECT_EQ(answer_text(on_thread("send_queued_agent_message_now", {{"messageId", "m2"}})),
            "agent_queue_request_pending");
  EXPECT_EQ(answer_text(on_thread("set_agent_mode", {{"mode", "auto_accept_edits"}})), "agent_queue_settings_locked");
  EXPECT_EQ(answer_text(on_thread("set_agent_model", {{"model", object{{"model", "opus"}}}})),
            "agent_queue_settings_locked");
  // Once cancelled, m2 is missing to every queue command, and m1 is missing because its run
  // already started.
  EXPECT_EQ(answer_text(on_thread("cancel_queued_agent_message", {{"messageId", "m2"}})), "null");
  EXPECT_EQ(run_of(projection(), "m2")->status, RunStatus::cancelled);
  for (const char* command : {"cancel_queued_agent_message", "edit_queued_agent_message", "send_queued_agent_message_now"})
    EXPECT_EQ(answer_text(on_thread(command, {{"messageId", "m2"}, {"text", "again"}})), "agent_queue_missing") << command;
  EXPECT_EQ(answer_text(on_thread("cancel_queued_agent_message", {{"messageId", "m1"}})), "agent_queue_missing")
      << "a message whose run started is no longer queued";

  // With the queue empty and a run under way, a mode is only recorded: the session keeps its own.
  EXPECT_EQ(answer_text(on_thread("set_agent_mode", {{"mode", "auto_accept_edits"}})), "null");
  EXPECT_EQ(projection().thread.runtime_mode, contract::RuntimeMode::auto_accept_edits);
  EXPECT_TRUE(agent_lines("set_permission_mode").empty());

  // Answering the request lets m1's run carry on running.
  ASSERT_EQ(answer_text(respond({{"requestId", open->id}, {"decision", "allow"}})), "null");
  ASSERT_TRUE(run_is("m1", RunStatus::running));

  // Sent now while a turn runs, a queued message steers it.
  ASSERT_EQ(answer_text(send("third", "m3")), R"({"messageId":"m3"})");
  ASSERT_TRUE(run_is("m3", RunStatus::queued));
  // Sent now during a running turn, m3 reaches the agent as steering, and its own queued run is
  // cancelled.
  EXPECT_EQ(answer_text(on_thread("send_queued_agent_message_now", {{"messageId", "m3"}})), "null");
  ASSERT_TRUE(agent_read(R"("third")"));
  EXPECT_EQ(run_of(projection(), "m3")->status, RunStatus::cancelled) << "its queued run gave way to the steering";

  // Interrupted, the turn ends and the queue behind it is held.
  ASSERT_EQ(answer_text(send("fourth", "m4")), R"({"messageId":"m4"})");
  ASSERT_TRUE(run_is("m4", RunStatus::queued));
  // The interrupt ends m1's run as interrupted and holds the queue behind it, so m4 stays queued
  // with queue_held set.
  EXPECT_EQ(answer_text(on_thread("interrupt_agent_turn")), "null");
  ASSERT_TRUE(run_is("m1", RunStatus::interrupted));
  ASSERT_EQ(answer_text(send("fifth", "m5")), R"({"messageId":"m5"})");
  ASSERT_TRUE(run_is("m5", RunStatus::queued));
  // The pause gives the engine time to start m4 if the hold failed, so the checks below would
  // catch it.
  std::this_thread::sleep_for(200ms);
  auto held = projection();
  EXPECT_EQ(run_of(held, "m4")->status, RunStatus::queued);
  EXPECT_EQ(run_of(held, "m4")->queue_held, true);
  EXPECT_EQ(run_of(held, "m5")->status, RunStatus::queued);

  // Sent now with no turn under way, the message starts ahead of the held one, with the mode
  // recorded meanwhile; then the resumed queue runs the rest.
  EXPECT_EQ(answer_text(on_thread("send_queued_agent_message_now", {{"messageId", "m5"}})), "null");
  // m5 completes while the held m4 stays queued until the queue is resumed.
  ASSERT_TRUE(run_is("m5", RunStatus::completed));
  EXPECT_EQ(run_of(projection(), "m4")->status, RunStatus::queued);
  EXPECT_EQ(answer_text(on_thread("resume_agent_queue")), "null");
  ASSERT_TRUE(run_is("m4", RunStatus::completed));

  // The agent read four user messages, in the order first, third, fifth, fourth.
  const auto users = agent_lines(R"("type":"user")");
  ASSERT_EQ(users.size(), 4u);
  EXPECT_NE(users[0].find("first"), std::string::npos) << users[0];
  EXPECT_NE(users[1].find("third"), std::string::npos) << users[1];
  EXPECT_NE(users[2].find("fifth"), std::string::npos) << users[2];
  EXPECT_NE(users[3].find("fourth"), std::string::npos) << users[3];
  // The recorded mode reaches the agent only once, ahead of a later turn, in the agent's own
  // spelling "acceptEdits".
  const auto modes = agent_lines("set_permission_mode");
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_NE(modes[0].find(R"("mode":"acceptEdits")"), std::string::npos) << modes[0];
  // No line the agent read contains "second", not even the edited text.
  EXPECT_EQ(agent_lines("second").size(), 0u) << "a cancelled message never reaches the agent";
}

// --- Turn and session control ------------------------------------------------------------------------------

TEST_F(ChatMessagesTest, AnIdleLiveSessionSwitchesItsModeAtOnce) {
  // The agent finishes one turn, acknowledges the next mode switch, and answers the one after it
  // with the error "Mode refused".
  claude(R"({"expect":{"type":"user"}}
)" + std::string(finish) +
         control_ok("set_permission_mode") +
         R"({"expect_keep":{"type":"control_request","request":{"subtype":"set_permission_mode"}},"keep":["request_id"]}
{"send":{"type":"control_response","response":{"subtype":"error","request_id":"$request_id","error":"Mode refused"}}}
)");
  open_thread();
  ASSERT_EQ(answer_text(send("hello", "m1")), R"({"messageId":"m1"})");
  ASSERT_TRUE(run_is("m1", RunStatus::completed));
  auto& sessions = dynamic_cast<host::RuntimeSessions&>(chat().sessions());
  // The session stays live after its run completes, which makes the mode switch below go straight
  // to the agent.
  ASSERT_TRUE(sessions.provider_runtime()->live("t1"));

  // full_access reaches the agent as "bypassPermissions" and is recorded on both the thread and
  // the live session.
  EXPECT_EQ(answer_text(on_thread("set_agent_mode", {{"mode", "full_access"}})), "null");
  ASSERT_EQ(agent_lines("set_permission_mode").size(), 1u);
  EXPECT_NE(agent_lines("set_permission_mode")[0].find(R"("mode":"bypassPermissions")"), std::string::npos);
  EXPECT_EQ(projection().thread.runtime_mode, contract::RuntimeMode::full_access);
  EXPECT_EQ(sessions.provider_runtime()->live("t1")->options().mode, agent::model::RuntimeMode::full_access);

  // The mode the session and the thread already have: nothing for the agent, and the engine says so.
  EXPECT_EQ(answer_text(on_thread("set_agent_mode", {{"mode", "full_access"}})), "Nothing to change.");
  EXPECT_EQ(agent_lines("set_permission_mode").size(), 1u);

  // The agent refuses the switch: its words, and the thread keeps its mode.
  EXPECT_EQ(answer_text(on_thread("set_agent_mode", {{"mode", "auto"}})), "Mode refused");
  EXPECT_EQ(agent_lines("set_permission_mode").size(), 2u);
  // After the refusal both the thread and the live session keep full_access.
  EXPECT_EQ(projection().thread.runtime_mode, contract::RuntimeMode::full_access);
  EXPECT_EQ(sessions.provider_runtime()->live("t1")->options().mode, agent::model::RuntimeMode::full_access);

  // Stopping the session ends the agent without an engine command; a second stop finds none.
  const auto commands = count("SELECT COUNT(*) FROM engine_command_receipts");
  EXPECT_EQ(answer_text(on_thread("stop_agent_session")), "null");
  EXPECT_TRUE(agent_gone());
  EXPECT_EQ(answer_text(on_thread("stop_agent_session")), "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_command_receipts"), commands);
}

TEST_F(ChatMessagesTest, InterruptingAnIdleThreadDetachesItsSessionOnce) {
  claude(R"({"expect":{"type":"user"}}
)" + std::string(finish));
  open_thread();
  // Nothing runs and no session is attached: nothing to do.
  EXPECT_EQ(answer_text(on_thread("interrupt_agent_turn")), "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_command_receipts"), 1);

  ASSERT_EQ(answer_text(send("hello", "m1")), R"({"messageId":"m1"})");
  ASSERT_TRUE(run_is("m1", RunStatus::completed));
  // A session is attached once the projection lists exactly one provider session.
  ASSERT_TRUE(until([](const contract::ThreadProjection& p) { return p.provider_sessions.size() == 1; }));
  // Interrupting with no run but an attached session detaches it: one detach receipt, no
  // run.interrupt receipt, and the agent ends.
  EXPECT_EQ(answer_text(on_thread("interrupt_agent_turn")), "null");
  EXPECT_EQ(receipts("provider-session.detach"), 1);
  EXPECT_EQ(receipts("run.interrupt"), 0);
  EXPECT_TRUE(agent_gone());
  ASSERT_TRUE(until([](const contract::ThreadProjection& p) { return p.provider_sessions.empty(); }));
  // With the session gone, a second interrupt does nothing and the detach count stays at 1.
  EXPECT_EQ(answer_text(on_thread("interrupt_agent_turn")), "null");
  EXPECT_EQ(receipts("provider-session.detach"), 1);
}

TEST_F(ChatMessagesTest, TheModeIsRecordedInTheEnginesSpelling) {
  open_thread();
  // The window's mode names map to the engine's modes; "auto" maps to auto_.
  const std::vector<std::pair<std::string, contract::RuntimeMode>> modes{
      {"auto_accept_edits", contract::RuntimeMode::auto_accept_edits},
      {"auto", contract::RuntimeMode::auto_},
      {"full_access", contract::RuntimeMode::full_access},
      {"approval_required", contract::RuntimeMode::approval_required},
  };
  for (const auto& [mode, recorded] : modes) {
    EXPECT_EQ(answer_text(on_thread("set_agent_mode", {{"mode", mode}})), "null") << mode;
    EXPECT_EQ(projection().thread.runtime_mode, recorded) << mode;
  }
  // approval_required was set last in the loop, so setting it again is answered "Nothing to
  // change.".
  EXPECT_EQ(answer_text(on_thread("set_agent_mode", {{"mode", "approval_required"}})), "Nothing to change.");
}

TEST_F(ChatMessagesTest, TheModelIsRecordedOnTheThreadsInstanceWithItsOptionsInOrder) {
  open_thread();
  // The options are sent thinking first, but the recorded list below is ordered by id, effort
  // first.
  const object choice{{"model", "opus"}, {"options", object{{"thinking", "on"}, {"effort", "high"}}}};
  EXPECT_EQ(answer_text(on_thread("set_agent_model", {{"model", choice}})), "null");
  const auto selection = projection().thread.model_selection;
  EXPECT_EQ(selection.instance_id, "claude");
  EXPECT_EQ(selection.model, "opus");
  ASSERT_EQ(selection.options.size(), 2u);
  EXPECT_EQ(selection.options[0].id, "effort");
  EXPECT_EQ(selection.options[0].value, contract::OptionSelectionValue(std::string("high")));
  EXPECT_EQ(selection.options[1].id, "thinking");
  EXPECT_EQ(selection.options[1].value, contract::OptionSelectionValue(std::string("on")));

  // A null instance id or the thread's own instance counts as the same choice, an unknown instance
  // is refused as unavailable, and the selection stays unchanged after all three.
  EXPECT_EQ(answer_text(on_thread("set_agent_model", {{"model", choice}, {"instanceId", nullptr}})),
            "Nothing to change.");
  EXPECT_EQ(answer_text(on_thread("set_agent_model", {{"model", choice}, {"instanceId", "claude"}})),
            "Nothing to change.");
  EXPECT_EQ(answer_text(on_thread("set_agent_model", {{"model", choice}, {"instanceId", "ghost"}})),
            "agent_provider_unavailable");
  EXPECT_EQ(projection().thread.model_selection, selection);
}

}  // namespace

}  // namespace commands_chat_messages_test

/*
 * Tests the edit-session slot held in Core. begin_file_edit declares a session identifier,
 * end_file_edit clears the slot only when given that same identifier, and a lock poisoned by a
 * failed holder turns both into an error. A fixture then runs a whole shell application over a
 * bridge. The command router serves as its invoke handler, and a run-event handler counts exit
 * requests and prevents each one while the slot holds a session. Tests send begin_file_edit and
 * finish_file_edit as JSON calls and watch the bridge for an exit line.
 */
#include "commands/repository/edit_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "commands/core.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "os/temp_dir.hpp"
#include "shell/app.hpp"
#include "shell/bridge_client.hpp"

namespace commands {
namespace commands_repository_edit_session_test {
namespace {

using boost::json::object;
using boost::json::value;
using namespace std::chrono_literals;

// The guard from lock() is a temporary, so it is held only while the optional is copied out, and
// no command waits on it afterwards.
std::optional<std::string> slot(Core& core) { return **core.edit_session.lock(); }

// Walks a table of steps in order, each starting from the slot the rows before it left. For
// example, after begin "b", finish "a" answers false and leaves "b", finish "b" answers true and
// empties the slot, and a second finish "b" answers false because nothing is declared.
TEST(EditSession, OneSessionAtATimeEndedOnlyByItsOwnIdentifier) {
  os_test::TempDir dir;
  Core core(dir / "data", {});
  struct Step {
    enum { begin, finish } kind;
    std::string session;
    bool ended;  // what finish answers
    // The slot's expected value once the step has run; std::nullopt means no session is declared.
    std::optional<std::string> after;
  };
  // The `ended` value of a begin row is never checked. Begin always replaces whatever session was
  // declared, and the slot holds "" as a present value, distinct from std::nullopt.
  const std::vector<Step> steps{
      {Step::finish, "a", false, std::nullopt},  // nothing declared
      {Step::begin, "a", false, "a"},
      {Step::finish, "b", false, "a"},  // another identifier changes nothing
      {Step::finish, "A", false, "a"},  // compared byte for byte
      {Step::begin, "b", false, "b"},   // a new session replaces the old one
      {Step::finish, "a", false, "b"},
      {Step::finish, "b", true, std::nullopt},
      {Step::finish, "b", false, std::nullopt},
      {Step::begin, "", false, ""},  // an empty identifier is an identifier
      {Step::finish, "", true, std::nullopt},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // Tags any failure with the row index, since several rows look alike.
    SCOPED_TRACE(i);
    if (step.kind == Step::begin) {
      // ASSERT stops the test here, because every later row depends on the session this row
      // declares.
      ASSERT_TRUE(begin_file_edit(core, step.session));
    } else {
      EXPECT_EQ(end_file_edit(core, step.session), step.ended);
    }
    // Checked after both kinds of step, so a finish that answers correctly but still changes the
    // slot is caught.
    EXPECT_EQ(slot(core), step.after);
  }
}

// A holder that throws while it holds the guard leaves the lock poisoned. Afterwards both commands
// answer the poison text instead of reading or writing the slot.
TEST(EditSession, ABrokenSlotIsReported) {
  os_test::TempDir dir;
  Core core(dir / "data", {});
  try {
    // The guard is released by the unwinding from the throw below, and the assertions that follow
    // show this leaves the lock poisoned.
    auto held = core.edit_session.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  // The command result is expected-like, and .error() reads the failure text.
  EXPECT_EQ(begin_file_edit(core, "a").error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(end_file_edit(core, "a").error(), "poisoned lock: another task failed inside");
}

// The commands in a running application whose exit requests are held back while a session is
// declared, as the application's own run-event handler does.
class EditSessionApp : public ::testing::Test {
 protected:
  // The router is filled before commands::handler(router_) is handed to the builder, so every
  // command is already registered when the application starts answering.
  EditSessionApp() {
    // register_all adds every command to the shared router, including begin_file_edit and
    // finish_file_edit.
    register_all(*router_);
    shell::Context context;
    context.identifier = "dev.vantrel.edit-session-test";
    context.folders = os::Folders{dir_ / "data", dir_ / "config", dir_ / "logs"};
    shell::Builder builder;
    // The application runs with small thread pools, no display and no relaunch. The bridge
    // connects the test client's streams to the application's input and output.
    builder.runtime_options({.async_threads = 2, .blocking_threads = 2})
        .display(std::nullopt)
        .relaunch_on_restart(false)
        .invoke_handler(commands::handler(router_))
        .bridge(bridge_.app_input(), bridge_.app_output());
    auto built = builder.build(std::move(context));
    // A failed build throws out of the constructor, which fails the test before any call is sent.
    if (!built) throw std::runtime_error(built.error().message());
    app_ = *built;
    // manage() gives the commands the same Core that slot(*core_) reads, so the handler and the
    // tests see one slot.
    app_->manage(core_);
    // Runs on the application's main thread. Events other than ExitRequested are ignored.
    main_ = std::make_unique<shell_test::MainThread>(*app_, [this](shell::App&, shell::RunEvent& event) {
      auto* request = std::get_if<shell::ExitRequested>(&event);
      if (request == nullptr) return;
      ++exit_requests_;
      // Any engaged slot prevents the exit, including one holding the empty identifier.
      if (slot(*core_)) request->prevent();
    });
  }
  // The slot is cleared before exit(0), so the handler cannot prevent an exit request during
  // shutdown. lock_anyway() is used so this also works on a poisoned lock. Closing the input and
  // then joining waits for the main thread to finish.
  ~EditSessionApp() override {
    // reset() empties the optional behind the guard.
    core_->edit_session.lock_anyway()->reset();
    app_->exit(0);
    bridge_.close_input();
    main_->join();
  }

  // Sends one call and answers the answer line's "ok" (or "error").
  value call(const std::string& command, object args) {
    // Ids start at 1 and increase, so each answer line can be matched to its call by id.
    const std::int64_t id = ++next_id_;
    bridge_.send_json(object{{"id", id}, {"cmd", command}, {"args", std::move(args)}});
    const object line = bridge_.answer(id);
    // A command that returns nothing answers "ok": null, which compares equal to value(nullptr).
    if (const auto* ok = line.if_contains("ok")) return *ok;
    // Without "ok", the error is wrapped as {"error": ...}, with null when the line carries
    // neither key.
    return object{{"error", line.contains("error") ? line.at("error") : value(nullptr)}};
  }
  // Skips answer lines until one contains "exit". It returns false once next() yields nothing
  // within the limit.
  bool exited_within(std::chrono::milliseconds limit) {
    while (auto line = bridge_.next(limit))
      if (line->contains("exit")) return true;
    return false;
  }

  // Declared first, so the folder exists before core_ is built in it and is removed only after
  // every member that uses it.
  os_test::TempDir dir_;
  shell_test::BridgeClient bridge_;
  // Built with its own "core" folder, apart from the application's data folders.
  std::shared_ptr<Core> core_ = std::make_shared<Core>(dir_ / "core", std::vector<std::string>{});
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::optional<shell::App> app_;
  std::unique_ptr<shell_test::MainThread> main_;
  // Atomic because the main thread increments it while the test thread reads it.
  std::atomic<int> exit_requests_ = 0;
  std::int64_t next_id_ = 0;
};

// Finishing a session other than the declared one answers null, not an error, and neither exits
// nor asks to exit, even with "exit" set to true.
TEST_F(EditSessionApp, FinishingAnotherSessionNeverExits) {
  EXPECT_EQ(call("begin_file_edit", {{"session", "s1"}}), value(nullptr));
  EXPECT_EQ(call("finish_file_edit", {{"session", "s2"}, {"exit", true}}), value(nullptr));
  EXPECT_FALSE(exited_within(300ms));
  EXPECT_EQ(exit_requests_, 0);
  // The declared session survives the unmatched finish.
  EXPECT_EQ(slot(*core_), "s1");
  // Without "exit" the session ends and the application stays.
  EXPECT_EQ(call("finish_file_edit", {{"session", "s1"}, {"exit", false}}), value(nullptr));
  EXPECT_FALSE(exited_within(300ms));
  EXPECT_EQ(slot(*core_), std::nullopt);
  // "exit" is a required key: leaving it out fails argument parsing with the exact text below, and
  // the command does not run.
  const value refused = call("finish_file_edit", {{"session", "s1"}});
  EXPECT_EQ(refused, (object{{"error", "invalid args `exit` for command `finish_file_edit`: command finish_file_edit "
                                       "missing required key exit"}}));
}

// Finishing the declared session with "exit" true empties the slot and then asks the application
// to exit.
TEST_F(EditSessionApp, FinishingTheSessionWithExitEndsTheApplication) {
  EXPECT_EQ(call("begin_file_edit", {{"session", "s1"}}), value(nullptr));
  EXPECT_EQ(call("finish_file_edit", {{"session", "s1"}, {"exit", true}}), value(nullptr));
  // The slot is empty before the exit is asked for, so the request passes.
  EXPECT_TRUE(exited_within(5s));
  // join() returns the application's exit code, which is the 0 the command exits with.
  EXPECT_EQ(main_->join(), 0);
  // The handler saw exactly one exit request and let it through.
  EXPECT_EQ(exit_requests_, 1);
}

}  // namespace
}  // namespace commands_repository_edit_session_test
}  // namespace commands

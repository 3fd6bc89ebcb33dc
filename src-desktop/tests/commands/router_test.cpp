/*
 * Exercises the command router: registration checked against the command table, dispatch of
 * synchronous handlers on the calling thread and of asynchronous ones on a runtime task, error
 * answers from thrown exceptions and unmanaged state, sharing handlers between routers, awaiting a
 * call through run, and the render-frame guard wrapped around the router's handler. Each test
 * builds a Call, delivers its invocation with the fixture's app and reads an outcome that holds
 * both the answer and the thread that resolved it. The router sits in a shared_ptr, which the
 * guard test passes to handler.
 */
#include "commands/router.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "commands/answer.hpp"
#include "commands/app_fixture.hpp"
#include "window/app_pages_only.hpp"

namespace commands {
namespace commands_router_test {
namespace {

using namespace std::chrono_literals;
using commands_test::Call;

// as_string throws when the value is not a JSON string, so a number where text is expected fails
// the test by exception rather than by a mismatch.
std::string text(const boost::json::value& v) { return std::string(v.as_string()); }

class RouterTest : public ::testing::Test {
 protected:
  // Returns whether the router took the call; on false the resolver is left unanswered so the
  // shell can still answer it.
  bool deliver(Call& call) { return router_->dispatch(fixture_.app(), call.invocation); }

  commands_test::AppFixture fixture_;
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
};

// The table decides both spelling and mode: a name outside it, a case variant, the wrong mode, an
// empty handler and a second registration of the same name each throw logic_error.
TEST_F(RouterTest, RegistrationFollowsTheTable) {
  const SyncHandler sync = [](Context&) { return ok(); };
  const AsyncHandler async = [](Context&) -> boost::asio::awaitable<shell::Answer> { co_return ok(); };
  EXPECT_THROW(router_->add_sync("no_such_command", sync), std::logic_error);
  EXPECT_THROW(router_->add_sync("Launch_ready", sync), std::logic_error);
  EXPECT_THROW(router_->add_async("launch_ready", async), std::logic_error);  // synchronous in the table
  EXPECT_THROW(router_->add_sync("open_repository", sync), std::logic_error);  // asynchronous in the table
  // An empty SyncHandler is refused even under a valid synchronous name, and it leaves the name
  // free, since the next registration succeeds.
  EXPECT_THROW(router_->add_sync("launch_ready", SyncHandler{}), std::logic_error);
  router_->add_sync("launch_ready", sync);
  EXPECT_THROW(router_->add_sync("launch_ready", sync), std::logic_error);
  router_->add_async("open_repository", async);
  EXPECT_TRUE(router_->registered("launch_ready"));
  EXPECT_TRUE(router_->registered("open_repository"));
  // close_repository is in the table, and other tests register it as asynchronous, but with no
  // handler added here registered reports false.
  EXPECT_FALSE(router_->registered("close_repository"));
}

TEST_F(RouterTest, UnknownAndUnregisteredNamesAreLeftToTheShell) {
  std::atomic<int> ran = 0;
  router_->add_sync("launch_ready", [&](Context&) {
    ++ran;
    return ok();
  });
  // Not in the table, differing in case or by a blank, and in the table without a handler.
  for (const char* name : {"nope", "Launch_ready", "launch_ready ", " launch_ready", "launch", "close_repository"}) {
    Call call(name);
    EXPECT_FALSE(deliver(call)) << name;
    // A declined call must leave the resolver untouched, or the shell could not answer it
    // afterwards.
    EXPECT_FALSE(call.invocation.resolver.answered()) << name;
  }
  EXPECT_EQ(ran, 0);
}

TEST_F(RouterTest, SynchronousCommandsAnswerBeforeTheRouterReturns) {
  std::thread::id ran_on;
  router_->add_sync("launch_ready", [&](Context& ctx) {
    ran_on = std::this_thread::get_id();
    EXPECT_EQ(ctx.command(), "launch_ready");
    EXPECT_EQ(ctx.window(), "main");
    return ok(std::string("ready"));
  });
  Call call("launch_ready");
  ASSERT_TRUE(deliver(call));
  // A zero wait passes only if the answer was already given by the time dispatch returned.
  ASSERT_TRUE(call.answered_within(0ms));
  const auto outcome = call.get();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // Both the handler and the resolution ran on the test thread, so nothing was posted elsewhere.
  EXPECT_EQ(outcome.thread, std::this_thread::get_id());
  ASSERT_TRUE(outcome.answer.has_value());
  EXPECT_EQ(text(*outcome.answer), "ready");
}

TEST_F(RouterTest, AsynchronousCommandsAnswerLaterFromTheRuntime) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  router_->add_async("open_repository", [released](Context& ctx) -> boost::asio::awaitable<shell::Answer> {
    // The blocking wait holds the handler until release, which proves dispatch returned without
    // waiting for it.
    released.wait();
    auto path = ctx.args().get<std::string>("path");
    if (!path) co_return fail(path.error());
    co_return ok(*path);
  });
  Call call("open_repository", R"({"path":"/work/app"})");
  ASSERT_TRUE(deliver(call));
  // The invocation moved into the task; nothing is answered until the handler ends.
  EXPECT_FALSE(call.answered_within(50ms));
  release.set_value();
  const auto outcome = call.get();
  // The answer comes from a runtime thread, not the one that called dispatch.
  EXPECT_NE(outcome.thread, std::this_thread::get_id());
  ASSERT_TRUE(outcome.answer.has_value());
  EXPECT_EQ(text(*outcome.answer), "/work/app");

  // A handler that fails at once still answers from its task, after the router returned.
  Call invalid("open_repository", R"({"path":1})");
  ASSERT_TRUE(deliver(invalid));
  const auto failed = invalid.get();
  EXPECT_NE(failed.thread, std::this_thread::get_id());
  ASSERT_FALSE(failed.answer.has_value());
  // For this caller the argument error starts with a prefix naming the argument and the command;
  // the remote caller in a later test gets a shorter form.
  EXPECT_TRUE(text(failed.answer.error()).starts_with("invalid args `path` for command `open_repository`: "));
}

TEST_F(RouterTest, AsynchronousCallsRunSideBySide) {
  // The first call waits for the second, so they can only finish if both run at once; the
  // second answers first.
  std::promise<void> second_ran;
  std::shared_future<void> second = second_ran.get_future().share();
  std::atomic<int> calls = 0;
  router_->add_async("close_repository", [&, second](Context&) -> boost::asio::awaitable<shell::Answer> {
    // Post-increment returns the old count, so the first call sees 0 and waits for the second,
    // while the second sees 1 and releases it.
    if (calls++ == 0) {
      // The ten-second bound turns a serialised router into a failing answer instead of a hung
      // test.
      if (second.wait_for(10s) != std::future_status::ready) co_return fail("the second call never ran");
      co_return ok(1);
    }
    second_ran.set_value();
    co_return ok(2);
  });
  Call first("close_repository");
  ASSERT_TRUE(deliver(first));
  // Let the first call start (and block) before the second arrives.
  while (calls.load() == 0) std::this_thread::sleep_for(1ms);
  Call later("close_repository");
  ASSERT_TRUE(deliver(later));
  // The later call is read first: if the router ran asynchronous handlers one at a time it would
  // stay blocked behind the first.
  const auto b = later.get();
  const auto a = first.get();
  // On failure this prints the first call's error, such as the timeout text.
  ASSERT_TRUE(a.answer.has_value()) << text(a.answer.error());
  EXPECT_EQ(a.answer->as_int64(), 1);
  EXPECT_EQ(b.answer->as_int64(), 2);
}

TEST_F(RouterTest, HandlerExceptionsBecomeErrorAnswers) {
  router_->add_sync("launch_ready", [](Context&) -> shell::Answer { throw std::runtime_error("boom"); });
  router_->add_async("open_repository", [](Context&) -> boost::asio::awaitable<shell::Answer> {
    throw std::runtime_error("async boom");
    co_return ok();
  });
  Call sync("launch_ready");
  ASSERT_TRUE(deliver(sync));
  ASSERT_TRUE(sync.answered_within(0ms));
  const auto s = sync.get();
  ASSERT_FALSE(s.answer.has_value());
  // Both modes wrap the exception as "command <name> failed: <what()>".
  EXPECT_EQ(text(s.answer.error()), "command launch_ready failed: boom");

  Call async("open_repository");
  ASSERT_TRUE(deliver(async));
  const auto a = async.get();
  ASSERT_FALSE(a.answer.has_value());
  EXPECT_EQ(text(a.answer.error()), "command open_repository failed: async boom");
}

TEST_F(RouterTest, AnotherRouterSharesHandlersAndKnowsNamesOfItsOwn) {
  std::atomic<int> ran = 0;
  router_->add_sync("launch_ready", [&](Context&) {
    ++ran;
    return ok();
  });
  // A one-entry table, asynchronous in the remote family, gives a router that accepts that name
  // while a Router built with no table argument refuses it.
  static constexpr std::array<CommandEntry, 1> own{{{"only_here", Mode::async, Family::remote}}};
  Router second(own);
  EXPECT_THROW(Router().add_async("only_here", [](Context&) -> boost::asio::awaitable<shell::Answer> { co_return ok(); }),
               std::logic_error);
  second.add_async("only_here", [](Context&) -> boost::asio::awaitable<shell::Answer> { co_return ok(); });
  EXPECT_THROW(second.add_sync("only_here", [](Context&) { return ok(); }), std::logic_error);
  // share succeeds for a name outside this router's own table, as long as the source router has a
  // handler for it.
  second.share(*router_, "launch_ready");
  EXPECT_THROW(second.share(*router_, "open_repository"), std::logic_error);  // nothing to share
  EXPECT_THROW(second.share(*router_, "launch_ready"), std::logic_error);     // already there
  Call call("launch_ready");
  ASSERT_TRUE(second.dispatch(fixture_.app(), call.invocation));
  // The count rises to one, so the second router ran the very lambda registered on the first.
  EXPECT_EQ(ran, 1);
}

TEST_F(RouterTest, RunAwaitsTheCallWithSynchronousHandlersOnTheBlockingPool) {
  // The defaults are the opposite of what the test expects, so a handler that never ran fails both
  // checks; the struct is shared because the handler writes it from a pool thread.
  struct Seen {
    bool async_thread = true;
    agent::engine::policy::Caller caller = agent::engine::policy::Caller::Window;
  };
  auto seen = std::make_shared<Seen>();
  auto& runtime = fixture_.runtime();
  router_->add_sync("launch_ready", [seen, &runtime](Context& ctx) {
    seen->async_thread = runtime.in_async_thread();
    seen->caller = ctx.caller();
    return ok(std::string("sync"));
  });
  router_->add_async("open_repository", [](Context& ctx) -> boost::asio::awaitable<shell::Answer> {
    auto path = ctx.args().get<std::string>("path");
    if (!path) co_return fail(path.error());
    co_return ok(*path);
  });
  router_->add_async("close_repository", [](Context&) -> boost::asio::awaitable<shell::Answer> {
    throw std::runtime_error("async boom");
    co_return ok();
  });
  // block_on waits for the awaitable from run; the result is empty when the router declines the
  // name, otherwise it holds the answer.
  auto run = [&](const char* name, std::string_view body) {
    Call call(name, body);
    return runtime.block_on(router_->run(fixture_.app(), call.invocation, agent::engine::policy::Caller::Remote, nullptr));
  };
  auto sync = run("launch_ready", "{}");
  // The outer check means the router handled the call, the inner one that the answer is a success.
  ASSERT_TRUE(sync && *sync);
  EXPECT_EQ(text(**sync), "sync");
  // The synchronous handler ran outside the runtime's async threads, and the context carries the
  // caller passed to run.
  EXPECT_FALSE(seen->async_thread);
  EXPECT_EQ(seen->caller, agent::engine::policy::Caller::Remote);

  auto async = run("open_repository", R"({"path":"/work/app"})");
  ASSERT_TRUE(async && *async);
  EXPECT_EQ(text(**async), "/work/app");
  // A remote caller's arguments are read in its form.
  auto invalid = run("open_repository", R"({"path":1})");
  ASSERT_TRUE(invalid && !*invalid);
  // A remote caller gets the short form instead of the prefixed message that a window caller gets.
  EXPECT_EQ(text(invalid->error()), "Invalid argument: path");
  auto thrown = run("close_repository", "{}");
  ASSERT_TRUE(thrown && !*thrown);
  EXPECT_EQ(text(thrown->error()), "command close_repository failed: async boom");
  // Not registered: nothing, and nothing answered.
  EXPECT_FALSE(run("remote_status", "{}").has_value());
}

TEST_F(RouterTest, UnmanagedStateIsRefusedWithTheShellsText) {
  struct NotManaged {};
  router_->add_sync("launch_ready", [](Context& ctx) -> shell::Answer {
    // state<T> looks up managed state by type and yields an error naming the field and the command
    // when none is managed.
    auto state = ctx.state<NotManaged>("things");
    if (!state) return fail(state.error());
    return ok();
  });
  Call call("launch_ready");
  ASSERT_TRUE(deliver(call));
  const auto outcome = call.get();
  ASSERT_FALSE(outcome.answer.has_value());
  EXPECT_EQ(text(outcome.answer.error()),
            "state not managed for field `things` on command `launch_ready`. You must call `.manage()` before using "
            "this command");
}

TEST_F(RouterTest, GuardRefusesRenderFramesBeforeAnyLookup) {
  std::atomic<int> ran = 0;
  router_->add_sync("launch_ready", [&](Context&) {
    ++ran;
    return ok();
  });
  // The guard wraps the router's handler and, like dispatch, returns whether the call was taken.
  auto guarded = window::app_pages_only(handler(router_));
  struct Case {
    const char* command;
    std::optional<std::string> url;
    bool taken;
    std::optional<std::string> error;  // the refusal, when refused
  };
  const std::string refusal = "Commands are not available to an HTML render.";
  // Render-scheme URLs on localhost are refused even for a name outside the table, which shows the
  // refusal comes before any lookup; the same scheme on another host, the app scheme and a missing
  // URL fall through to the router, and an unknown name from an app page is declined.
  const Case cases[] = {
      {"launch_ready", "vantrel-render://localhost/thread/1/page.html", true, refusal},
      {"launch_ready", "vantrel-render://localhost", true, refusal},
      {"not_a_command", "vantrel-render://localhost/x", true, refusal},
      {"launch_ready", "app://localhost/index.html", true, std::nullopt},
      {"launch_ready", "vantrel-render://example.com/x", true, std::nullopt},
      {"launch_ready", std::nullopt, true, std::nullopt},
      {"not_a_command", "app://localhost/", false, std::nullopt},
  };
  // Counts the cases that reached the handler, three here, all launch_ready without a refusal.
  int expected_runs = 0;
  for (const Case& c : cases) {
    Call call(c.command, "{}", c.url);
    EXPECT_EQ(guarded(fixture_.app(), call.invocation), c.taken) << c.command << " " << c.url.value_or("-");
    if (!c.taken) {
      EXPECT_FALSE(call.invocation.resolver.answered());
      continue;
    }
    const auto outcome = call.get();
    if (c.error) {
      ASSERT_FALSE(outcome.answer.has_value());
      EXPECT_EQ(text(outcome.answer.error()), *c.error);
    } else {
      EXPECT_TRUE(outcome.answer.has_value());
      ++expected_runs;
    }
  }
  EXPECT_EQ(ran, expected_runs);
}

}  // namespace
}  // namespace commands_router_test
}  // namespace commands

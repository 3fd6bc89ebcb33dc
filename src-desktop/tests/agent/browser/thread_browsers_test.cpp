/*
 * Tests ThreadBrowsers, which keeps one browser per chat thread, taken from an app-level Browser
 * through for_thread and tied to one worktree. The fixture builds the app Browser first and then
 * builds ThreadBrowsers over it. The tests cover the limit of six browsers, dropping dead ones to
 * make room, ownership by a worktree, and a shutdown that refuses and stops starts still under
 * way.
 */
#include "agent/browser/thread_browsers.hpp"

#include <signal.h>

#include <future>

#include <gtest/gtest.h>

#include "agent/browser/browser_fixture.hpp"

namespace agent_browser_thread_browsers_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::thread_browsers::ThreadBrowsers;

class ThreadBrowsersTest : public browser_test::BrowserFixture {
 protected:
  // The members are optionals so they can be built here in order: app first, because
  // ThreadBrowsers is built from *app. browsers is declared after app, so it is destroyed first.
  ThreadBrowsersTest() {
    app.emplace(agent::browser::Browser::open(data.path(), runtime, options_with_tools()));
    browsers.emplace(*app);
  }
  // The thread's profile is recorded before the start, so a start that fails or is cut short is
  // listed too.
  std::expected<agent::browser::McpServerSpec, agent::browser::BrowserError> ensure(const std::string& thread,
                                                                                  const fs::path& worktree) {
    profiles.push_back(app->for_thread(thread).profile_dir());
    return run(browsers->ensure(thread, worktree));
  }
  // Kills every process of the thread's profile with SIGKILL, so its browser dies without
  // ThreadBrowsers being told.
  void kill_browser_of(const std::string& thread) {
    for (pid_t pid : fake_browser::processes_with_profile(app->for_thread(thread).profile_dir())) ::kill(pid, SIGKILL);
  }

  std::optional<agent::browser::Browser> app;
  std::optional<ThreadBrowsers> browsers;
};

TEST_F(ThreadBrowsersTest, ASeventhThreadGetsABrowserOnlyOnceOneOfTheSixIsGone) {
  fake("serve");
  // Six threads fill every slot.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(ensure("thread-" + std::to_string(i), "/w")) << i;
  auto seventh = ensure("thread-6", "/w");
  ASSERT_FALSE(seventh);
  EXPECT_EQ(seventh.error().text,
            "All 6 chat browsers are in use. Stop an unused chat session or stop the browsers in Settings, then "
            "restart this session.");
  // A refused thread gets no entry.
  EXPECT_FALSE(browsers->get("thread-6"));

  kill_browser_of("thread-2");
  // With thread-2's browser dead, the next ensure drops that entry and gives its slot to thread-6.
  auto next = ensure("thread-6", "/w");
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_FALSE(browsers->get("thread-2")) << "pruned";
  ASSERT_TRUE(browsers->get("thread-6"));
  // The new browser gets its own port, and the worktree still counts six threads.
  EXPECT_NE(browsers->get("thread-6")->port(), browsers->get("thread-5")->port());
  EXPECT_EQ(browsers->threads_in("/w").size(), 6u);

  run(browsers->stop_all());
  EXPECT_TRUE(browsers->threads_in("/w").empty());
}

TEST_F(ThreadBrowsersTest, AThreadsBrowserBelongsToOneWorktreeUntilItStops) {
  fake("serve");
  auto first = ensure("t", "/repo/a");
  ASSERT_TRUE(first);
  const auto port = browsers->get("t")->port();
  // "/repo/a/./" is the same worktree written another way, so the running browser is reused.
  auto again = ensure("t", "/repo/a/./");
  ASSERT_TRUE(again) << "the same worktree, written otherwise";
  EXPECT_EQ(browsers->get("t")->port(), port) << "the same browser";

  // While t's browser runs, another worktree is refused, and the ownership recorded for /repo/a is
  // kept.
  auto elsewhere = ensure("t", "/repo/b");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().text, "The chat browser belongs to a different worktree.");
  EXPECT_EQ(browsers->threads_in("/repo/a"), std::vector<std::string>{"t"});
  EXPECT_TRUE(browsers->threads_in("/repo/b").empty());

  run(browsers->stop("t"));
  EXPECT_FALSE(browsers->get("t"));
  EXPECT_EQ(fake_browser::left_with_profile(app->for_thread("t").profile_dir(), 0ms), std::vector<pid_t>{});
  // Once stopped, the thread may start again for a different worktree.
  ASSERT_TRUE(ensure("t", "/repo/b"));
  EXPECT_EQ(browsers->threads_in("/repo/b"), std::vector<std::string>{"t"});
  run(browsers->stop("t"));
  // Stopping a thread that never started must do nothing harmful.
  run(browsers->stop("never-started"));
}

TEST_F(ThreadBrowsersTest, OnceStoppingNoBrowserStartsAndOneStartedMeanwhileIsStopped) {
  fake("serve");
  ASSERT_TRUE(ensure("running", "/w"));
  // Only launches after this point use the "slow" mode; the browser of "running" is already up.
  fake("slow");
  profiles.push_back(app->for_thread("late").profile_dir());
  // The late start runs on another thread, and the 200 ms sleep lets it get under way before
  // shutdown begins.
  auto late = std::async(std::launch::async, [&] { return runtime.block_on(browsers->ensure("late", "/w")); });
  std::this_thread::sleep_for(200ms);
  // stop_blocking ends the running browser at once.
  browsers->stop_blocking();
  EXPECT_EQ(fake_browser::left_with_profile(app->for_thread("running").profile_dir()), std::vector<pid_t>{});

  auto started_meanwhile = late.get();
  ASSERT_FALSE(started_meanwhile);
  // The start that was still under way fails with the closing error and leaves none of its
  // processes behind.
  EXPECT_EQ(started_meanwhile.error().text, "The app is closing.");
  EXPECT_EQ(fake_browser::left_with_profile(app->for_thread("late").profile_dir(), 0ms), std::vector<pid_t>{});

  // After shutdown every new ensure is refused, although existing entries stay listed.
  auto after = ensure("after", "/w");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text, "The app is closing.");
  EXPECT_FALSE(browsers->get("after"));
  EXPECT_TRUE(browsers->get("running")) << "entries stay";
}

}  // namespace
}  // namespace agent_browser_thread_browsers_test

/*
 * Drives the browser pane commands from end to end. A real application runs its main loop on its
 * own thread, and JSON lines are sent over the bridge just as the front end sends them. Checks
 * then read the pane window's record and the "browser-pane:navigated" events written back.
 * PaneCommands builds the application with every command registered, and settle lets queued
 * main-loop work finish before state is read. The tests cover refusals with no pane, creating and
 * placing the pane, which addresses are allowed, history navigation, and hiding, including after
 * the main window is gone.
 */
#include "commands/browser_pane.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "commands/core.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "os/temp_dir.hpp"
#include "shell/app.hpp"
#include "shell/bridge_client.hpp"
#include "window/browser_pane.hpp"
#include "window/main_window.hpp"

namespace commands {
namespace commands_browser_pane_test {
namespace {

using boost::json::object;

// The bounds are logical. At display scale 2, with the main window at physical (200, 100), x 10
// and y 20 place the pane at physical (220, 140).
const std::string bounds = R"({"x":10,"y":20,"width":300,"height":200})";

// The real application running its main loop, with the main window on a display of scale 2 at
// physical (200, 100), every command registered over a Core whose opener records the addresses it
// is given, and the calls made over the bridge as the front end makes them.
class PaneCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Addresses are recorded under mutex_, since the opener may run on a thread other than the
    // test's. opened() takes and clears them.
    core_->opener = [this](const std::string& address) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      opened_.push_back(address);
      return {};
    };
    // The commands are registered before handler(router_) is given to the builder.
    register_all(*router_);
    shell::Context c;
    c.identifier = "dev.vantrel.pane-commands-test";
    c.folders = os::Folders{dir_.path() / "data", dir_.path() / "config", dir_.path() / "logs"};
    c.capabilities = shell::default_capabilities();
    shell::Builder builder;
    builder.runtime_options({.async_threads = 2, .blocking_threads = 2})
        .display(shell::Display{{2880, 1800}, 2.0})
        .relaunch_on_restart(false)
        .bridge(bridge_.app_input(), bridge_.app_output())
        .manage(core_)
        .invoke_handler(handler(router_))
        .setup([](shell::App& app) -> std::expected<void, std::string> {
          // The main window gets its own do-nothing opener; only the pane's outside links are
          // expected to reach the Core's opener. The build fails if the window cannot be made or
          // moved.
          auto main = window::build_window(app, [](const std::string&) -> std::expected<void, std::string> { return {}; });
          if (!main) return std::unexpected(main.error().message());
          if (auto moved = main->set_position({200, 100}); !moved) return std::unexpected(moved.error().message());
          return {};
        });
    auto built = builder.build(std::move(c));
    ASSERT_TRUE(built) << built.error().message();
    app_ = *built;
    // From here on the main loop runs on its own thread and answers bridge calls.
    main_thread_ = std::make_unique<shell_test::MainThread>(*app_);
  }

  void TearDown() override {
    // A SetUp that failed before the main loop started leaves nothing to stop. Otherwise the app
    // is asked to exit and the bridge input is closed before the loop thread is joined.
    if (main_thread_) {
      app_->exit(0);
      bridge_.close_input();
      main_thread_->join();
    }
  }

  // The answer as text: "ok " and the result's JSON, or "error " and the failure's text.
  std::string call(const std::string& command, const std::string& args = "{}") {
    // Each call gets a new id, so bridge_.answer(id) picks this call's answer out of the events
    // mixed in with it.
    const std::int64_t id = next_id_++;
    bridge_.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + command + R"(","args":)" + args + "}");
    const auto line = bridge_.answer(id);
    if (const auto* error = line.if_contains("error")) {
      // A string error is shown as it is; any other error value is serialised.
      return "error " + (error->is_string() ? std::string(error->get_string()) : boost::json::serialize(*error));
    }
    const auto* ok = line.if_contains("ok");
    return ok ? "ok " + boost::json::serialize(*ok) : "no answer";
  }

  // Lets the main loop run the tasks the commands handed it (attaching, the ends of page loads),
  // then reads every line written so far: a call that has no effect marks the end.
  void settle() {
    // Two marker tasks are posted one after the other. Work that the first round's tasks queued
    // behind them also runs before the output is read.
    for (int round = 0; round < 2; ++round) {
      std::promise<void> done;
      app_->post_main([&] { done.set_value(); });
      done.get_future().wait();
    }
    EXPECT_EQ(call("automation_result", R"({"text":"mark"})"), "error Automation is off.");
  }

  // Every "browser-pane:navigated" event so far as "<url> <loading>", with the window it went to
  // when that is not the main window.
  std::vector<std::string> navigated() {
    settle();
    std::vector<std::string> out;
    for (const auto& line : bridge_.seen()) {
      const auto* event = line.if_contains("event");
      if (event == nullptr || event->as_string() != "browser-pane:navigated") continue;
      const auto& payload = line.at("payload").as_object();
      // Each event becomes text like "about:blank true", with the loading flag as a word.
      std::string text = std::string(payload.at("url").as_string()) + (payload.at("loading").as_bool() ? " true" : " false");
      // The target is serialised with its quotes, giving for example: to "other".
      if (line.at("target").as_string() != "main") text += " to " + boost::json::serialize(line.at("target"));
      out.push_back(std::move(text));
    }
    return out;
  }

  // Empty until browser_pane_show first creates the pane.
  std::optional<shell::Window> pane() const { return app_->window("browser-pane"); }
  shell::Window main() const { return *app_->window("main"); }

  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return std::exchange(opened_, {});
  }

  os_test::TempDir dir_;
  // The Core's data folder sits inside the temporary folder, so each test starts empty.
  std::shared_ptr<Core> core_ = std::make_shared<Core>(dir_.path() / "data", std::vector<std::string>{});
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  shell_test::BridgeClient bridge_;
  std::optional<shell::App> app_;
  std::unique_ptr<shell_test::MainThread> main_thread_;
  std::int64_t next_id_ = 1;
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

TEST_F(PaneCommands, WithoutAPaneOnlyShowMakesOneAndNavigateRefuses) {
  struct Case {
    const char* command;
    std::string args;
    std::string answer;
  };
  // With no pane, forward, back, reload, hide and set_bounds answer null and do nothing. Addresses
  // are refused because they are public, carry credentials (user:pw@localhost) or are empty. A
  // well-formed local address for navigate is refused only because there is no pane.
  const Case cases[] = {
      {"browser_pane_forward", "{}", "ok null"},
      {"browser_pane_back", "{}", "ok null"},
      {"browser_pane_reload", "{}", "ok null"},
      {"browser_pane_hide", "{}", "ok null"},
      {"browser_pane_set_bounds", R"({"bounds":)" + bounds + "}", "ok null"},
      {"browser_pane_navigate", R"({"url":"http://127.0.0.1:3000/"})", "error The Browser pane is not open."},
      // The address is judged before the pane is looked for.
      {"browser_pane_navigate", R"({"url":"https://example.com/"})", "error browser_pane_local_only"},
      {"browser_pane_navigate", R"({"url":"no address"})", "error browser_pane_invalid_url"},
      {"browser_pane_show", R"({"url":"https://example.com/","bounds":)" + bounds + "}", "error browser_pane_local_only"},
      {"browser_pane_show", R"({"url":"http://user:pw@localhost/","bounds":)" + bounds + "}",
       "error browser_pane_local_only"},
      {"browser_pane_show", R"({"url":"","bounds":)" + bounds + "}", "error browser_pane_invalid_url"},
      {"automation_result", R"({"text":""})", "error Automation is off."},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << c.args;

  // A missing or malformed argument is answered by the argument reader before anything happens.
  for (const auto& [command, args, key] : {std::tuple{"automation_result", "{}", "text"},
                                           std::tuple{"browser_pane_show", R"({"url":"http://localhost/"})", "bounds"},
                                           std::tuple{"browser_pane_navigate", R"({"url":3})", "url"},
                                           std::tuple{"browser_pane_set_bounds", R"({"bounds":{"x":1}})", "bounds"}}) {
    const std::string answer = call(command, args);
    EXPECT_TRUE(answer.starts_with("error invalid args `" + std::string(key) + "` for command `" + command + "`: "))
        << answer;
  }
  // None of the refused or quiet calls created a pane, loaded a page or opened an address.
  EXPECT_FALSE(pane());
  EXPECT_TRUE(navigated().empty());
  EXPECT_TRUE(opened().empty());
}

TEST_F(PaneCommands, ShowMakesThePaneOnceAndAfterwardsOnlyPlacesAndAttachesIt) {
  // Show without an address creates the pane on about:blank.
  EXPECT_EQ(call("browser_pane_show", R"({"bounds":)" + bounds + "}"), "ok null");
  settle();
  auto view = *pane();
  const auto made = view.record();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->url, "about:blank");
  // 220 is 200 + 10 × 2 and 140 is 100 + 20 × 2. The inner size stays in logical units, 300 × 200.
  EXPECT_EQ(made->position, (shell::PhysicalPosition{220, 140}));
  EXPECT_EQ(made->inner_size, (shell::LogicalSize{300, 200}));
  EXPECT_TRUE(made->visible);
  EXPECT_EQ(made->parent, "main");
  EXPECT_EQ(made->data_store, window::browser_pane::data_store);
  // Creating the pane loads about:blank once, reported as a start and then a finish.
  EXPECT_EQ(navigated(), (std::vector<std::string>{"about:blank true", "about:blank false"}));

  // Null as the address is no address; the pane is moved, not loaded again.
  EXPECT_EQ(call("browser_pane_show", R"({"url":null,"bounds":{"x":-5,"y":0,"width":0,"height":10}})"), "ok null");
  // A negative x is clamped to 0, which puts the pane at the main window's own origin. A width of
  // 0 becomes 1.
  EXPECT_EQ(view.outer_position(), (shell::PhysicalPosition{200, 100}));
  EXPECT_EQ(view.record()->inner_size, (shell::LogicalSize{1, 10}));
  EXPECT_EQ(navigated().size(), 2u);
  // The pane is attached as the main window's only child.
  EXPECT_EQ(main().record()->children, std::vector<std::string>{"browser-pane"});

  // The pane's links to other sites go to the Core's opener.
  ASSERT_TRUE(view.page_navigation("https://example.com/docs"));
  settle();
  EXPECT_EQ(opened(), std::vector<std::string>{"https://example.com/docs"});
  EXPECT_EQ(view.url(), "about:blank");
}

TEST_F(PaneCommands, ShowLoadsOnlyAnAddressThePaneDoesNotShowAlready) {
  EXPECT_EQ(call("browser_pane_show", R"({"url":"HTTP://127.0.0.1:3000","bounds":)" + bounds + "}"), "ok null");
  EXPECT_EQ(call("browser_pane_show", R"({"url":"http://127.0.0.1:3000/","bounds":{"x":0,"y":0,"width":50,"height":50}})"),
            "ok null");
  EXPECT_EQ(navigated(), (std::vector<std::string>{"http://127.0.0.1:3000/ true", "http://127.0.0.1:3000/ false"}));
  EXPECT_EQ(pane()->record()->inner_size, (shell::LogicalSize{50, 50}));

  // A public address changes nothing, not even the placement.
  EXPECT_EQ(call("browser_pane_show", R"({"url":"https://example.com/","bounds":)" + bounds + "}"),
            "error browser_pane_local_only");
  EXPECT_EQ(call("browser_pane_navigate", R"({"url":"http://192.168.1.2/"})"), "error browser_pane_local_only");
  // The refused show did not apply its 300 × 200 bounds either.
  EXPECT_EQ(pane()->record()->inner_size, (shell::LogicalSize{50, 50}));

  EXPECT_EQ(call("browser_pane_show", R"({"url":"http://app.localhost:5173/","bounds":)" + bounds + "}"), "ok null");
  // The localhost subdomain is accepted and adds one more start and finish pair.
  EXPECT_EQ(navigated().size(), 4u);
  EXPECT_EQ(pane()->url(), "http://app.localhost:5173/");
  EXPECT_TRUE(opened().empty());
}

TEST_F(PaneCommands, NavigateReloadBackAndForwardActOnThePanesPage) {
  EXPECT_EQ(call("browser_pane_show", R"({"url":"http://localhost:3000/a","bounds":)" + bounds + "}"), "ok null");
  settle();
  EXPECT_EQ(call("browser_pane_navigate", R"({"url":"http://localhost:3000/b"})"), "ok null");
  settle();
  EXPECT_EQ(call("browser_pane_back"), "ok null");
  settle();
  EXPECT_EQ(pane()->url(), "http://localhost:3000/a");
  EXPECT_EQ(call("browser_pane_forward"), "ok null");
  settle();
  EXPECT_EQ(pane()->url(), "http://localhost:3000/b");
  EXPECT_EQ(call("browser_pane_reload"), "ok null");
  // Going back, going forward and reloading each report a fresh start and finish for the page they
  // land on.
  EXPECT_EQ(navigated(), (std::vector<std::string>{
                             "http://localhost:3000/a true", "http://localhost:3000/a false",
                             "http://localhost:3000/b true", "http://localhost:3000/b false",
                             "http://localhost:3000/a true", "http://localhost:3000/a false",
                             "http://localhost:3000/b true", "http://localhost:3000/b false",
                             "http://localhost:3000/b true", "http://localhost:3000/b false",
                         }));
  EXPECT_EQ(call("browser_pane_set_bounds", R"({"bounds":{"x":-10,"y":5,"width":0,"height":400}})"), "ok null");
  // x −10 is clamped to 0, and y 5 becomes 100 + 5 × 2 = 110. A width of 0 becomes 1 again.
  EXPECT_EQ(pane()->outer_position(), (shell::PhysicalPosition{200, 110}));
  EXPECT_EQ(pane()->record()->inner_size, (shell::LogicalSize{1, 400}));
}

TEST_F(PaneCommands, HideTakesThePaneOffScreenAndShowBringsItBackWithItsPage) {
  EXPECT_EQ(call("browser_pane_show", R"({"url":"http://127.0.0.1:3000/","bounds":)" + bounds + "}"), "ok null");
  EXPECT_EQ(call("browser_pane_hide"), "ok null");
  settle();
  auto view = *pane();
  EXPECT_EQ(view.is_visible(), false);
  // Hiding detaches the pane from the main window as well as making it invisible.
  EXPECT_FALSE(view.record()->parent);
  EXPECT_TRUE(main().record()->children.empty());

  // Show without an address brings the same pane back, attached again and on the page it had.
  EXPECT_EQ(call("browser_pane_show", R"({"bounds":)" + bounds + "}"), "ok null");
  settle();
  EXPECT_EQ(view.is_visible(), true);
  EXPECT_EQ(view.record()->parent, "main");
  EXPECT_EQ(view.url(), "http://127.0.0.1:3000/");

  // Without the main window: hide goes through the shell; placing has nothing to place against.
  ASSERT_TRUE(main().destroy());
  // With the main window gone, hide still works, but show and set_bounds have no window to place
  // against and refuse. Navigate does not need the main window.
  EXPECT_EQ(call("browser_pane_hide"), "ok null");
  EXPECT_EQ(view.is_visible(), false);
  EXPECT_EQ(call("browser_pane_show", R"({"bounds":)" + bounds + "}"), "error The main window is not open.");
  EXPECT_EQ(call("browser_pane_set_bounds", R"({"bounds":)" + bounds + "}"), "error The main window is not open.");
  EXPECT_EQ(call("browser_pane_navigate", R"({"url":"http://127.0.0.1:3000/next"})"), "ok null");
  settle();
  EXPECT_EQ(view.url(), "http://127.0.0.1:3000/next");
  EXPECT_EQ(navigated().size(), 2u) << "the load goes on, reported to no window";
}

}  // namespace
}  // namespace commands_browser_pane_test
}  // namespace commands

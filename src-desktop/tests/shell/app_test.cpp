/*
 * Drives a built shell application end to end through the test fixture's bridge. The test writes
 * JSON lines as the other side of the bridge and reads back answers, channel messages, events,
 * window lines and the final exit line. A fixture test first configures the builder with handlers,
 * plugins, schemes, a menu or a setup step, then calls start; after that it talks to the app only
 * through bridge and app. barrier is called between sending a line and reading app state that the
 * line changes. The two build-only tests at the end check how the context resolves, using
 * /dev/null for the bridge.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/json/writer.hpp"
#include "os/log.hpp"
#include "os/temp_dir.hpp"
#include "shell/app.hpp"
#include "shell/fixture.hpp"

namespace shell_app_test {

namespace {

using boost::json::object;
using boost::json::value;
using shell_test::ShellTest;

// True only for an integer id equal to the given one; a string id such as "three" never matches.
bool is_id(const object& line, std::int64_t id) {
  const auto* found = line.if_contains("id");
  return found && found->is_int64() && found->get_int64() == id;
}

// Answers "ping" and "echo" (its arguments) and refuses every other name.
bool ping_and_echo(shell::Invocation& invocation) {
  if (invocation.command == "ping") {
    // A null resolve answers the call with "ok":null.
    invocation.resolver.resolve(nullptr);
    return true;
  }
  if (invocation.command == "echo") {
    // echo expects a JSON body and answers it unchanged, so its args come back as the ok value.
    invocation.resolver.resolve(std::get<value>(invocation.body));
    return true;
  }
  return false;
}

// The call name of a shell-call fragment such as R"("shell":"dialog:open",...)".
std::string value_of_shell(std::string_view fragment) {
  // The +2 skips the first colon and the quote after it, and the name runs to the next quote. For
  // "shell":"dialog:open" the first colon follows shell, so the result is dialog:open; the name's
  // own colon comes later and is kept.
  const auto start = fragment.find(':') + 2;
  return std::string(fragment.substr(start, fragment.find('"', start) - start));
}

// What the handler saw for one call. It is filled on the main loop's thread under the test's mutex
// and read later on the test thread.
struct Seen {
  std::string command;
  std::string window;
  std::optional<std::string> url;
  bool on_main_thread = false;
};

// A line with no window or url arrives as from main's app page, and explicit window and url fields
// reach the handler unchanged. A name the handler refuses is still seen by it first, and the
// answer then says "not found".
TEST_F(ShellTest, CommandsAreDeliveredOnTheMainLoopWithTheirCallingPage) {
  std::mutex m;
  std::vector<Seen> seen;
  builder.setup(two_windows).invoke_handler([&](shell::App& app, shell::Invocation& invocation) {
    {
      std::lock_guard lock(m);
      seen.push_back({invocation.command, invocation.window, invocation.url, app.on_main_thread()});
    }
    return ping_and_echo(invocation);
  });
  start();

  bridge.send(R"({"id":1,"cmd":"echo","args":{"b":2,"a":[1,"x"]}})");
  const auto answer = bridge.answer(1);
  // The answer keeps the argument object's key order, b before a.
  EXPECT_EQ(boost::json::serialize(answer), R"({"id":1,"ok":{"b":2,"a":[1,"x"]}})");

  bridge.send(R"({"id":2,"cmd":"echo","window":"splash","url":"vantrel-render://localhost/t/1/a.html"})");
  // echo sent without args answers an empty object, so missing args reach the handler as {}.
  EXPECT_EQ(bridge.answer(2).at("ok"), value(object()));

  bridge.send(R"({"id":"three","cmd":"Echo"})");
  // bridge.answer takes an integer id, so the string id is matched by hand; it comes back in the
  // answer as it was sent.
  EXPECT_EQ(boost::json::serialize(bridge.wait_for([](const object& l) { return l.contains("id") && l.at("id") == "three"; })),
            R"({"id":"three","error":"Command Echo not found"})");

  std::lock_guard lock(m);
  // Three calls were seen, including "Echo", which the handler refused.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].window, "main");
  EXPECT_EQ(seen[0].url, "app://localhost/index.html");
  EXPECT_TRUE(seen[0].on_main_thread);
  EXPECT_EQ(seen[1].window, "splash");
  EXPECT_EQ(seen[1].url, "vantrel-render://localhost/t/1/a.html");
  EXPECT_EQ(seen[2].command, "Echo");
}

TEST_F(ShellTest, WithoutAHandlerEveryCommandIsUnknown) {
  start();
  bridge.send(R"({"id":1,"cmd":"launch_ready"})");
  // Without an invocation handler every command, even a known name of the application, is answered
  // "not found".
  EXPECT_EQ(bridge.answer(1).at("error"), value("Command launch_ready not found"));
}

TEST_F(ShellTest, ByteBodiesAndChannelsReachTheHandlerAndMessagesKeepTheirOrder) {
  constexpr int kMessages = 200;
  builder.invoke_handler([](shell::App& app, shell::Invocation& invocation) {
    if (invocation.command == "upload") {
      const auto* bytes = std::get_if<shell::Bytes>(&invocation.body);
      // The $bytes marker makes the body a Bytes value rather than JSON; the test expects it to
      // hold 5 bytes.
      invocation.resolver.resolve(bytes ? value(bytes->data.size()) : value("not bytes"));
      return true;
    }
    if (invocation.command == "stream") {
      const auto& args = std::get<value>(invocation.body).as_object();
      // The channel id is read from the $channel marker in the args, here 7, so messages come back
      // tagged with that number.
      const auto channel = invocation.channel(args.at("onProgress").at("$channel").to_number<std::uint64_t>());
      // Answered later, from the async runtime, after every message.
      app.runtime().spawn([](shell::Channel channel, shell::Resolver resolver) -> boost::asio::awaitable<void> {
        // Values and pre-written JSON texts share one order on the page.
        for (int i = 0; i < kMessages; ++i) {
          // Even numbers go as values and odd ones as JSON text; the page must see 0 to 199 as
          // numbers, in order.
          if (i % 2 == 0) channel.send(value(i));
          else channel.send_json(std::to_string(i));
        }
        resolver.resolve("done");
        co_return;
      }(channel, invocation.resolver));
      return true;
    }
    return ping_and_echo(invocation);
  });
  start();

  bridge.send(R"({"id":1,"cmd":"upload","args":{"$bytes":"AAECAwQ="}})");
  EXPECT_EQ(bridge.answer(1).at("ok"), value(5));

  bridge.send(R"({"id":2,"cmd":"stream","args":{"url":"x","onProgress":{"$channel":7}}})");
  int expected = 0;
  // Channel lines are counted until the answer to id 2 arrives. An answer arriving ahead of any
  // message would leave expected short of 200 at the final check.
  for (;;) {
    auto line = bridge.next();
    ASSERT_TRUE(line) << bridge.transcript();
    if (line->contains("channel")) {
      EXPECT_EQ(line->at("channel"), value(7));
      EXPECT_EQ(line->at("message"), value(expected++));
      continue;
    }
    if (is_id(*line, 2)) {
      EXPECT_EQ(line->at("ok"), value("done"));
      break;
    }
  }
  EXPECT_EQ(expected, kMessages);
}

TEST_F(ShellTest, AChannelTellsItsProducerWhenThePageHasGone) {
  std::promise<int> sent_before_gone;
  auto gone = sent_before_gone.get_future();
  builder.invoke_handler([&sent_before_gone](shell::App& app, shell::Invocation& invocation) {
    if (invocation.command != "stream") return ping_and_echo(invocation);
    // Channel 7 is bound directly, and the call is answered at once, so the producer keeps running
    // after its call has finished.
    const auto channel = invocation.channel(7);
    invocation.resolver.resolve("started");
    app.runtime().spawn([](shell::Channel channel, std::promise<int>& done) -> boost::asio::awaitable<void> {
      int sent = 0;
      while (sent < 10'000'000 && channel.send(value(sent))) ++sent;
      done.set_value(sent);
      co_return;
    }(channel, sent_before_gone));
    return true;
  });
  start();
  bridge.send(R"({"id":1,"cmd":"stream","args":{"events":{"$channel":7}}})");
  // Ten messages are awaited so the producer is surely sending before the output is closed.
  for (int seen = 0; seen < 10;) {
    auto line = bridge.next();
    ASSERT_TRUE(line) << bridge.transcript();
    if (line->contains("channel")) ++seen;
  }
  // The page's end of the bridge goes away: the producer learns it at its next sends.
  bridge.close_output();
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // A count below the cap shows the loop ended because send returned false.
  EXPECT_LT(gone.get(), 10'000'000);

  // A channel without a page behind it reaches nobody.
  EXPECT_FALSE(shell::Channel().send(value(1)));
  EXPECT_FALSE(shell::Channel().send_json("1"));
}

TEST(ShellChannel, WithoutAWriterSinkTextAndWrittenMessagesAreParsedForTheValueSink) {
  std::vector<value> got;
  // The value sink gets the channel id and the parsed message; it is the channel's only sink here.
  auto sink = std::make_shared<const shell::Channel::Sink>(
      [&](std::uint64_t, value message) { got.push_back(std::move(message)); });
  const shell::Channel channel(3, sink);
  EXPECT_TRUE(channel.send_json(R"({"type":"snapshot","n":[1,2]})"));
  // A text that is no JSON is dropped; the channel itself still reaches its page.
  EXPECT_TRUE(channel.send_json("{not json"));
  EXPECT_TRUE(channel.send_streamed([](json::Writer& w) {
    w.begin_array();
    w.string("written");
    w.end_array();
  }));
  // Two messages arrive: the invalid text was dropped even though its send returned true.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].at("n").at(1), value(2));
  EXPECT_EQ(got[1], value(boost::json::array{"written"}));
}

TEST_F(ShellTest, AHandlerThatThrowsFailsItsCallAndTheLoopGoesOn) {
  builder.invoke_handler([](shell::Invocation& invocation) -> bool {
    if (invocation.command == "boom") throw std::runtime_error("the handler broke");
    return ping_and_echo(invocation);
  });
  start();
  bridge.send(R"({"id":1,"cmd":"boom"})");
  const auto failed = bridge.answer(1);
  ASSERT_TRUE(failed.contains("error"));
  // The exception's text ends up in the call's error, and the next call (id 2) is still answered.
  EXPECT_NE(std::string(failed.at("error").as_string()).find("the handler broke"), std::string::npos);
  bridge.send(R"({"id":2,"cmd":"echo","args":[1]})");
  EXPECT_EQ(bridge.answer(2).at("ok"), value(boost::json::array{1}));
}

TEST_F(ShellTest, MalformedLinesAreAnsweredWhenTheyHaveAnIdAndNeverStopTheBridge) {
  builder.invoke_handler(ping_and_echo);
  start();
  // A line that is not JSON has no id to answer, so the test only checks that later lines still
  // work.
  bridge.send("this is not json");
  // Valid JSON with an id but no command gets an error answer.
  bridge.send(R"({"id":5,"nothing":true})");
  EXPECT_TRUE(bridge.answer(5).at("error").is_string());
  // A $bytes value that cannot be decoded fails the call instead of reaching the handler.
  bridge.send(R"({"id":6,"cmd":"echo","args":{"$bytes":"%%%"}})");
  EXPECT_TRUE(bridge.answer(6).at("error").is_string());
  // Blank lines and stray carriage returns are skipped without an answer.
  bridge.send("\r\n   \n");
  // A line cut in two writes is one line.
  bridge.send_raw(R"({"id":7,"cmd":"ec)");
  // The pause makes the two halves arrive as separate writes; the line ends with \r\n, which is
  // accepted as a line end.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bridge.send_raw("ho\",\"args\":1}\r\n");
  EXPECT_EQ(bridge.answer(7).at("ok"), value(1));
}

TEST_F(ShellTest, ShellCallsAreDecidedByThePermissionTable) {
  // Besides the two usual windows, setup adds a hidden browser-pane window showing an outside
  // page, which has no grant.
  builder.plugin(shell::DialogFeature{})
      .plugin(shell::DeepLinkFeature{})
      .register_async_scheme("vantrel-render", [](shell::SchemeRequest, shell::SchemeResponder r) { r.respond({}); })
      .setup([](shell::App& app) -> std::expected<void, std::string> {
        if (auto made = two_windows(app); !made) return made;
        if (!app.create_window(shell::WindowBuilder("browser-pane").url("https://example.com/").visible(false))) {
          return std::unexpected("no browser pane");
        }
        return {};
      });
  start();

  struct Case {
    std::string line;  // without its id
    std::optional<value> ok;
    std::optional<std::string> error;
  };
  const auto refused = [](std::string name) { return "Command " + name + " not allowed by ACL"; };
  // Each line is sent with an id added and expects either an ok value or an exact error. An
  // unknown call such as window:fly gets the ACL refusal, not "not found", and a bad theme value
  // names the accepted variants.
  const std::vector<Case> cases{
      {R"("shell":"window:start_dragging")", value(nullptr), {}},
      {R"("shell":"window:set_theme","args":{"theme":"dark"})", value(nullptr), {}},
      {R"("shell":"window:set_theme","args":{"theme":"sepia"})", {}, "invalid args `theme` for command `set_theme`: unknown variant, expected `light` or `dark`"},
      {R"("shell":"dialog:open","args":{"directory":true})", value(nullptr), {}},
      {R"("shell":"deep-link:get_current")", value(nullptr), {}},
      {R"("shell":"event:unlisten","args":{"event":"x","eventId":99})", value(nullptr), {}},
      {R"("shell":"event:emit","args":{"event":"x"})", {}, refused("event:emit")},
      {R"("shell":"window:set_size")", {}, refused("window:set_size")},
      {R"("shell":"process:exit","args":{"code":0})", {}, refused("process:exit")},
      {R"("shell":"window:fly")", {}, refused("window:fly")},
      // The splash page: four calls only.
      {R"("shell":"window:start_dragging","window":"splash")", value(nullptr), {}},
      {R"("shell":"window:set_theme","window":"splash","args":{"theme":"dark"})", {}, refused("window:set_theme")},
      {R"("shell":"dialog:open","window":"splash")", {}, refused("dialog:open")},
      {R"("shell":"deep-link:get_current","window":"splash")", {}, refused("deep-link:get_current")},
      // Outside pages, other windows, render frames.
      {R"("shell":"window:start_dragging","url":"https://example.com/")", {}, refused("window:start_dragging")},
      {R"("shell":"window:start_dragging","window":"browser-pane")", {}, refused("window:start_dragging")},
      {R"("shell":"window:start_dragging","window":"browser-pane","url":"app://localhost/index.html")", {}, refused("window:start_dragging")},
      {R"("shell":"window:start_dragging","window":"nowhere")", {}, refused("window:start_dragging")},
      {R"("shell":"window:set_theme","url":"app://localhost/index.html","args":{"theme":null})", value(nullptr), {}},
      {R"("shell":"window:set_theme","url":"vantrel-render://localhost/t/1/p.html","args":{"theme":"dark"})", {}, refused("window:set_theme")},
  };
  // Ids start at 101, above the ids 1 to 5 used later in this test, so each id names one call.
  std::int64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    bridge.send(R"({"id":)" + std::to_string(++id) + "," + c.line + "}");
    const auto answer = bridge.answer(id);
    if (c.ok) {
      ASSERT_TRUE(answer.contains("ok")) << boost::json::serialize(answer);
      EXPECT_EQ(answer.at("ok"), *c.ok);
    } else {
      ASSERT_TRUE(answer.contains("error")) << boost::json::serialize(answer);
      EXPECT_EQ(answer.at("error"), value(*c.error));
    }
  }

  // Listening answers distinct ids, from both windows.
  bridge.send(R"({"id":1,"shell":"event:listen","args":{"event":"editor-close-requested","handler":3}})");
  bridge.send(R"({"id":2,"shell":"event:listen","window":"splash","args":{"event":"x"}})");
  const auto first = bridge.answer(1).at("ok");
  const auto second = bridge.answer(2).at("ok");
  EXPECT_TRUE(first.is_number());
  EXPECT_TRUE(second.is_number());
  EXPECT_NE(first, second);

  // The theme call of the app page gave the main window back the system's theme, and the render
  // frame's call after it changed nothing; the maximise toggle flips it both ways.
  EXPECT_EQ(app->window("main")->record()->theme, std::nullopt);
  // Toggling splash leaves main alone: the first toggle of main below maximises it and the second
  // restores it.
  bridge.send(R"({"id":3,"shell":"window:toggle_maximize","window":"splash"})");
  EXPECT_EQ(bridge.answer(3).at("ok"), value(nullptr));
  bridge.send(R"({"id":4,"shell":"window:toggle_maximize"})");
  bridge.answer(4);
  EXPECT_EQ(app->window("main")->is_maximized(), true);
  bridge.send(R"({"id":5,"shell":"window:toggle_maximize"})");
  bridge.answer(5);
  EXPECT_EQ(app->window("main")->is_maximized(), false);
}

// Agent pages of the render scheme make no shell call at all: not in the main window, whose app
// page has every grant, nor in any other window, whether the call names the frame's address or the
// window itself shows the page. Own commands from such a page still reach the invocation handler
// (its render-frame guard decides them).
TEST_F(ShellTest, PagesOfTheRenderSchemeMakeNoShellCallInAnyWindow) {
  std::atomic<int> own_commands{0};
  builder.plugin(shell::DialogFeature{})
      .plugin(shell::DeepLinkFeature{})
      .register_async_scheme("vantrel-render", [](shell::SchemeRequest, shell::SchemeResponder r) { r.respond({}); })
      .invoke_handler([&](shell::Invocation& invocation) {
        if (invocation.command != "launch_ready") return ping_and_echo(invocation);
        ++own_commands;
        invocation.resolver.resolve(nullptr);
        return true;
      })
      .setup([](shell::App& app) -> std::expected<void, std::string> {
        if (auto made = two_windows(app); !made) return made;
        if (!app.create_window(shell::WindowBuilder("agent").url("vantrel-render://localhost/t/a/p.html").visible(false))) {
          return std::unexpected("no agent window");
        }
        return {};
      });
  start();

  const char* const calls[] = {
      R"("shell":"event:listen","args":{"event":"editor-close-requested"})",
      R"("shell":"event:unlisten","args":{"event":"x","eventId":1})",
      R"("shell":"window:start_dragging")",
      R"("shell":"window:toggle_maximize")",
      R"("shell":"window:set_theme","args":{"theme":"dark"})",
      R"("shell":"dialog:open","args":{"directory":true})",
      R"("shell":"deep-link:get_current")",
      R"("shell":"event:emit","args":{"event":"x"})",
  };
  // A render page is named in three ways: by a url in main or splash (any letter case or host), by
  // the agent window, which itself shows a render page, and by both at once.
  const char* const frames[] = {
      R"("window":"main","url":"vantrel-render://localhost/t/a/p.html")",
      R"("window":"main","url":"Vantrel-Render://localhost/t/b/index.html?x=1#y")",
      R"("window":"main","url":"vantrel-render://other-host/p.html")",
      R"("window":"splash","url":"vantrel-render://localhost/t/a/p.html")",
      R"("window":"agent")",
      R"("window":"agent","url":"vantrel-render://localhost/t/a/p.html")",
  };
  std::int64_t id = 0;
  for (const char* call : calls) {
    const std::string name = value_of_shell(call);
    for (const char* frame : frames) {
      SCOPED_TRACE(std::string(call) + " from " + frame);
      bridge.send(R"({"id":)" + std::to_string(++id) + "," + call + "," + frame + "}");
      // Every call gets the same refusal from every frame, event:emit included, which no page is
      // granted anyway.
      EXPECT_EQ(boost::json::serialize(bridge.answer(id)),
                R"({"id":)" + std::to_string(id) + R"(,"error":"Command )" + name + R"( not allowed by ACL"})");
    }
  }
  // Nothing a refused call would have changed did change.
  EXPECT_EQ(app->window("main")->record()->theme, std::nullopt);
  EXPECT_EQ(app->window("main")->is_maximized(), false);

  // The app pages of the same windows keep their grants.
  struct Allowed {
    std::string line;
    bool ok;
  };
  // Only the agent window stays refused, even when the call gives the app page's address, because
  // the table grants no capability to that window.
  const std::vector<Allowed> app_pages{
      {R"("shell":"deep-link:get_current","window":"main")", true},
      {R"("shell":"dialog:open","window":"main","url":"app://localhost/index.html")", true},
      {R"("shell":"event:listen","window":"main","args":{"event":"x"})", true},
      {R"("shell":"event:listen","window":"splash","args":{"event":"x"})", true},
      {R"("shell":"window:set_theme","window":"main","args":{"theme":"light"})", true},
      {R"("shell":"event:listen","window":"agent","url":"app://localhost/index.html","args":{"event":"x"})", false},
  };
  for (const auto& c : app_pages) {
    SCOPED_TRACE(c.line);
    bridge.send(R"({"id":)" + std::to_string(++id) + "," + c.line + "}");
    EXPECT_EQ(bridge.answer(id).contains("ok"), c.ok);
  }
  // The light theme set by main's app page took effect.
  EXPECT_EQ(app->window("main")->record()->theme, shell::Theme::Light);

  // Own commands from a render frame are not the shell's to refuse.
  bridge.send(R"({"id":1000,"cmd":"launch_ready","url":"vantrel-render://localhost/t/a/p.html"})");
  EXPECT_TRUE(bridge.answer(1000).contains("ok"));
  EXPECT_EQ(own_commands.load(), 1);
}

TEST_F(ShellTest, CloseRequestsMayBeHeldBackOtherwiseTheWindowGoes) {
  std::mutex m;
  std::vector<std::string> events;
  std::atomic<bool> keep_open{true};
  // The listener runs on the main thread; it holds back close requests while keep_open is set and
  // records each close request and destroy.
  builder.setup(two_windows).invoke_handler(ping_and_echo).on_window_event([&](shell::App& app, shell::Window& window, shell::WindowEvent& event) {
    EXPECT_TRUE(app.on_main_thread());
    std::lock_guard lock(m);
    if (auto* close = std::get_if<shell::CloseRequested>(&event)) {
      events.push_back("close " + window.label());
      if (keep_open) close->prevent();
    } else if (std::holds_alternative<shell::Destroyed>(event)) {
      events.push_back("destroyed " + window.label());
    }
  });
  start();
  // Waits for splash's window line so both windows exist before the first close.
  bridge.wait_for([](const object& l) { return l.contains("window") && l.at("window") == "splash"; });

  bridge.send(R"({"close":"main"})");
  barrier();
  // A held-back close leaves the main window in place.
  ASSERT_TRUE(app->window("main"));
  EXPECT_EQ(app->window("main")->is_visible(), false);

  keep_open = false;
  bridge.send(R"({"close":"main"})");
  // When the close goes through, main's window line carries "closed":true.
  const auto closed = bridge.wait_for([](const object& l) { return l.contains("window") && l.at("window") == "main"; });
  EXPECT_EQ(boost::json::serialize(closed),
            R"({"window":"main","visible":false,"focused":false,"url":"app://localhost/index.html","closed":true})");
  barrier();
  EXPECT_FALSE(app->window("main"));
  std::lock_guard lock(m);
  // Both requests reach the listener, and the window is destroyed only after the second one.
  EXPECT_EQ(events, (std::vector<std::string>{"close main", "close main", "destroyed main"}));
}

TEST_F(ShellTest, MenuEventsReachTheHandlerForEnabledItemsOfTheMenu) {
  std::mutex m;
  std::vector<std::string> ids;
  builder.invoke_handler(ping_and_echo)
      .menu([](shell::App& app) -> std::expected<shell::Menu, shell::ShellError> {
        auto menu = shell::Menu::default_menu(app.context().product_name);
        auto& app_menu = std::get<shell::Submenu>(menu.items[0]);
        // The third field enables the item; only the enabled item's id should reach the menu
        // handler.
        app_menu.append(shell::MenuItem{"torva-quit", "Quit Vantrel", true, "CmdOrCtrl+Q"});
        app_menu.append(shell::MenuItem{"disabled", "Nothing", false, std::nullopt});
        return menu;
      })
      .on_menu_event([&](shell::App& app, const std::string& id) {
        EXPECT_TRUE(app.on_main_thread());
        std::lock_guard lock(m);
        ids.push_back(id);
      });
  start();
  // Of three menu lines, the unknown id and the disabled item are dropped; only the enabled item
  // reaches the handler, on the main thread.
  bridge.send(R"({"menu":"torva-quit"})");
  bridge.send(R"({"menu":"not-an-item"})");
  bridge.send(R"({"menu":"disabled"})");
  barrier();
  ASSERT_TRUE(app->menu());
  EXPECT_NE(app->menu()->find("torva-quit"), nullptr);
  std::lock_guard lock(m);
  EXPECT_EQ(ids, std::vector<std::string>{"torva-quit"});
}

TEST_F(ShellTest, AFailingMenuBuilderFailsTheBuild) {
  builder.menu([](shell::App&) -> std::expected<shell::Menu, shell::ShellError> {
    return std::unexpected(shell::ShellError{shell::ShellError::Kind::Menu, "no such item"});
  });
  builder.bridge(bridge.app_input(), bridge.app_output());
  auto built = builder.build(context());
  ASSERT_FALSE(built);
  // A menu builder's error fails build, and its message is prefixed "menu error: ".
  EXPECT_EQ(built.error().message(), "menu error: no such item");
}

TEST_F(ShellTest, DeepLinksOfTheSchemeBecomeCurrentAndReachListeners) {
  std::mutex m;
  std::vector<value> notified;
  builder.plugin(shell::DeepLinkFeature{}).invoke_handler(ping_and_echo).setup([&](shell::App& app) -> std::expected<void, std::string> {
    app.deep_link().listen([&](const value& links) {
      std::lock_guard lock(m);
      notified.push_back(links);
    });
    return two_windows(app);
  });
  start();

  // Only links of the app's own scheme are kept, matched without regard to letter case; the https
  // link is dropped.
  bridge.send(R"({"deepLink":["vantrel://open/x","https://elsewhere.example/","VANTREL:other"]})");
  barrier();
  bridge.send(R"({"id":1,"shell":"deep-link:get_current"})");
  EXPECT_EQ(boost::json::serialize(bridge.answer(1).at("ok")), R"(["vantrel://open/x","VANTREL:other"])");

  // Links of other schemes never reach the application.
  bridge.send(R"({"deepLink":["https://only.example/"]})");
  barrier();
  // A batch holding only other schemes leaves the current links as they were.
  EXPECT_EQ(app->deep_link().current(), (std::vector<std::string>{"vantrel://open/x", "VANTREL:other"}));
  std::lock_guard lock(m);
  // Listeners were told once, for the first batch; the second batch had no link to pass on.
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(boost::json::serialize(notified[0]), R"(["vantrel://open/x","VANTREL:other"])");
}

TEST_F(ShellTest, TheEndOfInputIsTheQuitItem) {
  std::atomic<int> quits{0};
  // Closing the bridge's input acts as the quit item given to quit_on_input_end; its handler exits
  // with status 0.
  builder.setup(two_windows).quit_on_input_end("torva-quit").on_menu_event([&](shell::App& app, const std::string& id) {
    if (id == "torva-quit") {
      ++quits;
      app.exit(0);
    }
  });
  start();
  bridge.close_input();
  const auto lines = bridge.drain();
  ASSERT_FALSE(lines.empty());
  // The exit line is the last line written, and the main loop returns the same status.
  EXPECT_EQ(boost::json::serialize(lines.back()), R"({"exit":0})");
  EXPECT_EQ(main->join(), 0);
  EXPECT_EQ(quits, 1);
}

TEST_F(ShellTest, ExitRequestsMayBeHeldBackAndTheExitLineComesLast) {
  std::mutex m;
  std::vector<std::string> events;
  builder.setup(two_windows).invoke_handler(ping_and_echo);
  // The first exit request is held and the page is told to close; the second passes, because
  // holding is cleared before it.
  start([&](shell::App& app, shell::RunEvent& event) {
    EXPECT_TRUE(app.on_main_thread());
    std::lock_guard lock(m);
    if (std::holds_alternative<shell::Ready>(event)) events.push_back("ready");
    if (auto* request = std::get_if<shell::ExitRequested>(&event)) {
      events.push_back("exit requested " + std::to_string(request->code.value_or(-1)));
      if (holding) {
        request->prevent();
        (void)app.emit("editor-close-requested", nullptr);
      }
    }
    if (auto* exit = std::get_if<shell::Exit>(&event)) events.push_back("exit " + std::to_string(exit->code));
  });

  // exit is called from the test thread; the request still reaches the handler on the main thread.
  app->exit(3);
  const auto told = bridge.wait_for([](const object& l) { return l.contains("event"); });
  // The held request's only trace on the bridge is the event; no exit line is written.
  EXPECT_EQ(boost::json::serialize(told), R"({"event":"editor-close-requested","payload":null})");
  barrier();

  holding = false;
  app->exit(3);
  const auto rest = bridge.drain();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(boost::json::serialize(rest.back()), R"({"exit":3})");
  EXPECT_EQ(main->join(), 3);
  for (const auto& line : bridge.seen()) EXPECT_FALSE(line.contains("exit") && &line != &bridge.seen().back());
  std::lock_guard lock(m);
  // Ready comes first, then both requests with code 3, then one exit.
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit requested 3", "exit requested 3", "exit 3"}));
}

TEST_F(ShellTest, ARestartIsAnExitRequestThatSaysSo) {
  std::optional<shell::ExitRequested> requested;
  start([&](shell::App&, shell::RunEvent& event) {
    if (auto* request = std::get_if<shell::ExitRequested>(&event)) requested = *request;
  });
  // A restart raises an exit request with the restart flag set and code 0; the process itself ends
  // with status 0.
  app->restart();
  EXPECT_EQ(boost::json::serialize(bridge.drain().back()), R"({"exit":0})");
  EXPECT_EQ(main->join(), 0) << "relaunching is off in tests";
  ASSERT_TRUE(requested);
  EXPECT_TRUE(requested->restart);
  EXPECT_EQ(requested->code, 0);
}

TEST_F(ShellTest, ClosingTheLastWindowEndsTheApplication) {
  std::optional<std::optional<int>> requested;
  builder.setup(two_windows);
  start([&](shell::App&, shell::RunEvent& event) {
    if (auto* request = std::get_if<shell::ExitRequested>(&event)) requested = request->code;
  });
  bridge.wait_for([](const object& l) { return l.contains("window") && l.at("window") == "splash"; });
  // Destroying splash and then closing main leaves no window, which ends the application.
  ASSERT_TRUE(app->window("splash")->destroy());
  ASSERT_TRUE(app->window("main")->close());
  const auto rest = bridge.drain();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(boost::json::serialize(rest.back()), R"({"exit":0})");
  EXPECT_EQ(main->join(), 0);
  ASSERT_TRUE(requested);
  // The request carries no code, which marks an exit caused by the last window closing, and the
  // status is 0.
  EXPECT_EQ(*requested, std::nullopt) << "no code: the last window closed";
}

TEST_F(ShellTest, AFailedSetupEndsTheApplicationWithStatusOne) {
  bool ready = false;
  // Setup fails, so the application writes only an exit line with status 1 and never sends Ready.
  builder.setup([](shell::App&) -> std::expected<void, std::string> { return std::unexpected("no data folder"); });
  start([&](shell::App&, shell::RunEvent& event) { ready = ready || std::holds_alternative<shell::Ready>(event); });
  const auto lines = bridge.drain();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(boost::json::serialize(lines[0]), R"({"exit":1})");
  EXPECT_EQ(main->join(), 1);
  EXPECT_FALSE(ready);
}

TEST_F(ShellTest, SchemeRequestsRoundTripThroughTheirHandler) {
  // The handler is entered on the main thread and answers later from the runtime; a method other
  // than GET gets 404.
  builder.register_async_scheme("vantrel-render", [](shell::App& app, shell::SchemeRequest request, shell::SchemeResponder responder) {
    EXPECT_TRUE(app.on_main_thread());
    // Answered later, from the async runtime.
    app.runtime().spawn([](shell::SchemeRequest request, shell::SchemeResponder responder) -> boost::asio::awaitable<void> {
      if (request.method != "GET") {
        responder.respond({404, {}, {}});
        co_return;
      }
      std::string body = "<p>" + request.uri + "</p>";
      responder.respond({200,
                         {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}, {"A-Last", "1"}},
                         std::vector<std::uint8_t>(body.begin(), body.end())});
      co_return;
    }(std::move(request), std::move(responder)));
  });
  start();

  bridge.send(R"({"id":1,"scheme":"vantrel-render","method":"GET","uri":"vantrel-render://localhost/t/a.html","headers":{"Accept":"*/*"}})");
  // Status, headers in the order given and the body come back under the request's id; the body is
  // carried as text.
  EXPECT_EQ(boost::json::serialize(bridge.answer(1)),
            R"({"id":1,"status":200,"headers":{"Content-Type":"text/html; charset=utf-8","Cache-Control":"no-store","A-Last":"1"},"body":"PHA+dmFudHJlbC1yZW5kZXI6Ly9sb2NhbGhvc3QvdC9hLmh0bWw8L3A+"})");
  bridge.send(R"({"id":2,"scheme":"vantrel-render","method":"POST","uri":"vantrel-render://localhost/t/a.html"})");
  EXPECT_EQ(boost::json::serialize(bridge.answer(2)), R"({"id":2,"status":404,"headers":{},"body":""})");
  // A scheme with no registered handler is answered 404 with empty headers and body.
  bridge.send(R"({"id":3,"scheme":"unregistered","uri":"unregistered://localhost/"})");
  EXPECT_EQ(boost::json::serialize(bridge.answer(3)), R"({"id":3,"status":404,"headers":{},"body":""})");
}

TEST_F(ShellTest, EventsGoToTheBridgeUnderValidNamesOnly) {
  builder.invoke_handler(ping_and_echo);
  start();
  object payload;
  payload["z"] = 1;
  payload["a"] = 2;
  // Letters, digits, colon, slash and underscore are valid in a name, and the payload keeps its
  // key order.
  ASSERT_TRUE(app->emit("quota:changed/now_1", payload));
  EXPECT_EQ(boost::json::serialize(bridge.wait_for([](const object& l) { return l.contains("event"); })),
            R"({"event":"quota:changed/now_1","payload":{"z":1,"a":2}})");
  // An empty name, a space, a dot and non-ASCII letters are each refused as InvalidEventName.
  for (const char* bad : {"", "has space", "dot.ted", "ünï"}) {
    auto refused = app->emit(bad, nullptr);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, shell::ShellError::Kind::InvalidEventName);
  }
}

TEST_F(ShellTest, EventListenersHearTheirEventOnTheEmittingThreadUntilRemoved) {
  builder.invoke_handler(ping_and_echo);
  start();
  struct Heard {
    std::string listener;
    value payload;
    std::thread::id thread;
  };
  std::mutex m;
  std::vector<Heard> heard;
  auto record = [&](std::string name) {
    return [&, name](const value& payload) {
      std::lock_guard lock(m);
      heard.push_back({name, payload, std::this_thread::get_id()});
    };
  };
  // Two listeners on one name run in the order they were added; the other name's listener must
  // never hear repo:changed.
  const auto first = app->listen("repo:changed", record("first"));
  app->listen("repo:changed", record("second"));
  app->listen("quota:changed", record("other"));

  // Listeners run on the thread that emits, not on the main thread.
  std::thread emitter([&] { ASSERT_TRUE(app->emit("repo:changed", object{{"path", "/r"}})); });
  const auto emitting = emitter.get_id();
  emitter.join();
  // Sent to one window only: not an application-wide event.
  ASSERT_TRUE(app->emit_to("main", "repo:changed", object{{"path", "/only-main"}}));
  app->unlisten(first);
  // Removing the same listener twice is allowed and has no further effect.
  app->unlisten(first);
  ASSERT_TRUE(app->emit("repo:changed", object{{"path", "/s"}}));

  std::lock_guard lock(m);
  // Three hearings: first and second for /r, then second alone for /s.
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].listener, "first");
  EXPECT_EQ(heard[1].listener, "second");
  EXPECT_EQ(boost::json::serialize(heard[0].payload), R"({"path":"/r"})");
  EXPECT_EQ(heard[0].thread, emitting);
  EXPECT_EQ(heard[1].thread, emitting);
  EXPECT_EQ(heard[2].listener, "second");
  EXPECT_EQ(boost::json::serialize(heard[2].payload), R"({"path":"/s"})");
}

struct Counter {
  int value = 0;
};
struct Other {};

TEST_F(ShellTest, ManagedStateIsKeptByTypeFirstValueWins) {
  // State is keyed by its type: a second Counter is refused and the first value stays. state<T>
  // throws logic_error for an unmanaged type, while try_state returns null.
  builder.manage(std::make_shared<Counter>(Counter{1}));
  start();
  EXPECT_EQ(app->state<Counter>().value, 1);
  EXPECT_FALSE(app->manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_EQ(app->try_state<Counter>()->value, 1);
  EXPECT_EQ(app->try_state<Other>(), nullptr);
  EXPECT_THROW(app->state<Other>(), std::logic_error);
  EXPECT_TRUE(app->manage(std::make_shared<Other>()));
  EXPECT_NE(app->try_state<Other>(), nullptr);
}

// A service that, as it closes, hands one last result to the runtime from a thread of its own (as
// the engine's storage thread does): the runtime must still exist then. Under the address
// sanitizer a runtime destroyed first is a use after free.
struct HandsBackAtClose {
  boost::asio::any_io_executor executor;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  // The thread posts to the runtime's executor and is joined before closed is set, so the flag
  // means the post has already happened.
  ~HandsBackAtClose() {
    std::thread([executor = executor] { boost::asio::post(executor, [] {}); }).join();
    closed->store(true);
  }
};

// Closing the input exits with status 0; by the time join returns, the state's destructor must
// have run, and the runtime must still have existed when it did.
TEST_F(ShellTest, StatesCloseWhileTheRuntimeStillExists) {
  std::shared_ptr<std::atomic<bool>> closed;
  builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
    auto state = std::make_shared<HandsBackAtClose>();
    state->executor = app.runtime().executor();
    closed = state->closed;
    app.manage(std::move(state));
    return two_windows(app);
  });
  builder.quit_on_input_end("torva-quit").on_menu_event([](shell::App& app, const std::string& id) {
    if (id == "torva-quit") app.exit(0);
  });
  start();
  bridge.close_input();
  (void)bridge.drain();
  EXPECT_EQ(main->join(), 0);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->load());
}

TEST_F(ShellTest, ContextValuesAndFeaturesAreReadBack) {
  builder.plugin(shell::UpdaterFeature{})
      .plugin(shell::LogFeature{{{"shell-test::chatty-library", shell::LogLevel::Warn}}, true})
      .display(shell::Display{{2880, 1800}, 2.0});
  start();
  EXPECT_EQ(os::logger("shell-test::chatty-library")->level(), spdlog::level::warn);
  EXPECT_EQ(os::logger("shell-test::ours")->level(), spdlog::level::info);
  EXPECT_TRUE(std::filesystem::exists(dir / "logs" / "vantrel.log"));
  EXPECT_EQ(app->updater_public_key(), "a-public-key");
  EXPECT_EQ(app->folders().config, dir / "config");
  EXPECT_EQ(app->package_info().version, "0.1.3");
  EXPECT_EQ(app->primary_display(), (shell::Display{{2880, 1800}, 2.0}));
  // The test thread is not the main thread; post_main runs its task there.
  EXPECT_FALSE(app->on_main_thread());
  std::promise<bool> on_main;
  app->post_main([&] { on_main.set_value(app->on_main_thread()); });
  EXPECT_TRUE(on_main.get_future().get());
}

TEST(ShellBuild, FoldersFollowTheIdentifierWhenTheContextHasNone) {
  os_test::TempDir home;
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  shell::Context context;
  context.identifier = "dev.vantrel.folders";
  shell::Builder builder;
  // Both bridge ends are /dev/null, since this app is built but never run.
  builder.bridge(os::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), os::Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC)))
      .runtime_options({.async_threads = 2, .blocking_threads = 2});
  auto app = builder.build(std::move(context));
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->folders().config, home / "config" / "dev.vantrel.folders");
  // The updater feature is off, so the public key is empty.
  EXPECT_EQ(app->updater_public_key(), "") << "the updater feature is off";
}

TEST(ShellBuild, CapabilitiesThatDoNotResolveFailTheBuild) {
  shell::Context context;
  context.identifier = "x";
  context.folders = os::Folders{"/tmp/a", "/tmp/b", "/tmp/c"};
  // The call is unknown, so resolving capabilities fails and the build fails with it, naming the
  // call in the error.
  context.capabilities = {{"bad", {"main"}, {}, shell::OriginKind::Local, {"window:fly"}}};
  shell::Builder builder;
  builder.bridge(os::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), os::Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
  auto app = builder.build(std::move(context));
  ASSERT_FALSE(app);
  EXPECT_NE(app.error().message().find("window:fly"), std::string::npos);
}

}  // namespace

}  // namespace shell_app_test

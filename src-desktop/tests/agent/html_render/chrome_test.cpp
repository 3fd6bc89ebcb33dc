// The headless render browser: its command line and port file, the event handling that serves the
// page and collects its console (against a recording fake DevTools peer), the instance's launch,
// page and close paths (a fake browser program in front of the fake peer), and real Chromium.

#include "agent/html_render/chrome.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent/cdp/cdp.hpp"
#include "os/base64.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_devtools.hpp"
#include "support/processes.hpp"

namespace agent_html_render_chrome_test {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace agent::html_render::chrome;
using boost::asio::awaitable;
using test_support::DevtoolsOut;
using test_support::FakeDevtools;

// ---- Pure parts ----

TEST(LaunchArgs, TheProfileAndTheProxyPortInTheirPlaces) {
  // A profile path with a space must arrive as one argument, and the given port must appear in the
  // SOCKS proxy argument.
  const auto args = launch_args("/tmp/vantrel-html-preview-ab c", 40123);
  // Only positions 0, 2, 15, 16 and the last are checked, so reordering launch_args means updating
  // these indices.
  ASSERT_EQ(args.size(), 19u);
  EXPECT_EQ(args[0], "--headless=new");
  EXPECT_EQ(args[2], "--user-data-dir=/tmp/vantrel-html-preview-ab c");  // one argument, spaces and all
  EXPECT_EQ(args[15], "--proxy-server=socks5://127.0.0.1:40123");
  // Loopback addresses go through the proxy too, where they are refused.
  EXPECT_EQ(args[16], "--proxy-bypass-list=<-loopback>");
  EXPECT_EQ(args.back(), "about:blank");
}

// socket_url reads the DevToolsActivePort text. The first line is a port from 1 to 65535, allowing
// surrounding white space, one '+' and leading zeros. The second line must start with
// "/devtools/browser/". Later lines are ignored. Anything else, including a file with only its
// first line written so far, gives nullopt.
TEST(SocketUrl, PortAndBrowserPathOrNothing) {
  const std::string id = "/devtools/browser/4b1c-9e";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"9222\n" + id, "ws://127.0.0.1:9222" + id},
      {"9222\n" + id + "\n", "ws://127.0.0.1:9222" + id},
      {" +9222 \r\n " + id + " \r\nmore", "ws://127.0.0.1:9222" + id},
      {"09222\n" + id, "ws://127.0.0.1:9222" + id},
      {"1\n/devtools/browser/", "ws://127.0.0.1:1/devtools/browser/"},
      {"65535\n" + id, "ws://127.0.0.1:65535" + id},
      // A file still being written: the first line alone.
      {"9222", std::nullopt},
      {"9222\n", std::nullopt},
      {"0\n" + id, std::nullopt},
      {"65536\n" + id, std::nullopt},
      {"70000\n" + id, std::nullopt},
      {"99999999999999999999\n" + id, std::nullopt},
      {"-1\n" + id, std::nullopt},
      {"++1\n" + id, std::nullopt},
      {"92 22\n" + id, std::nullopt},
      {"\n" + id, std::nullopt},
      {"9222\n/devtools/page/4b1c", std::nullopt},
      {"9222\n/devtools/browse", std::nullopt},
  };
  // Each failing case prints its input text.
  for (const auto& [text, url] : cases) EXPECT_EQ(socket_url(text), url) << text;
}

TEST(PageBody, StandardBase64OfTheBytes) {
  EXPECT_EQ(*page_body(""), "");
  // "é" is two UTF-8 bytes, so "<p>é</p>" encodes to "PHA+w6k8L3A+". "ab?" gives "YWI/", whose '/'
  // shows the standard alphabet rather than the URL-safe one.
  EXPECT_EQ(*page_body("<p>é</p>"), "PHA+w6k8L3A+");
  EXPECT_EQ(*page_body("ab?"), "YWI/");
}

// The cases pin an order. A string value is used as it is, then a string description, then any
// other value as JSON, then the type. A null value falls through to the type, giving "object". A
// numeric description is not used, so 7 comes from the value. Empty objects and non-objects give
// "".
TEST(RemoteObjectText, ValueDescriptionJsonThenType) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"string","value":"plain"})", "plain"},
      {R"({"type":"number","value":1.5,"description":"1.5"})", "1.5"},
      {R"({"type":"object","className":"Object","description":"Object","objectId":"1"})", "Object"},
      {R"({"type":"boolean","value":true})", "true"},
      {R"({"type":"object","value":{"a":[1,"b"]}})", R"({"a":[1,"b"]})"},
      {R"({"type":"object","subtype":"null","value":null})", "object"},
      {R"({"type":"undefined"})", "undefined"},
      {R"({"value":7,"description":7,"type":"number"})", "7"},
      {"{}", ""},
      {"[]", ""},
  };
  for (const auto& [argument, text] : cases) EXPECT_EQ(remote_object_text(json::parse(argument)), text) << argument;
}

// ---- Events, against a recording peer ----

class Events : public ::testing::Test {
 protected:
  // The peer answers nothing, so only what handle_event sends reaches it. Session "S" is the
  // page's main frame "T" with a body. Session "N" has a frame but no body yet.
  void SetUp() override {
    browser.script([](const json::value&) { return std::vector<DevtoolsOut>{}; });
    auto opened = rt.block_on(agent::cdp::Cdp::connect(browser.url()));
    ASSERT_TRUE(opened) << opened.error().text;
    cdp = *opened;
    pages.with([](auto& table) {
      table["S"].main_frame = "T";
      table["S"].body = page_body("<p>hi</p>");
      table["N"].main_frame = "TN";  // no body yet
    });
  }

  // Feeds one event to handle_event as if it came off the socket. Whatever it answers is posted to
  // the recording peer.
  void event(std::string text) { handle_event(*cdp, pages, json::parse(text)); }
  void event(std::string_view method, std::string session, std::string params) {
    event(R"({"method":")" + std::string(method) + R"(","sessionId":")" + session + R"(","params":)" + params + "}");
  }

  FakeDevtools browser;
  runtime::Runtime rt{{.async_threads = 2}};
  std::shared_ptr<agent::cdp::Cdp> cdp;
  Pages pages;
};

// Builds the params of a Fetch.requestPaused event for one GET request.
std::string paused(std::string_view id, std::string_view url, std::string_view type, std::string_view frame) {
  return R"({"requestId":")" + std::string(id) + R"(","request":{"url":")" + std::string(url) +
         R"(","method":"GET"},"resourceType":")" + std::string(type) + R"(","frameId":")" + std::string(frame) + R"("})";
}

TEST_F(Events, PausedRequestsAreServedContinuedOrRefused) {
  const std::string fulfilled =
      R"({"responseCode":200,"responseHeaders":[{"name":"Content-Type","value":"text/html; charset=utf-8"}],"body":")" +
      *page_body("<p>hi</p>") + "\"}";
  struct Case {
    const char* name;
    std::string session;
    std::string params;
    std::string method;   // of the answer
    std::string answer;   // its params after "requestId"
  };
  // Only a Document request in the page's own frame for the page URL is served from the held body,
  // with any fragment ignored. Icons get an empty 204. Documents of other frames on outside hosts
  // continue. The page's frame navigating away, other frames or resources on the page host, and a
  // page with no body yet are refused with AccessDenied.
  const Case cases[] = {
      {"the page", "S", paused("r1", page_url, "Document", "T"), "Fetch.fulfillRequest", fulfilled},
      {"the page with a fragment", "S", paused("r2", "http://page.vantrel.localhost/page.html#top", "Document", "T"),
       "Fetch.fulfillRequest", fulfilled},
      {"the page before a body is held", "N", paused("r3", page_url, "Document", "TN"), "Fetch.failRequest",
       R"({"errorReason":"AccessDenied"})"},
      {"the icon", "S", paused("r4", icon_url, "Other", "T"), "Fetch.fulfillRequest",
       R"({"responseCode":204,"body":""})"},
      {"the page navigating away", "S", paused("r5", "https://example.com/", "Document", "T"), "Fetch.failRequest",
       R"({"errorReason":"AccessDenied"})"},
      {"an outside frame", "S", paused("r6", "https://example.com/frame", "Document", "F2"), "Fetch.continueRequest",
       "{}"},
      {"a frame on the page host", "S", paused("r7", "http://page.vantrel.localhost/other.html", "Document", "F2"),
       "Fetch.failRequest", R"({"errorReason":"AccessDenied"})"},
      {"a script on the page host", "S", paused("r8", "http://page.vantrel.localhost/app.js", "Script", "T"),
       "Fetch.failRequest", R"({"errorReason":"AccessDenied"})"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    event("Fetch.requestPaused", c.session, c.params);
    json::object params = json::parse(c.answer).as_object();
    json::object answer{{"requestId", json::parse(c.params).at("requestId")}};
    for (auto& [key, value] : params) answer.emplace(key, value);
    // Answers are the next commands on this connection, so their ids count up from 1 in case
    // order.
    expected.push_back(agent::cdp::command(expected.size() + 1, c.session, c.method, answer));
  }
  // Nothing is answered without a request id, for an unknown session, or without a session.
  event("Fetch.requestPaused", "S", R"({"request":{"url":"http://page.vantrel.localhost/page.html"}})");
  event("Fetch.requestPaused", "X", paused("r9", page_url, "Document", "T"));
  event(R"({"method":"Fetch.requestPaused","params":)" + paused("r10", page_url, "Document", "T") + "}");
  // A final command sent after the three ignored events. It arriving directly after the expected
  // answers shows those events sent nothing.
  cdp->post(std::nullopt, "End", json::object());
  auto received = browser.wait_received(expected.size() + 1);
  ASSERT_EQ(received.size(), expected.size() + 1);
  // Drops that final command before comparing.
  received.pop_back();
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(received[i], expected[i]) << cases[i].name;
}

TEST_F(Events, TheFirstLoadEventFiresTheLoadSignal) {
  auto signal = runtime::make_oneshot<bool>();
  pages.with([&](auto& table) { table["S"].load_signal = std::move(signal.first); });
  // "N" has no load signal, so its event is ignored. The first event for "S" fires the one-shot
  // and clears it, leaving the third event nothing to fire.
  event("Page.loadEventFired", "N", "{}");
  event("Page.loadEventFired", "S", R"({"timestamp":1})");
  event("Page.loadEventFired", "S", "{}");
  auto fired = rt.block_on(runtime::timeout(signal.second.receive(), 5s));
  ASSERT_TRUE(fired.has_value());
  // The outer value means the wait did not time out. The inner value means the one-shot delivered
  // rather than being dropped.
  EXPECT_TRUE(fired->has_value());
  EXPECT_FALSE(pages.with([](auto& table) { return table["S"].load_signal.has_value(); }));
}

TEST_F(Events, ConsoleMessagesOfEachKind) {
  struct Case {
    const char* method;
    std::string params;
    std::optional<ConsoleMessage> kept;
  };
  const std::string string_arg = R"({"type":"string","value":"hello"})";
  const std::string number_arg = R"({"type":"number","value":1,"description":"1"})";
  const std::string object_arg = R"({"type":"object","className":"Object","description":"Object","objectId":"7"})";
  // "table" is kept as log and "assert" as error. "count" and args that are not an array are
  // dropped. An exception's description loses the page host prefix from its stack, or falls back
  // to the details' text, and gives nothing with neither. Of log entries only errors and warnings
  // are kept, with a non-empty URL appended. The page host's favicon error and other events are
  // ignored.
  const Case cases[] = {
      {"Runtime.consoleAPICalled", R"({"type":"log","args":[)" + string_arg + "," + number_arg + "," + object_arg + "]}",
       ConsoleMessage{"log", "hello 1 Object"}},
      {"Runtime.consoleAPICalled", R"({"type":"table","args":[)" + string_arg + "]}", ConsoleMessage{"log", "hello"}},
      {"Runtime.consoleAPICalled", R"({"type":"info","args":[]})", ConsoleMessage{"info", ""}},
      {"Runtime.consoleAPICalled", R"({"type":"warning","args":[)" + string_arg + "]}",
       ConsoleMessage{"warning", "hello"}},
      {"Runtime.consoleAPICalled", R"({"type":"assert","args":[{"type":"string","value":"Assertion failed"}]})",
       ConsoleMessage{"error", "Assertion failed"}},
      {"Runtime.consoleAPICalled", R"({"type":"count","args":[{"type":"string","value":"default: 1"}]})", std::nullopt},
      {"Runtime.consoleAPICalled", R"({"type":"log","args":"hello"})", std::nullopt},
      {"Runtime.exceptionThrown",
       R"({"exceptionDetails":{"text":"Uncaught","exception":{"description":"Error: boom\n    at http://page.vantrel.localhost/page.html:3:9"}}})",
       ConsoleMessage{"error", "Error: boom\n    at page.html:3:9"}},
      {"Runtime.exceptionThrown", R"({"exceptionDetails":{"text":"Uncaught SyntaxError","exception":{"type":"object"}}})",
       ConsoleMessage{"error", "Uncaught SyntaxError"}},
      {"Runtime.exceptionThrown", R"({"exceptionDetails":{"lineNumber":1}})", std::nullopt},
      {"Log.entryAdded", R"({"entry":{"level":"error","text":"Failed to load resource","url":"https://cdn.example.com/x.js"}})",
       ConsoleMessage{"error", "Failed to load resource https://cdn.example.com/x.js"}},
      {"Log.entryAdded", R"({"entry":{"level":"warning","text":"Deprecated","url":""}})",
       ConsoleMessage{"warning", "Deprecated"}},
      {"Log.entryAdded", R"({"entry":{"level":"info","text":"note"}})", std::nullopt},
      {"Log.entryAdded", R"({"entry":{"level":"verbose","text":"note"}})", std::nullopt},
      {"Log.entryAdded", R"({"entry":{"level":"error","text":"Failed","url":"http://page.vantrel.localhost/favicon.ico"}})",
       std::nullopt},
      {"Page.frameNavigated", R"({"frame":{}})", std::nullopt},
  };
  std::vector<ConsoleMessage> expected;
  for (const auto& c : cases) {
    event(c.method, "S", c.params);
    if (c.kept) expected.push_back(*c.kept);
    // Checked after every event, so a case that adds or drops wrongly fails at its own step.
    EXPECT_EQ(console_of(pages, "S"), expected) << c.method << " " << c.params;
  }
  // Everything went to "S", so "N" stays empty, and an unknown session reads as empty rather than
  // failing.
  EXPECT_TRUE(console_of(pages, "N").empty());
  EXPECT_TRUE(console_of(pages, "unknown").empty());
}

TEST_F(Events, ConsoleKeepsTwentyShortenedMessages) {
  const std::string long_text(600, 'x');
  event("Runtime.consoleAPICalled", "S", R"({"type":"log","args":[{"type":"string","value":")" + long_text + "\"}]}");
  std::vector<ConsoleMessage> console = console_of(pages, "S");
  ASSERT_EQ(console.size(), 1u);
  // Text over 500 characters is cut to 500 and marked with an ellipsis.
  EXPECT_EQ(console[0].text, std::string(500, 'x') + "…");
  // Characters, not bytes: a multi-byte character is never cut in half.
  event("Runtime.consoleAPICalled", "N",
        R"({"type":"log","args":[{"type":"string","value":")" + std::string(499, 'y') + "éé\"}]}");
  // 499 "y" plus "éé" is 501 characters, so the cut keeps one whole "é" before the ellipsis.
  EXPECT_EQ(console_of(pages, "N")[0].text, std::string(499, 'y') + "é…");

  for (int i = 2; i <= 25; ++i)
    event("Runtime.consoleAPICalled", "S",
          R"({"type":"log","args":[{"type":"string","value":"line )" + std::to_string(i) + "\"}]}");
  console = console_of(pages, "S");
  ASSERT_EQ(console.size(), 21u);
  EXPECT_EQ(console[19], (ConsoleMessage{"log", "line 20"}));
  EXPECT_EQ(console[20], (ConsoleMessage{"warning", "5 more console messages were omitted."}));
}

// ---- The instance, with a fake browser program in front of the fake peer ----

// A program standing in for the browser: it notes its profile folder and its own id, starts a
// second process in its group, and then writes the port file (or exits, or writes nothing) as
// `mode` says.
class FakeBrowserProgram {
 public:
  // ready writes both lines of the port file. slow_second_line writes the port alone, then 0.4 s
  // later both lines. silent writes nothing. exit_3 exits with status 3 before writing.
  enum class Mode { ready, slow_second_line, silent, exit_3 };

  FakeBrowserProgram(Mode mode, std::uint16_t port) {
    const std::string dir = dir_.path().string();
    std::string write;
    switch (mode) {
      case Mode::ready:
        write = "printf '" + std::to_string(port) + "\\n/devtools/browser/fake\\n' > \"$p/DevToolsActivePort\"\n";
        break;
      case Mode::slow_second_line:
        write = "printf '" + std::to_string(port) + "\\n' > \"$p/DevToolsActivePort\"\nsleep 0.4\nprintf '" +
                std::to_string(port) + "\\n/devtools/browser/fake\\n' > \"$p/DevToolsActivePort\"\n";
        break;
      case Mode::silent:
        break;
      case Mode::exit_3:
        write = "exit 3\n";
        break;
    }
    // The script takes the profile folder from --user-data-dir and records it, its own pid and a
    // background sleep's pid. It then writes per the mode and execs sleep, so the recorded pid
    // stays the running program.
    os_test::write_text(program(), "#!/bin/sh\n"
                                   "for a; do case \"$a\" in --user-data-dir=*) p=\"${a#--user-data-dir=}\";; esac; done\n"
                                   "echo \"$p\" > " + dir + "/profile\n"
                                   "echo $$ > " + dir + "/pid\n"
                                   "sleep 60 &\necho $! > " + dir + "/second\n" +
                                   write + "exec sleep 60\n");
    fs::permissions(program(), fs::perms::owner_all);
  }

  fs::path program() const { return dir_ / "browser"; }
  fs::path profile() const {
    std::string line = os_test::read_text(dir_ / "profile");
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // Whether the program and the process it started have both ended.
  bool all_gone() const {
    const pid_t first = test_support::read_pid((dir_ / "pid").string());
    const pid_t second = test_support::read_pid((dir_ / "second").string());
    // Both pids must read as positive, so a program that never wrote its pid files never counts as
    // gone.
    return first > 0 && second > 0 && test_support::process_gone(first) && test_support::process_gone(second);
  }

 private:
  os_test::TempDir dir_;
};

// The fake peer answers as a browser would for one page, "T1" attached as "S1"; a navigation is
// followed by the page's load event, and the measuring script answers `measured`.
class Instance : public ::testing::Test {
 protected:
  // The peer answers as a browser with one page, T1 attached as S1. The method named by `failing`
  // gets an error reply. A navigation is followed by a load event unless turned off. A measuring
  // evaluate answers `measured` and any other evaluate answers true. The screenshot returns fixed
  // data, and Browser.close goes unanswered when ignore_close is set.
  void SetUp() override {
    browser.script([this](const json::value& command) {
      const std::string method(command.at("method").as_string());
      auto result = [&](std::string json) {
        return DevtoolsOut::text(test_support::devtools_result(command, json));
      };
      // The peer answers on its own thread while tests change `measured` and the flags, so both
      // sides take this mutex.
      std::lock_guard lock(mutex);
      if (method == "Target.createTarget") return std::vector{result(R"({"targetId":"T1"})")};
      if (method == "Target.attachToTarget") return std::vector{result(R"({"sessionId":"S1"})")};
      if (method == failing)
        return std::vector{DevtoolsOut::text(R"({"id":)" + json::serialize(command.at("id")) +
                                             R"(,"error":{"code":-32601,"message":"'Fetch.enable' wasn't found"}})")};
      if (method == "Page.navigate") {
        std::vector out{result(R"({"frameId":"T1","loaderId":"L"})")};
        if (load_event) out.push_back(DevtoolsOut::text(R"({"method":"Page.loadEventFired","params":{},"sessionId":"S1"})"));
        return out;
      }
      if (method == "Runtime.evaluate") {
        const bool measuring = json::serialize(command.at("params")).find("scrollHeight") != std::string::npos;
        return std::vector{result(measuring ? measured : R"({"result":{"type":"boolean","value":true}})")};
      }
      if (method == "Page.captureScreenshot") return std::vector{result(R"({"data":"iVBORw0KGgo="})")};
      if (method == "Browser.close" && ignore_close) return std::vector<DevtoolsOut>{};
      return std::vector{result("{}")};
    });
  }

  // Short limits keep the failure and close paths fast, while the 5 s port-file deadline still
  // leaves time for the slow second line.
  HeadlessTimings fast{.port_file_deadline = 5s, .port_file_poll = 100ms, .close_call = 300ms, .close_exit = 300ms};

  std::expected<Headless, std::string> launch(const FakeBrowserProgram& program, HeadlessTimings timings) {
    return rt.block_on(Headless::launch(program.program(), timings));
  }
  template <class T>
  T run(awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  FakeDevtools browser;
  runtime::Runtime rt{{.async_threads = 2}};
  std::mutex mutex;
  std::string measured = R"({"result":{"type":"number","value":640}})";
  std::string failing;
  bool load_event = true;
  bool ignore_close = false;
};

TEST_F(Instance, LaunchFailuresLeaveNothingBehind) {
  {
    FakeBrowserProgram program(FakeBrowserProgram::Mode::exit_3, browser.port());
    const auto began = std::chrono::steady_clock::now();
    auto launched = launch(program, fast);
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error(), "the browser exited during startup (exit code 3)");
    // The exit is noticed at a port-file poll, well before the 5 s deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);  // at a poll, not at the deadline
    EXPECT_TRUE(program.all_gone());
    EXPECT_FALSE(fs::exists(program.profile()));
  }
  {
    FakeBrowserProgram program(FakeBrowserProgram::Mode::silent, browser.port());
    // Only the deadline is shortened, so the silent program is given up on after 400 ms.
    auto launched = launch(program, {.port_file_deadline = 400ms});
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error(), "the browser did not open its debugging port in time");
    EXPECT_TRUE(program.all_gone());
    EXPECT_FALSE(fs::exists(program.profile()));
  }
  {
    auto launched = rt.block_on(Headless::launch("/nonexistent/chromium", fast));
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error(), "the browser could not be started: No such file or directory");
  }
  {
    // The port file names a port where nothing listens: the connection's own text.
    FakeBrowserProgram program(FakeBrowserProgram::Mode::ready, FakeDevtools::closed_port());
    auto launched = launch(program, fast);
    ASSERT_FALSE(launched.has_value());
    EXPECT_TRUE(launched.error().starts_with("The browser connection failed: ")) << launched.error();
    EXPECT_TRUE(program.all_gone());
    EXPECT_FALSE(fs::exists(program.profile()));
  }
  // None of the failing launches connected to the recording peer, including the one pointed at a
  // closed port.
  EXPECT_EQ(browser.connections(), 0u);
}

TEST_F(Instance, APageIsOpenedLoadedMeasuredAndClosed) {
  // The port file is complete only at a later poll.
  FakeBrowserProgram program(FakeBrowserProgram::Mode::slow_second_line, browser.port());
  auto launched = launch(program, fast);
  ASSERT_TRUE(launched.has_value()) << launched.error();
  Headless headless = std::move(*launched);
  EXPECT_EQ(headless.profile(), program.profile());

  auto opened = run(headless.open_page(390));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const HeadlessPage page = *opened;
  EXPECT_EQ(page.session_id, "S1");
  EXPECT_EQ(page.target_id, "T1");
  std::vector<std::string> methods;
  // Records each command's method, marking those sent in the page's session rather than to the
  // browser.
  for (const auto& text : browser.received()) {
    const json::value command = json::parse(text);
    methods.push_back(std::string(command.at("method").as_string()) +
                      (command.as_object().contains("sessionId") ? " in session" : ""));
    if (command.at("method") == "Emulation.setDeviceMetricsOverride") {
      EXPECT_EQ(command.at("params"), json::parse(R"({"width":390,"height":800,"deviceScaleFactor":1,"mobile":false})"));
    }
    if (command.at("method") == "Fetch.enable") {
      EXPECT_EQ(command.at("params"),
                json::parse(R"({"patterns":[{"urlPattern":"http://page.vantrel.localhost/*"},{"urlPattern":"*","resourceType":"Document"}]})"));
    }
  }
  // Target creation and attachment go to the browser. Page, Runtime and Log are enabled, the
  // bootstrap script is added, requests are intercepted and the width set, all in the page's
  // session and in this order.
  EXPECT_EQ(methods, (std::vector<std::string>{"Target.createTarget", "Target.attachToTarget",
                                               "Page.enable in session", "Runtime.enable in session",
                                               "Log.enable in session",
                                               "Page.addScriptToEvaluateOnNewDocument in session",
                                               "Fetch.enable in session",
                                               "Emulation.setDeviceMetricsOverride in session"}));

  struct Case {
    const char* value;
    std::expected<std::uint32_t, std::string> height;
  };
  // Heights round up (10.2 gives 11). Negatives give 0, and values past the 32-bit range give
  // 4294967295. A string or null result fails the measurement.
  const Case cases[] = {
      {"640", 640u},
      {"0", 0u},
      {"-5", 0u},
      {"10.2", 11u},
      {"4294967295", 4294967295u},
      {"1e12", 4294967295u},
      {R"("12")", std::unexpected("the page could not be measured")},
      {"null", std::unexpected("the page could not be measured")},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex);
      // Taken under the mutex because the peer's thread reads `measured` when answering.
      measured = std::string(R"({"result":{"type":"number","value":)") + c.value + "}}";
    }
    EXPECT_EQ(run(headless.load(page, page_body("<p>x</p>"), "#theme")), c.height) << c.value;
  }
  const auto texts = browser.received();
  // The fragment passed to load is appended to the page URL in the navigation.
  EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                         [](const std::string& t) { return t.find(R"("url":"http://page.vantrel.localhost/page.html#theme")") != std::string::npos; }),
            texts.end());

  auto shot = run(headless.screenshot(page, 300));
  EXPECT_EQ(shot, std::string("iVBORw0KGgo="));
  const json::value capture = json::parse(browser.received().back());
  // The clip takes its width from the page's 390 and its height from the call's 300, captured
  // beyond the viewport at scale 1.
  EXPECT_EQ(capture.at("params"),
            json::parse(R"({"format":"png","captureBeyondViewport":true,"clip":{"x":0,"y":0,"width":390,"height":300,"scale":1}})"));

  run(headless.close_page(page));
  // Once the page is closed, loading into it reports that rather than waiting.
  EXPECT_EQ(run(headless.load(page, page_body("<p>x</p>"), "")),
            (std::expected<std::uint32_t, std::string>(std::unexpected("the page closed"))));

  const fs::path profile = headless.profile();
  // close consumes the instance and must send Browser.close, end both processes and remove the
  // profile folder.
  run(Headless::close(std::move(headless)));
  EXPECT_TRUE(program.all_gone());
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_NE(browser.received().back().find("Browser.close"), std::string::npos);
}

TEST_F(Instance, AFailingSetupCommandEndsOpeningWithItsName) {
  failing = "Fetch.enable";
  FakeBrowserProgram program(FakeBrowserProgram::Mode::ready, browser.port());
  auto launched = launch(program, fast);
  ASSERT_TRUE(launched.has_value()) << launched.error();
  auto opened = run(launched->open_page(800));
  ASSERT_FALSE(opened.has_value());
  // A failing setup command stops opening with its method name followed by the peer's error
  // message.
  EXPECT_EQ(opened.error(), "Fetch.enable failed: 'Fetch.enable' wasn't found");
}

TEST_F(Instance, DroppingAnInstanceDuringALoadLeavesNothing) {
  // Without a load event the load waits forever. The 300 ms timeout abandons it mid-way, and
  // dropping the instance alone must then end its processes and remove its profile.
  load_event = false;
  FakeBrowserProgram program(FakeBrowserProgram::Mode::ready, browser.port());
  std::optional<Headless> headless;
  {
    auto launched = launch(program, fast);
    ASSERT_TRUE(launched.has_value()) << launched.error();
    headless.emplace(std::move(*launched));
  }
  auto opened = run(headless->open_page(800));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto abandoned = run(runtime::timeout(headless->load(*opened, page_body("<p>x</p>"), ""), 300ms));
  EXPECT_FALSE(abandoned.has_value());
  const fs::path profile = headless->profile();
  headless.reset();
  EXPECT_TRUE(program.all_gone());
  EXPECT_FALSE(fs::exists(profile));
}

// The peer never answers Browser.close, so closing waits out both limits and then ends the
// program's whole group, including the background process.
TEST_F(Instance, ABrowserThatIgnoresCloseIsKilledWithItsGroup) {
  ignore_close = true;
  FakeBrowserProgram program(FakeBrowserProgram::Mode::ready, browser.port());
  auto launched = launch(program, fast);
  ASSERT_TRUE(launched.has_value()) << launched.error();
  const auto began = std::chrono::steady_clock::now();
  run(Headless::close(std::move(*launched)));
  const auto took = std::chrono::steady_clock::now() - began;
  // The close call's and the exit's time limits, and no more.
  EXPECT_GE(took, fast.close_call + fast.close_exit);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(program.all_gone());
}

// ---- Real Chromium ----

constexpr const char* chromium = "/usr/bin/chromium";

// Counts running processes whose arguments include this profile's --user-data-dir flag.
std::size_t processes_with_profile(const fs::path& profile) {
  return test_support::processes_with_argument("--user-data-dir=" + profile.string()).size();
}

class RealChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(chromium)) GTEST_SKIP() << "no " << chromium << " on this machine";
    // Launches with the default timings against the real browser.
    auto launched = rt.block_on(Headless::launch(chromium));
    ASSERT_TRUE(launched.has_value()) << launched.error();
    profile_ = launched->profile();
    EXPECT_GT(processes_with_profile(profile_), 0u);
    headless_.emplace(std::move(*launched));
  }
  void TearDown() override {
    if (!headless_) return;
    rt.block_on(Headless::close(std::move(*headless_)));
    headless_.reset();
    EXPECT_FALSE(fs::exists(profile_));
    std::size_t left = processes_with_profile(profile_);
    // Gives the browser's processes up to 100 × 50 ms = 5 s to exit after close.
    for (int i = 0; i < 100 && left != 0; ++i) {
      std::this_thread::sleep_for(50ms);
      left = processes_with_profile(profile_);
    }
    EXPECT_EQ(left, 0u) << "processes of the render profile are still running";
    // Whatever the instance left behind carries this test's own profile: end it here.
    for (const pid_t pid : test_support::processes_with_argument("--user-data-dir=" + profile_.string()))
      ::kill(pid, SIGKILL);
  }

  template <class T>
  T run(awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  // The page's console once it holds a message with `text`, or as it is after ten seconds.
  std::vector<ConsoleMessage> console_with(const HeadlessPage& page, std::string_view text) {
    std::vector<ConsoleMessage> console;
    // Polls 200 times at 50 ms, which is ten seconds in all.
    for (int i = 0; i < 200; ++i) {
      console = headless_->console(page);
      for (const auto& message : console)
        if (message.text.find(text) != std::string::npos) return console;
      std::this_thread::sleep_for(50ms);
    }
    return console;
  }

  runtime::Runtime rt{{.async_threads = 2}};
  std::optional<Headless> headless_;
  fs::path profile_;
};

TEST_F(RealChromium, APageFromMemoryIsMeasuredPhotographedAndHeard) {
  auto opened = run(headless_->open_page(640));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const std::string html =
      "<!doctype html><html><head><style>html,body{margin:0}</style></head><body>"
      "<div style=\"height:1234px;background:#36c\"></div>"
      "<script>console.log('hello', 1, {a: 1}); console.count(); console.warn('careful');</script>"
      "</body></html>";
  auto height = run(headless_->load(*opened, page_body(html), "#theme=dark"));
  ASSERT_TRUE(height.has_value()) << height.error();
  // The body's margins are zeroed, so the measured height is exactly the 1234-pixel block.
  EXPECT_EQ(*height, 1234u);

  auto shot = run(headless_->screenshot(*opened, 200));
  ASSERT_TRUE(shot.has_value()) << shot.error();
  const auto png = os::base64_decode(*shot);
  ASSERT_TRUE(png.has_value());
  ASSERT_GT(png->size(), 24u);
  // The first eight bytes must be the PNG signature.
  EXPECT_EQ(std::string(png->begin(), png->begin() + 8), "\x89PNG\r\n\x1a\n");
  // Reads four bytes at `at` as a big-endian unsigned 32-bit number.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{(*png)[at]} << 24) | (std::uint32_t{(*png)[at + 1]} << 16) |
           (std::uint32_t{(*png)[at + 2]} << 8) | std::uint32_t{(*png)[at + 3]};
  };
  EXPECT_EQ(be32(16), 640u);  // the header's width and height
  EXPECT_EQ(be32(20), 200u);

  const auto console = console_with(*opened, "careful");
  // console.count yields nothing, as in the event cases, and the object argument shows only as
  // "Object".
  EXPECT_EQ(console, (std::vector<ConsoleMessage>{{"log", "hello 1 Object"}, {"warning", "careful"}}));
  run(headless_->close_page(*opened));
}

TEST_F(RealChromium, ConsoleIsCappedAndOtherHostsAreRefused) {
  // A listener on this machine that the page tries to reach: the proxy must refuse it.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // With the port left at zero, bind takes a free loopback port, which getsockname reads back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t size = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string port = std::to_string(ntohs(address.sin_port));

  auto opened = run(headless_->open_page(800));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // The fetch outcomes first, then more lines than are kept.
  const std::string html =
      "<script>const outcome = (p) => p.then(() => 'reached', () => 'refused');"
      "Promise.all([outcome(fetch('http://127.0.0.1:" + port + "/')), outcome(fetch('/data.json'))])"
      ".then((r) => { console.error('fetches ' + r.join(' '));"
      " for (let i = 1; i <= 30; ++i) console.log('line ' + i); });</script>";
  auto height = run(headless_->load(*opened, page_body(html), ""));
  ASSERT_TRUE(height.has_value()) << height.error();

  std::vector<ConsoleMessage> console;
  // Waits up to ten seconds for 21 entries: 20 kept plus the omission warning.
  for (int i = 0; i < 200; ++i) {
    console = headless_->console(*opened);
    if (console.size() == 21) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(console.size(), 21u);
  // The loopback fetch goes through the proxy and is refused. The relative fetch goes to the page
  // host, where only the page itself is served.
  EXPECT_NE(std::find(console.begin(), console.end(), ConsoleMessage{"error", "fetches refused refused"}),
            console.end());
  EXPECT_EQ(console[19].level, "log");
  EXPECT_EQ(console[20].level, "warning");
  EXPECT_TRUE(console[20].text.ends_with(" more console messages were omitted.")) << console[20].text;

  // Nothing reached the listener.
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  ::close(listener);
}

}  // namespace agent_html_render_chrome_test

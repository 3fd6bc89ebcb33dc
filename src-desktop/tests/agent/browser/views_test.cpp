// Live page views and page captures against the fake DevTools endpoint of tests/support, which
// stands in for a page where a test needs what a browser never does on cue (a frame now, an
// oversized one, a refused acknowledgement, a close mid-stream, a PNG that is not one); and the page
// list against a small HTTP server.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent/browser/views.hpp"
#include "base/clock.hpp"
#include "os/base64.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_devtools.hpp"
#include "support/fake_http_server.hpp"

namespace agent_browser_views_test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using agent::browser_view::BrowserViews;
using agent::browser_view::ViewError;
using agent::browser_view::ViewTimings;
using agent::model::BrowserViewFrame;
using agent::model::BrowserViewPhase;
using test_support::DevtoolsOut;
using test_support::FakeDevtools;
using Kind = ViewError::Kind;
using SteadyClock = std::chrono::steady_clock;

// The 8-byte PNG signature that every capture must begin with.
const std::string png_signature("\x89PNG\r\n\x1a\n", 8);

// The connect limit of 2 s and stop limit of 300 ms keep the failure and stop cases short; every
// other timing keeps its default.
ViewTimings quick_timings() {
  ViewTimings timings;
  timings.connect_limit = 2s;
  timings.stop_limit = 300ms;
  return timings;
}

// `session` is spliced into the JSON unquoted. frame("AA==", "7") therefore gives the number 7,
// while the strings "-1" or "\"1\"" make the sessionId negative or a string.
std::string frame(std::string_view data, std::string_view session = "1") {
  return test_support::devtools_event("Page.screencastFrame", R"({"data":")" + std::string(data) +
                                                                 R"(","metadata":{},"sessionId":)" +
                                                                 std::string(session) + "}");
}

// Returns "" for text that does not parse, for JSON that is not an object, and for a method that
// is missing or not a string, so such messages match no method name.
std::string method_of(const std::string& text) {
  boost::system::error_code ec;
  const json::value message = json::parse(text, ec);
  if (ec || !message.is_object()) return "";
  const json::value* method = message.as_object().if_contains("method");
  return method != nullptr && method->is_string() ? std::string(method->as_string()) : "";
}

// Counts the messages the fake has received so far whose method equals `method`.
std::size_t count_method(const FakeDevtools& browser, std::string_view method) {
  std::size_t count = 0;
  for (const auto& text : browser.received()) count += method_of(text) == method ? 1 : 0;
  return count;
}

// Waits up to 10 s until the fake got `count` commands of `method`.
bool wait_method(const FakeDevtools& browser, std::string_view method, std::size_t count = 1) {
  // Polls every 10 ms; false means the count was not reached in time.
  const auto end = SteadyClock::now() + 10s;
  while (SteadyClock::now() < end) {
    if (count_method(browser, method) >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The browser's reply with an "error" instead of a result.
std::string refusal(const json::value& command, std::string_view message) {
  // The reply carries the command's own id, so the caller matches it to its command.
  return json::serialize(json::object{{"id", command.as_object().at("id")}, {"error", {{"message", message}}}});
}

// A fake page that answers every command but those of `unanswered` and refuses those of `refused`.
void script_page(FakeDevtools& browser, std::vector<std::string> unanswered, std::vector<std::string> refused = {}) {
  browser.script([unanswered = std::move(unanswered), refused = std::move(refused)](const json::value& command) {
    const std::string method = command.is_object() ? method_of(json::serialize(command)) : "";
    // unanswered is checked first, so a method in both lists gets no reply at all.
    if (std::ranges::find(unanswered, method) != unanswered.end()) return std::vector<DevtoolsOut>{};
    if (std::ranges::find(refused, method) != refused.end())
      return std::vector{DevtoolsOut::text(refusal(command, "refused"))};
    // Any other command gets an empty "{}" result. A command that is not an object maps to "" and
    // is answered this way unless "" is listed.
    return std::vector{DevtoolsOut::text(test_support::devtools_result(command, "{}"))};
  });
}

class Views : public ::testing::Test {
 protected:
  // Reads the view until `done` holds for its frame or 10 s pass; the last frame read.
  std::expected<BrowserViewFrame, ViewError> read_until(const BrowserViews& registry, const std::string& thread,
                                                        const std::string& view,
                                                        const std::function<bool(const BrowserViewFrame&)>& done) {
    // Reading with a known sequence of 0 asks for the picture data each time.
    auto frame = registry.read(thread, view, 0);
    const auto end = SteadyClock::now() + 10s;
    // The loop stops on an error, on `done`, or after 10 s, and the caller asserts on whichever
    // frame it read last.
    while (frame && !done(*frame) && SteadyClock::now() < end) {
      std::this_thread::sleep_for(10ms);
      frame = registry.read(thread, view, 0);
    }
    return frame;
  }
  std::expected<BrowserViewFrame, ViewError> read_until_phase(const BrowserViews& registry,
                                                              const std::string& thread, const std::string& view,
                                                              BrowserViewPhase phase) {
    return read_until(registry, thread, view, [&](const BrowserViewFrame& f) { return f.phase == phase; });
  }

  // The clock outlives the runtime, whose tasks read it until they are gone.
  base::ManualClock clock;
  // Two async threads carry the views' tasks.
  runtime::Runtime runtime{{.async_threads = 2}};
  FakeDevtools browser;
  // Declared last, so it is destroyed first, before the fake page, the runtime and the clock it
  // uses.
  BrowserViews views{runtime, clock, quick_timings()};
};

// The error for a view that is closed or belongs to another thread.
const auto view_closed = std::unexpected(ViewError::of(Kind::view_closed));

TEST_F(Views, StreamsPicturesAndAcknowledgesEachAfterAPause) {
  const auto view = views.open("t", browser.port(), "page-1", false);
  ASSERT_TRUE(view) << view.error().text;
  // A view id is 36 characters long.
  EXPECT_EQ(view->size(), 36u) << *view;
  // Right after open no picture has come, so the frame reads as sequence 0, connecting, with no
  // data.
  EXPECT_EQ(views.read("t", *view, 0), (BrowserViewFrame{.sequence = 0, .phase = BrowserViewPhase::connecting}));
  // The view's first command starts a JPEG screencast at quality 65 and at most 480×360 for a view
  // that is not expanded.
  EXPECT_EQ(browser.wait_received(1).at(0),
            R"({"id":1,"method":"Page.startScreencast","params":{"format":"jpeg","quality":65,"maxWidth":480,"maxHeight":360}})");

  const auto sent = SteadyClock::now();
  browser.send({DevtoolsOut::text(frame("/9j/AA==", "7"))});
  auto live = read_until(views, "t", *view, [](const BrowserViewFrame& f) { return f.sequence == 1; });
  ASSERT_TRUE(live);
  // The first picture raises the sequence to 1, and data is included because the caller's known
  // sequence 0 is older.
  EXPECT_EQ(*live, (BrowserViewFrame{.sequence = 1, .phase = BrowserViewPhase::live, .data = "/9j/AA=="}));
  // The acknowledgement echoes the frame's sessionId 7 as a number, as command id 2.
  EXPECT_EQ(browser.wait_received(2).at(1), R"({"id":2,"method":"Page.screencastFrameAck","params":{"sessionId":7}})");
  // Only 100 ms is required, which leaves slack below the 125 ms pause.
  EXPECT_GE(SteadyClock::now() - sent, 100ms) << "the acknowledgement waits 125 ms";

  // The caller that has the picture gets only the sequence and phase.
  EXPECT_EQ(views.read("t", *view, 1), (BrowserViewFrame{.sequence = 1, .phase = BrowserViewPhase::live}));
  browser.send({DevtoolsOut::text(frame("/9j/BB==", "8"))});
  live = read_until(views, "t", *view, [](const BrowserViewFrame& f) { return f.sequence == 2; });
  ASSERT_TRUE(live);
  EXPECT_EQ(live->data, "/9j/BB==");

  // Another thread can neither read nor close it.
  EXPECT_EQ(views.read("other", *view, 0), view_closed);
  views.close("other", *view);
  EXPECT_TRUE(views.read("t", *view, 2));
  // The other thread's close had no effect, so no stop was sent.
  EXPECT_EQ(count_method(browser, "Page.stopScreencast"), 0u);

  views.close("t", *view);
  EXPECT_EQ(views.read("t", *view, 0), view_closed);
  // Closing the view stops the screencast and then closes the socket.
  EXPECT_TRUE(wait_method(browser, "Page.stopScreencast"));
  EXPECT_TRUE(browser.wait_close_received());
}

TEST_F(Views, AnExpandedViewAsksForTheLargerPicture) {
  ASSERT_TRUE(views.open("t", browser.port(), "page-1", true));
  // An expanded view asks for at most 1440×1000.
  EXPECT_EQ(browser.wait_received(1).at(0),
            R"({"id":1,"method":"Page.startScreencast","params":{"format":"jpeg","quality":65,"maxWidth":1440,"maxHeight":1000}})");
}

TEST_F(Views, AReadOfAnotherThreadDoesNotCountAsARead) {
  const auto unread = views.open("a", browser.port(), "page-1", false);
  const auto kept = views.open("k", browser.port(), "page-1", false);
  ASSERT_TRUE(unread && kept);
  // On the manual clock, view "a" was last read at 0 s and "k" at 10 s.
  clock.advance(10s);
  // This read comes from thread "x", so it does not refresh view "a".
  EXPECT_EQ(views.read("x", *unread, 0), view_closed);
  EXPECT_TRUE(views.read("k", *kept, 0));
  // At 15 s, "a" has gone 15 s unread and "k" only 5 s.
  clock.advance(5s);
  // The next open drops what nobody read for 15 seconds: the view that only another thread read.
  ASSERT_TRUE(views.open("c", browser.port(), "page-1", false));
  EXPECT_EQ(views.read("a", *unread, 0), view_closed);
  EXPECT_TRUE(views.read("k", *kept, 0));
}

TEST_F(Views, AtMostFourViewsOneAThreadAndAnIdleOneMakesRoom) {
  std::vector<std::string> ids;
  for (const std::string thread : {"t1", "t2", "t3", "t4"}) {
    auto view = views.open(thread, browser.port(), "page-1", false);
    ASSERT_TRUE(view) << thread;
    ids.push_back(*view);
  }
  ASSERT_TRUE(wait_method(browser, "Page.startScreencast", 4)) << "every view streams";
  const auto full = std::unexpected(ViewError::of(Kind::view_unavailable));
  // Four open views fill the registry, so a fifth thread is refused as unavailable.
  EXPECT_EQ(views.open("t5", browser.port(), "page-1", false), full);

  clock.advance(14s);
  // i from 1 to 3 reads t2 to t4 at 14 s, which leaves only t1 unread since its open.
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(views.read("t" + std::to_string(i + 1), ids[i], 0));
  EXPECT_EQ(views.open("t5", browser.port(), "page-1", false), full) << "14 seconds is not idle";
  clock.advance(1s);
  // At 15 s, t1's view has been idle long enough and is dropped to make room for t5.
  ASSERT_TRUE(views.open("t5", browser.port(), "page-1", false));
  EXPECT_EQ(views.read("t1", ids[0], 0), view_closed);

  // A thread's second view replaces its first, even with four views open.
  const auto second = views.open("t2", browser.port(), "page-1", false);
  ASSERT_TRUE(second);
  EXPECT_EQ(views.read("t2", ids[1], 0), view_closed);
  EXPECT_TRUE(views.read("t2", *second, 0));
  // Now t3 and t4 were read 1 s ago and t5's view is new, so none is idle and t6 is refused.
  EXPECT_EQ(views.open("t6", browser.port(), "page-1", false), full);
  // The dropped views' streams end: the idle one and the replaced one.
  EXPECT_TRUE(wait_method(browser, "Page.stopScreencast", 2)) << testing::PrintToString(browser.received());
}

TEST_F(Views, AStreamEndsDisconnectedKeepingItsLastPicture) {
  // A picture of exactly max_frame_bytes is still shown; one byte more ends the stream.
  const std::string largest(agent::browser_view::max_frame_bytes, 'A');
  struct Case {
    std::string name;
    std::string first;                  // a picture the view shows
    std::vector<DevtoolsOut> ending;    // what ends the stream after it
    bool refuse_acks = false;
  };
  const std::vector<Case> cases{
      {"the page closes its connection", frame("Zmlyc3Q="), {DevtoolsOut::close()}},
      {"the connection drops", frame("Zmlyc3Q="), {DevtoolsOut::drop()}},
      {"a picture over the limit", frame(largest), {DevtoolsOut::text(frame(largest + "A"))}},
      {"no session id", frame("Zmlyc3Q="),
       {DevtoolsOut::text(test_support::devtools_event("Page.screencastFrame", R"({"data":"AA=="})"))}},
      {"a negative session id", frame("Zmlyc3Q="), {DevtoolsOut::text(frame("AA==", "-1"))}},
      {"a session id that is text", frame("Zmlyc3Q="), {DevtoolsOut::text(frame("AA==", R"("1")"))}},
      {"data that is no text", frame("Zmlyc3Q="),
       {DevtoolsOut::text(test_support::devtools_event("Page.screencastFrame", R"({"data":7,"sessionId":1})"))}},
      {"a refused acknowledgement", frame("Zmlyc3Q="), {}, true},
  };
  for (const auto& c : cases) {
    FakeDevtools page;
    // Only the refused-acknowledgement case makes the page refuse Page.screencastFrameAck; every
    // other command is answered.
    script_page(page, {}, c.refuse_acks ? std::vector<std::string>{"Page.screencastFrameAck"} : std::vector<std::string>{});
    const auto view = views.open("t", page.port(), "page-1", false);
    ASSERT_TRUE(view) << c.name;
    ASSERT_TRUE(wait_method(page, "Page.startScreencast")) << c.name;
    page.send({DevtoolsOut::text(c.first)});
    const auto shown = read_until(views, "t", *view, [](const BrowserViewFrame& f) { return f.sequence == 1; });
    ASSERT_TRUE(shown && shown->sequence == 1) << c.name;
    // That case sends nothing more: the refused acknowledgement of the first picture ends the
    // stream by itself.
    if (!c.ending.empty()) page.send(c.ending);
    const auto ended = read_until_phase(views, "t", *view, BrowserViewPhase::disconnected);
    ASSERT_TRUE(ended) << c.name;
    EXPECT_EQ(ended->phase, BrowserViewPhase::disconnected) << c.name;
    // A disconnected view keeps sequence 1 and the first picture's data, taken from the JSON of
    // that frame.
    EXPECT_EQ(ended->sequence, 1u) << c.name;
    const std::string first_data(json::parse(c.first).at("params").at("data").as_string());
    EXPECT_EQ(ended->data, first_data) << c.name;
  }
}

TEST_F(Views, AStreamThatCannotStartEndsDisconnectedWithoutAPicture) {
  struct Case {
    std::string name;
    std::function<std::uint16_t(FakeDevtools&)> prepare;
  };
  // Each case fails before any picture: no listener, a WebSocket handshake answered 404, or the
  // screencast start refused.
  const std::vector<Case> cases{
      {"nothing listens", [](FakeDevtools&) { return FakeDevtools::closed_port(); }},
      {"the handshake is refused",
       [](FakeDevtools& page) {
         page.refuse_handshakes(404);
         return page.port();
       }},
      {"the screencast is refused",
       [](FakeDevtools& page) {
         script_page(page, {}, {"Page.startScreencast"});
         return page.port();
       }},
  };
  for (const auto& c : cases) {
    FakeDevtools page;
    const auto view = views.open("t", c.prepare(page), "page-1", false);
    ASSERT_TRUE(view) << c.name;
    const auto ended = read_until_phase(views, "t", *view, BrowserViewPhase::disconnected);
    ASSERT_TRUE(ended) << c.name;
    // The view ends disconnected with sequence 0 and no data.
    EXPECT_EQ(*ended, (BrowserViewFrame{.sequence = 0, .phase = BrowserViewPhase::disconnected})) << c.name;
  }
}

TEST_F(Views, AStopEndsTheStreamWhateverItWaitsFor) {
  struct Case {
    std::string name;
    std::function<void(const BrowserViews&, const std::string& view)> stop;
  };
  const std::vector<Case> cases{
      {"closing the view", [](const BrowserViews& registry, const std::string& view) { registry.close("t", view); }},
      {"closing the thread's views", [](const BrowserViews& registry, const std::string&) { registry.close_thread("t"); }},
      {"closing all views", [](const BrowserViews& registry, const std::string&) { registry.close_all(); }},
  };
  for (const auto& c : cases) {
    // The page never answers the screencast's start, nor its stop.
    FakeDevtools page;
    // Because neither command is answered, the stop cannot wait for replies without hanging.
    script_page(page, {"Page.startScreencast", "Page.stopScreencast"});
    const auto view = views.open("t", page.port(), "page-1", false);
    ASSERT_TRUE(view) << c.name;
    ASSERT_TRUE(wait_method(page, "Page.startScreencast")) << c.name;
    const auto stopped = SteadyClock::now();
    c.stop(views, *view);
    // Whatever the stop path, the view is gone for reads at once.
    EXPECT_EQ(views.read("t", *view, 0), view_closed) << c.name;
    EXPECT_TRUE(page.wait_close_received(5s)) << c.name;
    // The socket must close within 5 s, and the whole stop within 3 s, so the stop gives up
    // waiting on the unanswered commands.
    EXPECT_LT(SteadyClock::now() - stopped, 3s) << c.name;
    // Exactly one stopScreencast is sent on each path.
    EXPECT_EQ(count_method(page, "Page.stopScreencast"), 1u) << c.name;
  }
}

TEST(ViewsIdle, AViewNobodyReadsEndsOnItsOwn) {
  runtime::Runtime runtime{{.async_threads = 2}};
  FakeDevtools page;
  ViewTimings timings = quick_timings();
  // With a 400 ms idle limit checked every 50 ms on the real clock, an unread view stops its own
  // stream no sooner than 400 ms after opening.
  timings.idle = 400ms;
  timings.tick = 50ms;
  const BrowserViews views(runtime, base::SystemClock::instance(), timings);
  const auto opened = SteadyClock::now();
  const auto view = views.open("t", page.port(), "page-1", false);
  ASSERT_TRUE(view);
  ASSERT_TRUE(wait_method(page, "Page.stopScreencast"));
  EXPECT_GE(SteadyClock::now() - opened, 400ms);
  EXPECT_TRUE(page.wait_close_received());
  // Once stopped, the view still reads, in the disconnected phase, until something drops it.
  const auto frame = views.read("t", *view, 0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->phase, BrowserViewPhase::disconnected) << "the view stays until it is dropped";
}

TEST_F(Views, AnIdNoPageCanHaveIsRefusedWithoutAConnection) {
  os_test::TempDir folder;
  // Each of these ids is refused: empty, with a slash, a dot or an underscore, a parent path, and
  // 129 characters.
  for (const std::string& id : std::vector<std::string>{"", "a/b", "a.b", "a_b", "../x", std::string(129, 'x')}) {
    EXPECT_EQ(views.open("t", browser.port(), id, false), std::unexpected(ViewError::of(Kind::page_closed))) << id;
    EXPECT_EQ(runtime.block_on(agent::browser_view::capture_page(browser.port(), id, folder.path())),
              std::unexpected(ViewError::of(Kind::page_closed)))
        << id;
  }
  // No connection was made and no file was written for any of them.
  EXPECT_EQ(browser.connections(), 0u);
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

// ---- Captures ----

class Captures : public ::testing::Test {
 protected:
  // The page answers "Page.captureScreenshot" with this result.
  void answer_capture(std::string result_json) {
    // Every command, not only Page.captureScreenshot, gets this result.
    page.script([result_json = std::move(result_json)](const json::value& command) {
      return std::vector{DevtoolsOut::text(test_support::devtools_result(command, result_json))};
    });
  }
  std::expected<agent::model::BrowserCapture, ViewError> capture() {
    // The artifacts folder does not exist beforehand; a capture creates it only when it writes a
    // picture.
    return runtime.block_on(agent::browser_view::capture_page(page.port(), "page-1", folder / "artifacts" / "t"));
  }

  runtime::Runtime runtime{{.async_threads = 2}};
  FakeDevtools page;
  os_test::TempDir folder;
};

TEST_F(Captures, SavesThePngAndAnswersTheDataAsSent) {
  // The (pointer, 9) constructor keeps the embedded NUL byte in the picture.
  const std::string png = png_signature + std::string("\0\x01picture", 9);
  const std::string data = os::base64_encode(png);
  answer_capture(json::serialize(json::object{{"data", data}}));
  const auto captured = capture();
  ASSERT_TRUE(captured) << captured.error().text;
  // The capture asks for a PNG of the whole page, beyond the viewport.
  EXPECT_EQ(page.wait_received(1).at(0),
            R"({"id":1,"method":"Page.captureScreenshot","params":{"format":"png","captureBeyondViewport":true}})");
  const fs::path file = captured->path;
  EXPECT_EQ(file.parent_path(), folder / "artifacts" / "t");
  EXPECT_TRUE(file.filename().string().starts_with("browser-") && file.extension() == ".png") << file;
  // The name is "browser-", then 36 characters, then ".png".
  EXPECT_EQ(file.filename().string().size(), std::string("browser-.png").size() + 36) << file;
  EXPECT_EQ(os_test::read_text(file), png);
  // The data is answered exactly as the page sent it.
  EXPECT_EQ(captured->data, data);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Each capture is a new file.
  const auto again = capture();
  ASSERT_TRUE(again);
  EXPECT_NE(again->path, captured->path);

  // The largest picture accepted: 8 MiB.
  const std::string largest = png_signature + std::string(agent::browser_view::max_capture_bytes - 8, 'x');
  answer_capture(json::serialize(json::object{{"data", os::base64_encode(largest)}}));
  const auto big = capture();
  ASSERT_TRUE(big) << big.error().text;
  // A file of exactly max_capture_bytes is accepted, so the limit includes its end value.
  EXPECT_EQ(fs::file_size(big->path), agent::browser_view::max_capture_bytes);
}

TEST_F(Captures, AnUnusablePictureWritesNoFile) {
  const std::string png = png_signature + "picture!!";
  std::string unpadded = os::base64_encode(png);  // 17 bytes: one "=" of padding
  while (unpadded.ends_with('=')) unpadded.pop_back();
  struct Case {
    std::string name;
    std::string result_json;
  };
  // The cases are a JPEG's bytes, one byte over the limit (8 + max - 7), only 7 of the 8 signature
  // bytes, Base64 without its padding or with a line break inserted at offset 8, no data, and data
  // that is a number.
  const std::vector<Case> cases{
      {"a JPEG", json::serialize(json::object{{"data", os::base64_encode("\xFF\xD8\xFF\xE0jpeg picture")}})},
      {"over 8 MiB",
       json::serialize(json::object{
           {"data", os::base64_encode(png_signature + std::string(agent::browser_view::max_capture_bytes - 7, 'x'))}})},
      {"shorter than the signature", json::serialize(json::object{{"data", os::base64_encode(png_signature.substr(0, 7))}})},
      {"Base64 without its padding", json::serialize(json::object{{"data", unpadded}})},
      {"Base64 with a line break", json::serialize(json::object{{"data", os::base64_encode(png).insert(8, "\n")}})},
      {"no data", "{}"},
      {"data that is no text", R"({"data":12})"},
  };
  for (const auto& c : cases) {
    answer_capture(c.result_json);
    EXPECT_EQ(capture(), std::unexpected(ViewError::of(Kind::capture_failed))) << c.name;
  }
  // No failure created even the artifacts folder.
  EXPECT_FALSE(fs::exists(folder / "artifacts")) << "nothing was written";
}

TEST_F(Captures, AConnectionOrCallFailureAnswersItsSentence) {
  page.script([](const json::value& command) {
    return std::vector{DevtoolsOut::text(refusal(command, "Unable to capture screenshot"))};
  });
  // The page's refusal message becomes the text of a connection error.
  EXPECT_EQ(capture(), std::unexpected(ViewError{Kind::connection, "Unable to capture screenshot"}));
  const auto unreachable =
      runtime.block_on(agent::browser_view::capture_page(FakeDevtools::closed_port(), "page-1", folder.path()));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, Kind::connection);
  // With nothing listening, the error is of the connection kind and carries its own sentence.
  EXPECT_TRUE(unreachable.error().text.starts_with("The browser connection failed")) << unreachable.error().text;
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

// ---- The page list and local servers ----

TEST(PageList, ReadsTheBrowsersListOrFailsUnavailable) {
  runtime::Runtime runtime{{.async_threads = 2}};
  test_support::FakeHttpServer server;
  const auto port = static_cast<std::uint16_t>(std::stoi(server.base().substr(std::string("http://127.0.0.1:").size())));
  const auto list = [&] { return runtime.block_on(agent::browser_view::pages(runtime, port)); };

  server.route("/json/list", {.body = R"([{"type":"page","id":"p2","title":"Two","url":"https://example.com/"},
                                          {"type":"page","id":"p1","title":"One","url":"about:blank"},
                                          {"type":"page","id":"p0","url":"http://localhost:3000/"}])"});
  const auto pages = list();
  ASSERT_TRUE(pages);
  // The about:blank page is left out, a page without a title gets "", and p0 is expected before p2
  // although the server lists p2 first.
  EXPECT_EQ(*pages, (std::vector<agent::model::BrowserPage>{{"p0", "", "http://localhost:3000/"},
                                                            {"p2", "Two", "https://example.com/"}}));
  server.route("/json/list", {.body = R"({"not":"a list"})"});
  // JSON that is not a list is not an error.
  EXPECT_EQ(list(), std::vector<agent::model::BrowserPage>{}) << "JSON that is no list: no pages";

  const auto unavailable = std::unexpected(ViewError::of(Kind::view_unavailable));
  struct Case {
    std::string name;
    test_support::Route route;
  };
  // A 500 status, a body that is not JSON, or an answer that takes 4 s, past the 3 s limit, all
  // fail as unavailable.
  const std::vector<Case> cases{
      {"an error status", {.status = 500, .body = "[]"}},
      {"no JSON", {.body = "<html>"}},
      {"no answer within 3 seconds", {.body = "[]", .delay_seconds = 4}},
  };
  for (const auto& c : cases) {
    server.route("/json/list", c.route);
    EXPECT_EQ(list(), unavailable) << c.name;
  }
  // A port where nothing listens fails the same way.
  EXPECT_EQ(runtime.block_on(agent::browser_view::pages(runtime, FakeDevtools::closed_port())), unavailable);
}

TEST(LocalServers, AcceptsWhenAnyAddressTakesAConnection) {
  runtime::Runtime runtime{{.async_threads = 2}};
  FakeDevtools listening;
  using Address = agent::browser_view::LocalAddress;
  const Address open{"127.0.0.1", listening.port()};
  const Address closed{"127.0.0.1", FakeDevtools::closed_port()};
  const auto accepts = [&](std::vector<Address> addresses) {
    // Each address gets up to 300 ms to accept a connection.
    return runtime.block_on(agent::browser_view::accepts_connections(std::move(addresses), 300ms));
  };
  EXPECT_TRUE(accepts({open}));
  // One accepting address is enough, even after one that refuses.
  EXPECT_TRUE(accepts({closed, open}));
  EXPECT_FALSE(accepts({closed}));
  // An empty list, or an address that does not parse, accepts nothing.
  EXPECT_FALSE(accepts({}));
  EXPECT_FALSE(accepts({{"not an address", listening.port()}}));
}

}  // namespace
}  // namespace agent_browser_views_test

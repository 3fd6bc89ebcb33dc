/*
 * Tests the DevTools protocol client `Cdp` against `FakeDevtools`, a local scripted browser, on a
 * `runtime::Runtime` whose executor runs the coroutines. Three layers are covered: `command`,
 * which writes one command as compact text; the event sinks from `Events::frames` and
 * `Events::all`, each paired with an `EventQueue` that ends when its sink is dropped; and a live
 * connection, where calls, session calls and posts share one id sequence and replies are matched
 * to waiting calls by id. Messages that are not replies go to the sink. A closed connection, an
 * overrun sink, an oversized message, `forget` or a time-out ends a waiting call with a typed
 * `Error`.
 */
#include "agent/cdp/cdp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "runtime/runtime.hpp"
#include "support/fake_devtools.hpp"

namespace agent_cdp_cdp_test {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using agent::cdp::Cdp;
using agent::cdp::Error;
using agent::cdp::EventQueue;
using agent::cdp::Events;
using asio::awaitable;
using test_support::DevtoolsOut;
using test_support::FakeDevtools;
using Result = std::expected<json::value, Error>;
using Clock = std::chrono::steady_clock;

// Kept short so tests that wait for a missing reply finish quickly; several tests also use it as a
// bound on elapsed time.
constexpr auto call_timeout = 300ms;

// The padding count makes frames tell apart, so a test can see which ones a queue kept and in what
// order.
std::string frame_event(std::size_t padding = 0) {
  return test_support::devtools_event("Page.screencastFrame",
                                      R"({"data":")" + std::string(padding, 'A') + R"(","sessionId":1})");
}

// A text message of exactly `size` bytes.
std::string event_of_size(std::string_view method, std::size_t size) {
  // Adds 'A's three characters before the end of the base text so the result has exactly `size`
  // bytes; `size` must not be below the base text's length.
  std::string text = test_support::devtools_event(method, R"({"data":""})");
  text.insert(text.size() - 3, std::string(size - text.size(), 'A'));
  return text;
}

TEST(Command, CompactMembersInOrder) {
  struct Case {
    std::uint64_t id;
    std::optional<std::string> session;
    std::string method;
    std::string params;
    std::string text;
  };
  // `command` writes id, method, params and then sessionId, and sessionId appears whenever a
  // session is given, even an empty one. The method is escaped, params keep their member order,
  // and the largest uint64 id is printed in full.
  const Case cases[] = {
      {7, std::nullopt, "Page.enable", "{}", R"({"id":7,"method":"Page.enable","params":{}})"},
      {8, "S-1", "Runtime.evaluate", R"({"expression":"1+1","returnByValue":true})",
       R"({"id":8,"method":"Runtime.evaluate","params":{"expression":"1+1","returnByValue":true},"sessionId":"S-1"})"},
      {std::numeric_limits<std::uint64_t>::max(), std::nullopt, "Odd\"Name\\", "[1,null]",
       R"({"id":18446744073709551615,"method":"Odd\"Name\\","params":[1,null]})"},
      {1, "", "M", R"({"z":"é","a":2})", R"({"id":1,"method":"M","params":{"z":"é","a":2},"sessionId":""})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent::cdp::command(c.id, c.session, c.method, json::parse(c.params)), c.text) << c.method;
}

// ---- The event sinks, without a connection ----

class Sinks : public ::testing::Test {
 protected:
  // `block_on` runs a coroutine on this runtime and waits for its result, which lets plain test
  // code drain a queue.
  runtime::Runtime rt{{.async_threads = 2}};

  // Collects until next() returns nullopt, which marks the queue's end; it keeps waiting while the
  // sink lives, so the sink must be gone first.
  std::vector<json::value> drain(EventQueue& queue) {
    return rt.block_on([](EventQueue& q) -> awaitable<std::vector<json::value>> {
      std::vector<json::value> out;
      for (;;) {
        std::optional<json::value> next = co_await q.next();
        if (!next) break;
        out.push_back(std::move(*next));
      }
      co_return out;
    }(queue));
  }
};

TEST_F(Sinks, FramesSinkQueuesOnlyScreencastFramesAndAtMostFour) {
  auto [sink, queue] = Events::frames(rt.executor());
  EXPECT_TRUE(sink.frames_only());
  // Other messages are discarded without counting, whatever their shape.
  for (const char* other : {R"({"method":"Page.loadEventFired"})", R"({"method":"page.screencastframe"})",
                            R"(["Page.screencastFrame"])", "7", R"({"method":7})"})
    EXPECT_TRUE(sink.send(json::parse(other))) << other;
  // Four frames fill the bound, and the fifth is refused with false.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(sink.send(json::parse(frame_event(i)))) << i;
  EXPECT_FALSE(sink.send(json::parse(frame_event(9))));
  // A non-frame is still accepted while the frames are full, because it is never queued.
  EXPECT_TRUE(sink.send(json::parse(R"({"method":"Page.frameNavigated"})")));
  // Taking one makes room for one.
  ASSERT_TRUE(queue.try_next().has_value());
  EXPECT_TRUE(sink.send(json::parse(frame_event(5))));
  EXPECT_FALSE(sink.send(json::parse(frame_event(6))));

  // Dropping the sink ends the queue after what it holds.
  { auto gone = std::move(sink); }
  const auto rest = drain(queue);
  // Frames 1, 2, 3 and 5 remain: the first taken frame made room for 5, and 6 was refused again.
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest.back(), json::parse(frame_event(5)));
}

TEST_F(Sinks, AGoneReceiverRefusesWhatItWouldHaveTaken) {
  {
    auto [sink, queue] = Events::all(rt.executor());
    EXPECT_FALSE(sink.frames_only());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(sink.send(json::value(i)));  // unbounded
    { auto gone = std::move(queue); }
    // Once the queue is gone, the all-events sink refuses every message.
    EXPECT_FALSE(sink.send(json::parse(R"({"method":"Page.loadEventFired"})")));
  }
  {
    auto [sink, queue] = Events::frames(rt.executor());
    { auto gone = std::move(queue); }
    // The frames sink discards a non-frame without looking at the queue, so only the frame is
    // refused.
    EXPECT_TRUE(sink.send(json::parse(R"({"method":"Page.loadEventFired"})")));
    EXPECT_FALSE(sink.send(json::parse(frame_event())));
  }
}

TEST_F(Sinks, AWaitingReceiverWakesForEachEventAndForTheEnd) {
  auto [sink, queue] = Events::all(rt.executor());
  auto taken = asio::co_spawn(
      rt.executor(),
      [](EventQueue& q) -> awaitable<std::vector<json::value>> {
        std::vector<json::value> out;
        for (;;) {
          std::optional<json::value> next = co_await q.next();
          if (!next) co_return out;
          out.push_back(std::move(*next));
        }
      }(queue),
      asio::use_future);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(sink.send(json::value(i)));
    // Short pauses let the receiver drain and suspend again, so both the wake-while-waiting path
    // and the already-queued path are exercised.
    if (i % 10 == 0) std::this_thread::sleep_for(2ms);
  }
  { auto gone = std::move(sink); }
  // The future is ready only once next() reports the end, which dropping the sink triggers.
  ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
  const auto events = taken.get();
  ASSERT_EQ(events.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(events[i], json::value(i));
}

// ---- A connection to the fake browser ----

class Connection : public ::testing::Test {
 protected:
  // Declared before `rt`, so it is destroyed after the runtime and outlives any coroutine still
  // talking to it.
  FakeDevtools browser;
  runtime::Runtime rt{{.async_threads = 3}};

  template <class T>
  T run(awaitable<T> task) {
    // Blocks the test thread until the coroutine finishes.
    return rt.block_on(std::move(task));
  }
  template <class T>
  std::future<T> start(awaitable<T> task) {
    // Starts the coroutine without waiting, so several calls can be in flight at once.
    return asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  }

  std::shared_ptr<Cdp> open(std::optional<Events> sink = std::nullopt) {
    // Every connection here uses the short call_timeout; a failed open throws so tests need not
    // unwrap it.
    auto opened = run(Cdp::open(browser.url(), std::move(sink), {.call_timeout = call_timeout}));
    if (!opened) throw std::runtime_error(opened.error().text);
    return *opened;
  }

  Result call(const std::shared_ptr<Cdp>& cdp, std::string method, std::string params = "{}") {
    return run(cdp->call(std::move(method), json::parse(params)));
  }
  std::future<Result> start_call(const std::shared_ptr<Cdp>& cdp, std::string method) {
    return start(cdp->call(std::move(method), json::object()));
  }

  // Answers each named method with the given messages; other commands get the default answer.
  void answer(std::vector<std::pair<std::string, std::vector<DevtoolsOut>>> table) {
    browser.script([table = std::move(table)](const json::value& command) {
      // A command without a text method matches no entry and gets the default answer.
      const auto* method = command.is_object() ? command.as_object().if_contains("method") : nullptr;
      for (const auto& [name, outs] : table)
        if (method != nullptr && method->is_string() && method->as_string() == name) return outs;
      // The default reply is a result of {"default":true} for the command's own id.
      return std::vector{DevtoolsOut::text(test_support::devtools_result(command, R"({"default":true})"))};
    });
  }
};

static void expect_error(const Result& result, Error::Kind kind, std::string_view text) {
  // ASSERT returns only from this helper, so the kind and text checks are skipped when a value
  // came back.
  ASSERT_FALSE(result.has_value()) << json::serialize(*result);
  EXPECT_EQ(result.error().kind, kind);
  EXPECT_EQ(result.error().text, text);
}

TEST_F(Connection, CallsCallsInSessionsAndPostsShareOneIdSequence) {
  auto cdp = open();
  // With no script, the fake answers each call with an object holding its method.
  EXPECT_EQ(call(cdp, "Browser.getVersion"), json::parse(R"({"method":"Browser.getVersion"})"));
  const Result in_session = run(cdp->call_in("S7", "Runtime.evaluate", json::parse(R"({"expression":"1"})")));
  EXPECT_EQ(in_session, json::parse(R"({"method":"Runtime.evaluate"})"));
  // A post waits for no reply yet still takes the next id, here 3, as the received list shows.
  ASSERT_TRUE(cdp->post("S7", "Fetch.continueRequest", json::parse(R"({"requestId":"r"})")));
  ASSERT_TRUE(cdp->post(std::nullopt, "Page.enable", json::object()));
  EXPECT_EQ(call(cdp, "Target.getTargets"), json::parse(R"({"method":"Target.getTargets"})"));
  // Blocks until five commands have arrived and then compares their exact text.
  EXPECT_EQ(browser.wait_received(5), (std::vector<std::string>{
                                          R"({"id":1,"method":"Browser.getVersion","params":{}})",
                                          R"({"id":2,"method":"Runtime.evaluate","params":{"expression":"1"},"sessionId":"S7"})",
                                          R"({"id":3,"method":"Fetch.continueRequest","params":{"requestId":"r"},"sessionId":"S7"})",
                                          R"({"id":4,"method":"Page.enable","params":{}})",
                                          R"({"id":5,"method":"Target.getTargets","params":{}})",
                                      }));
}

TEST_F(Connection, WhatAReplyGives) {
  struct Case {
    std::string name;
    std::string members;  // the reply's members after its "id"
    std::optional<std::string> result;
    std::string refusal;  // the error text when there is no result
  };
  // An error member counts only when it is an object: then its text message, or a fixed refusal
  // when the message is missing or not text, gives a refused error and the result is ignored.
  // Otherwise the result member is returned, or null when there is none.
  const Case cases[] = {
      {"result", R"("result":{"product":"X"})", R"({"product":"X"})", ""},
      {"no result", R"("other":1)", "null", ""},
      {"error as text", R"("error":"oops","result":5)", "5", ""},
      {"error as null", R"("error":null,"result":[2])", "[2]", ""},
      {"error object", R"("error":{"code":-32000,"message":"No node with given id"},"result":1)", std::nullopt,
       "No node with given id"},
      {"error without message", R"("error":{"code":-32601})", std::nullopt, "The browser refused the command."},
      {"message not a text", R"("error":{"message":42})", std::nullopt, "The browser refused the command."},
      // Far deeper than a JSON parser's usual default, as a DOM tree can be.
      {"deep result", "\"result\":" + std::string(300, '[') + std::string(300, ']'),
       std::string(300, '[') + std::string(300, ']'), ""},
  };
  // The case is chosen by the command's method and the reply copies its id, so each reply answers
  // its own call.
  browser.script([&](const json::value& command) {
    const std::string method(command.at("method").as_string());
    for (const auto& c : cases)
      if (c.name == method) {
        const std::string id = json::serialize(command.at("id"));
        return std::vector{DevtoolsOut::text("{\"id\":" + id + "," + c.members + "}")};
      }
    // A method with no row gets no reply at all.
    return std::vector<DevtoolsOut>{};
  });
  auto cdp = open();
  for (const auto& c : cases) {
    const Result got = call(cdp, c.name);
    // The expected text needs a raised depth limit for the 300-deep array; the client must accept
    // that depth too to return the result.
    json::parse_options deep;
    deep.max_depth = 1000;
    if (c.result)
      EXPECT_EQ(got, json::parse(*c.result, {}, deep)) << c.name;
    else
      expect_error(got, Error::Kind::refused, c.refusal);
  }
}

TEST_F(Connection, MessagesThatAnswerNoCallAreDropped) {
  auto [sink, events] = Events::all(rt.executor());
  // The call has id 1; none of these answers it, and none is an event.
  answer({{"Slow",
           {DevtoolsOut::text(R"({"id":-1,"result":"negative"})"), DevtoolsOut::text(R"({"id":1.0,"result":"fraction"})"),
            DevtoolsOut::text(R"({"id":1e0,"result":"exponent"})"), DevtoolsOut::text(R"({"id":"1","result":"text"})"),
            DevtoolsOut::text(R"({"id":null,"result":"null"})"), DevtoolsOut::text(R"({"id":999,"result":"nobody"})"),
            DevtoolsOut::text(R"({"id":18446744073709551616,"result":"too large"})"),
            DevtoolsOut::text("not json {"), DevtoolsOut::text(R"({"id":1,"result":"cut)"),
            DevtoolsOut::binary(R"({"id":1,"result":"binary"})")}}});
  auto cdp = open(std::move(sink));
  const auto began = Clock::now();
  expect_error(call(cdp, "Slow"), Error::Kind::no_answer, "The browser did not answer Slow.");
  // Failing with no_answer only after the full call_timeout shows that none of them was taken as
  // the reply.
  EXPECT_GE(Clock::now() - began, call_timeout);
  // Its slot is gone: a late answer finds nothing, and the connection goes on.
  browser.send({DevtoolsOut::text(R"({"id":1,"result":"late"})")});
  EXPECT_EQ(call(cdp, "Next"), json::parse(R"({"default":true})"));
  // None of the messages reached the sink either.
  EXPECT_FALSE(events.try_next().has_value());
}

TEST_F(Connection, EveryOtherDocumentIsAnEventInArrivalOrder) {
  auto [sink, events] = Events::all(rt.executor());
  const std::string load = test_support::devtools_event("Page.loadEventFired", R"({"timestamp":1.5})");
  const std::string in_session = R"({"method":"Runtime.consoleAPICalled","params":{},"sessionId":"S"})";
  // Arrays, numbers and texts are events too, since they are not objects with an id; the binary
  // copy of load is dropped, {"id":77} answers nothing, and id 2 answers Go.
  answer({{"Go",
           {DevtoolsOut::text(load), DevtoolsOut::text("[1,2]"), DevtoolsOut::text("7"),
            DevtoolsOut::text(R"("text")"), DevtoolsOut::text(in_session), DevtoolsOut::binary(load),
            DevtoolsOut::text(R"({"id":77})"), DevtoolsOut::text(R"({"id":2,"result":{}})")}}});
  auto cdp = open(std::move(sink));
  // The posted command's answer comes first and is dropped: it is no event either.
  ASSERT_TRUE(cdp->post(std::nullopt, "Posted", json::object()));
  // The reply to Go comes last, so every earlier message has been handled by the time the call
  // returns, and try_next below needs no waiting.
  EXPECT_EQ(call(cdp, "Go"), json::object());
  std::vector<json::value> got;
  while (auto event = events.try_next()) got.push_back(std::move(*event));
  EXPECT_EQ(got, (std::vector<json::value>{json::parse(load), json::parse("[1,2]"), json::value(7),
                                           json::value("text"), json::parse(in_session)}));
}

TEST_F(Connection, AConnectionWithoutSinkDropsEvents) {
  // With no sink the event and the frame are skipped, and the reply sent after them still reaches
  // the call.
  answer({{"Go", {DevtoolsOut::text(test_support::devtools_event("Page.loadEventFired")),
                  DevtoolsOut::text(frame_event()), DevtoolsOut::text(R"({"id":1,"result":"after"})")}}});
  auto cdp = open();
  EXPECT_EQ(call(cdp, "Go"), json::value("after"));
}

TEST_F(Connection, AnOverrunFramesSinkEndsTheReader) {
  auto [sink, frames] = Events::frames(rt.executor());
  // The call waits; the fifth untaken frame arrives while it does.
  answer({{"Wait", {DevtoolsOut::text(frame_event(5))}}});
  auto cdp = open(std::move(sink));
  std::vector<DevtoolsOut> before;
  for (int i = 0; i < 10; ++i) before.push_back(DevtoolsOut::text(test_support::devtools_event("Page.frameNavigated")));
  // Ten non-frame events do not count toward the bound; these four frames fill it, and the fifth,
  // sent when Wait arrives, overruns it.
  for (int i = 1; i <= 4; ++i) before.push_back(DevtoolsOut::text(frame_event(i)));
  browser.send(std::move(before));

  // The overrun ends the reader, so the waiting call fails as closed instead of timing out.
  expect_error(call(cdp, "Wait"), Error::Kind::closed, "The browser connection closed.");
  // The four frames stay to be taken; then the queue ends.
  for (int i = 1; i <= 4; ++i) {
    auto frame = run(frames.next());
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, json::parse(frame_event(i)));
  }
  EXPECT_FALSE(run(frames.next()).has_value());
  // Nobody reads replies any more: the next call fails at once and is not sent.
  expect_error(call(cdp, "Later"), Error::Kind::closed, "The browser connection closed.");
  // Only Wait was ever sent; Later failed before any write.
  EXPECT_EQ(browser.received(), std::vector<std::string>{R"({"id":1,"method":"Wait","params":{}})"});
}

TEST_F(Connection, AGoneReceiverEndsTheReaderAtTheNextMessageItWouldHaveTaken) {
  struct Case {
    const char* name;
    bool frames;
  };
  for (const Case c : {Case{"all events", false}, Case{"frames", true}}) {
    SCOPED_TRACE(c.name);
    FakeDevtools fake;
    auto [sink, queue] = c.frames ? Events::frames(rt.executor()) : Events::all(rt.executor());
    fake.script([](const json::value& command) {
      const auto& method = command.at("method").as_string();
      std::vector<DevtoolsOut> out;
      if (method == "Event") out.push_back(DevtoolsOut::text(test_support::devtools_event("Page.loadEventFired")));
      if (method == "Frame") out.push_back(DevtoolsOut::text(frame_event()));
      out.push_back(DevtoolsOut::text(test_support::devtools_result(command, "{}")));
      return out;
    });
    auto opened = run(Cdp::open(fake.url(), std::move(sink), {.call_timeout = call_timeout}));
    ASSERT_TRUE(opened);
    auto cdp = *opened;
    { auto gone = std::move(queue); }
    const Result after_event = run(cdp->call("Event", json::object()));
    if (c.frames) {
      // Other events are discarded without looking at the queue.
      EXPECT_EQ(after_event, json::object());
      expect_error(run(cdp->call("Frame", json::object())), Error::Kind::closed, "The browser connection closed.");
    } else {
      expect_error(after_event, Error::Kind::closed, "The browser connection closed.");
    }
  }
}

TEST_F(Connection, WhenTheBrowserEndsTheConnection) {
  struct Case {
    const char* name;
    DevtoolsOut end;
  };
  const Case cases[] = {
      {"close message", DevtoolsOut::close()},
      {"connection dropped", DevtoolsOut::drop()},
      // A frame with a reserved bit set that no extension claims.
      {"invalid frame", DevtoolsOut::raw(std::string("\xC1\x00", 2))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevtools fake;
    // Atomic because the script may run on a thread other than the test's.
    std::atomic<int> held = 0;
    fake.script([&](const json::value& command) {
      std::vector<DevtoolsOut> out;
      // The end goes out only on the second Hold, so both calls are waiting when it arrives.
      if (command.at("method") == "Hold" && ++held == 2) out.push_back(c.end);
      return out;
    });
    auto opened = run(Cdp::open(fake.url(), std::nullopt, {.call_timeout = call_timeout}));
    ASSERT_TRUE(opened);
    auto cdp = *opened;
    // Both waiting calls fail at once (a time-out would be another error).
    auto first = start(cdp->call("Hold", json::object()));
    // Waiting for the first command fixes which Hold is which before the second starts.
    fake.wait_received(1);
    auto second = start(cdp->call("Hold", json::object()));
    expect_error(first.get(), Error::Kind::closed, "The browser connection closed.");
    expect_error(second.get(), Error::Kind::closed, "The browser connection closed.");
    // A call after the reader ended fails at once, without waiting out its time for a reply nobody
    // reads; so does everything once the writer has ended.
    const auto asked = std::chrono::steady_clock::now();
    expect_error(run(cdp->call("Third", json::object())), Error::Kind::closed, "The browser connection closed.");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, call_timeout);
    expect_error(run(cdp->call("Fourth", json::object())), Error::Kind::closed, "The browser connection closed.");
    // A post is queued until the writer fails on a write; after that it fails too.
    std::expected<void, Error> posted;
    // A post reports success until the writer has failed on a write, so the loop gives it up to
    // 100 tries 20 ms apart.
    for (int i = 0; i < 100 && posted; ++i) {
      posted = cdp->post(std::nullopt, "Fifth", json::object());
      if (posted) std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().text, "The browser connection closed.");
    // Only the two Hold commands reached the fake; the later calls were never sent.
    EXPECT_EQ(fake.received().size(), 2u);
  }
}

TEST_F(Connection, MessageSizeLimitsDependOnTheSink) {
  constexpr std::size_t MiB = 1024 * 1024;
  struct Case {
    const char* name;
    bool frames;
    std::size_t size;
    bool kept;
  };
  // A frames sink caps a message at 3 MiB and an all-events sink at 64 MiB; one byte over ends the
  // reader.
  const Case cases[] = {
      {"frames sink, 3 MiB", true, 3 * MiB, true},
      {"frames sink, 3 MiB and one byte", true, 3 * MiB + 1, false},
      {"all events, 3 MiB and one byte", false, 3 * MiB + 1, true},
      {"all events, 64 MiB", false, 64 * MiB, true},
      {"all events, 64 MiB and one byte", false, 64 * MiB + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevtools fake;
    auto [sink, queue] = c.frames ? Events::frames(rt.executor()) : Events::all(rt.executor());
    // Reading and parsing 64 MiB takes a while in a sanitized build.
    auto opened = run(Cdp::open(fake.url(), std::move(sink), {.call_timeout = c.kept ? 60s : call_timeout}));
    ASSERT_TRUE(opened);
    auto cdp = *opened;
    fake.send({DevtoolsOut::text(event_of_size("Page.screencastFrame", c.size))});
    // A call answered after the large message shows whether the reader is still there.
    const Result probe = run(cdp->call("Probe", json::object()));
    if (c.kept) {
      EXPECT_TRUE(probe.has_value());
      auto event = queue.try_next();
      ASSERT_TRUE(event.has_value());
      // The kept event serialises back to exactly the size that was sent.
      EXPECT_EQ(json::serialize(*event).size(), c.size);
    } else {
      ASSERT_FALSE(probe.has_value());
      // An oversized message ends the reader, so the probe fails with some error other than a
      // refusal, and the queue ends.
      EXPECT_NE(probe.error().kind, Error::Kind::refused);
      EXPECT_FALSE(run(queue.next()).has_value());
    }
  }
}

TEST_F(Connection, DroppingTheLastHandleClosesTheConnection) {
  auto [sink, events] = Events::all(rt.executor());
  auto cdp = open(std::move(sink));
  auto copy = cdp;
  EXPECT_TRUE(call(cdp, "One").has_value());
  cdp.reset();
  // No close arrives within 200 ms while a copy still holds the connection.
  EXPECT_FALSE(browser.wait_close_received(200ms));  // a copy still holds it
  EXPECT_TRUE(copy->post(std::nullopt, "Two", json::object()));
  copy.reset();
  EXPECT_TRUE(browser.wait_close_received());
  // The reader sees the close answered and ends: the event queue ends with it.
  EXPECT_FALSE(run(events.next()).has_value());
  // Both One and the posted Two were sent before the close.
  EXPECT_EQ(browser.wait_received(2).size(), 2u);
}

TEST_F(Connection, OpeningFailsAtOnceWithTheReason) {
  FakeDevtools refusing;
  refusing.refuse_handshakes(404);
  const std::string prefix = "The browser connection failed: ";
  const std::string cases[] = {
      "ws://127.0.0.1:" + std::to_string(FakeDevtools::closed_port()) + "/devtools/browser/x",
      refusing.url(),
      "http://127.0.0.1:" + std::to_string(browser.port()) + "/devtools/browser/fake",
      "ws://",
      "not an address at all",
  };
  for (const auto& url : cases) {
    SCOPED_TRACE(url);
    auto [sink, queue] = Events::all(rt.executor());
    const auto began = Clock::now();
    auto opened = run(Cdp::open(url, std::move(sink)));
    // Each attempt fails within two seconds instead of retrying or waiting out a timeout.
    EXPECT_LT(Clock::now() - began, 2s);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, Error::Kind::connect_failed);
    EXPECT_TRUE(opened.error().text.starts_with(prefix)) << opened.error().text;
    EXPECT_GT(opened.error().text.size(), prefix.size());
    // The sink was dropped with the attempt.
    EXPECT_FALSE(run(queue.next()).has_value());
  }
  // Neither fake counts a connection from these attempts.
  EXPECT_EQ(browser.connections(), 0u);
  EXPECT_EQ(refusing.connections(), 0u);
}

TEST_F(Connection, ForgetWakesTheCallerOfThatIdOnly) {
  answer({{"Hold", {}}});
  auto cdp = open();
  auto held = start_call(cdp, "Hold");
  browser.wait_received(1);
  // An unknown id is ignored: the held call keeps waiting.
  cdp->forget(42);  // no such call
  EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout);
  cdp->forget(1);
  ASSERT_EQ(held.wait_for(call_timeout / 2), std::future_status::ready);
  // `forget` ends the waiting call as closed, well before its own timeout.
  expect_error(held.get(), Error::Kind::closed, "The browser connection closed.");
  // A late reply to a forgotten id is dropped, and the connection still serves the next call.
  browser.send({DevtoolsOut::text(R"({"id":1,"result":"late"})")});
  EXPECT_EQ(call(cdp, "Next"), json::parse(R"({"default":true})"));
}

TEST_F(Connection, ACallerThatGivesUpHasStillSentItsCommand) {
  answer({{"Hold", {}}});
  auto cdp = open();
  // `runtime::timeout` gives nullopt when the call takes longer than 20 ms; the command was
  // written anyway.
  const std::optional<Result> given_up = run(runtime::timeout(cdp->call("Hold", json::object()), 20ms));
  EXPECT_FALSE(given_up.has_value());
  EXPECT_EQ(browser.wait_received(1).front(), R"({"id":1,"method":"Hold","params":{}})");
  browser.send({DevtoolsOut::text(R"({"id":1,"result":"late"})")});
  EXPECT_EQ(call(cdp, "Next"), json::parse(R"({"default":true})"));
}

TEST_F(Connection, ConcurrentCallersGetTheirOwnReplies) {
  constexpr int callers = 40;
  // The fake holds every command and answers them all at once, last first.
  std::mutex mutex;
  std::vector<json::value> held;
  browser.script([&](const json::value& command) {
    std::lock_guard lock(mutex);
    held.push_back(command);
    std::vector<DevtoolsOut> out;
    // When the fortieth command arrives, all replies go out in reverse order, each echoing its
    // params, so a caller gets its own reply only if matching is by id.
    if (held.size() == callers)
      for (auto it = held.rbegin(); it != held.rend(); ++it)
        out.push_back(DevtoolsOut::text(test_support::devtools_result(*it, json::serialize(it->at("params")))));
    return out;
  });
  auto cdp = open();
  std::vector<std::future<Result>> calls;
  // All forty calls start before any reply exists.
  for (int i = 0; i < callers; ++i) calls.push_back(start(cdp->call("Echo", json::object{{"n", i}})));
  for (int i = 0; i < callers; ++i) {
    const Result got = calls[i].get();
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, json::value(json::object{{"n", i}}));
  }
  std::vector<std::uint64_t> ids;
  for (const auto& text : browser.received()) ids.push_back(json::parse(text).at("id").to_number<std::uint64_t>());
  std::sort(ids.begin(), ids.end());
  // The ids used are exactly 1 to 40, with no gaps or repeats, whatever order they were sent in.
  for (int i = 0; i < callers; ++i) EXPECT_EQ(ids[i], static_cast<std::uint64_t>(i + 1));
}

}  // namespace agent_cdp_cdp_test

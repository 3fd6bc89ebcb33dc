/*
 * Tests the JSON-RPC connection to a spawned agent process. spawn starts a fake agent that plays a
 * scripted Scenario. request, notify, respond and write each send one line, and a reader turns
 * each output line into an Incoming value on the receiver. kill, a KillHandle, or dropping the
 * connection ends the whole process tree and closes the stream with one Exited message. Tests read
 * back the lines the fake received and what it logged to check formatting, id matching, lenient
 * parsing, time-outs, cleanup and the end reason.
 */
#include "agent/jsonrpc/connection.hpp"
#include "support/agent_error.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "agent/jsonrpc/fixture.hpp"
#include "os/temp_dir.hpp"

namespace agent::jsonrpc::test {
namespace agent_jsonrpc_connection_test {
namespace {

namespace json = boost::json;
using fake_agent::Scenario;

template <class T>
const T* as(const std::optional<Incoming>& message) {
  // Gives null both when the receive produced nothing and when the message holds another
  // alternative, so a single check covers both cases.
  return message ? std::get_if<T>(&*message) : nullptr;
}

json::value answer(json::value id, json::value result) {
  // The id may be a "$name" alias that the fake replaces with the id of a request it recorded.
  return json::object{{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// params is always written, as null when not given.
json::value note(std::string method, json::value params = nullptr) {
  return json::object{{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
}

TEST_F(ConnectionTest, SpawnSetsTheEnvironmentArgumentsAndFolderAndMarksTheChild) {
  os_test::TempDir cwd;
  Scenario scenario({{{"log", "started"}}});
  ::setenv("VANTREL_TEST_REMOVED", "gone", 1);
  SpawnSpec setup;
  setup.program = fake_agent::program("fake_agent").string();
  setup.args = {"--flag", "two words"};
  setup.cwd = cwd.path();
  setup.env_remove = {"VANTREL_TEST_REMOVED"};
  setup.env_set = scenario.env();
  // The variable is set twice, and the child sees the later value.
  setup.env_set.emplace_back("VANTREL_TEST_SET", "first");
  setup.env_set.emplace_back("VANTREL_TEST_SET", "second");
  // The marker is set last: a caller cannot give the child another owner.
  setup.env_set.emplace_back("VANTREL_AGENT_PROCESS_OWNER", "forged");
  auto spawned = spawn(std::move(setup));
  ::unsetenv("VANTREL_TEST_REMOVED");

  const std::string owner = spawned.connection->owner();
  // Thirty-six characters with a 4 at index 14 is the shape of a version-4 UUID string.
  ASSERT_EQ(owner.size(), 36u);
  EXPECT_EQ(owner[14], '4');
  EXPECT_EQ(spawned.connection->kill_handle().owner(), owner);
  EXPECT_GT(spawned.connection->pid(), 1);

  ASSERT_TRUE(fake_agent::eventually([&] { return scenario.environment().has_value(); }));
  const auto env = *scenario.environment();
  // The child carries the connection's owner, not the forged value added above.
  EXPECT_EQ(env.at("VANTREL_AGENT_PROCESS_OWNER").as_string(), owner);
  EXPECT_EQ(env.at("VANTREL_TEST_SET").as_string(), "second");
  EXPECT_FALSE(env.contains("VANTREL_TEST_REMOVED"));
  EXPECT_EQ(scenario.argv(),
            (std::vector<std::string>{fake_agent::program("fake_agent").string(), "--flag", "two words"}));
  EXPECT_EQ(scenario.logged("cwd").at(0).as_string(), cwd.path().string());
}

TEST_F(ConnectionTest, SpawnOfAMissingProgramFailsWithoutLeavingAnything) {
  SpawnSpec setup;
  setup.program = "/nonexistent/agent";
  auto spawned = Connection::spawn(rt.executor(), setup);
  ASSERT_FALSE(spawned.has_value());
  // Connection::spawn reports the failure as an error value with kind NotFound instead of
  // returning a connection.
  EXPECT_EQ(spawned.error().kind, os::ProcessError::Kind::NotFound);
}

// Every message goes out as one compact line, keys sorted at every depth, "params" and "result"
// present even when null, error answers without "data".
TEST_F(ConnectionTest, WritesEachMessageAsOneSortedCompactLine) {
  Scenario scenario({
      {{"expect", {{"method", "first"}}}},
      {{"send", answer("$id", {{"ok", true}})}},
  });
  auto spawned = spawn_fake(scenario);
  auto& conn = *spawned.connection;

  // Keys are sorted inside the nested object too, as the expected first line shows.
  auto first = run(conn.request("first", json::object{{"zeta", 1}, {"alpha", json::object{{"y", 2}, {"x", 3}}}}));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(*first, (json::value{{"ok", true}}));
  EXPECT_TRUE(run(conn.notify("note", nullptr)).has_value());
  EXPECT_TRUE(run(conn.respond("req-7", json::array{1, "two"})).has_value());
  EXPECT_TRUE(run(conn.respond(7, nullptr)).has_value());
  // The error answer has no "data" key because none was given.
  EXPECT_TRUE(run(conn.respond_error(json::value(8), -32601, "Method not found: \"x\"")).has_value());
  // next_id draws an id without sending anything; the first request used 1, so this returns 2,
  // which send_request_as then uses.
  const std::uint64_t drawn = conn.next_id();
  EXPECT_EQ(drawn, 2u);  // the request took 1
  EXPECT_TRUE(run(conn.send_request_as(drawn, "later", json::object{{"b", 1}, {"a", "é"}})).has_value());
  // write sends the object as given, only sorted, with no jsonrpc field added.
  EXPECT_TRUE(run(conn.write(json::object{{"z", 1}, {"a", 2}})).has_value());

  // The seven writes above produce exactly seven lines at the fake.
  ASSERT_TRUE(fake_agent::eventually([&] { return scenario.received().size() == 7; }));
  EXPECT_EQ(scenario.received(), (std::vector<std::string>{
                                     R"({"id":1,"jsonrpc":"2.0","method":"first","params":{"alpha":{"x":3,"y":2},"zeta":1}})",
                                     R"({"jsonrpc":"2.0","method":"note","params":null})",
                                     R"({"id":"req-7","jsonrpc":"2.0","result":[1,"two"]})",
                                     R"({"id":7,"jsonrpc":"2.0","result":null})",
                                     R"({"error":{"code":-32601,"message":"Method not found: \"x\""},"id":8,"jsonrpc":"2.0"})",
                                     R"({"id":2,"jsonrpc":"2.0","method":"later","params":{"a":"é","b":1}})",
                                     R"({"a":2,"z":1})",
                                 }));
}

TEST_F(ConnectionTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  // The fake takes both requests, then answers the second first.
  Scenario scenario({
      {{"expect", {{"method", "*"}}}, {"as", "one"}},
      {{"expect", {{"method", "*"}}}, {"as", "two"}},
      {{"send", answer("$two", "answer to two")}},
      {{"send", answer("$one", "answer to one")}},
  });
  auto spawned = spawn_fake(scenario);
  auto conn = spawned.connection;

  // Each coroutine returns its method with its outcome, so the pairing can be checked after both
  // futures resolve.
  auto ask = [conn](std::string method) -> boost::asio::awaitable<std::pair<std::string, Outcome>> {
    auto outcome = co_await conn->request(method, nullptr);
    co_return std::pair{method, std::move(outcome)};
  };
  auto a = boost::asio::co_spawn(rt.executor(), ask("a"), boost::asio::use_future);
  auto b = boost::asio::co_spawn(rt.executor(), ask("b"), boost::asio::use_future);
  auto [method_a, outcome_a] = a.get();
  auto [method_b, outcome_b] = b.get();
  ASSERT_TRUE(outcome_a && outcome_b);

  // The fake answered the line it read first with "one"; the ids are 1 and 2 in either order.
  const auto lines = scenario.received();
  ASSERT_EQ(lines.size(), 2u);
  // Which request the fake read first is not fixed, so the expected answers are derived from the
  // first received line.
  const bool a_first = json::parse(lines[0]).at("method").as_string() == "a";
  // Whatever the order, the two ids are 1 and 2, so they sum to 3.
  EXPECT_EQ(json::parse(lines[0]).at("id").to_number<int>() + json::parse(lines[1]).at("id").to_number<int>(), 3);
  EXPECT_EQ(*outcome_a, a_first ? "answer to one" : "answer to two");
  EXPECT_EQ(*outcome_b, a_first ? "answer to two" : "answer to one");
}

// What the reader makes of each kind of line, in output order.
// The agent's requests reach the adapter with ids that go back exactly as sent; a request whose
// id could not (2^70, a fraction, an object) is refused by the connection itself, under the id
// null, and never reaches the adapter.
TEST_F(ConnectionTest, RequestIdsGoBackExactlyOrTheRequestIsRefused) {
  const std::vector<std::string> ids = {"1180591620717411303424", "-5", "2.5", R"("s-1")", "null", R"({"k":1})",
                                        "18446744073709551615"};
  std::vector<json::value> steps;
  // Each id is used as the request's id and again as its only param.
  for (const auto& id : ids) {
    steps.push_back(json::object{{"raw", R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ask","params":[)" + id + "]}\n"}});
  }
  Scenario scenario(steps);
  auto spawned = spawn_fake(scenario);
  auto& conn = *spawned.connection;

  std::vector<std::string> delivered;
  // Only four of the seven ids reach the adapter, and each is answered as soon as it arrives.
  for (int i = 0; i < 4; ++i) {
    auto message = next(spawned.incoming);
    ASSERT_TRUE(message);
    auto* request = std::get_if<Incoming::Request>(&*message);
    ASSERT_TRUE(request);
    delivered.push_back(boost::json::serialize(request->id));
    EXPECT_TRUE(run(conn.respond(request->id, "ok")).has_value());
  }
  // The unsigned 64-bit maximum is accepted, and -5 shows that negative ids are accepted for
  // incoming requests.
  EXPECT_EQ(delivered, (std::vector<std::string>{"-5", R"("s-1")", "null", "18446744073709551615"}));

  const std::string refused =
      R"({"error":{"code":-32600,"message":"Invalid Request: an id must be a string or an integer of at most 64 bits."},)"
      R"("id":null,"jsonrpc":"2.0"})";
  ASSERT_TRUE(fake_agent::eventually([&] { return scenario.received().size() == 7; }));
  auto received = scenario.received();
  // The refusals are written as their lines are read; the answers come when the adapter gives them.
  std::vector<std::string> answers;
  std::size_t refusals = 0;
  for (const auto& line : received) {
    if (line == refused) {
      ++refusals;
    } else {
      answers.push_back(line);
    }
  }
  // Three ids are refused: the one too large for 64 bits, the fraction and the object.
  EXPECT_EQ(refusals, 3u);
  EXPECT_EQ(answers, (std::vector<std::string>{
                         R"({"id":-5,"jsonrpc":"2.0","result":"ok"})",
                         R"({"id":"s-1","jsonrpc":"2.0","result":"ok"})",
                         R"({"id":null,"jsonrpc":"2.0","result":"ok"})",
                         R"({"id":18446744073709551615,"jsonrpc":"2.0","result":"ok"})",
                     }));
  // The agent never exits on its own, so it is killed to end the test.
  run(conn.kill());
}

TEST_F(ConnectionTest, HandsLinesToTheAdapterInOrderAndSkipsWhatIsNoMessage) {
  // Among these lines, the answers with a string or negative id, the non-JSON line, the array, the
  // blank line and the invalid bytes produce no message. The other lines each produce one, in
  // order.
  Scenario scenario({
      {{"expect", {{"method", "ask"}}}},
      {{"send", note("before", {{"n", 1}})}},
      {{"send", answer(99, "unmatched")}},
      {{"send", json::object{{"id", 98}, {"jsonrpc", "2.0"}, {"error", {{"code", 5}, {"message", "no"}, {"data", {1}}}}}}},
      {{"send", answer("str", "string ids are skipped")}},
      {{"send", answer(-1, "negative ids too")}},
      {{"raw", "not json at all\n"}},
      {{"raw", "[1,2,3]\n"}},
      {{"raw", "\n"}},
      {{"raw_hex", "ff fe fd 0a"}},
      {{"raw_hex", "7b226d6574686f64223a226279746573222c22706172616d73223a2261ff62227d0a"}},  // {"method":"bytes","params":"a\xffb"}
      {{"send", json::object{{"id", "r-1"}, {"method", "agent/ask"}}}},
      {{"send", json::object{{"type", "assistant"}, {"text", "hi"}}}},
      {{"send", json::object{{"id", "$id"}, {"error", {{"message", "only a message"}}}}}},
      {{"send", note("after")}},
      {{"raw", R"({"method":"last","params":[true]})"}},  // no line feed, then the end
      {{"exit", 3}},
  });
  auto spawned = spawn_fake(scenario);
  auto& conn = *spawned.connection;
  auto asked = run(conn.request("ask", nullptr));
  ASSERT_FALSE(asked.has_value());
  // An error with no code gets -32000, and the last field is true because the answer came from the
  // peer.
  EXPECT_EQ(asked.error(), (RpcError{-32000, "only a message", std::nullopt, true}));

  auto messages = rest(spawned.incoming);
  ASSERT_EQ(messages.size(), 9u);
  auto* before = std::get_if<Incoming::Notification>(&messages[0]);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->method, "before");
  EXPECT_EQ(before->params, (json::value{{"n", 1}}));

  auto* unmatched = std::get_if<Incoming::Response>(&messages[1]);
  ASSERT_TRUE(unmatched);
  // Id 99 matches no pending request, so the answer is handed to the adapter instead of being
  // dropped.
  EXPECT_EQ(unmatched->id, 99u);
  EXPECT_EQ(unmatched->outcome, Outcome(json::value("unmatched")));
  auto* failed = std::get_if<Incoming::Response>(&messages[2]);
  ASSERT_TRUE(failed);
  // The error's data is kept, unlike the message-only error that completed the request.
  EXPECT_EQ(failed->outcome, Outcome(std::unexpected(RpcError{5, "no", json::value{1}, true})));

  auto* bytes = std::get_if<Incoming::Notification>(&messages[3]);
  ASSERT_TRUE(bytes);
  // The invalid byte inside a JSON string is replaced by U+FFFD (EF BF BD) instead of the whole
  // line being discarded.
  EXPECT_EQ(bytes->params, "a\xEF\xBF\xBD" "b");

  auto* request = std::get_if<Incoming::Request>(&messages[4]);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "agent/ask");
  // A line with an id and a method is a request even without a jsonrpc field, and missing params
  // read as null.
  EXPECT_EQ(request->id, "r-1");
  EXPECT_TRUE(request->params.is_null());

  auto* other = std::get_if<Incoming::Unrecognized>(&messages[5]);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->object, (json::object{{"type", "assistant"}, {"text", "hi"}}));

  EXPECT_EQ(std::get<Incoming::Notification>(messages[6]).method, "after");
  // The last line has no line feed but is still read when the output ends.
  auto* last = std::get_if<Incoming::Notification>(&messages[7]);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->method, "last");

  auto* exited = std::get_if<Incoming::Exited>(&messages[8]);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 3);
  // The process exited on its own, so only the code is set and there is no reason.
  EXPECT_FALSE(exited->reason.has_value());
}

// Lines come in batches (all the lines of one read), yet a request resumes only once the lines
// before its answer are queued; a long stream keeps its order across reads, and Exited comes last.
TEST_F(ConnectionTest, LinesBeforeAnAnswerAreQueuedWhenItsRequestResumes) {
  constexpr int before = 3;
  // The pad lengths cycle from 0 to 96, so line ends fall at changing offsets within each read.
  constexpr int after = 1500;  // several reads' worth, so lines are cut between reads
  std::string burst;
  for (int i = 0; i < before; ++i) burst += json::serialize(note("before", i)) + "\n";
  burst += R"({"id":1,"jsonrpc":"2.0","result":"done"})" "\n";
  for (int i = 0; i < after; ++i) burst += json::serialize(note("after", {{"n", i}, {"pad", std::string(i % 97, 'x')}})) + "\n";
  Scenario scenario({{{"expect", {{"method", "ask"}}}}, {{"raw", burst}}, {{"exit", 0}}});
  auto spawned = spawn_fake(scenario);

  // request returns only after the three earlier notes are queued, so try_receive below finds them
  // without waiting.
  ASSERT_EQ(run(spawned.connection->request("ask", nullptr)), Outcome(json::value("done")));
  for (int i = 0; i < before; ++i) {
    const std::optional<Incoming> queued = spawned.incoming.try_receive();
    ASSERT_TRUE(as<Incoming::Notification>(queued)) << "line " << i << " was not queued before the answer";
    EXPECT_EQ(as<Incoming::Notification>(queued)->params, i);
  }
  const auto messages = rest(spawned.incoming);
  // Every later note arrives in order, followed by a single Exited.
  ASSERT_EQ(messages.size(), after + 1u);
  for (int i = 0; i < after; ++i) {
    const auto* line = std::get_if<Incoming::Notification>(&messages[i]);
    ASSERT_TRUE(line && line->method == "after") << i;
    ASSERT_EQ(line->params.at("n"), i);
    ASSERT_EQ(line->params.at("pad").as_string().size(), static_cast<std::size_t>(i % 97));
  }
  const auto* exited = std::get_if<Incoming::Exited>(&messages.back());
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 0);
}

// An error answer whose "error" is not an object completes the request with the result, null.
TEST_F(ConnectionTest, ErrorAnswersWithoutAnObjectOrCodeAreReadLeniently) {
  Scenario scenario({
      {{"expect", {{"method", "a"}}}},
      {{"send", json::object{{"id", "$id"}, {"error", "text"}}}},
      {{"expect", {{"method", "b"}}}},
      {{"send", json::object{{"id", "$id"}, {"error", {{"code", "NaN"}, {"message", 5}}}}}},
  });
  auto spawned = spawn_fake(scenario);
  auto a = run(spawned.connection->request("a", nullptr));
  ASSERT_TRUE(a.has_value());
  // An "error" that is not an object is ignored, and the missing result reads as null.
  EXPECT_TRUE(a->is_null());
  auto b = run(spawned.connection->request("b", nullptr));
  ASSERT_FALSE(b.has_value());
  // A non-numeric code and a non-string message fall back to -32000 and "Request failed".
  EXPECT_EQ(b.error(), (RpcError{-32000, "Request failed", std::nullopt, true}));
  EXPECT_EQ(b.error().display(), "Request failed (code -32000)");
}

TEST_F(ConnectionTest, AnUnansweredRequestTimesOutAndEndsTheProcessTree) {
  Scenario scenario({
      {{"spawn_grandchild", nullptr}},
      {{"expect", {{"method", "session/prompt"}}}},
  });
  auto timings = quick();
  // The limit is 1500 ms, and the message shows it as whole seconds, "1s".
  timings.request = 1500ms;
  auto spawned = spawn_fake(scenario, timings);
  const pid_t pid = spawned.connection->pid();
  auto outcome = run(spawned.connection->request("session/prompt", nullptr));
  ASSERT_FALSE(outcome.has_value());
  // The last field is false because this failure is made by the connection and not answered by the
  // peer.
  EXPECT_EQ(outcome.error(), (RpcError{-32001, "session/prompt did not answer within 1s.", std::nullopt, false}));

  // kill ran to its end: the child is reaped, its group and the grandchild are gone.
  EXPECT_FALSE(fake_agent::running(pid));
  for (pid_t grandchild : scenario.pids("grandchild")) EXPECT_FALSE(fake_agent::running(grandchild));
  auto messages = rest(spawned.incoming);
  ASSERT_EQ(messages.size(), 1u);
  auto& exited = std::get<Incoming::Exited>(messages[0]);
  EXPECT_FALSE(exited.code.has_value());
  ASSERT_TRUE(exited.reason.has_value());
  EXPECT_EQ(exited.reason->kind, EndReason::Kind::Unanswered);
  EXPECT_EQ(exited.reason->message, "session/prompt did not answer within 1s.");
  // The connection keeps the same end reason that Exited carried.
  EXPECT_EQ(spawned.connection->end_reason(), exited.reason);
}

TEST_F(ConnectionTest, AfterKillWritesFailAndExitedArrivesOnce) {
  Scenario scenario({});
  auto spawned = spawn_fake(scenario);
  run(spawned.connection->kill());
  auto written = run(spawned.connection->notify("late", nullptr));
  ASSERT_FALSE(written.has_value());
  // notify fails with a plain message string, while request wraps the same text in an RpcError
  // with code -32000.
  EXPECT_EQ(written.error(), "The process is not running.");
  auto requested = run(spawned.connection->request("late", nullptr));
  ASSERT_FALSE(requested.has_value());
  EXPECT_EQ(requested.error().message, "The process is not running.");
  EXPECT_EQ(requested.error().code, -32000);

  run(spawned.connection->kill());  // a second kill does nothing
  auto messages = rest(spawned.incoming);
  ASSERT_EQ(messages.size(), 1u);
  // A kill by the owner leaves Exited with neither a code nor a reason.
  EXPECT_EQ(std::get<Incoming::Exited>(messages[0]).code, std::nullopt);
  EXPECT_EQ(std::get<Incoming::Exited>(messages[0]).reason, std::nullopt);
}

TEST_F(ConnectionTest, KillHandleFailsWaitingRequestsAtOnce) {
  Scenario scenario({{{"expect", {{"method", "slow"}}}}});
  auto spawned = spawn_fake(scenario);
  auto conn = spawned.connection;
  auto waiting = boost::asio::co_spawn(rt.executor(), conn->request("slow", nullptr), boost::asio::use_future);
  // Waiting until the fake has read the request ensures it is pending when the handle kills.
  ASSERT_TRUE(fake_agent::eventually([&] { return scenario.received().size() == 1; }));
  const KillHandle handle = conn->kill_handle();
  handle.kill();
  auto outcome = waiting.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), (RpcError{-32000, "The process was stopped.", std::nullopt, false}));
  // wait_terminated takes an absolute deadline, and returns true once the process is gone.
  EXPECT_TRUE(handle.wait_terminated(std::chrono::steady_clock::now() + 5s));
  auto messages = rest(spawned.incoming);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Incoming::Exited>(messages[0]));
}

TEST_F(ConnectionTest, DroppingTheConnectionEndsTheChildAndExitedStillArrives) {
  Scenario scenario({{{"spawn_grandchild", nullptr}}});
  auto spawned = spawn_fake(scenario);
  const pid_t pid = spawned.connection->pid();
  // The grandchild must exist before the reset, or the check below could pass without proving
  // anything.
  ASSERT_TRUE(fake_agent::eventually([&] { return !scenario.pids("grandchild").empty(); }));
  // Resetting the connection releases it, and that alone ends the child and its grandchild.
  spawned.connection.reset();
  auto messages = rest(spawned.incoming);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Incoming::Exited>(messages[0]));
  EXPECT_FALSE(fake_agent::running(pid));
  EXPECT_FALSE(fake_agent::running(scenario.pids("grandchild").at(0)));
}

TEST_F(ConnectionTest, AProcessThatEndsFailsWhatWaitsAndReportsItsStatus) {
  struct Case {
    const char* name;
    json::value last_step;
    std::optional<int> code;
  };
  const Case cases[] = {
      {"exit", {{"exit", 7}}, 7},
      {"crash", {{"crash", true}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario({{{"expect", {{"method", "work"}}}}, c.last_step});
    auto spawned = spawn_fake(scenario);
    auto outcome = run(spawned.connection->request("work", nullptr));
    ASSERT_FALSE(outcome.has_value());
    // Both a normal exit and a crash fail the pending request the same way; only Exited's code
    // tells them apart.
    EXPECT_EQ(outcome.error(), (RpcError{-32000, "The process ended.", std::nullopt, false}));
    // A failure made here shows no JSON-RPC code: the code belongs to answers of the peer.
    EXPECT_EQ(outcome.error().display(), "The process ended.");
    auto messages = rest(spawned.incoming);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(std::get<Incoming::Exited>(messages[0]).code, c.code);
    // The process ended by itself, so the owner did not stop it.
    EXPECT_FALSE(spawned.connection->stopped_by_owner());
  }
}

// Whether the owner ended the process is known to whoever records its end; an agent that ended on
// its own, or that the connection ended for a cause of its own, was not stopped by its owner.
TEST_F(ConnectionTest, KnowsWhetherItsOwnerStoppedTheProcess) {
  Scenario scenario({{{"log", "ready"}}});
  auto killed = spawn_fake(scenario);
  ASSERT_TRUE(fake_agent::eventually([&] { return !scenario.logged("note").empty(); }));
  EXPECT_FALSE(killed.connection->stopped_by_owner());
  killed.connection->kill_handle().kill();
  (void)rest(killed.incoming);
  // Only a kill through the owner's handle sets stopped_by_owner.
  EXPECT_TRUE(killed.connection->stopped_by_owner());

  Scenario silent({{{"expect", {{"method", "work"}}}}, {{"sleep", 30}}});
  // After the 1 s time-out the connection kills the process itself, which does not count as a stop
  // by the owner.
  auto timed_out = spawn_fake(silent, {.request = 1s, .write = 5s, .kill_grace = 3s});
  auto outcome = run(timed_out.connection->request("work", nullptr));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().display(), "work did not answer within 1s.");
  (void)rest(timed_out.incoming);
  EXPECT_FALSE(timed_out.connection->stopped_by_owner());
}

TEST_F(ConnectionTest, AWriteTheChildDoesNotTakeEndsItWithThatCause) {
  Scenario scenario({{{"stop_reading", true}}, {{"log", "stopped"}}});
  auto timings = quick();
  // A 500 ms write limit bounds how long the flood below waits for the child to read.
  timings.write = 500ms;
  auto spawned = spawn_fake(scenario, timings);
  ASSERT_TRUE(fake_agent::eventually([&] { return !scenario.logged("note").empty(); }));
  // Far more than the pipe holds.
  auto written = run(spawned.connection->notify("flood", json::string(4 * 1024 * 1024, 'x')));
  ASSERT_FALSE(written.has_value());
  // The failed write also ends the process, and Exited carries StoppedReading as its reason.
  EXPECT_EQ(written.error(), "The process stopped reading.");
  auto messages = rest(spawned.incoming);
  ASSERT_EQ(messages.size(), 1u);
  const auto& exited = std::get<Incoming::Exited>(messages[0]);
  ASSERT_TRUE(exited.reason.has_value());
  EXPECT_EQ(exited.reason->kind, EndReason::Kind::StoppedReading);
  EXPECT_EQ(exited.reason->message, "The process stopped reading.");
  // The kill handle reports the same end reason as the connection.
  EXPECT_EQ(spawned.connection->kill_handle().end_reason(), exited.reason);
}

TEST_F(ConnectionTest, ALineOverSixtyFourMebibytesEndsTheOutput) {
  Scenario scenario({
      {{"big_line", 1024 * 1024}},
      {{"big_line", 64 * 1024 * 1024 + 1}},
      {{"send", note("never seen")}},
  });
  auto spawned = spawn_fake(scenario);
  auto messages = rest(spawned.incoming, 60s);
  // Only the 1 MiB line and Exited arrive; the line over the limit ends the output, so the note
  // after it is never read.
  ASSERT_EQ(messages.size(), 2u);
  auto* big = std::get_if<Incoming::Notification>(&messages[0]);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->params.at("pad").as_string().size(), 1024u * 1024 - 52);
  const auto& exited = std::get<Incoming::Exited>(messages[1]);
  ASSERT_TRUE(exited.reason.has_value());
  EXPECT_EQ(exited.reason->kind, EndReason::Kind::LineTooLong);
  EXPECT_EQ(exited.reason->message, "The process wrote a line longer than 64 MiB.");
}

// A helper that left the group but kept the marker is ended with the agent; a process whose entry
// merely starts with the marker is not.
TEST_F(ConnectionTest, KillEndsMarkedStraysButNotAnEntryWithTheMarkerAsPrefix) {
  // The decoy is a process whose marker entry only starts with the owner entry, and it must
  // survive the kill.
  Scenario scenario({{{"spawn_grandchild", nullptr}}, {{"decoy", nullptr}}, {{"log", "ready"}}});
  auto spawned = spawn_fake(scenario);
  ASSERT_TRUE(fake_agent::eventually([&] { return !scenario.logged("note").empty(); }));
  const pid_t grandchild = scenario.pids("grandchild").at(0);
  const pid_t decoy = scenario.pids("decoy").at(0);
  ASSERT_TRUE(fake_agent::running(grandchild));
  const std::string entry = fake_agent::owner_entry(spawned.connection->owner());
  // Two processes hold the exact entry: the fake and its grandchild.
  EXPECT_EQ(fake_agent::holding_entry(entry).size(), 2u);  // the fake and its grandchild

  run(spawned.connection->kill());
  EXPECT_FALSE(fake_agent::running(spawned.connection->pid()));
  EXPECT_FALSE(fake_agent::running(grandchild));
  // The decoy is still running after the kill, so the test removes it itself.
  EXPECT_TRUE(fake_agent::running(decoy));
  ::kill(decoy, SIGKILL);
}

// SIGTERM first; a tree that ignores it gets SIGKILL once the grace has passed, one that honours
// it is gone long before.
TEST_F(ConnectionTest, KillWaitsTheGraceOnlyForATreeThatIgnoresSigterm) {
  struct Case {
    const char* name;
    bool ignore;
  };
  for (const Case c : {Case{"honours", false}, Case{"ignores", true}}) {
    SCOPED_TRACE(c.name);
    std::vector<json::value> steps;
    // In the ignoring case both the fake and its grandchild ignore SIGTERM.
    if (c.ignore) steps.push_back({{"ignore_sigterm", true}});
    steps.push_back({{"spawn_grandchild", {{"ignore_sigterm", c.ignore}}}});
    steps.push_back({{"log", "ready"}});
    Scenario scenario(steps);
    auto timings = quick();
    // The grace is 1 s when it must be waited out. Otherwise it is 5 s, so finishing under 2 s
    // proves no wait took place.
    timings.kill_grace = c.ignore ? 1s : 5s;
    auto spawned = spawn_fake(scenario, timings);
    ASSERT_TRUE(fake_agent::eventually([&] { return !scenario.logged("note").empty(); }));
    const pid_t grandchild = scenario.pids("grandchild").at(0);

    const auto start = std::chrono::steady_clock::now();
    run(spawned.connection->kill());
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.ignore) {
      EXPECT_GE(took, 1s);
      // The upper bound of 4 s shows SIGKILL followed soon after the 1 s grace.
      EXPECT_LT(took, 4s);
    } else {
      EXPECT_LT(took, 2s);  // far below the grace
    }
    EXPECT_FALSE(fake_agent::running(spawned.connection->pid()));
    EXPECT_FALSE(fake_agent::running(grandchild));
    auto messages = rest(spawned.incoming);
    ASSERT_EQ(messages.size(), 1u);
  }
}

// KillHandle::kill and the destructor never wait for the grace: the SIGKILL comes from elsewhere.
TEST_F(ConnectionTest, SynchronousKillsReturnAtOnceAndTheSigkillFollowsAfterTheGrace) {
  Scenario scenario({{{"ignore_sigterm", true}}, {{"log", "ready"}}});
  auto timings = quick();
  timings.kill_grace = 2s;
  auto spawned = spawn_fake(scenario, timings);
  ASSERT_TRUE(fake_agent::eventually([&] { return !scenario.logged("note").empty(); }));
  const pid_t pid = spawned.connection->pid();
  const KillHandle handle = spawned.connection->kill_handle();

  const auto start = std::chrono::steady_clock::now();
  // Dropping the connection and calling handle.kill both only send SIGTERM and return at once.
  spawned.connection.reset();
  handle.kill();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The fake ignores SIGTERM, so it is still running right after both calls.
  EXPECT_TRUE(fake_agent::running(pid));
  EXPECT_TRUE(handle.wait_terminated(std::chrono::steady_clock::now() + 10s));
  // It ends only after SIGKILL, once the 2 s grace has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  auto messages = rest(spawned.incoming);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_FALSE(fake_agent::running(pid));
}

TEST_F(ConnectionTest, ExitedEndsTheStreamWhenTheAgentClosesItsOutputAndLingers) {
  // The output ends while the process still runs: the connection ends it.
  Scenario scenario({{{"send", note("bye")}}, {{"close_stdout", true}}, {{"sleep", 30}}});
  auto spawned = spawn_fake(scenario);
  const pid_t pid = spawned.connection->pid();
  auto messages = rest(spawned.incoming);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(std::get<Incoming::Notification>(messages[0]).method, "bye");
  // The connection ended the still-running process itself, so Exited has no exit code.
  EXPECT_FALSE(std::get<Incoming::Exited>(messages[1]).code.has_value());
  EXPECT_FALSE(fake_agent::running(pid));
}

TEST_F(ConnectionTest, ADroppedReceiverEndsTheAgentAtItsNextMessage) {
  Scenario scenario({{{"expect", {{"method", "go"}}}}, {{"send", note("unheard")}}, {{"sleep", 30}}});
  auto spawned = spawn_fake(scenario);
  const pid_t pid = spawned.connection->pid();
  // Assigning an empty receiver drops the one connected to the connection.
  spawned.incoming = IncomingReceiver();
  EXPECT_TRUE(run(spawned.connection->notify("go", nullptr)).has_value());
  // The fake's next line, "unheard", finds no receiver, and the connection ends the agent in
  // response.
  EXPECT_TRUE(fake_agent::eventually([&] { return !fake_agent::running(pid); }));
}

}  // namespace
}  // namespace agent_jsonrpc_connection_test
}  // namespace agent::jsonrpc::test

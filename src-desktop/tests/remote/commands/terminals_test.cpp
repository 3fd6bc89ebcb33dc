// The terminal commands called by a remote browser: their argument keys and forms, the byte forms
// of typing (an array of byte values) and of reading (Base64 with offsets), the null answers, and
// sessions shared with the desktop, against a real application state, a real repository and real
// pseudo-terminal sessions.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "git/repo_fixture.hpp"
#include "os/base64.hpp"
#include "remote/commands/argument_kinds.hpp"
#include "remote/commands/route.hpp"
#include "remote/commands/routing_fixture.hpp"

namespace remote_commands_terminals_test {
namespace {

namespace fs = std::filesystem;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using remote_argument_table::Kind;
using remote_test::wire;

// A refusal travels as a bare JSON string holding the message, so the expected wire text is that
// message written as a string, quotes included.
std::string refusal(std::string_view text) { return json::write_sorted(value(boost::json::string(text))); }

class RemoteTerminals : public ::testing::Test {
 protected:
  RemoteTerminals() {
    // Canonicalised so it matches the paths the commands echo back, such as the `path` of a
    // started session.
    repo_ = fs::canonical(git_test::repo_with_commit(routing_.folder() / "repo"));
    auto opened = routing_.call("open_repository", object{{"path", repo_.string()}});
    // Throwing here stops the test at setup instead of letting every terminal call fail with "not
    // open".
    if (!opened) throw std::runtime_error("open_repository failed: " + wire(opened));
  }

  shell::Answer call(const std::string& command, object args) {
    // emplace does not replace a `path` already present, so callers that set their own keep it.
    args.emplace("path", repo_.string());
    return routing_.call(command, std::move(args));
  }
  std::string start() {
    // No `tool` key is passed, so this starts a session with whatever that key defaults to.
    auto started = call("start_terminal", {{"cols", 80}, {"rows", 24}});
    if (!started) throw std::runtime_error("start_terminal failed: " + wire(started));
    return std::string(started->at("id").as_string());
  }
  // Reads from `after` until the output holds `marker` (30 s at most); the output read and where
  // the next read starts.
  std::pair<std::string, std::uint64_t> read_until(const std::string& id, std::uint64_t after, std::string_view marker) {
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      auto read = call("read_terminal", {{"id", id}, {"after", after}});
      if (!read || !read->is_object()) throw std::runtime_error("read_terminal failed: " + wire(read));
      // Bytes arrive Base64-encoded, so output that is not valid UTF-8 still crosses the wire as
      // it is.
      auto bytes = os::base64_decode_text(read->at("bytes").as_string());
      if (!bytes) throw std::runtime_error("not Base64: " + wire(read));
      const std::uint64_t next = read->at("nextOffset").to_number<std::uint64_t>();
      // The read starts at `after`, or past it when that output is no longer kept.
      if (read->at("truncated") == value(true)) {
        // On a jump the first returned byte, at `next` minus the count, lies beyond `after`. For
        // example, after 0 with 32768 bytes and next 400000, the first byte is at 367232.
        EXPECT_GT(next - bytes->size(), after);
      } else {
        // Without a jump the bytes fill exactly the gap from `after` to `next`, so offsets count
        // bytes of the whole output.
        EXPECT_EQ(next - after, bytes->size()) << "from " << after << " to " << next;
      }
      EXPECT_LE(bytes->size(), 32768u);
      seen += *bytes;
      // Continuing from nextOffset means no byte is counted twice across reads, even when one was
      // truncated.
      after = next;
      if (seen.find(marker) != std::string::npos) return {seen, after};
      // The loop polls every 50 ms, since a read answers what is kept now and does not wait for
      // more.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the terminal never showed " + std::string(marker) + "; it showed: " + seen);
  }
  std::size_t sessions() {
    auto listed = call("list_terminals", {});
    if (!listed) throw std::runtime_error("list_terminals failed: " + wire(listed));
    return listed->as_array().size();
  }

  remote_test::Routing routing_;
  fs::path repo_;
};

TEST_F(RemoteTerminals, ArgumentsAreReadInOrderAndTheFirstBadOneIsNamed) {
  using remote_argument_table::Key;
  const remote_argument_table::Key path{"path", Kind::text};
  const remote_argument_table::Key id{"id", Kind::text};
  const remote_argument_table::Key tool{"tool", Kind::optional_model, value("claude"),
                                         {value("Claude"), value("CODEX"), value("bash"), value(1)}};
  remote_argument_table::check(routing_, {
      {"start_terminal", {path, {"cols", Kind::u16}, {"rows", Kind::u16}, tool}},
      {"list_terminals", {path}},
      {"read_terminal", {path, id, {"after", Kind::u64}}},
      {"write_terminal", {path, id, {"bytes", Kind::bytes}}},
      {"resize_terminal", {path, id, {"cols", Kind::u16}, {"rows", Kind::u16}}},
      {"stop_terminal", {path, id}},
      {"close_terminal", {path, id}},
  });
  // Both sizes unreadable: the earlier key.
  EXPECT_EQ(wire(call("resize_terminal", {{"id", "t"}, {"cols", 70000}, {"rows", -1}})),
            remote_argument_table::invalid("cols"));
  // Nothing was started by any of them.
  EXPECT_EQ(sessions(), 0u);
}

TEST_F(RemoteTerminals, TypingReadingResizingStoppingAndClosingASession) {
  // Before any start the list is an empty array, not null.
  EXPECT_EQ(wire(call("list_terminals", {})), "[]");
  // An explicit null `tool` is accepted. A new session reports the repository path, not exited,
  // and a null exit code.
  auto started = call("start_terminal", {{"cols", 80}, {"rows", 24}, {"tool", nullptr}});
  ASSERT_TRUE(started) << wire(started);
  const std::string id(started->at("id").as_string());
  EXPECT_EQ(started->at("path"), value(repo_.string()));
  EXPECT_EQ(started->at("exited"), value(false));
  EXPECT_TRUE(started->at("exitCode").is_null());

  // Input travels as byte values: a non-ASCII byte and a newline arrive as they are.
  const std::string line = "echo $((6*7))-d\xc3\xa9j\xc3\xa0\n";
  array bytes;
  // Going through unsigned char keeps é's bytes 0xC3 0xA9 as 195 and 169 rather than negative
  // values.
  for (unsigned char c : line) bytes.push_back(c);
  EXPECT_EQ(wire(call("write_terminal", {{"id", id}, {"bytes", bytes}})), "null");
  // The shell's echo of the typed line shows `$((6*7))`, so "42-déjà" can only come from the
  // command's output.
  const auto [output, total] = read_until(id, 0, "42-d\xc3\xa9j\xc3\xa0");

  // Past the end: no bytes, the total as the next offset, and the jump reported.
  auto beyond = call("read_terminal", {{"id", id}, {"after", total + 1000}});
  ASSERT_TRUE(beyond) << wire(beyond);
  EXPECT_EQ(beyond->at("bytes"), value(""));
  // Only "at least total" is checked, since the shell may have written more after read_until
  // returned.
  EXPECT_GE(beyond->at("nextOffset").to_number<std::uint64_t>(), total);
  EXPECT_EQ(beyond->at("truncated"), value(true));
  // Reading again from 0 gives the same start of the output, not truncated.
  auto again = call("read_terminal", {{"id", id}, {"after", 0}});
  ASSERT_TRUE(again) << wire(again);
  EXPECT_EQ(again->at("truncated"), value(false));
  // Only the prefix is compared, because output may have grown since read_until returned.
  EXPECT_EQ(os::base64_decode_text(again->at("bytes").as_string())->substr(0, output.size()), output);

  // The desktop sees the same session, in the same form.
  EXPECT_EQ(wire(call("list_terminals", {})),
            wire(routing_.call("list_terminals", object{{"path", repo_.string()}}, agent::engine::policy::Caller::Window)));
  EXPECT_EQ(sessions(), 1u);

  EXPECT_EQ(wire(call("resize_terminal", {{"id", id}, {"cols", 100}, {"rows", 30}})), "null");
  // One column passes the u16 argument check but is refused as a size, with a message rather than
  // an argument error.
  EXPECT_EQ(wire(call("resize_terminal", {{"id", id}, {"cols", 1}, {"rows", 30}})),
            refusal("The terminal size is invalid."));
  EXPECT_EQ(wire(call("stop_terminal", {{"id", id}})), "null");
  // Stopping ends the process; only closing removes the session from the list.
  EXPECT_EQ(wire(call("close_terminal", {{"id", id}})), "null");
  EXPECT_EQ(sessions(), 0u);
}

TEST_F(RemoteTerminals, OutputBeyondWhatTheSessionKeepsIsReadFromTheOldestKeptByte) {
  const std::string id = start();
  // More output than a session keeps, then a mark that the typed line does not contain.
  const std::string line = "head -c 400000 /dev/zero | tr '\\0' a; echo END-$((1+1))\n";
  array bytes;
  for (unsigned char c : line) bytes.push_back(c);
  EXPECT_EQ(wire(call("write_terminal", {{"id", id}, {"bytes", bytes}})), "null");
  // Waits for the whole output; every read answers at most 32768 bytes.
  read_until(id, 0, "END-2");
  auto first = call("read_terminal", {{"id", id}, {"after", 0}});
  ASSERT_TRUE(first) << wire(first);
  EXPECT_EQ(first->at("truncated"), value(true));
  const std::string got = *os::base64_decode_text(first->at("bytes").as_string());
  // Reading from 0 past the trimmed start still returns a full 32768 bytes, not the whole kept
  // output.
  EXPECT_EQ(got.size(), 32768u);
  // The oldest kept byte is where this read began: its next offset minus the 32768 bytes it
  // returned.
  const std::uint64_t oldest = first->at("nextOffset").to_number<std::uint64_t>() - got.size();
  // With 400000 bytes written and at most 262144 kept, the oldest kept byte is at least 137856
  // into the output.
  EXPECT_GE(oldest, 400000u - 262144u);
  // Reading from the oldest kept byte is no jump.
  auto from_oldest = call("read_terminal", {{"id", id}, {"after", oldest}});
  ASSERT_TRUE(from_oldest) << wire(from_oldest);
  EXPECT_EQ(from_oldest->at("truncated"), value(false));
  // Asking from the oldest byte yields exactly what the truncated read from 0 returned.
  EXPECT_EQ(from_oldest->at("bytes"), first->at("bytes"));
  EXPECT_EQ(wire(call("close_terminal", {{"id", id}})), "null");
}

// The synchronous arms wait for the registry on the blocking pool: however many wait, the async
// workers (three here) still answer other calls.
TEST_F(RemoteTerminals, SynchronousArmsWaitOffTheAsyncWorkers) {
  const std::string id = start();
  std::vector<std::future<shell::Answer>> waiting;
  {
    // While this lock is held, each synchronous arm has to wait, until the block ends.
    auto held = routing_.core().repositories->lock();
    ASSERT_TRUE(held);
    // Two rounds of three commands make six waiters, twice the three async workers, so they would
    // starve the probe if they waited on those workers.
    for (int i = 0; i < 2; ++i) {
      for (const auto& [command, args] : {std::pair<const char*, object>{"list_terminals", {}},
                                          {"read_terminal", {{"id", id}, {"after", UINT64_MAX}}},
                                          {"stop_terminal", {{"id", "no-such"}}}}) {
        object with_path = args;
        with_path["path"] = repo_.string();
        // Spawned on the executor instead of through block_on, so this thread can keep holding the
        // lock while they wait.
        waiting.push_back(boost::asio::co_spawn(
            routing_.runtime().executor(),
            remote::commands::dispatch(value(std::move(with_path)), routing_.connection(), command),
            boost::asio::use_future));
      }
    }
    // The pause gives all six the chance to reach the lock before the probe is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto probing = boost::asio::co_spawn(routing_.runtime().executor(),
                                         remote::commands::dispatch(nullptr, routing_.connection(), "remote_probe"),
                                         boost::asio::use_future);
    ASSERT_EQ(probing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The probe needs no repository, so it answers while all six are still waiting.
    EXPECT_EQ(wire(probing.get()), R"({"protocol":1})");
    // A zero timeout checks without waiting: none may have finished while the lock is held.
    for (auto& one : waiting) EXPECT_NE(one.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  }
  for (auto& one : waiting) {
    ASSERT_EQ(one.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto answer = one.get();
    // Stopping the unknown id "no-such" gets the closed refusal, and every other call answers a
    // value.
    EXPECT_TRUE(answer || wire(answer) == refusal("This terminal has closed.")) << wire(answer);
  }
  EXPECT_EQ(wire(call("close_terminal", {{"id", id}})), "null");
}

TEST_F(RemoteTerminals, UnknownSessionsAndBadSizes) {
  const std::string id = start();
  struct Case {
    const char* command;
    object args;
    std::string answer;
  };
  const Case cases[] = {
      {"read_terminal", {{"id", "no-such"}, {"after", 0}}, "null"},
      {"stop_terminal", {{"id", "no-such"}}, refusal("This terminal has closed.")},
      {"close_terminal", {{"id", "no-such"}}, "null"},
      {"start_terminal", {{"cols", 1}, {"rows", 24}}, refusal("The terminal size is invalid.")},
      {"start_terminal", {{"cols", 80}, {"rows", 301}}, refusal("The terminal size is invalid.")},
      {"start_terminal", {{"cols", 501}, {"rows", 24}}, refusal("The terminal size is invalid.")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wire(call(c.command, c.args)), c.answer) << c.command << " " << boost::json::serialize(c.args);
  // Only the session from start() exists, so the refused starts left nothing behind.
  EXPECT_EQ(sessions(), 1u);

  // Input larger than one write may carry is refused whole: nothing of it reaches the shell.
  const std::string typed = "echo OVER-$((2+2))\n";
  array oversized;
  // The typed line is 19 bytes, so the loop stops at 16366 spaces and the array ends at 16385
  // bytes, one more than 16384.
  for (std::size_t i = 0; oversized.size() + typed.size() <= 16384; ++i) oversized.push_back(' ');
  for (unsigned char c : typed) oversized.push_back(c);
  EXPECT_EQ(wire(call("write_terminal", {{"id", id}, {"bytes", oversized}})), refusal("Terminal input is too large."));
  array fits;
  // The same line is sent again inside a write that fits, plus a marker line to wait for.
  for (unsigned char c : typed + "echo DONE-$((3+3))\n") fits.push_back(c);
  EXPECT_EQ(wire(call("write_terminal", {{"id", id}, {"bytes", fits}})), "null");
  const auto [shown, next] = read_until(id, 0, "DONE-6");
  ASSERT_NE(shown.find("OVER-4"), std::string::npos);
  // find equals rfind only when OVER-4 appears once, which means only the second write ran it.
  EXPECT_EQ(shown.find("OVER-4"), shown.rfind("OVER-4")) << "the refused input ran too";
  EXPECT_EQ(wire(call("close_terminal", {{"id", id}})), "null");
}

TEST_F(RemoteTerminals, FoldersThatAreNotTheOpenRepositoryAreRefusedAndStartNothing) {
  const fs::path outside = routing_.folder() / "outside";
  fs::create_directories(outside);
  // A link inside the repository that leads out of it, so a path through it must be refused as
  // well.
  fs::create_symlink(outside, repo_ / "link-out");
  const std::string not_open = refusal("This repository is not open.");
  const std::string hostile[] = {
      "..", repo_.string() + "/..", repo_.string() + "/../outside", outside.string(), "/", "/etc",
      (repo_ / "link-out").string(), "-x", "repo", "", std::string(5000, 'a'), repo_.string() + "/%2e%2e",
  };
  for (const std::string& path : hostile) {
    for (const char* command : {"start_terminal", "list_terminals"}) {
      // Valid sizes are included, so the path is the only thing that can be refused.
      object args{{"path", path}, {"cols", 80}, {"rows", 24}};
      EXPECT_EQ(wire(routing_.call(command, args)), not_open) << command << " " << path;
    }
    // Read and write also get plausible id, offset and bytes, and are still refused on the path
    // first.
    EXPECT_EQ(wire(routing_.call("read_terminal", object{{"path", path}, {"id", "1"}, {"after", 0}})), not_open) << path;
    EXPECT_EQ(wire(routing_.call("write_terminal", object{{"path", path}, {"id", "1"}, {"bytes", array{104}}})), not_open)
        << path;
  }
  // Listing from the real repository shows that no hostile path started a session.
  EXPECT_EQ(sessions(), 0u);
}

}  // namespace
}  // namespace remote_commands_terminals_test

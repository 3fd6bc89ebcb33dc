// The terminal commands through the router, on real shells in real pseudo-terminals.

#include "commands/workspace/terminals.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/services/agent_services.hpp"
#include "commands/app_fixture.hpp"
#include "commands/helpers.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "commands/projects/worktrees.hpp"
#include "os/base64.hpp"
#include "os/temp_dir.hpp"
#include "support/scoped_env.hpp"

namespace commands {
namespace commands_workspace_terminals_test {
namespace {

namespace fs = std::filesystem;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using commands_test::Call;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

// Error answers are usually strings; any other JSON is serialized and marked, so a failed
// expectation still shows what came back.
std::string text_of(const value& v) {
  return v.is_string() ? std::string(v.as_string()) : "(not a string: " + boost::json::serialize(v) + ")";
}

// Whether the terminal output holds `line` as a whole line, once control sequences (the shell's
// bracketed-paste switches, colours) and carriage returns are taken out.
bool has_line(const std::string& output, std::string_view line) {
  // Drops each CSI sequence, ESC '[' and then every byte up to a final byte in '@'..'~'. For
  // "\x1b[?2004h", i moves past "\x1b[", skips "?2004" and stops on 'h', and the loop's ++i steps
  // past 'h'. A lone ESC not followed by '[' is kept.
  std::string plain;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
      i += 2;
      while (i < output.size() && !(output[i] >= '@' && output[i] <= '~')) ++i;
      continue;
    }
    // Dropping '\r' makes the pseudo-terminal's "hi\r\n" compare as the line "hi".
    if (output[i] != '\r') plain += output[i];
  }
  std::size_t start = 0;
  // The `<=` also checks the text after the last newline (an empty segment when the output ends in
  // '\n'). find's npos is clamped to the size, and start then passes the size and ends the loop.
  while (start <= plain.size()) {
    const std::size_t end = std::min(plain.find('\n', start), plain.size());
    if (std::string_view(plain).substr(start, end - start) == line) return true;
    start = end + 1;
  }
  return false;
}

// Everything is built in the constructor from the members, in declaration order. HOME and SHELL
// are set before Core exists, and restored only after Core and the router are destroyed.
class TerminalCommands : public ::testing::Test {
 protected:
  TerminalCommands() {
    fs::create_directories(repo_);
    register_all(*router_);
    fixture_.app().manage(core_);
    (**core_->repositories->lock())[repo_] = OpenRepository{};
  }

  const fs::path& folder() const { return fixture_.folder(); }

  // Returns the raw answer and only checks that the router took the command. The next two helpers
  // build on it for the success and the failure side.
  shell::Answer call(const std::string& command, const object& body) {
    Call c(command, boost::json::serialize(body));
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation)) << command;
    return c.get().answer;
  }

  // The result of a call that must succeed.
  value ok(const std::string& command, const object& body) {
    auto answer = call(command, body);
    EXPECT_TRUE(answer.has_value()) << command << ": " << (answer ? "" : text_of(answer.error()));
    // A failed call yields a null value, so the test goes on and reports through its later
    // expectations instead of throwing.
    return answer.value_or(value());
  }

  std::string failure(const std::string& command, const object& body) {
    auto answer = call(command, body);
    // A success is returned as marked text, so a comparison with an expected message fails and
    // shows the unexpected result.
    if (answer) return "(succeeded: " + boost::json::serialize(*answer) + ")";
    return text_of(answer.error());
  }

  // Starts at 80x24 in repo_. Keys in `extra` replace or add to these, as with a "tool" or another
  // spelling of "path".
  value start(const object& extra = {}) {
    object body{{"path", repo_.string()}, {"cols", 80}, {"rows", 24}};
    for (const auto& [key, v] : extra) body[key] = v;
    return ok("start_terminal", body);
  }

  void type(const std::string& id, std::string_view keys) {
    array bytes;
    // Keys go as a JSON array of byte values. The cast keeps bytes above 0x7f in 0..255 instead of
    // negative chars.
    for (const char c : keys) bytes.push_back(static_cast<unsigned char>(c));
    EXPECT_TRUE(ok("write_terminal", {{"path", repo_.string()}, {"id", id}, {"bytes", bytes}}).is_null());
  }

  // Reads along "nextOffset" until `wanted` appears (or, with no text wanted, until the terminal
  // has exited and everything is read); the output so far.
  struct Followed {
    std::string seen;
    value last;
    bool found = false;
  };
  // Polls read_terminal from offset 0 and passes each answer's "nextOffset" back as "after", so
  // the output is gathered without repeats. It ends when the wanted text shows up or, with none
  // wanted, when the terminal has exited. At the deadline it returns with found false.
  Followed follow(const std::string& id, std::optional<std::string> wanted, std::chrono::milliseconds limit = 20s,
                  bool whole_line = false) {
    Followed out;
    std::uint64_t after = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      value answer = ok("read_terminal", {{"path", repo_.string()}, {"id", id}, {"after", after}});
      // A null read (a closed or unknown terminal) ends the loop.
      if (!answer.is_object()) break;
      out.last = answer;
      const auto bytes = os::base64_decode_text(answer.at("bytes").as_string());
      EXPECT_TRUE(bytes.has_value());
      out.seen += bytes.value_or("");
      after = answer.at("nextOffset").to_number<std::uint64_t>();
      if (wanted && (whole_line ? has_line(out.seen, *wanted) : out.seen.find(*wanted) != std::string::npos)) {
        out.found = true;
        return out;
      }
      // Besides having exited, the terminal must give a read with no bytes. This way output
      // written just before the exit has already been collected when the loop stops.
      if (!wanted && answer.at("terminal").at("exited").as_bool() && bytes && bytes->empty()) {
        out.found = true;
        return out;
      }
      std::this_thread::sleep_for(5ms);
    }
    return out;
  }

  commands_test::AppFixture fixture_;
  fs::path repo_ = folder() / "repo";
  // HOME points into the temporary folder, so a login shell reads the test's .bash_profile (see
  // the claude test) and not the user's.
  test_support::ScopedEnv home_{"HOME", folder().string()};
  test_support::ScopedEnv shell_{"SHELL", "/bin/bash"};
  std::shared_ptr<Core> core_ = std::make_shared<Core>(folder() / "data", std::vector<std::string>{});
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
};

TEST_F(TerminalCommands, AShellIsStartedTypedIntoResizedReadStoppedAndClosed) {
  const value info = start();
  ASSERT_TRUE(info.is_object());
  const std::string id(info.at("id").as_string());
  // The record's keys in their order.
  const std::string written = boost::json::serialize(info);
  // Checks the serialized key order and the leading fields; the pid's value varies, so only the
  // prefix up to it is fixed.
  EXPECT_THAT(written, StartsWith(R"({"id":")" + id + R"(","path":")" + repo_.string() + R"(","shell":"bash","pid":)"));
  EXPECT_THAT(written, HasSubstr(R"(,"exited":false,"exitCode":null})"));

  type(id, "echo hi\n");
  // Whole-line matching is needed because the echoed command "echo hi" already contains "hi". Only
  // the command's own output line "hi" counts.
  const Followed greeted = follow(id, "hi", 20s, true);
  EXPECT_TRUE(greeted.found) << greeted.seen;
  EXPECT_TRUE(ok("resize_terminal", {{"path", repo_.string()}, {"id", id}, {"cols", 100}, {"rows", 30}}).is_null());
  type(id, "stty size\n");
  // stty prints rows before columns, so the resize to 100 columns and 30 rows reads back as "30
  // 100".
  const Followed sized = follow(id, "30 100\r\n");
  EXPECT_TRUE(sized.found) << sized.seen;
  const std::string read = boost::json::serialize(sized.last);
  EXPECT_THAT(read, StartsWith(R"({"terminal":{"id":")" + id + "\""));
  EXPECT_THAT(read, testing::ContainsRegex(
                        R"("bytes":"[A-Za-z0-9+/=]*","nextOffset":[0-9]+,"truncated":false,"ioError":false}$)"));

  const value listed = ok("list_terminals", {{"path", repo_.string()}});
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.as_array().size(), 1U);
  EXPECT_EQ(listed.as_array()[0].at("id"), info.at("id"));

  EXPECT_TRUE(ok("stop_terminal", {{"path", repo_.string()}, {"id", id}}).is_null());
  const Followed ended = follow(id, std::nullopt);
  ASSERT_TRUE(ended.found);
  // stop_terminal kills the shell with SIGKILL, and the exit code is reported in the shell style
  // of 128 plus the signal number.
  EXPECT_EQ(ended.last.at("terminal").at("exitCode"), value(128 + SIGKILL));
  // Stopped, not removed.
  EXPECT_EQ(ok("list_terminals", {{"path", repo_.string()}}).as_array().size(), 1U);

  EXPECT_TRUE(ok("close_terminal", {{"path", repo_.string()}, {"id", id}}).is_null());
  // Once closed, the terminal's record is gone: a read answers null, the list is empty, and
  // writing is refused with the closed message.
  EXPECT_TRUE(ok("read_terminal", {{"path", repo_.string()}, {"id", id}, {"after", 0}}).is_null());
  EXPECT_EQ(ok("list_terminals", {{"path", repo_.string()}}), value(array{}));
  EXPECT_EQ(failure("write_terminal", {{"path", repo_.string()}, {"id", id}, {"bytes", array{104, 105}}}),
            "This terminal has closed.");
}

// For an id that was never started, read and close quietly answer null, while stop and resize fail
// with the closed message.
TEST_F(TerminalCommands, UnknownIdsAnswerNullOrClosed) {
  const std::string path = repo_.string();
  EXPECT_TRUE(ok("read_terminal", {{"path", path}, {"id", "1-1"}, {"after", 0}}).is_null());
  EXPECT_TRUE(ok("close_terminal", {{"path", path}, {"id", "1-1"}}).is_null());
  EXPECT_EQ(failure("stop_terminal", {{"path", path}, {"id", "1-1"}}), "This terminal has closed.");
  EXPECT_EQ(failure("resize_terminal", {{"path", path}, {"id", "1-1"}, {"cols", 80}, {"rows", 24}}),
            "This terminal has closed.");
  EXPECT_EQ(ok("list_terminals", {{"path", path}}), value(array{}));
}

TEST_F(TerminalCommands, PathsThatAreNotOpenAreRefusedAndStartNothing) {
  const fs::path closed = folder() / "closed";
  fs::create_directories(closed);
  const std::string path = closed.string();
  // The id counter is read first, so the end of the test can show that no refused start took an
  // id.
  const std::uint64_t before = workspace::terminal::next_id.load();
  struct Case {
    const char* command;
    object body;
  };
  const Case cases[] = {
      {"start_terminal", {{"path", path}, {"cols", 80}, {"rows", 24}}},
      {"start_terminal", {{"path", path}, {"cols", 80}, {"rows", 24}, {"tool", "codex"}}},
      {"write_terminal", {{"path", path}, {"id", "1-1"}, {"bytes", array{104}}}},
      {"resize_terminal", {{"path", path}, {"id", "1-1"}, {"cols", 80}, {"rows", 24}}},
      {"close_terminal", {{"path", path}, {"id", "1-1"}}},
      {"read_terminal", {{"path", path}, {"id", "1-1"}, {"after", 0}}},
      {"stop_terminal", {{"path", path}, {"id", "1-1"}}},
      {"list_terminals", {{"path", path}}},
  };
  // Every terminal command checks that the path is open before using the id, so even made-up ids
  // get the not-open text.
  for (const Case& c : cases) EXPECT_EQ(failure(c.command, c.body), not_open_text) << c.command;
  EXPECT_EQ(workspace::terminal::next_id.load(), before);
  EXPECT_EQ(core_->terminals.list(closed), std::vector<model::TerminalInfo>{});

  // A worktree being removed is refused the same way, with its own message.
  WorktreeRemovals removal(*core_);
  // Holding the reservation marks repo_ as being removed for as long as `removal` lives. This is
  // why the open repo_ is refused here.
  ASSERT_TRUE(removal.reserve(repo_).has_value());
  EXPECT_EQ(failure("start_terminal", {{"path", repo_.string()}, {"cols", 80}, {"rows", 24}}), being_removed_text);
  EXPECT_EQ(failure("list_terminals", {{"path", repo_.string()}}), being_removed_text);
}

// The lock guard is destroyed while the exception unwinds. The repository lock records that as a
// failed holder, and later lockers get the poisoned-lock failure shown below.
TEST_F(TerminalCommands, ABrokenRepositoryLockIsReported) {
  try {
    auto held = core_->repositories->lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  for (const char* command : {"start_terminal", "list_terminals"}) {
    EXPECT_EQ(failure(command, {{"path", repo_.string()}, {"cols", 80}, {"rows", 24}}),
              "poisoned lock: another task failed inside")
        << command;
  }
}

// Each case breaks one argument: a tool value that is not accepted, a column count far out of
// range, a missing row count, a byte value of 256, bytes given as a string, a negative offset, and
// fractional rows. The message names that argument.
TEST_F(TerminalCommands, ArgumentsOfTheWrongShapeAreRefusedBeforeAnyWork) {
  const std::string path = repo_.string();
  struct Case {
    const char* command;
    object body;
    const char* key;
  };
  const Case cases[] = {
      {"start_terminal", {{"path", path}, {"cols", 80}, {"rows", 24}, {"tool", "bash"}}, "tool"},
      {"start_terminal", {{"path", path}, {"cols", 70000}, {"rows", 24}}, "cols"},
      {"start_terminal", {{"path", path}, {"cols", 80}}, "rows"},
      {"write_terminal", {{"path", path}, {"id", "1-1"}, {"bytes", array{104, 256}}}, "bytes"},
      {"write_terminal", {{"path", path}, {"id", "1-1"}, {"bytes", "hi"}}, "bytes"},
      {"read_terminal", {{"path", path}, {"id", "1-1"}, {"after", -1}}, "after"},
      {"resize_terminal", {{"path", path}, {"id", "1-1"}, {"cols", 80}, {"rows", 1.5}}, "rows"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(failure(c.command, c.body),
                StartsWith("invalid args `" + std::string(c.key) + "` for command `" + c.command + "`"))
        << c.command << " " << boost::json::serialize(c.body);
  }
  // None of the refused starts left a terminal behind.
  EXPECT_EQ(core_->terminals.list(repo_), std::vector<model::TerminalInfo>{});
}

// Rows of 1 and 501 columns are well-formed numbers and pass the argument check. The terminal
// registry itself then refuses them with its size message.
TEST_F(TerminalCommands, SizesOutsideTheLimitsAreTheRegistrysAnswer) {
  EXPECT_EQ(failure("start_terminal", {{"path", repo_.string()}, {"cols", 80}, {"rows", 1}}),
            "The terminal size is invalid.");
  const std::string id(start().at("id").as_string());
  EXPECT_EQ(failure("resize_terminal", {{"path", repo_.string()}, {"id", id}, {"cols", 501}, {"rows", 24}}),
            "The terminal size is invalid.");
}

// The path given in the call is matched to the open repository, and the terminal is stored and
// listed under repo_ as opened. So "repo/" and "repo//" reach the same terminals.
TEST_F(TerminalCommands, TheOpenRepositorysOwnPathKeysTheTerminals) {
  // Called with another spelling of the open path, the terminal belongs to the path as opened.
  const value info = start(object{{"path", repo_.string() + "/"}});
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info.at("path"), value(repo_.string()));
  EXPECT_TRUE(core_->terminals.has_live_worktree(repo_));
  EXPECT_EQ(ok("list_terminals", {{"path", repo_.string() + "//"}}).as_array().size(), 1U);
}

// ---- Agent tools --------------------------------------------------------------------------------

TEST_F(TerminalCommands, AnAgentToolRunsTheProgramTheAgentServicesResolve) {
  // A stand-in for the agent's program, found by the services' look-up.
  const fs::path program = folder() / "bin" / "fake-codex";
  // The script prints its physical working directory, CODEX_HOME and its argument count, so the
  // expectation below can check where and how it was started.
  fs::create_directories(program.parent_path());
  os_test::write_text(program,
                      "#!/bin/sh\nprintf 'fake codex in %s home=%s args=%s\\n' \"$(pwd -P)\" \"$CODEX_HOME\" \"$#\"\n");
  ::chmod(program.c_str(), 0755);
  agent::services::AgentServicesOptions options;
  // The resolver calls on_spawn with 0 when one is given. It answers the script's path only for
  // the name "codex" and nothing for any other name.
  options.resolve_executable = [program](std::string name, agent::services::SpawnCallback on_spawn)
      -> boost::asio::awaitable<std::optional<std::string>> {
    if (on_spawn) on_spawn(0);
    if (name != "codex") co_return std::nullopt;
    co_return program.string();
  };
  // The instance's config folder is saved into the services' registry before the services are put
  // on Core. start_terminal then finds the tool through them, and the expectation sees that folder
  // as CODEX_HOME.
  auto agents = agent::services::AgentServices::open(core_->data_dir, "1.2.3", fixture_.runtime(), std::move(options));
  auto codex = agents.registry.instance("codex");
  ASSERT_TRUE(codex.has_value());
  codex->config_dir = (folder() / "codex-home").string();
  ASSERT_TRUE(agents.registry.save_instance(*codex).has_value());
  core_->agents = std::make_shared<const agent::services::AgentServices>(agents);

  const value info = start(object{{"tool", "codex"}});
  ASSERT_TRUE(info.is_object());
  // The "shell" field carries the tool's display name rather than a shell's.
  EXPECT_EQ(info.at("shell"), value("Codex"));
  const Followed ran = follow(std::string(info.at("id").as_string()), std::nullopt);
  ASSERT_TRUE(ran.found) << ran.seen;
  // "args=0" shows the program was started with no arguments, in repo_, with the configured home.
  EXPECT_THAT(ran.seen, HasSubstr("fake codex in " + repo_.string() + " home=" + (folder() / "codex-home").string() +
                                  " args=0\r\n"));
  EXPECT_EQ(ran.last.at("terminal").at("exitCode"), value(0));
}

// With no agent services on Core, the tool is found by its name through the login shell. The
// .bash_profile below puts the script's folder first on that shell's PATH.
TEST_F(TerminalCommands, WithoutAgentServicesTheToolIsLookedUpByItsName) {
  // The login shell finds "claude" on the PATH its profile (in the test's HOME) sets.
  const fs::path bin = folder() / "profile-bin";
  fs::create_directories(bin);
  os_test::write_text(bin / "claude", "#!/bin/sh\nprintf 'fake claude in %s\\n' \"$(pwd -P)\"\nexit 5\n");
  ::chmod((bin / "claude").c_str(), 0755);
  os_test::write_text(folder() / ".bash_profile", "PATH=\"" + bin.string() + ":$PATH\"\n");
  const value info = start(object{{"tool", "claude"}});
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info.at("shell"), value("Claude Code"));
  const Followed ran = follow(std::string(info.at("id").as_string()), std::nullopt);
  ASSERT_TRUE(ran.found) << ran.seen;
  EXPECT_THAT(ran.seen, HasSubstr("fake claude in " + repo_.string() + "\r\n"));
  // The script's own exit status 5 is reported as the terminal's exit code.
  EXPECT_EQ(ran.last.at("terminal").at("exitCode"), value(5));
}

}  // namespace
}  // namespace commands_workspace_terminals_test
}  // namespace commands

namespace commands {
namespace commands_workspace_terminals_test {
namespace {

// A live terminal refuses the removal of its worktree and the branch deletion that would remove
// it; closing the repository (under another spelling of its path) ends the terminal.
TEST_F(TerminalCommands, ALiveTerminalHoldsItsWorktreeUntilTheRepositoryCloses) {
  const value info = start();
  ASSERT_TRUE(info.is_object());
  // worktree_removal_refusal is awaitable and is run to completion on the fixture's runtime. The
  // outer result is the check's own error, and the inner optional holds a refusal text or nothing.
  auto refusal = fixture_.runtime().block_on(worktree_removal_refusal(*core_, repo_));
  ASSERT_TRUE(refusal.has_value()) << refusal.error();
  EXPECT_EQ(refusal->value_or("(none)"), terminals_running_text);
  model::BranchDeleteTarget target;
  target.name = "feature";
  target.remove_worktree = true;
  target.worktree_path = repo_.string();
  EXPECT_EQ(worktree_session_refusal(*core_, target).value_or("(none)"),
            terminals_running_on_delete_text);

  // Closing under the "repo/" spelling still matches repo_ and ends its terminal, so the branch
  // deletion is no longer refused.
  EXPECT_TRUE(ok("close_repository", {{"path", repo_.string() + "/"}}).is_null());
  EXPECT_FALSE(core_->terminals.has_live_worktree(repo_));
  EXPECT_FALSE(worktree_session_refusal(*core_, target).has_value());
}

}  // namespace
}  // namespace commands_workspace_terminals_test
}  // namespace commands

#pragma once

// The fixture of the chat commands on a thread as a whole and on what it left behind: a real chat
// (SQLite file), a real git repository, the fake Claude playing a turn, and a system opener that
// only records what it was handed. The fixture's bodies are compiled once, in extras_fixture.cpp.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/host/provider_sessions.hpp"
#include "agent/engine/provider/agent_steps.hpp"
#include "commands/chat_fixture.hpp"
#include "commands/engine_support.hpp"
#include "commands/chat/frame.hpp"
#include "git/repo_fixture.hpp"
#include "support/fake_agent.hpp"

namespace commands {


namespace fs = std::filesystem;
namespace contract = agent::engine::contract;
using agent::engine::policy::Caller;
using agent::engine::time::DateTimeUtc;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using commands_test::text;
using git_test::git;
using git_test::write_file;

// The failure text of an answer, or "" for a success.
inline std::string error_of(const shell::Answer& answer) { return answer ? std::string() : text(answer.error()); }
template <class T>
std::string error_of(const std::expected<T, std::string>& outcome) {
  return outcome ? std::string() : outcome.error();
}

using engine_support::approval_turn;

// The fake Claude's turn that stops at the usage limit, which resets on 2100-01-01.
inline constexpr std::string_view limited_turn = R"(
{"expect_keep":{"type":"control_request","request":{"subtype":"initialize"}},"keep":["request_id"]}
{"send":{"type":"control_response","response":{"subtype":"success","request_id":"$request_id","response":{"models":[{"value":"haiku","displayName":"Haiku"}]}}}}
{"expect":{"type":"user"}}
{"send":{"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"five_hour","resetsAt":4102444800}}}
{"send":{"type":"result","subtype":"success","is_error":true,"terminal_reason":"blocking_limit","result":"Limit reached"}}
)";

inline const std::string limit_reset = "2100-01-01T00:00:00.000Z";

// What the system opener was handed, from any thread; it fails while `failure` is set.
struct OpenerLog {
  std::mutex mutex;
  std::vector<std::string> opened;
  std::optional<std::string> failure;

  window::Opener opener();
  std::vector<std::string> taken();
};

class ChatExtras : public commands_test::ChatFixture {
 protected:
  ChatExtras();

  // --- The engine's view ---------------------------------------------------------------------------

  contract::ThreadProjection projection(const std::string& thread_id);
  object row(const std::string& thread_id);
  static object object_of(const shell::Answer& answer);

  // --- A turn of the fake Claude -------------------------------------------------------------------

  // Sends a message; the fake Claude plays `steps` for it.
  void start_turn(const std::string& thread_id, std::string_view steps);
  // The id of the first request of the thread that waits for an answer, once there is one.
  std::string pending_request(const std::string& thread_id);
  bool run_ends(const std::string& thread_id);
  std::string log_of_agent();

  // Allows the agent's request as the answer command does: the answer is held for the agent under
  // the agent's own id of the request, then the engine resolves the request and delivers it.
  void allow(const std::string& thread_id, const std::string& request_id);

  // An open request of the thread's newest run, as the provider runtime records one, carrying an
  // MCP server's question with `url` as its link.
  void add_elicitation(const std::string& thread_id, const std::string& request_id, std::optional<std::string> url);

  // A linked worktree of repo() on a new branch.
  fs::path add_worktree(const std::string& name, const std::string& branch);

  OpenerLog opener_log;
  std::optional<fake_agent::Scenario> scenario;

  // Calls with one malformed argument each: every one is refused naming that argument, and none
  // changes the thread "t1".
  struct Malformed {
    std::string command;
    object args;
    std::string key;
  };
  void expect_refused(const std::vector<Malformed>& cases);
};

}  // namespace commands

#pragma once

// The fixture of the chat commands on a thread as a whole and on what it left behind: a real chat
// (SQLite file), a real git repository, the fake Claude playing a turn, and a system opener that
// only records what it was handed.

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

#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/observation.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/thread.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/contract/turn_item.hpp"
#include "agent/engine/host/provider_sessions.hpp"
#include "agent/engine/host/records.hpp"
#include "agent/engine/ids.hpp"
#include "agent/engine/provider/agent_steps.hpp"
#include "agent/model/response.hpp"
#include "agent/model/uploads.hpp"
#include "commands/chat_fixture.hpp"
#include "commands/chat/frame.hpp"
#include "git/repo_fixture.hpp"
#include "model/repository.hpp"
#include "storage/database.hpp"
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

// The fake Claude's turn: it asks to run a tool, waits for the answer, then ends the turn.
inline constexpr std::string_view approval_turn = R"(
{"expect_keep":{"type":"control_request","request":{"subtype":"initialize"}},"keep":["request_id"]}
{"send":{"type":"control_response","response":{"subtype":"success","request_id":"$request_id","response":{"models":[{"value":"haiku","displayName":"Haiku"}]}}}}
{"expect":{"type":"user"}}
{"send":{"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"tu_1","name":"Bash","input":{"command":"make"}}]}}}
{"send":{"type":"control_request","request_id":"cli-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"make"},"tool_use_id":"tu_1"}}}
{"expect":{"type":"control_response"}}
{"send":{"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu_1","content":"built"}]}}}
{"send":{"type":"result","subtype":"success","usage":{"input_tokens":3,"output_tokens":2}}}
)";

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

  window::Opener opener() {
    return [this](const std::string& address) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      if (failure) return std::unexpected(*failure);
      opened.push_back(address);
      return {};
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(opened, {});
  }
};

class ChatExtras : public commands_test::ChatFixture {
 protected:
  ChatExtras() { core().opener = opener_log.opener(); }

  // A turn's effects may still be at work when the test ends. Once the agents are stopped, the
  // runtime stops running tasks and the engine's storage thread finishes the jobs it was given
  // before the fixture destroys the runtime: a storage job that completed later would hand its
  // result to a runtime that is gone.
  // --- The engine's view ---------------------------------------------------------------------------

  contract::ThreadProjection projection(const std::string& thread_id) {
    agent::engine::dispatch::Engine engine = chat().engine();
    auto read = run(engine.projection(thread_id));
    if (!read || !*read) throw std::runtime_error("no projection of " + thread_id);
    return std::move(**read);
  }
  object row(const std::string& thread_id) {
    auto shell = run(chat().shell(thread_id));
    if (!shell) throw std::runtime_error(shell.error().message());
    return json::to_value(*shell).as_object();
  }
  static object object_of(const shell::Answer& answer) {
    if (!answer || !answer->is_object()) throw std::runtime_error("not an object: " + error_of(answer));
    return answer->as_object();
  }

  // --- A turn of the fake Claude -------------------------------------------------------------------

  // Sends a message; the fake Claude plays `steps` for it.
  void start_turn(const std::string& thread_id, std::string_view steps) {
    scenario.emplace(provider_test::lines_of(steps));
    use_claude(*scenario);
    agent::engine::host::NewMessage message;
    message.thread_id = thread_id;
    message.text = "Build it";
    message.message_id = "message-1";
    auto sent = run(chat().send_message(std::move(message), agent::engine::policy::Caller::Window));
    if (!sent) throw std::runtime_error("the message was not sent: " + sent.error().message());
  }
  // The id of the first request of the thread that waits for an answer, once there is one.
  std::string pending_request(const std::string& thread_id) {
    std::string found;
    const bool seen = fake_agent::eventually([&] {
      for (const auto& request : projection(thread_id).runtime_requests)
        if (request.status == contract::RuntimeRequestStatus::pending) found = request.id;
      return !found.empty();
    });
    if (!seen) throw std::runtime_error("no request came; the agent saw: " + log_of_agent());
    return found;
  }
  bool run_ends(const std::string& thread_id) {
    return fake_agent::eventually([&] {
      auto runs = projection(thread_id).runs;
      return !runs.empty() && !contract::is_in_flight(runs.back().status) &&
             runs.back().status != contract::RunStatus::queued;
    });
  }
  std::string log_of_agent() {
    std::string lines;
    if (scenario)
      for (const auto& entry : scenario->log()) lines += boost::json::serialize(entry) + "\n";
    return lines;
  }

  // Allows the agent's request as the answer command does: the answer is held for the agent under
  // the agent's own id of the request, then the engine resolves the request and delivers it.
  void allow(const std::string& thread_id, const std::string& request_id) {
    const auto requests = projection(thread_id).runtime_requests;
    const auto request = std::ranges::find(requests, request_id, &contract::RuntimeRequest::id);
    ASSERT_NE(request, requests.end());
    agent::model::RequestResponse answer;
    answer.request_id = *request->native_request_ref->native_id;
    answer.decision = agent::model::RequestDecision::allow;
    const std::string id = command_id();
    chat().sessions().hold_response(request_id, id, std::move(answer));
    contract::command::RuntimeRequestRespond respond;
    respond.command_id = id;
    respond.thread_id = thread_id;
    respond.request_id = request_id;
    respond.decision = contract::ApprovalDecision::accept;
    agent::engine::dispatch::Engine engine = chat().engine();
    auto sent = run(engine.dispatch(contract::AgentCommand(std::move(respond)), Caller::Window));
    ASSERT_TRUE(sent) << sent.error().message();
  }

  // An open request of the thread's newest run, as the provider runtime records one, carrying an
  // MCP server's question with `url` as its link.
  void add_elicitation(const std::string& thread_id, const std::string& request_id, std::optional<std::string> url) {
    agent::engine::dispatch::ObserveFn make = [&](const contract::ThreadProjection& p, DateTimeUtc now) {
      const contract::Run& r = p.runs.back();
      contract::RuntimeRequest request;
      request.id = request_id;
      request.node_id = *r.root_node_id;
      request.native_request_ref = contract::ProviderRef{"claude", "native-" + request_id, {}, {}, {}};
      request.kind = contract::RuntimeRequestKind::mcp_elicitation;
      request.response_capability = contract::response_capability::Live{"session"};
      request.created_at = now;
      contract::RequestDetail detail;
      detail.body = agent::model::McpElicitation{.server = "docs", .message = "Sign in", .url = std::move(url)};
      contract::ApprovalRequestBody body;
      body.request_id = request_id;
      body.request_kind = contract::RuntimeRequestKind::mcp_elicitation;
      body.detail = std::move(detail);
      contract::TurnItem item;
      item.id = agent::engine::ids::join("turn-item", {"runtime-request", request_id});
      item.thread_id = thread_id;
      item.run_id = r.id;
      item.ordinal = 1000;
      item.status = contract::WorkStatus::waiting;
      item.updated_at = now;
      item.body = std::move(body);
      using Type = contract::DomainEventType;
      return std::vector<contract::Observation>{
          contract::Observation::in_run(r, contract::DomainEventBody::make<Type::runtime_request_updated>(request)),
          contract::Observation::in_run(r, contract::DomainEventBody::make<Type::turn_item_updated>(item)),
      };
    };
    agent::engine::dispatch::Engine engine = chat().engine();
    auto observed = run(engine.observe(thread_id, std::move(make)));
    if (!observed) throw std::runtime_error(observed.error().message());
  }

  // A linked worktree of repo() on a new branch.
  fs::path add_worktree(const std::string& name, const std::string& branch) {
    const fs::path path = folder() / name;
    git(repo(), {"worktree", "add", "-q", "-b", branch, path.string()});
    return path;
  }

  OpenerLog opener_log;
  std::optional<fake_agent::Scenario> scenario;

  // Calls with one malformed argument each: every one is refused naming that argument, and none
  // changes the thread "t1".
  struct Malformed {
    std::string command;
    object args;
    std::string key;
  };
  void expect_refused(const std::vector<Malformed>& cases) {
    const object before = row("t1");
    for (const Malformed& c : cases) {
      SCOPED_TRACE(c.command + " " + c.key);
      const std::string error = error_of(call(c.command, c.args));
      EXPECT_TRUE(error.starts_with("invalid args `" + c.key + "` for command `" + c.command + "`: ")) << error;
    }
    EXPECT_EQ(row("t1"), before) << "no refused call changed the thread";
  }
};

}  // namespace commands

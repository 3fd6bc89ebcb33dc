/*
 * Implements the ChatExtras helpers shared by the chat command tests. Construction installs a
 * recording opener into the core in place of the system one. Turns are driven by replacing the
 * fake Claude scenario, sending a message as the window, then polling fresh projections through
 * fake_agent::eventually until a request is pending or the newest run has ended. Answering a
 * request holds the agent's answer in the provider sessions before dispatching the matching
 * command under the same command id. Failed reads and sends throw std::runtime_error with the
 * engine's message or the agent's log, so a test stops at once.
 */
#include "commands/chat/extras_fixture.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <boost/json/serialize.hpp>

#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/observation.hpp"
#include "agent/engine/contract/turn_item.hpp"
#include "agent/engine/host/records.hpp"
#include "commands/engine_support.hpp"
#include "agent/engine/ids.hpp"
#include "agent/model/response.hpp"
#include "model/json/codec.hpp"

namespace commands {

window::Opener OpenerLog::opener() {
  // The closure keeps a pointer to this log, so the log must outlive the core that holds the
  // opener; as a fixture member it does.
  return [this](const std::string& address) -> std::expected<void, std::string> {
    // The opener may be called from any thread, so every access to the log takes the mutex.
    std::lock_guard lock(mutex);
    // While a failure is set, the address is not recorded and the failure text is returned.
    if (failure) return std::unexpected(*failure);
    opened.push_back(address);
    return {};
  };
}

std::vector<std::string> OpenerLog::taken() {
  std::lock_guard lock(mutex);
  // Swapping in an empty vector means each call returns only the addresses opened since the
  // previous call.
  return std::exchange(opened, {});
}

ChatExtras::ChatExtras() { core().opener = opener_log.opener(); }

contract::ThreadProjection ChatExtras::projection(const std::string& thread_id) {
  agent::engine::dispatch::Engine engine = chat().engine();
  // Fails both when the read fails and when the engine has no projection of the thread.
  auto read = run(engine.projection(thread_id));
  if (!read || !*read) throw std::runtime_error("no projection of " + thread_id);
  return std::move(**read);
}

object ChatExtras::row(const std::string& thread_id) {
  auto shell = run(chat().shell(thread_id));
  if (!shell) throw std::runtime_error(shell.error().message());
  // The shell converted to JSON is the same form the commands answer with, so tests compare the
  // two objects directly.
  return json::to_value(*shell).as_object();
}

object ChatExtras::object_of(const shell::Answer& answer) {
  if (!answer || !answer->is_object()) throw std::runtime_error("not an object: " + error_of(answer));
  return answer->as_object();
}

void ChatExtras::start_turn(const std::string& thread_id, std::string_view steps) {
  // Each turn replaces the previous scenario, so log_of_agent reports only the latest turn.
  scenario.emplace(provider_test::lines_of(steps));
  use_claude(*scenario);
  agent::engine::host::NewMessage message;
  message.thread_id = thread_id;
  message.text = "Build it";
  message.message_id = "message-1";
  // The message is sent with a fixed id and text as the window would; the fake Claude then plays
  // the scenario's steps.
  auto sent = run(chat().send_message(std::move(message), agent::engine::policy::Caller::Window));
  if (!sent) throw std::runtime_error("the message was not sent: " + sent.error().message());
}

std::string ChatExtras::pending_request(const std::string& thread_id) {
  std::string found;
  const bool seen = fake_agent::eventually([&] {
    for (const auto& request : projection(thread_id).runtime_requests)
      if (request.status == contract::RuntimeRequestStatus::pending) found = request.id;
    return !found.empty();
  });
  if (!seen) throw std::runtime_error("no request came; the agent saw: " + log_of_agent());
  return found;
}

bool ChatExtras::run_ends(const std::string& thread_id) {
  return fake_agent::eventually([&] {
    // With no runs yet this is false; otherwise the newest run must be neither in flight nor still
    // queued.
    auto runs = projection(thread_id).runs;
    return !runs.empty() && !contract::is_in_flight(runs.back().status) &&
           runs.back().status != contract::RunStatus::queued;
  });
}

std::string ChatExtras::log_of_agent() {
  std::string lines;
  // One serialised JSON entry per line; empty when no turn was ever started.
  if (scenario)
    for (const auto& entry : scenario->log()) lines += boost::json::serialize(entry) + "\n";
  return lines;
}

void ChatExtras::allow(const std::string& thread_id, const std::string& request_id) {
  const auto requests = projection(thread_id).runtime_requests;
  const auto request = std::ranges::find(requests, request_id, &contract::RuntimeRequest::id);
  ASSERT_NE(request, requests.end());
  agent::model::RequestResponse answer;
  // The agent knows the request by its native id, so the held answer uses that id, not the
  // engine's request id. The request must carry a native reference.
  answer.request_id = *request->native_request_ref->native_id;
  answer.decision = agent::model::RequestDecision::allow;
  const std::string id = command_id();
  // The answer is held before the respond command is dispatched, and both use the same command id,
  // which is what links them.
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

void ChatExtras::add_elicitation(const std::string& thread_id, const std::string& request_id,
                                 std::optional<std::string> url) {
  // The observer builds an elicitation request from the current projection and time; the engine
  // runs it and records the result.
  agent::engine::dispatch::ObserveFn make = [&](const contract::ThreadProjection& p, agent::engine::time::DateTimeUtc now) {
    return engine_support::elicitation(p, now, thread_id, request_id, url);
  };
  agent::engine::dispatch::Engine engine = chat().engine();
  auto observed = run(engine.observe(thread_id, std::move(make)));
  if (!observed) throw std::runtime_error(observed.error().message());
}

fs::path ChatExtras::add_worktree(const std::string& name, const std::string& branch) {
  const fs::path path = folder() / name;
  // -b creates the branch with the worktree, so each call needs a branch name not yet in use.
  git(repo(), {"worktree", "add", "-q", "-b", branch, path.string()});
  return path;
}

void ChatExtras::expect_refused(const std::vector<Malformed>& cases) {
  // Needs a thread "t1" to exist; its row is taken before any call so a change by any refused call
  // shows.
  const object before = row("t1");
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.command + " " + c.key);
    const std::string error = error_of(call(c.command, c.args));
    // Only the prefix is fixed; the text after it comes from the argument decoding and is not
    // checked.
    EXPECT_TRUE(error.starts_with("invalid args `" + c.key + "` for command `" + c.command + "`: ")) << error;
  }
  EXPECT_EQ(row("t1"), before) << "no refused call changed the thread";
}

}  // namespace commands

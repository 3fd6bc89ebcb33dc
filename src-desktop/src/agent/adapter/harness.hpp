#pragma once

// One running agent session: an agent process driven by one of the three adapters (Codex's app
// server, Claude Code's stream-JSON lines, an Agent Client Protocol agent). A closed sum over the
// three session types, not an interface: every operation picks its branch by the kind it holds,
// and the wire form of each operation belongs to that adapter's session.
//
// A Harness is a cheap value: it shares its session, so copies (the runtime's slot, a reader, a
// caller that looked the session up) all drive the same process. The session types are only
// named here; their headers (and Asio's coroutine machinery behind them) stay in harness.cpp, so
// code that passes a harness around compiles without them.
//
// Every asynchronous operation may run concurrently with the session's pump; each session keeps
// its own locks and never holds one across a write. kill_blocking never waits and may be called
// from a thread outside the async runtime (the application's exit).

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/error/error.hpp"
#include "agent/adapter/start.hpp"
#include "agent/model/instance.hpp"
#include "agent/model/models.hpp"
#include "agent/model/response.hpp"

namespace agent::claude {
class ClaudeSession;
}
namespace agent::codex {
class CodexSession;
}
namespace agent::acp {
class AcpSession;
}
namespace agent::jsonrpc {
class Connection;
}

namespace agent::adapter {

namespace harness {
struct Codex {
  std::shared_ptr<codex::CodexSession> session;
};
struct Claude {
  std::shared_ptr<claude::ClaudeSession> session;
};
struct Acp {
  std::shared_ptr<acp::AcpSession> session;
  std::string display_name;  // the agent instance's name, used in every message about it
};
}  // namespace harness

struct Harness : std::variant<harness::Codex, harness::Claude, harness::Acp> {
  using variant::variant;
  using Codex = harness::Codex;
  using Claude = harness::Claude;
  using Acp = harness::Acp;

  model::AgentHarness kind() const noexcept;
  // "codex", "claude" or "acp": the adapter's name in engine records.
  std::string_view driver() const noexcept;
  // "Codex", "Claude", or the ACP instance's display name.
  std::string name() const;

  // Announces the turn (Claude, ACP: TurnStarted and ThreadStatus active go out before the turn is
  // written) and writes it; the provider turn id, or the failure (Codex: with the provider failure
  // of a sign-in or usage-limit refusal).
  boost::asio::awaitable<std::expected<std::string, AgentError>> send_turn(TurnInput input) const;
  boost::asio::awaitable<std::expected<void, AgentError>> set_mode(model::RuntimeMode mode) const;
  // Whether a change of model selection to `wanted` needs a new process: only Claude, when the
  // options its process was started with differ.
  bool needs_restart_for(const model::ModelSelection& wanted) const;
  // Applies a new model selection in place (Claude "set_model", ACP session/set_model); Codex sends
  // nothing, its selection travels with each turn.
  boost::asio::awaitable<std::expected<void, AgentError>> set_model(model::ModelSelection selection) const;
  boost::asio::awaitable<std::expected<void, AgentError>> interrupt() const;
  boost::asio::awaitable<SteerOutcome> steer_turn(std::string text, std::vector<attachments::TurnImage> images) const;
  boost::asio::awaitable<std::expected<void, AgentError>> respond(model::RequestResponse answer) const;
  // Kills the process tree and waits until the child is gone; the pump then reports Exited.
  boost::asio::awaitable<void> stop() const;
  // Signals the process tree and fails waiting requests; never waits.
  void kill_blocking() const;

  // Codex "thread/name/set"; its failure is dropped. Nothing for the others.
  boost::asio::awaitable<void> rename(std::string title) const;
  // False only for an ACP agent that declared no image prompts.
  bool takes_images() const;
  // The session's model list (Claude, ACP); empty for Codex, whose list is paged separately.
  std::vector<model::ModelDescriptor> models() const;
  std::shared_ptr<jsonrpc::Connection> connection() const;
};

}  // namespace agent::adapter

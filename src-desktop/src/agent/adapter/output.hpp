#pragma once

// What an agent session reports to the provider runtime, whatever its adapter: an agent event, a
// request put to the user, the withdrawal of such a request, or the end of the agent process.
//
// Each session has one unbounded queue of these: its pump task and the session's own operations
// send (the turn-start events go out before the turn is written to the agent, so they precede the
// agent's events of that turn); the runtime's session reader alone receives. Sending never waits
// and a send after the reader has gone is dropped. The reader treats `Exited` and the end of the
// queue (every sender dropped) alike as the end of the session, and reads nothing after `Exited`.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/model/request.hpp"
#include "agent/model/vocabulary.hpp"
#include "runtime/queue.hpp"

namespace agent::adapter {

// A request of the agent to the user (an approval, a question).
struct IncomingRequest {
  std::string id;  // the adapter's own id, unique within the session; the key it keeps it pending by
  std::vector<model::RequestOption> options;
  std::optional<std::string> item_id;  // the agent's item (tool call) it belongs to
  model::RequestBody body;
  bool blocking = false;  // whether the agent's turn waits on the answer
  bool operator==(const IncomingRequest&) const;
};

namespace session_output {
struct RequestClosed {
  std::string id;
  bool operator==(const RequestClosed&) const = default;
};
struct Exited {
  std::optional<int> status;  // absent when the process ended without an exit status
  bool operator==(const Exited&) const = default;
};
}  // namespace session_output

struct SessionOutput : std::variant<model::AgentEvent, IncomingRequest, session_output::RequestClosed,
                                    session_output::Exited> {
  using variant::variant;
  SessionOutput();
  SessionOutput(const SessionOutput&);
  SessionOutput(SessionOutput&&) noexcept;
  SessionOutput& operator=(const SessionOutput&);
  SessionOutput& operator=(SessionOutput&&) noexcept;
  ~SessionOutput();
  bool operator==(const SessionOutput&) const;
  using Event = model::AgentEvent;
  using Request = IncomingRequest;
  using RequestClosed = session_output::RequestClosed;
  using Exited = session_output::Exited;
};

using OutputSender = runtime::QueueSender<SessionOutput>;
using OutputReceiver = runtime::QueueReceiver<SessionOutput>;

inline std::pair<OutputSender, OutputReceiver> make_output_queue() { return runtime::make_queue<SessionOutput>(); }

}  // namespace agent::adapter

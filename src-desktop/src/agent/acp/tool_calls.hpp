#pragma once

// Tool calls of an Agent Client Protocol agent. The agent announces a call with "tool_call" and
// reports progress with "tool_call_update" updates that carry only what changed; the state keeps,
// per call id, every update merged into one object (a member replaced whole, null or absent members
// keeping the earlier value) until the call completes or fails. Each merge gives one item event
// whose body follows the call's kind: a file change, a command, or a generic tool.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "agent/model/request.hpp"
#include "agent/model/vocabulary.hpp"

namespace agent::acp {

class AcpState;

struct MergedToolCall {
  model::Item item;
  model::AgentEvent event;  // item started, updated or completed

  MergedToolCall(model::Item item, model::AgentEvent event);
  MergedToolCall(const MergedToolCall&);
  MergedToolCall(MergedToolCall&&) noexcept;
  MergedToolCall& operator=(const MergedToolCall&);
  MergedToolCall& operator=(MergedToolCall&&) noexcept;
  ~MergedToolCall();
};

// Merges one update (or the tool call of a permission request) into the state's tool calls.
MergedToolCall merge_tool_call(const boost::json::object& update, AcpState& state);

// The paths a tool call is shown with, as the agent wrote them: the diff entries' paths, the
// locations' paths, then rawInput's "path" (or "file_path"). Duplicates are kept. Automatic
// approval does not rely on these: it judges every path the call names (acp/permissions.hpp).
std::vector<std::string> raw_call_paths(const boost::json::value& call);
// The same paths as shown to the user (AcpState::relative).
std::vector<std::string> call_paths(const boost::json::value& call, const AcpState& state);

// One change per "diff" entry of a tool call's content, in order.
std::vector<model::FileChange> file_changes(const boost::json::array& content, const AcpState& state,
                                            model::FileChangeKind kind);

// Every line of `text` behind `prefix`, joined with line feeds (a final line break starts no line).
std::string pseudo_diff(char prefix, std::string_view text);

}  // namespace agent::acp

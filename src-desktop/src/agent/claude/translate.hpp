#pragma once

// The translation of the program's stream-JSON output. The pump parses each line and hands it to
// `translate` with the session's state; the result is an ordered list of what the line means:
// agent events and requests for the runtime, answers to the session's own control requests, and
// control responses to write back. The translator never writes to the program and never fails: a
// line it does not understand yields nothing, and a member that is missing or of the wrong type
// takes its default.
//
// Branches by the line's "type": control lines and permission prompts (permissions.hpp), "system"
// (session, compaction, denials, subagent tasks), "auth_status", "user" (replayed steer messages
// and tool results), "stream_event" and "assistant" (message blocks), "result" and
// "rate_limit_event" (turn ends, usage, limits).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "agent/claude/state.hpp"

namespace agent::claude {

std::vector<Translated> translate(const boost::json::value& line, ClaudeState& state);
std::vector<Translated> translate(const boost::json::object& line, ClaudeState& state);

// The subagent task a line produced inside a subagent belongs to: the task recorded for its
// "parent_tool_use_id", else that id itself; none for top-level lines.
std::optional<std::string> parent_task(const boost::json::object& line, const ClaudeState& state);

// The texts of a tool result's content array: text elements, and the "text" of object elements.
std::vector<std::string> result_text(const boost::json::array& content);

// The item id of a completed text or thinking block: the streamed block's id when one of that kind
// is open for this message (the one with the smallest index), else "{message}:c{n}".
std::string completed_block_id(ClaudeState& state, std::string_view message_id, StreamBlock::Kind kind);

// The cost of a turn as an information notice, when the result line reports a positive cost.
std::optional<model::AgentEvent::Notice> cost_notice(const boost::json::object& line);

}  // namespace agent::claude

#pragma once

// Turn items made from the program's tool uses: a command, a file change, a subagent, a web
// search, a plan, an MCP or other tool call. Items are created in progress; their results complete
// them later (translate.hpp). The same file changes serve the file-change approvals.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/model/request.hpp"
#include "agent/model/vocabulary.hpp"

namespace agent::claude {

struct ToolItem {
  model::Item item;
  std::optional<std::vector<model::PlanStep>> plan;  // a to-do list carried by the call
};

ToolItem tool_item(std::string tool_use_id, std::string_view tool, const boost::json::value& input,
                   std::string turn_id, std::optional<std::string> parent, std::uint64_t now_ms);

// The one change an edit tool's input describes (always kind modify), with a pseudo-diff.
std::vector<model::FileChange> file_changes(std::string_view tool, const boost::json::value& input);

// "-" lines of the edit's "old_string", then "+" lines of its "new_string"; empty when both are.
std::string edit_diff(const boost::json::value& edit);

// The marker before every line of the text (a "\r" before a line feed goes with it; a final line
// feed starts no extra line); the empty text stays empty.
std::string prefix_lines(char marker, std::string_view text);

}  // namespace agent::claude

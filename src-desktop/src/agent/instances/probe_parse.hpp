#pragma once

// Reading what the agent programs answer when probed: their version, sign-in state, account kind
// and plan. Pure functions over the programs' texts and JSON answers; each answers "unknown" or
// nothing rather than failing.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "agent/model/instance.hpp"

namespace agent::instances {

// The first white-space-separated word of a "--version" answer that begins with an ASCII digit.
std::optional<std::string> version_word(std::string_view answer);

// Whether the instance runs the Cursor agent: its executable, or without one the first word of its
// ACP command, ends in "cursor-agent".
bool runs_cursor_agent(const model::AgentInstance& instance);

// The command that asks the program whether and as whom it is signed in, its errors merged into
// its output; nothing for ACP agents other than Cursor's. `program` is the program text.
std::optional<std::string> auth_command(const model::AgentInstance& instance, std::string_view program);

// The Cursor agent's command that prints its plan.
std::string cursor_plan_command(std::string_view program);

// The sign-in state from a sign-in command's output (nothing: it gave none). Understands Cursor's
// and Claude Code's JSON forms and plain sentences ("Logged in as someone@example.com").
model::AgentAuthStatus parse_auth(const std::optional<std::string>& output);

// The sign-in state from Codex's answer to "account/read"; nothing when the answer is not of that
// form.
std::optional<model::AgentAuthStatus> codex_account(const boost::json::value& answer);

// "Cursor " and the plan tier from the Cursor agent's "about" output.
std::optional<std::string> cursor_plan(std::string_view output);

// `text` trimmed when it looks like an e-mail address (an "@", no white space).
std::optional<std::string> email(std::string_view text);

}  // namespace agent::instances

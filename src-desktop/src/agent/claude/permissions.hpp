#pragma once

// The program's permission prompts and the user's answers. The program runs with its permission
// prompts on the standard streams: before a tool that needs consent it writes a "can_use_tool"
// control request and waits for the control response. Most become requests for the user; a few are
// allowed at once (every tool but questions in full access, the app's own page tools always);
// hook callbacks are acknowledged and any other request is refused.
//
// A prompt stays open in the state's `permissions` until the user answers, the program withdraws
// it, or the session ends; removing it under the lock makes each prompt answerable once.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "agent/claude/state.hpp"
#include "agent/model/response.hpp"

namespace agent::claude {

// One control request line of the program: exactly one Translated (a request for the user, or a
// control response to write), or none for a request whose request_id is not a text (refused and
// logged: its answer is matched by that text, and no other id would reach it).
std::vector<Translated> translate_control_request(const boost::json::object& line, ClaudeState& state);

// The program withdraws a prompt ("control_cancel_request"): the matching open prompt is removed
// and reported closed; nothing when none matches.
std::vector<Translated> withdraw_permission(const boost::json::object& line, ClaudeState& state);

// The control response body that carries the user's answer.
boost::json::object encode_permission(std::string_view tool, const boost::json::value& input,
                                      const boost::json::value& suggestions, const model::RequestResponse& response);

// The object suggestions, each set to apply for the session only; other elements are dropped.
std::vector<boost::json::value> session_scoped(const boost::json::value& suggestions);

// Whether a question asks for something secret (a password, a token, a PIN...), judged from its
// header and text; the stored copy of such an answer is masked.
bool is_secret_question(std::string_view header, std::string_view question);

}  // namespace agent::claude

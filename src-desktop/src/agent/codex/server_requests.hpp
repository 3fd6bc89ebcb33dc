#pragma once

// The requests the Codex app server puts to the client while a turn runs (approvals, permission
// grants, questions, MCP elicitations), and the user's answers to them.
//
// accept_request turns a supported request into the agent request the runtime shows the user and
// keeps it pending in the session state under a request id of the form
// "{thread id}-{created at}-req-{n}"; an unsupported method answers nothing and the pump refuses it
// (-32601 "Not supported by this client." and a warning notice). encode_response gives the JSON-RPC
// result for an answer, or nothing when the method has no form for that decision (the answer is then
// an error "The user declined."). A pending request is answered at most once: the answer and Codex's
// withdrawal ("serverRequest/resolved") both take it out of the state, and the later finds nothing.

#include <optional>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "agent/adapter/output.hpp"
#include "agent/model/response.hpp"
#include "agent/model/vocabulary.hpp"

namespace agent::codex {

class PumpState;
struct PendingRpc;

inline constexpr std::int64_t not_supported_code = -32601;
inline constexpr std::string_view not_supported_message = "Not supported by this client.";
inline constexpr std::int64_t declined_code = -32000;
inline constexpr std::string_view declined_message = "The user declined.";

// The agent request for a supported method, stored as pending; nothing for any other method.
std::optional<adapter::IncomingRequest> accept_request(PumpState& state, std::string_view method,
                                                       const boost::json::value& rpc_id,
                                                       const boost::json::value& params);

// The warning shown when a request is refused.
model::AgentEvent unsupported_notice(std::string_view method);

// The JSON-RPC result that carries `answer` for the pending request, or nothing.
std::optional<boost::json::value> encode_response(const PendingRpc& request, const model::RequestResponse& answer);

}  // namespace agent::codex

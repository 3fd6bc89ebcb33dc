#pragma once

// What the Codex adapter writes to the Codex program's app server, apart from answers to its
// requests: the launch arguments, the parameters of initialize, thread/start (and thread/resume),
// turn/start and turn/steer, and the readings of the answers that decide a session's model and a
// failed turn start. Plain functions over values, so that every parameter can be checked without a
// process; the session (session.hpp) sends them.
//
// The permission mode travels with every thread and turn start, by this table:
//
//   mode               approvalPolicy  sandbox             sandboxPolicy     approvalsReviewer
//   approval_required  untrusted       read-only           readOnly          user
//   auto_accept_edits  on-request      workspace-write     workspaceWrite    user
//   auto               on-request      workspace-write     workspaceWrite    auto_review
//   full_access        never           danger-full-access  dangerFullAccess  user

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "agent/attachments/attachments.hpp"
#include "agent/browser/mcp_server.hpp"
#include "agent/engine/contract/provider.hpp"
#include "agent/model/models.hpp"

namespace agent::codex {

struct ModePolicy {
  std::string_view approval_policy;
  std::string_view sandbox;         // thread start
  std::string_view sandbox_policy;  // the "type" of a turn start's "sandboxPolicy"
  std::string_view approvals_reviewer;
};

ModePolicy mode_policy(model::RuntimeMode mode);

// "priority" when the option "speed" is exactly "fast", else "default".
std::string_view service_tier(const model::ModelSelection& selection);

// "app-server", then "-c" and one override per override text of each tool server, in order.
std::vector<std::string> app_server_args(std::span<const browser::McpServerSpec> servers);

// {"clientInfo": {"name": "vantrel", "title": "Vantrel", "version"}, "capabilities": {"experimentalApi": true}}
boost::json::object initialize_params(std::string_view version);

// thread/start; thread/resume adds "threadId".
boost::json::object thread_start_params(std::string_view cwd, model::RuntimeMode mode,
                                        const model::ModelSelection& selection);

// The text (when not empty), then each image by its saved path.
boost::json::array turn_input(std::string_view text, std::span<const attachments::TurnImage> images);

// turn/start. `standing_context` (the session's guidance) goes in "additionalContext" when not empty.
boost::json::object turn_start_params(std::string_view thread_id, std::string_view text,
                                      std::span<const attachments::TurnImage> images, model::RuntimeMode mode,
                                      const model::ModelSelection& selection, std::string_view standing_context);

boost::json::object turn_steer_params(std::string_view thread_id, std::string_view expected_turn_id,
                                      std::string_view text, std::span<const attachments::TurnImage> images);

boost::json::object turn_interrupt_params(std::string_view thread_id, std::string_view turn_id);
boost::json::object rename_params(std::string_view thread_id, std::string_view name);

// The requested selection with the model and "effort" the thread start answered, when it answered
// them as texts.
model::ModelSelection effective_selection(model::ModelSelection requested, const boost::json::value& thread_result);

// A turn's selection completed from the session's: its model when the turn names none, and the
// session's "effort" when the turn has none.
model::ModelSelection completed_selection(model::ModelSelection turn, const model::ModelSelection& session);

// Whether an error (or an error's data) says Codex is not signed in: "codexErrorInfo" is
// "unauthorized", or an object one of whose member values is an object with "httpStatusCode" 401.
bool is_sign_in_error(const boost::json::value& error);

// What a failed turn/start leaves for the runtime: a sign-in failure, else a usage-limit failure
// (with the reset time of `rate_limits`, the session's latest snapshot), else nothing.
std::optional<engine::contract::ProviderFailure> turn_start_failure(const std::string& message,
                                                                    const boost::json::value& data,
                                                                    const boost::json::value& rate_limits);

}  // namespace agent::codex

#pragma once

// Permission requests of an Agent Client Protocol agent ("session/request_permission"): answered at
// once when the thread's runtime mode allows the tool automatically, otherwise put to the user and
// kept open until the user answers, the turn ends or the turn is interrupted. Whoever takes a
// request out of the state's pending map answers it, so the agent gets exactly one answer.
//
// Automatic approval trusts no path the agent names, and it looks at every one: the diff and
// location paths and each member of the tool's input, at any depth, whose key names a file or a
// folder ("path", "file_path", "destination", "paths", "cwd", "dir", ...). Each is resolved on the
// file system (the canonical form of its longest existing prefix, the rest free of "..") and must
// lie inside the canonical session folder, so neither "..", an absolute path elsewhere nor a
// symbolic link out of the folder passes without the user; a relative path must also stay inside
// when counted from a working folder the input names. A read, edit, move or delete that names no
// path at all goes to the user as well; a search or a thought that names none looks in the folder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "agent/acp/state.hpp"
#include "agent/adapter/output.hpp"
#include "agent/model/response.hpp"
#include "agent/model/vocabulary.hpp"

namespace agent::acp {

// What to do with one permission request.
struct PermissionStep {
  std::optional<model::AgentEvent> tool_event;  // the request's tool call as an item event; sent first
  // Answer the agent now with this result ({"outcome": ...}); null when the user is asked.
  boost::json::value answer;
  // The user request, already pending in the state under its id.
  std::optional<adapter::IncomingRequest> request;

  PermissionStep();
  PermissionStep(const PermissionStep&);
  PermissionStep(PermissionStep&&) noexcept;
  PermissionStep& operator=(const PermissionStep&);
  PermissionStep& operator=(PermissionStep&&) noexcept;
  ~PermissionStep();
};

// Decides a "session/request_permission" with JSON-RPC id `rpc_id` and `params`.
PermissionStep translate_permission(const boost::json::value& rpc_id, const boost::json::value& params,
                                    AcpState& state);

// The options of a request that an answer can choose from: those with a text optionId.
std::vector<PermissionOption> pending_options(const boost::json::value& options);

// The inner outcome for an answer: {"outcome": "selected", "optionId": id} for the option the
// decision picks, else {"outcome": "cancelled"}.
boost::json::object encode_outcome(const std::vector<PermissionOption>& options, const model::RequestResponse& answer);

// The result written for a cancelled request: {"outcome": {"outcome": "cancelled"}}.
boost::json::value cancelled_result();

// How far a path may reach: strictly inside the session folder, or the folder itself too (a
// search or a read of the whole folder, a command's working folder).
enum class Reach : std::uint8_t { beneath, folder_or_beneath };

// Whether `path` (absolute, or relative to the session folder) resolves to a place inside the
// canonical session folder, as `reach` allows. A path a tool could read another way ("~/..." that
// a shell would expand, one holding a NUL byte) never does.
bool resolves_inside(std::string_view path, const AcpState& state, Reach reach = Reach::beneath);

}  // namespace agent::acp

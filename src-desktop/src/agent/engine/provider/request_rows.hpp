#pragma once

// The engine rows of an agent's requests: a request put to the user becomes a waiting node, a
// pending runtime request and its turn item (and, when the agent's turn waits on it, the run
// waiting); a request the agent withdrew is cancelled and its item and node completed. Pure: the
// session reader commits what these build under the thread's lock.

#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/contract/observation.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/request.hpp"
#include "agent/engine/time.hpp"
#include "agent/model/request.hpp"

namespace agent::engine::provider {

// The session whose requests are recorded.
struct RequestSession {
  std::string_view provider_session_id;
  std::string_view provider_thread_id;
  std::string_view driver;
};

// "runtime-request:provider-session:<session>:native-request:<agent's id>" (parts percent-encoded).
std::string runtime_request_id(std::string_view provider_session_id, std::string_view native_request_id);
// The runtime request id of every request of the session starts with this (it ends with ":").
std::string runtime_request_prefix(std::string_view provider_session_id);

contract::RuntimeRequestKind request_kind(const model::RequestBody& body) noexcept;

// The rows of a request from the agent (`native_id` is its own id). Nothing without a current run or
// when that run has no root node; only the item's body when the request was recorded before.
std::vector<contract::Observation> request_rows(const contract::ThreadProjection& projection,
                                                const RequestSession& session, std::string_view native_id,
                                                const contract::RequestDetail& detail, time::DateTimeUtc now);

// The rows of a request the agent withdrew; nothing unless it is still pending.
std::vector<contract::Observation> withdrawn_request_rows(const contract::ThreadProjection& projection,
                                                          std::string_view provider_session_id,
                                                          std::string_view native_id, time::DateTimeUtc now);

}  // namespace agent::engine::provider

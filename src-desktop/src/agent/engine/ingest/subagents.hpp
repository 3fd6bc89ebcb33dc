#pragma once

// Subagents and background tasks of an agent program: one Subagent record (with its execution node)
// per subagent, kept from whichever report comes first, task events or call items; and the provider
// thread's list of pending background tasks.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/run.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/contract/turn_item.hpp"
#include "agent/engine/ingest/ingested.hpp"
#include "agent/engine/time.hpp"
#include "agent/model/vocabulary.hpp"

namespace agent::engine::ingest::subagents {

// "node:provider-thread:<provider thread id>:subagent:<key>": the subagent's id and its node's.
std::string subagent_id(std::string_view provider_thread_id, std::string_view key);
// "thread:provider-thread:<provider thread id>:subagent:<key>": its child thread.
std::string child_thread_id(std::string_view provider_thread_id, std::string_view key);

contract::WorkStatus task_status(agent::model::SubagentTask::Status status) noexcept;
contract::ExecutionNodeStatus node_status(contract::WorkStatus status) noexcept;

// The first subagent whose id derives from `key`, or whose native task id is `key`.
const contract::Subagent* known(std::span<const contract::Subagent> subagents, std::string_view provider_thread_id,
                                std::string_view key);

// The subagent's node under the run's root node; nothing when the run has no root node.
std::optional<contract::ExecutionNode> node(const contract::ThreadProjection& projection, const Session& session,
                                            const contract::Run& run, const contract::Subagent& subagent,
                                            std::optional<std::string_view> native_item_id);

// Absent for no value and for null; a string as itself; any other value as its compact JSON text.
std::optional<std::string> text(const std::optional<boost::json::value>& value);

// The tasks whose id is not `task_id`, in order.
std::vector<contract::PendingBackgroundTask> background(std::span<const contract::PendingBackgroundTask> tasks,
                                                        std::string_view task_id);

// A task event (started or updated) in the current run: subagent rows, or the provider thread's
// background list.
Ingested task_event(const contract::ThreadProjection& projection, const Session& session,
                    const agent::model::SubagentTask& task, time::DateTimeUtc now);

// The subagent record, node rows and item body of a subagent call item in `run`.
struct Call {
  contract::SubagentBody body;
  std::vector<contract::DomainEventBody> rows;
};
Call call_item(const contract::ThreadProjection& projection, const Session& session, const contract::Run& run,
               const agent::model::Item& item, const agent::model::item_body::Subagent& call, time::DateTimeUtc now);

}  // namespace agent::engine::ingest::subagents

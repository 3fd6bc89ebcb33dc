#pragma once

// Commands of the agent instances: the configured agent programs (listed, saved, removed), their
// probes (installed, version, sign-in, newer version published), the update of a program, and the
// model catalogues an instance offers in an open repository or in a chat thread's worktree.
//
// Every body takes the application state and plain values; `core` must outlive the awaited call.
// The instance list, the probes and the update belong to the agent services; the bodies resolve
// what the call names and hand it over. Where the state has a quota service, the instance's usage-quota
// account follows: an instance removed, or saved with another quota provider than before, is no longer
// tracked (account, tokens and pending sign-ins gone); a probe records the account its program is
// signed in to; each sends "agent-quota-updated" (a save and a removal always, a probe when the
// account changed).
//
// A model catalogue is read by starting the agent program in the folder; the folder must still be
// an open repository when the program is about to start (asked once, by the agent services, under
// their own lock), so a repository closed or being removed meanwhile starts nothing. The bodies hold
// no lock of their own across a wait.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/model/instance.hpp"
#include "agent/model/models.hpp"
#include "commands/core.hpp"
#include "commands/router.hpp"
#include "shell/app.hpp"

namespace commands {

// What every body answers when the state was built without the agent services.
inline constexpr std::string_view agents_not_started_text = "The agent services have not started.";

// --- Instances ---------------------------------------------------------------------------------------

// The configured instances in stored order, the built-in ones included.
std::expected<std::vector<agent::model::AgentInstance>, std::string> list_agent_instances(const Core& core);

// Validates, normalises and stores the instance (a blank id gets a generated one) and answers it as
// stored. A file that cannot be written answers its text; the change stays in memory.
boost::asio::awaitable<std::expected<agent::model::AgentInstance, std::string>> save_agent_instance(
    const Core& core, const shell::App& app, agent::model::AgentInstance instance);

// Removes a user-made instance: "Unknown agent instance.", "A built-in instance can be disabled,
// not removed." or the text of a failed write otherwise.
boost::asio::awaitable<std::expected<void, std::string>> remove_agent_instance(const Core& core,
                                                                               const shell::App& app,
                                                                               std::string instance_id);

// Probes the instance's program; a program that is missing or does not answer is a status, not a
// failure. The status is what a later update works from.
boost::asio::awaitable<std::expected<agent::model::AgentInstanceStatus, std::string>> probe_agent_instance(
    const Core& core, const shell::App& app, std::string instance_id);

// Updates the instance's program as its last probe found it installed. The failure is the reason
// word; a body without agent services answers "failed".
boost::asio::awaitable<std::expected<agent::model::AgentUpdateResult, agent::model::AgentUpdateError>>
update_agent_instance(const Core& core, std::string instance_id);

// --- Model catalogues --------------------------------------------------------------------------------

// The models of the instance, read in the open repository at `path`.
boost::asio::awaitable<std::expected<std::vector<agent::model::ModelDescriptor>, std::string>> list_instance_models(
    const Core& core, std::string instance_id, std::string path);

// The models of the instance (not necessarily the thread's own), read in the worktree of a live
// chat thread. Every read is fresh; the front end's `refresh` flag changes nothing.
boost::asio::awaitable<std::expected<std::vector<agent::model::ModelDescriptor>, std::string>> list_agent_models(
    const Core& core, std::string thread_id, std::string instance_id, std::optional<bool> refresh);

void register_agents_instances(Router& router);

}  // namespace commands

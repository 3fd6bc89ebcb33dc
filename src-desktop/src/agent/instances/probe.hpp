#pragma once

// Probing one configured agent instance: whether its program is installed and answers, which
// version it reports, and whether and as whom the program itself is signed in, with a short label
// for the kind of account (plan, API key, cloud provider).
//
// A probe never changes anything: it runs the program's own read-only commands in the login shell
// (agent/instances/shell.hpp) or, for Codex, asks its app server over JSON-RPC. No failure is
// reported as such: each degrades to "not installed" (with a message for the user), to no version,
// or to the sign-in state "unknown". Probes of different instances are independent.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "agent/model/instance.hpp"
#include "base/clock.hpp"

namespace agent::instances {

struct ProbeTimings {
  std::chrono::milliseconds version = std::chrono::seconds(15);  // "--version"
  std::chrono::milliseconds sign_in = std::chrono::seconds(20);  // each sign-in or plan command
  std::chrono::milliseconds account = std::chrono::seconds(20);  // Codex's app-server exchange, in all
};

struct ProbeSettings {
  std::string app_version;  // what the Codex app server is told in "initialize"
  ProbeTimings timings;
};

// The instance's status: "models" empty and no update advisory (the update check adds it); `clock`
// dates the check and must outlive it.
boost::asio::awaitable<model::AgentInstanceStatus> probe(model::AgentInstance instance, ProbeSettings settings,
                                                         const base::Clock& clock);

// Codex's answer to "account/read", asked of its app server started through the login shell; the
// server is killed with its process group afterwards, whatever the outcome. Nothing when it does not
// start, answers an error, or takes longer than `limit` in all.
boost::asio::awaitable<std::optional<boost::json::value>> codex_account(model::AgentInstance instance,
                                                                        std::string app_version,
                                                                        std::chrono::milliseconds limit);

}  // namespace agent::instances

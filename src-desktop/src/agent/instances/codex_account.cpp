#include <boost/json/value.hpp>

#include "agent/instances/probe.hpp"

namespace agent::instances {

// TODO(rpc): ask the app server once the JSON-RPC connection is implemented.
boost::asio::awaitable<std::optional<boost::json::value>> codex_account(model::AgentInstance, std::string,
                                                                        std::chrono::milliseconds) {
  co_return std::nullopt;
}

}  // namespace agent::instances

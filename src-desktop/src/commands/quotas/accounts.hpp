#pragma once

// The quota service's own account commands: the list of stored quota accounts, and the end of an
// instance's quota tracking (its pending sign-ins ended, its tokens and account removed, under the
// refresh lock), after which the windows receive the new list as "agent-quota-updated".

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/model/quota.hpp"
#include "commands/core.hpp"
#include "commands/router.hpp"
#include "shell/app.hpp"

namespace commands {

// Every stored account, in stored order.
std::expected<std::vector<agent::model::QuotaAccount>, std::string> list_quota_accounts(const Core& core);

// Stops tracking the instance; the event goes out only on success. The failure's text otherwise
// (a credentials file that could not be removed changes nothing else).
boost::asio::awaitable<std::expected<void, std::string>> disable_quota_tracking(const Core& core,
                                                                                const shell::App& app,
                                                                                std::string instance_id);

void register_quotas_accounts(Router& router);

}  // namespace commands

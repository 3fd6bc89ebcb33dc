#pragma once

// The quota service's sign-in commands after the start (commands/agents/quota_login.hpp): the finish
// that waits for the provider and answers the stored account, a code the user pasted for a running
// Claude finish, and the cancel. Only a finish that stored an account sends "agent-quota-updated".

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/model/quota.hpp"
#include "commands/core.hpp"
#include "commands/router.hpp"
#include "shell/app.hpp"

namespace commands {

// Ends the session, pending or running; an unknown id is no failure.
void cancel_quota_login(const Core& core, std::string session_id);

// Hands the code to the session's running Claude finish, or "The sign-in session ended. Start
// again.".
std::expected<void, std::string> submit_quota_login_code(const Core& core, std::string session_id, std::string code);

// The instance's account as the first refresh after the sign-in left it (also when that reading
// failed), after the event with every account; the sign-in's failure text otherwise.
boost::asio::awaitable<std::expected<agent::model::QuotaAccount, std::string>> finish_quota_login(
    const Core& core, const shell::App& app, std::string session_id, std::optional<std::string> code);

void register_quotas_login(Router& router);

}  // namespace commands

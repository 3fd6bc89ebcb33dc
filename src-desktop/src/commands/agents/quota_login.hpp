#pragma once

// The start of a usage-quota sign-in, as the agent commands offer it: the instance is looked up among
// the configured ones (the built-ins included) and handed to the quota service, which opens the
// provider's page with the application's opener. The rest of the sign-in (finish, pasted code,
// cancel) is the quota commands' (commands/quotas/login.hpp).

#include <expected>
#include <string>

#include "agent/quota/signin.hpp"
#include "commands/core.hpp"
#include "commands/router.hpp"

namespace commands {

// The session the front end finishes later, or why none started: "This provider is not
// configured." for an id no configured instance has, else the quota service's refusal.
std::expected<agent::quota::LoginStart, std::string> start_quota_login(const Core& core, std::string instance_id);

void register_agents_quota_login(Router& router);

}  // namespace commands

#pragma once

// The usage-quota commands of the agent family and the background refresh: `refresh_quota` (every
// account, or one instance's, read again because the user asked), the loop that refreshes every
// account at start-up and then 300 s after the end of each pass, and the one sender of
// "agent-quota-updated", which every command that changes the accounts uses.
//
// Refreshes, tracking disables and the identity step of a probe are serialised by the quota
// service's refresh lock: a `refresh_quota` issued during a loop pass runs after it. The loop has no
// stop signal: it is a detached task of the application's runtime and ends with it. Between passes
// it holds the application only weakly, and no exit step waits for a pass.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "agent/model/quota.hpp"
#include "commands/answer.hpp"
#include "commands/args.hpp"
#include "commands/core.hpp"
#include "commands/router.hpp"
#include "shell/app.hpp"

namespace commands {

// What every quota body answers when the state was built without the quota service.
inline constexpr std::string_view quota_not_started_text = "The quota service has not started.";

struct QuotaLoopTimings {
  std::chrono::milliseconds every = std::chrono::seconds(300);  // from the end of one pass to the next
};

// Sends "agent-quota-updated" with the accounts to every window; a failure to send is ignored.
void send_quota_updated(const shell::App& app, const std::vector<agent::model::QuotaAccount>& accounts);

// Every stored account after refreshing all of them, or only the instance's; the event goes out with
// the same list. Fails only without a quota service. A remote browser's "instanceId" that is not a
// string refreshes every account.
boost::asio::awaitable<std::expected<std::vector<agent::model::QuotaAccount>, std::string>> refresh_quota(
    const Core& core, const shell::App& app, LenientText instance_id);

// Starts the refresh loop as a detached task on the application's runtime and returns at once. A
// pass with no stored account refreshes nothing and sends nothing.
void start_quota_refresh_loop(const shell::App& app, QuotaLoopTimings timings = {});

// Quota accounts through the writer of their own unit, a failure as its text.
struct QuotaAnswer {
  template <class T>
  shell::Answer operator()(const std::expected<T, std::string>& outcome) const {
    if (!outcome) return fail(outcome.error());
    if constexpr (std::is_void_v<T>) {
      return ok();
    } else {
      return agent::model::to_value(*outcome);
    }
  }
};

void register_agents_quota(Router& router);

}  // namespace commands

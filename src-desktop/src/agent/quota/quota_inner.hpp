#pragma once

// The state behind every Quota handle (quota.hpp), for the parts of the service that work on it.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/quota.hpp"
#include "agent/quota/quota.hpp"
#include "agent/quota/signin.hpp"
#include "agent/quota/usage.hpp"
#include "runtime/sync.hpp"

namespace agent::quota {

struct Inner {
  Inner(std::filesystem::path data_dir, std::shared_ptr<const http::Client> client, runtime::Runtime& runtime,
        QuotaOptions options)
      : data_dir(std::move(data_dir)),
        client(std::move(client)),
        runtime(runtime),
        providers(std::move(options.providers)),
        clock(options.clock),
        timings(options.timings),
        probe(std::move(options.probe)),
        sign_in_timings(options.sign_in) {
    end_sign_ins = [this](std::string_view instance_id) { sign_ins.cancel_instance(instance_id); };
  }

  const std::filesystem::path data_dir;
  const std::shared_ptr<const http::Client> client;
  runtime::Runtime& runtime;
  const ProviderSettings providers;
  const base::Clock& clock;
  const QuotaTimings timings;
  // Asks an agent program which account it uses; empty: the default probe.
  const Prober probe;
  const SignInTimings sign_in_timings;

  // The accounts in stored order, and why the file may not be written (an unreadable file that
  // could not be moved aside).
  mutable std::mutex accounts_mutex;
  std::vector<model::QuotaAccount> accounts;
  std::optional<std::string> file_kept;
  std::optional<std::filesystem::path> set_aside;

  // Taken before the account list's mutex, never after it.
  runtime::AsyncMutex refresh_lock;

  // The sign-ins under way; their mutex is taken after the refresh lock, never before it.
  oauth::LoginSessions sign_ins;
  // Ends every sign-in of an instance, pending or running; called by `disable` under the refresh
  // lock.
  std::function<void(std::string_view instance_id)> end_sign_ins;

  claude::UsageCache claude_cache;

  oauth::UsageContext usage_context() {
    return {.providers = providers,
            .client = *client,
            .runtime = runtime,
            .clock = clock,
            .claude_cache = claude_cache,
            .claude_timings = {.fresh = timings.claude_fresh, .pause = timings.claude_pause}};
  }

  // Writes the list, unless the file must be kept; call with `accounts_mutex` held.
  std::expected<void, std::string> write_locked() const;
};

}  // namespace agent::quota

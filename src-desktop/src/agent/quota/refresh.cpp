// Bringing the stored quota accounts up to date (Quota::refresh) and recording which account an
// agent program is signed in to (Quota::observe_cli_identity). Both hold the refresh lock from
// start to end, so they never overlap each other, a disable or the storing step of a sign-in.

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/instances/instances_file.hpp"
#include "agent/instances/probe.hpp"
#include "agent/quota/credentials.hpp"
#include "agent/quota/identity.hpp"
#include "agent/quota/quota.hpp"
#include "agent/quota/quota_inner.hpp"
#include "agent/quota/tokens_exchange.hpp"
#include "agent/quota/usage.hpp"
#include "base/epoch.hpp"
#include "base/text.hpp"
#include "runtime/on_strand.hpp"
#include "runtime/runtime.hpp"

namespace agent::quota {

namespace {

namespace asio = boost::asio;
using credentials::Credentials;
using model::AgentInstance;
using model::AgentInstanceStatus;
using model::QuotaAccount;
using model::QuotaProvider;
using Reading = std::expected<oauth::QuotaReading, std::string>;

// Whether the tokens are renewed before they are used: they can be (a refresh token), and they
// expire within the provider's margin or have expired already.
bool renew_first(const Credentials& tokens, QuotaProvider provider, UtcTime now) {
  if (!tokens.refresh_token || !tokens.expires_at) return false;
  const auto limit = add_seconds(now, renewal_margin(provider).count());
  return !limit || *tokens.expires_at <= *limit;
}

asio::awaitable<std::expected<Credentials, std::string>> renew_tokens(Inner& inner, const std::string& instance_id,
                                                                     const Credentials& tokens,
                                                                     QuotaProvider provider) {
  const TokenContext context{
      .runtime = inner.runtime, .client = *inner.client, .settings = inner.providers, .clock = inner.clock};
  auto renewing = oauth::renew(context, inner.data_dir, instance_id, tokens, provider);
  auto renewed = co_await std::move(renewing);
  co_return renewed;
}

// The stored tokens of an account, or why there are none.
using Loaded = std::expected<Credentials, std::string>;

// Runs `work` (which may throw) and then loads the tokens of `next_id` on one trip to the blocking
// pool: each trip costs two thread wake-ups, paid once per account instead of twice.
template <class F>
asio::awaitable<Loaded> then_load(Inner& inner, F work, const std::string& next_id) {
  auto running = inner.runtime.spawn_blocking([&]() -> Loaded {
    try {
      work();
    } catch (...) {
      // The work's own failure is its caller's to ignore; the load still happens.
    }
    return credentials::load(inner.data_dir, next_id);
  });
  auto loaded = co_await std::move(running);
  if (!loaded) co_return std::unexpected(loaded.error().message());
  co_return std::move(*loaded);
}

asio::awaitable<Loaded> load_tokens(Inner& inner, const std::string& instance_id) {
  auto loading = then_load(inner, [] {}, instance_id);
  auto loaded = co_await std::move(loading);
  co_return loaded;
}

// One account's usage with its stored tokens, renewed first when they are about to expire, and
// once more when the provider calls them expired although they were not due.
asio::awaitable<Reading> read_account(std::shared_ptr<Inner> inner, std::string instance_id, QuotaProvider provider,
                                      Loaded loaded, bool force) {
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  Credentials tokens = std::move(*loaded);

  if (renew_first(tokens, provider, utc_time(inner->clock.system_now()))) {
    auto renewing = renew_tokens(*inner, instance_id, tokens, provider);
    auto renewed = co_await std::move(renewing);
    if (!renewed) co_return std::unexpected(std::move(renewed.error()));
    tokens = std::move(*renewed);
  }

  const oauth::UsageContext context = inner->usage_context();
  auto reading = oauth::read_quota(context, tokens, provider, force);
  auto read = co_await std::move(reading);
  if (read || !tokens.refresh_token || read.error().find("expired") == std::string::npos) co_return read;

  auto renewing = renew_tokens(*inner, instance_id, tokens, provider);
  auto renewed = co_await std::move(renewing);
  if (!renewed) co_return std::unexpected(std::move(renewed.error()));
  auto again = oauth::read_quota(context, *renewed, provider, force);
  auto second = co_await std::move(again);
  co_return second;
}

// The agent program's own status, when the account has a configured instance.
asio::awaitable<std::optional<AgentInstanceStatus>> probe_program(std::shared_ptr<Inner> inner,
                                                                  std::optional<AgentInstance> instance) {
  if (!instance) co_return std::nullopt;
  if (inner->probe) {
    auto probing = inner->probe(std::move(*instance));
    auto status = co_await std::move(probing);
    co_return status;
  }
  auto probing = instances::probe(std::move(*instance), {}, inner->clock);
  auto status = co_await std::move(probing);
  co_return status;
}

// The reading and the probe at the same time, both awaited (on one strand, as `&&` needs). Without
// an instance there is nothing to probe, and the reading runs where the caller does.
asio::awaitable<std::tuple<Reading, std::optional<AgentInstanceStatus>>> read_and_probe(
    std::shared_ptr<Inner> inner, const QuotaAccount& account, Loaded tokens, std::optional<AgentInstance> instance,
    bool force) {
  auto reading = read_account(inner, account.instance_id, account.provider, std::move(tokens), force);
  if (!instance) {
    Reading read = co_await std::move(reading);
    co_return std::tuple{std::move(read), std::optional<AgentInstanceStatus>()};
  }
  using namespace asio::experimental::awaitable_operators;
  auto both = [](asio::awaitable<Reading> reading, asio::awaitable<std::optional<AgentInstanceStatus>> probing)
      -> asio::awaitable<std::tuple<Reading, std::optional<AgentInstanceStatus>>> {
    co_return co_await (std::move(reading) && std::move(probing));
  };
  auto running = runtime::on_strand(both(std::move(reading), probe_program(inner, std::move(instance))));
  auto outcome = co_await std::move(running);
  co_return outcome;
}

// The first configured instance of the account's id that still has the account's provider.
std::optional<AgentInstance> instance_of(const QuotaAccount& account, const std::vector<AgentInstance>& instances) {
  const auto found = std::ranges::find_if(instances, [&](const AgentInstance& instance) {
    return instance.id == account.instance_id && provider_of(instance) == account.provider;
  });
  if (found == instances.end()) return std::nullopt;
  return *found;
}

// Whether `instance` is configured exactly so, read afresh from the instances file: a probe of an
// instance edited or removed while it ran says nothing about the account.
asio::awaitable<bool> still_configured(Inner& inner, const AgentInstance& instance) {
  auto loading = inner.runtime.spawn_blocking([&] { return instances::load(inner.data_dir); });
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return false;
  co_return std::ranges::find(*loaded, instance) != loaded->end();
}

// Stores the account off the async threads (the file is written under the list's lock); whether
// the file was written.
asio::awaitable<bool> store_account(const Quota& quota, QuotaAccount account) {
  auto storing = quota.inner()->runtime.spawn_blocking([&] { return quota.store(std::move(account)); });
  auto stored = co_await std::move(storing);
  co_return stored && *stored;
}

// The account as a reading leaves it: fresh windows and identity, or the failure beside the old
// windows.
QuotaAccount after_reading(QuotaAccount account, Reading reading, std::uint64_t now_ms) {
  if (reading) {
    account.windows = std::move(reading->windows);
    account.identity = merge_identity(account.identity, reading->identity);
    account.status = model::QuotaStatus::ready;
    account.updated_at_ms = now_ms;
    account.last_error.reset();
  } else {
    account.status = failure_status(reading.error(), !account.windows.empty());
    account.last_error = std::move(reading.error());
  }
  return account;
}

// Refreshes `chosen` with its loaded tokens; then, when `next_id` is given, the tokens of that
// account, loaded once this one is stored.
asio::awaitable<std::optional<Loaded>> refresh_account(Quota quota, QuotaAccount chosen, Loaded tokens,
                                                       const std::vector<AgentInstance>& instances, bool force,
                                                       const std::string* next_id) {
  const std::shared_ptr<Inner> inner = quota.inner();
  std::optional<AgentInstance> instance = instance_of(chosen, instances);
  auto running = read_and_probe(inner, chosen, std::move(tokens), instance, force);
  auto outcome = co_await std::move(running);
  auto& [reading, probed] = outcome;

  // Disabled meanwhile (by nothing that holds the lock, but the list is open to every writer).
  std::optional<QuotaAccount> stored = quota.account(chosen.instance_id);
  if (!stored) {
    if (next_id == nullptr) co_return std::nullopt;
    auto loading = load_tokens(*inner, *next_id);
    auto loaded = co_await std::move(loading);
    co_return loaded;
  }
  QuotaAccount updated =
      after_reading(std::move(*stored), std::move(reading), base::epoch_ms(inner->clock.system_now()));
  if (probed) {
    auto checking = still_configured(*inner, *instance);
    const bool configured = co_await std::move(checking);
    if (configured) record_cli_identity(updated, *probed);
  }
  // The account in memory holds the outcome even when the file cannot be written.
  if (next_id == nullptr) {
    auto storing = store_account(quota, std::move(updated));
    co_await std::move(storing);
    co_return std::nullopt;
  }
  auto storing = then_load(*inner, [&] { (void)quota.store(std::move(updated)); }, *next_id);
  auto loaded = co_await std::move(storing);
  co_return loaded;
}

asio::awaitable<std::vector<QuotaAccount>> refresh_in(Quota quota, std::optional<std::string> only,
                                                      std::vector<AgentInstance> instances, bool force) {
  const std::shared_ptr<Inner> inner = quota.inner();
  auto locking = inner->refresh_lock.lock();
  const auto held = co_await std::move(locking);
  std::vector<QuotaAccount> chosen = quota.accounts();
  if (only) std::erase_if(chosen, [&](const QuotaAccount& account) { return account.instance_id != *only; });
  if (chosen.empty()) co_return quota.accounts();
  auto loading = load_tokens(*inner, chosen.front().instance_id);
  Loaded tokens = co_await std::move(loading);
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const std::string* next_id = i + 1 < chosen.size() ? &chosen[i + 1].instance_id : nullptr;
    auto refreshing = refresh_account(quota, std::move(chosen[i]), std::move(tokens), instances, force, next_id);
    std::optional<Loaded> next = co_await std::move(refreshing);
    if (next) tokens = std::move(*next);
  }
  co_return quota.accounts();
}

asio::awaitable<bool> observe_in(Quota quota, AgentInstance instance, AgentInstanceStatus status) {
  const std::shared_ptr<Inner> inner = quota.inner();
  auto locking = inner->refresh_lock.lock();
  const auto held = co_await std::move(locking);
  auto checking = still_configured(*inner, instance);
  const bool configured = co_await std::move(checking);
  if (!configured) co_return false;
  std::optional<QuotaAccount> account = quota.account(instance.id);
  if (!account || provider_of(instance) != account->provider) co_return false;
  if (!record_cli_identity(*account, status)) co_return false;
  auto storing = store_account(quota, std::move(*account));
  const bool stored = co_await std::move(storing);
  co_return stored;
}

}  // namespace

std::chrono::seconds renewal_margin(QuotaProvider provider) {
  switch (provider) {
    case QuotaProvider::claude:
      return std::chrono::hours(4);
    case QuotaProvider::codex:
      return std::chrono::minutes(30);
    case QuotaProvider::cursor:
      return std::chrono::seconds(0);
  }
  return std::chrono::seconds(0);
}

model::QuotaStatus failure_status(std::string_view error, bool has_windows) {
  const std::string lowered = base::lower_ascii(error);
  for (std::string_view asks : {"sign in", "login", "expired"}) {
    if (lowered.find(asks) != std::string::npos) return model::QuotaStatus::needs_login;
  }
  return has_windows ? model::QuotaStatus::stale : model::QuotaStatus::error;
}

bool record_cli_identity(QuotaAccount& account, const AgentInstanceStatus& status) {
  if (status.instance_id != account.instance_id) return false;
  if (status.auth.state != model::AgentAuthState::authenticated || !status.auth.email) return false;
  if (account.cli_identity && account.cli_identity->checked_at_ms > status.checked_at_ms) return false;
  auto email = normalize_email(*status.auth.email);
  if (!email) return false;
  model::QuotaCliIdentity seen{.email = std::move(*email), .checked_at_ms = status.checked_at_ms};
  if (account.cli_identity == seen) return false;
  account.cli_identity = std::move(seen);
  return true;
}

asio::awaitable<std::vector<QuotaAccount>> Quota::refresh(std::optional<std::string> only,
                                                          std::vector<AgentInstance> instances, bool force) const {
  return refresh_in(*this, std::move(only), std::move(instances), force);
}

asio::awaitable<bool> Quota::observe_cli_identity(AgentInstance instance, AgentInstanceStatus status) const {
  return observe_in(*this, std::move(instance), std::move(status));
}

}  // namespace agent::quota

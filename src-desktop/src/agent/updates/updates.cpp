/*
 * Implements the update service on one `State` that every copy of the handle shares through a
 * shared pointer. `check` probes the instance, resolves its installation, looks up the latest
 * version through the cache, attaches the advisory and records the result. `latest` answers from
 * the cache, or from the npm registry over HTTP on the blocking pool, or from `brew info` through
 * the login shell. `update` requires an earlier record, resolves the installation again, runs its
 * action, drops the cached version and checks again.
 */
#include "agent/updates/updates.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "agent/updates/advisory.hpp"
#include "agent/updates/latest.hpp"
#include "agent/updates/resolve.hpp"
#include "agent/updates/run.hpp"
#include "http/client.hpp"
#include "base/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace agent::updates {

namespace asio = boost::asio;
using model::AgentInstance;
using model::AgentInstanceStatus;
using model::AgentUpdateError;
using model::AgentUpdateOutcome;
using model::AgentUpdateResult;

namespace {

// The registry's answer is small; anything larger is not its answer.
constexpr std::size_t max_registry_body = 262'144;

// `at` is the steady time of the lookup; an empty `version` is a failed lookup, which is kept for
// the shorter `missing_kept`.
struct CacheEntry {
  std::chrono::steady_clock::time_point at;
  std::optional<std::string> version;
};

}  // namespace

struct Updates::State {
  State(runtime::Runtime& r, const base::Clock& c, UpdatesOptions o)
      : runtime(r), clock(c), options(std::move(o)) {}

  runtime::Runtime& runtime;
  const base::Clock& clock;
  const UpdatesOptions options;

  // Mutable so that the const `record` can lock it.
  mutable std::mutex checked_mutex;
  std::map<std::string, Checked> checked;

  runtime::AsyncMutex cache_lock;  // held across a whole lookup
  std::map<VersionSource, CacheEntry> cache;

  // One permit, taken only with `try_acquire`, so a second update is refused at once with
  // already_running instead of waiting.
  runtime::Semaphore guard{1};

  // Returns a copy, so the caller keeps using it after the lock is released.
  std::optional<Checked> record(const std::string& id) const {
    std::lock_guard lock(checked_mutex);
    auto it = checked.find(id);
    if (it == checked.end()) return std::nullopt;
    return it->second;
  }

  asio::awaitable<std::optional<std::string>> npm_latest(const NpmPackage& package) {
    http::Client client({.timeout = options.timings.registry, .max_body_bytes = max_registry_body});
    const std::string url = npm_latest_url(options.npm_registry, package.name);
    // The request captures copies of the client and the URL, so the work handed to the blocking
    // pool does not refer to this frame.
    auto request = [client, url] { return client.get(url, {{"accept", "application/json"}}); };
    auto answer = co_await runtime.spawn_blocking(std::move(request));
    // Two layers can fail, the blocking task and the HTTP request; either gives nothing, which
    // `latest` then caches as a failed lookup.
    if (!answer || !*answer) co_return std::nullopt;
    co_return npm_latest_version((*answer)->status, (*answer)->body);
  }

  asio::awaitable<std::optional<std::string>> brew_latest(const HomebrewPackage& package) {
    // HOMEBREW_NO_AUTO_UPDATE keeps Homebrew from updating itself before answering; the output is
    // kept because it holds the JSON that is read.
    Action info{package.brew,
                {"info", "--json=v2", package.cask ? "--cask" : "--formula", package.name},
                {{"HOMEBREW_NO_AUTO_UPDATE", "1"}}};
    auto output = co_await run(std::move(info), options.timings.brew, true);
    if (!output) co_return std::nullopt;
    co_return brew_latest_version(*output, package.cask);
  }

  asio::awaitable<std::optional<std::string>> latest(const VersionSource& source) {
    auto hold = co_await cache_lock.lock();
    if (auto it = cache.find(source); it != cache.end()) {
      // With the default timings, a version found at time t is served until t+3600 s, but a failed
      // lookup only until t+300 s, after which the source is asked again.
      const auto kept = it->second.version ? options.timings.version_kept : options.timings.missing_kept;
      if (clock.steady_now() - it->second.at < kept) co_return it->second.version;
    }
    // A source that is not an npm package is taken to be a Homebrew package.
    std::optional<std::string> found;
    if (const auto* npm = std::get_if<NpmPackage>(&source))
      found = co_await npm_latest(*npm);
    else
      found = co_await brew_latest(std::get<HomebrewPackage>(source));
    cache.insert_or_assign(source, CacheEntry{clock.steady_now(), found});
    co_return found;
  }

  asio::awaitable<AgentInstanceStatus> check(AgentInstance instance) {
    // Only an installed instance is resolved and looked up; otherwise the advisory has neither an
    // installation action nor a latest version.
    AgentInstanceStatus status = co_await instances::probe(instance, options.probe, clock);
    std::optional<Installation> installation;
    std::optional<std::string> newest;
    if (status.installed) {
      installation = co_await resolve(instance, options.timings.brew);
      if (installation && installation->source) newest = co_await latest(*installation->source);
    }
    status.update = advisory(status.version, newest, installation ? installation->action : std::nullopt);
    {
      std::lock_guard lock(checked_mutex);
      // The old record is always erased because `emplace` would not replace it; an instance whose
      // installation no longer resolves is left without a record, so a later update answers
      // check_required.
      checked.erase(instance.id);
      if (installation)
        checked.emplace(instance.id, Checked{instance, status.version, std::move(*installation), newest});
    }
    co_return status;
  }
};

Updates::Updates(runtime::Runtime& runtime, const base::Clock& clock, UpdatesOptions options)
    : state_(std::make_shared<State>(runtime, clock, std::move(options))) {}

asio::awaitable<AgentInstanceStatus> Updates::check(AgentInstance instance) {
  // The copied pointer keeps the state alive while the coroutine is suspended, even if this handle
  // is destroyed meanwhile.
  auto state = state_;
  co_return co_await state->check(std::move(instance));
}

asio::awaitable<std::optional<std::string>> Updates::latest(VersionSource source) {
  auto state = state_;
  co_return co_await state->latest(source);
}

std::optional<Checked> Updates::checked(const std::string& instance_id) const { return state_->record(instance_id); }

asio::awaitable<std::expected<AgentUpdateResult, AgentUpdateError>> Updates::update(AgentInstance instance) {
  auto state = state_;
  auto permit = state->guard.try_acquire();
  if (!permit) co_return std::unexpected(AgentUpdateError::already_running);
  auto record = state->record(instance.id);
  if (!record) co_return std::unexpected(AgentUpdateError::check_required);
  // A changed configuration since the check is refused.
  if (!(instance == record->instance)) co_return std::unexpected(AgentUpdateError::installation_changed);

  // Resolving again just before running refuses an installation that changed after the check.
  auto now = co_await resolve(instance, state->options.timings.brew);
  if (!now || !same_installation(*now, record->installation))
    co_return std::unexpected(AgentUpdateError::installation_changed);
  if (!now->action) co_return std::unexpected(AgentUpdateError::unsupported);

  auto ran = co_await run(*now->action, state->options.timings.update, false);
  if (!ran) co_return std::unexpected(ran.error());
  if (now->source) {
    // The cached latest version is dropped so that the check that follows reads it afresh.
    auto hold = co_await state->cache_lock.lock();
    state->cache.erase(*now->source);
  }

  AgentInstanceStatus after = co_await state->check(std::move(instance));
  const auto outcome = verified_outcome(*record, after) ? AgentUpdateOutcome::unchanged : AgentUpdateOutcome::succeeded;
  co_return AgentUpdateResult{outcome, std::move(after)};
}

}  // namespace agent::updates

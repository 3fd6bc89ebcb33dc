#pragma once

// The usage-quota service: one quota account per agent instance whose provider account the user
// signed in to inside the application, kept in "agent/quota/accounts.json", with the tokens of each
// in its credentials file. Opened once at start-up and shared: a Quota is a handle to one shared
// state, and its copies see the same accounts.
//
// Locks, always in this order: the refresh lock (an async mutex with one holder, held across the
// provider requests by the operations that read and rewrite accounts over a longer time: refresh,
// disable, the storing step of a sign-in), then the account list's mutex (held for a copy, a
// search or a change, and while the file is written, so two writers never interleave their files).
// `accounts`, `account` and `store` never wait for the refresh lock.
//
// The file is never silently replaced: one that is present but unreadable at opening is moved aside
// ("accounts.json.bad-<ms>") and logged; if even that fails, every write is refused until it is
// repaired or removed.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/model/instance.hpp"
#include "agent/model/quota.hpp"
#include "agent/quota/parse.hpp"
#include "agent/quota/settings.hpp"
#include "agent/quota/signin.hpp"
#include "base/clock.hpp"

namespace http {
class Client;
}
namespace runtime {
class Runtime;
}

namespace agent::quota {

namespace credentials {
struct Credentials;
}

struct Inner;

struct QuotaTimings {
  std::chrono::seconds claude_fresh{300};  // a Claude reading is reused this long without a request
  std::chrono::seconds claude_pause{180};  // no Claude request this long after a rate limit
};

// Asks an instance's agent program which account it is signed in to: the agent services' probe.
using Prober = std::function<boost::asio::awaitable<model::AgentInstanceStatus>(model::AgentInstance)>;

struct QuotaOptions {
  // Run beside each account's reading; empty: the probe with its default settings.
  Prober probe;
  ProviderSettings providers;
  // Wall time for "updatedAtMs", the resets given as seconds from now and the name of a file moved
  // aside; monotonic time for the Claude cache. It must outlive the service.
  const base::Clock& clock = base::SystemClock::instance();
  QuotaTimings timings;
  SignInTimings sign_in;
};

class Quota {
 public:
  // Reads the account file (never fails): an unreadable one gives no accounts; entries marked
  // "mismatched" are dropped with their credentials. `client` sends every provider request, on
  // `runtime`'s blocking pool; both outlive the service.
  static Quota open(std::filesystem::path data_dir, std::shared_ptr<const http::Client> client,
                    runtime::Runtime& runtime, QuotaOptions options = {});

  // Copies, in stored order.
  std::vector<model::QuotaAccount> accounts() const;
  // The first account of that instance.
  std::optional<model::QuotaAccount> account(std::string_view instance_id) const;
  // Replaces the first account of the same instance in place, or appends it, and writes the file.
  // The list keeps the change when the write fails.
  std::expected<void, std::string> store(model::QuotaAccount account) const;
  // Under the refresh lock: ends the instance's sign-ins, removes its credentials (a failure there
  // changes nothing else) and every account of it, and writes the file (also when none was there).
  boost::asio::awaitable<std::expected<void, std::string>> disable(std::string instance_id) const;

  // Under the refresh lock, one account after another (every account, or only the instance's):
  // tokens about to expire are renewed first, the usage is read (`force` keeps a recent Claude
  // reading from being reused) while the instance's agent program (the first of `instances` with the
  // account's id and provider) is asked which account it uses, and the outcome is stored in the
  // account. Never fails: a failed reading shows in the account's status and "lastError". Answers
  // every account afterwards.
  boost::asio::awaitable<std::vector<model::QuotaAccount>> refresh(std::optional<std::string> only,
                                                                   std::vector<model::AgentInstance> instances,
                                                                   bool force) const;
  // Under the refresh lock: records the address that a fresh probe found the instance's program
  // signed in with as its account's "cliIdentity", while the instance is still configured exactly as
  // probed. True when the account changed and was stored.
  boost::asio::awaitable<bool> observe_cli_identity(model::AgentInstance instance,
                                                    model::AgentInstanceStatus status) const;

  // Sign-in to the provider account of an agent instance, in three steps: the start opens the
  // provider's page with `open` (for Codex and Claude after the loopback listener for its redirect
  // listens), the finish waits for the provider's answer (the redirect, a code the user pasted, or
  // Cursor's poll) and stores the tokens and the account, then reads its usage. Starting ends every
  // other sign-in. See signin.hpp for the sessions.
  std::expected<LoginStart, std::string> start_login(const model::AgentInstance& instance,
                                                     const BrowserOpener& open) const;
  // Ends the session, pending or running; an unknown id is no failure.
  void cancel_login(std::string_view session_id) const;
  // Hands a code the user pasted to the running finish of a Claude session.
  std::expected<void, std::string> submit_login_code(std::string_view session_id, std::string code) const;
  // Waits for the session's tokens while asking the instance's agent program (the first of
  // `instances` with the session's instance id) which account it uses; refuses another account;
  // then, under the refresh lock, saves the tokens and stores the account (keeping the windows of an
  // account of the same identity), and refreshes it. Answers the account as the refresh left it.
  boost::asio::awaitable<std::expected<model::QuotaAccount, std::string>> finish_login(
      std::string session_id, std::optional<std::string> code, std::vector<model::AgentInstance> instances) const;

  // The provider's current usage for these tokens (see usage.hpp); `force` skips the reuse of a
  // recent Claude reading.
  boost::asio::awaitable<std::expected<oauth::QuotaReading, std::string>> read_usage(
      const credentials::Credentials& credentials, model::QuotaProvider provider, bool force) const;

  // Where an unreadable file was moved at opening, if one was.
  std::optional<std::filesystem::path> set_aside() const;

  // The shared state, for the parts of the service built on it (refresh, sign-in).
  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  explicit Quota(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// Tokens are renewed before a reading when they expire within this time: 4 hours for Claude, 30
// minutes for Codex, none for Cursor (only tokens already expired).
std::chrono::seconds renewal_margin(model::QuotaProvider provider);

// The status after a failed reading: "needs_login" when the text speaks of signing in, a login or an
// expiry (in any letter case); otherwise "stale" while older windows are still shown, else "error".
model::QuotaStatus failure_status(std::string_view error, bool has_windows);

// Sets the account's "cliIdentity" from a probe of its own instance that found the program signed in
// with an address, unless an earlier probe than the recorded one; never clears it. True when it
// changed.
bool record_cli_identity(model::QuotaAccount& account, const model::AgentInstanceStatus& status);

}  // namespace agent::quota

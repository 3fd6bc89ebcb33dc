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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/model/quota.hpp"
#include "agent/quota/parse.hpp"
#include "agent/quota/settings.hpp"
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

struct QuotaOptions {
  ProviderSettings providers;
  // Wall time for "updatedAtMs", the resets given as seconds from now and the name of a file moved
  // aside; monotonic time for the Claude cache. It must outlive the service.
  const base::Clock& clock = base::SystemClock::instance();
  QuotaTimings timings;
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

}  // namespace agent::quota

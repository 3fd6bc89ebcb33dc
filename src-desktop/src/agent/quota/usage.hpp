#pragma once

// Reading the current usage of one provider account with the tokens the application holds for it.
// Each provider has its own endpoint; every failure ends as one short message for the user, and the
// messages that end in "Sign in again." are the ones that ask for a new sign-in.
//
// Claude readings pass through a cache keyed by the access token's digest: a reading is handed out
// again for 300 seconds without a request (unless forced), concurrent reads of one login queue on
// that login's gate so that only one talks to the provider, and after a rate limit no request for
// that login leaves for 180 seconds, forced or not. The cache lives in the quota service and reads
// the service's monotonic clock.
//
// A token, account id or cookie that cannot stand in a header (a control character other than tab)
// makes the request unbuildable, which counts as "could not be reached": it is never sent. Requests
// carry their tokens only in headers, and nothing here logs them.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "agent/model/quota.hpp"
#include "agent/quota/credentials.hpp"
#include "agent/quota/parse.hpp"
#include "http/client.hpp"

namespace base {
class Clock;
}
namespace runtime {
class AsyncMutex;
class Runtime;
}  // namespace runtime

namespace agent::quota {

struct ProviderSettings;

namespace claude {

// What the cache keeps for one access token.
struct UsageSlot {
  std::optional<oauth::QuotaReading> reading;
  std::optional<model::QuotaIdentity> identity;  // from the profile, fetched once per token
  std::optional<std::chrono::steady_clock::time_point> fresh_until;
  std::optional<std::chrono::steady_clock::time_point> paused_until;
  std::shared_ptr<runtime::AsyncMutex> gate;  // held by the one read that may talk to the provider
};

struct UsageTimings {
  std::chrono::seconds fresh{300};  // a reading is handed out again without a request
  std::chrono::seconds pause{180};  // after a rate limit, no request at all
};

// One map of slots behind a plain mutex, held only for look-ups and copies, never across a request.
class UsageCache {
 public:
  // Runs `change` on the key's slot (made on first use) under the cache's lock.
  template <class F>
  auto with_slot(const std::string& key, F&& change) {
    std::lock_guard hold(mutex_);
    return change(slot_locked(key));
  }

 private:
  UsageSlot& slot_locked(const std::string& key);

  std::mutex mutex_;
  std::unordered_map<std::string, UsageSlot> slots_;
};

// The SHA-256 of the token in lower-case hexadecimal.
std::string cache_key(std::string_view access_token);

}  // namespace claude

namespace oauth {

// Everything a reading uses besides the tokens; all of it outlives the reading.
struct UsageContext {
  const ProviderSettings& providers;
  const http::Client& client;
  runtime::Runtime& runtime;  // its blocking pool sends the requests
  const base::Clock& clock;   // wall time for resets given as seconds from now, monotonic for the cache
  claude::UsageCache& claude_cache;
  claude::UsageTimings claude_timings;
};

// The windows and identity of the account, or the message for the user. `force` only keeps the
// Claude cache from handing out its reading. Never changes the credentials or writes a file.
boost::asio::awaitable<std::expected<QuotaReading, std::string>> read_quota(const UsageContext& context,
                                                                            const credentials::Credentials& credentials,
                                                                            model::QuotaProvider provider, bool force);

}  // namespace oauth

namespace codex {

// The usage request with the headers the ChatGPT backend expects of the Codex program: the bearer
// token, Accept, User-Agent, originator and, when the credentials hold one, ChatGPT-Account-ID. None
// when the token or the account id cannot stand in a header.
std::optional<http::Request> backend_request(http::Request request, const credentials::Credentials& credentials);

}  // namespace codex

namespace claude {

// The account's identity from its profile; an identity without fields when the request fails.
boost::asio::awaitable<model::QuotaIdentity> profile(runtime::Runtime& runtime, const http::Client& client,
                                                     const ProviderSettings& providers,
                                                     credentials::Secret access_token);

}  // namespace claude

}  // namespace agent::quota

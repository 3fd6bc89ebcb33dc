/*
 * Reads each provider's quota and shapes the failures into sentences for the user. Codex is one
 * request to the backend usage endpoint. Cursor reads the usage summary, then adds the account
 * e-mail from a second request that is allowed to fail. Claude goes through
 * `context.claude_cache`, a slot per token keyed by the SHA-256 of the token and reached only
 * through `with_slot`. Each slot has its own async mutex, so one request per token is out at a
 * time, plus a freshness window, a rate-limit pause and a cached profile identity. `read_quota`
 * chooses the path by provider, and only the Claude path uses `force`.
 */
#include "agent/quota/usage.hpp"

#include <openssl/sha.h>

#include <array>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "agent/quota/claude.hpp"
#include "agent/quota/codex.hpp"
#include "agent/quota/credentials.hpp"
#include "agent/quota/cursor.hpp"
#include "agent/quota/requests.hpp"
#include "agent/quota/settings.hpp"
#include "base/clock.hpp"
#include "base/lenient_json.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace agent::quota {

namespace {

using Reading = std::expected<oauth::QuotaReading, std::string>;
using model::QuotaIdentity;

constexpr std::string_view claude_agent = "vantrel/0.1";
constexpr std::string_view rate_limited = "Anthropic rate-limited the quota request. Try again in a few minutes.";

// 401 and 403 both mean the stored login no longer works. Their bodies are not read, and the user
// is asked to sign in again.
bool expired_status(long status) { return status == 401 || status == 403; }

std::optional<boost::json::value> json_of(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(body, ec);
  if (ec) return std::nullopt;
  return value;
}

// ---- Codex ----

boost::asio::awaitable<Reading> read_codex(const oauth::UsageContext& context,
                                           const credentials::Credentials& credentials) {
  // None comes back when the token or account id cannot stand in a header. That is reported like a
  // failed connection, and no request is sent.
  auto request = codex::backend_request({.url = context.providers.chatgpt + "/backend-api/wham/usage"}, credentials);
  if (!request) co_return std::unexpected(std::string("ChatGPT could not be reached."));
  request->read_body = [](long status) { return !expired_status(status); };
  auto sending = requests::send(context.runtime, context.client, std::move(*request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::string("ChatGPT could not be reached."));
  if (expired_status(sent->status)) co_return std::unexpected(std::string("The Codex login expired. Sign in again."));
  if (sent->status < 200 || sent->status > 299)
    co_return std::unexpected(oauth::describe_http_failure("Codex", sent->status, sent->body));
  const auto answer = json_of(sent->body);
  if (!answer) co_return std::unexpected(std::string("Codex returned invalid quota data."));
  // Usage is dated with the wall clock at the moment the answer is read.
  co_return codex::parse_usage(*answer, utc_time(context.clock.system_now()));
}

// ---- Cursor ----

boost::asio::awaitable<std::expected<boost::json::value, std::string>> dashboard_json(
    const oauth::UsageContext& context, std::string url, const std::string& cookie, std::string_view invalid) {
  http::Request request{.url = std::move(url)};
  // A cookie that cannot stand in a header sends no request.
  if (!requests::header_value(cookie))
    co_return std::unexpected(std::string("Cursor could not be reached."));
  request.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(claude_agent)}, {"Cookie", cookie}};
  request.read_body = [](long status) { return !expired_status(status); };
  auto sending = requests::send(context.runtime, context.client, std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::string("Cursor could not be reached."));
  if (expired_status(sent->status)) co_return std::unexpected(std::string("The Cursor login expired. Sign in again."));
  if (sent->status < 200 || sent->status > 299)
    co_return std::unexpected(oauth::describe_http_failure("Cursor", sent->status, sent->body));
  auto answer = json_of(sent->body);
  if (!answer) co_return std::unexpected(std::string(invalid));
  co_return std::move(*answer);
}

boost::asio::awaitable<Reading> read_cursor(const oauth::UsageContext& context,
                                            const credentials::Credentials& credentials) {
  const auto cookie = cursor::cookie_header(credentials);
  if (!cookie) co_return std::unexpected(cookie.error());
  auto summary_reading =
      dashboard_json(context, context.providers.cursor_web + "/api/usage-summary", *cookie,
                     "Cursor returned invalid quota data.");
  auto summary = co_await std::move(summary_reading);
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  auto reading = cursor::parse_usage_summary(*summary);
  // A summary that does not parse ends the reading. Only the second request, for the e-mail, may
  // fail without effect.
  if (!reading) co_return reading;

  // The invalid-answer message is left empty because any failure of this request is ignored below.
  auto me_reading = dashboard_json(context, context.providers.cursor_web + "/api/auth/me", *cookie, "");
  auto me = co_await std::move(me_reading);
  if (me) {
    // An identity is made only when the answer has an e-mail. Its user id is the stored account
    // id, not anything read from this answer.
    if (const auto email = base::lenient::text(base::lenient::member(*me, "email"))) {
      if (!reading->identity) reading->identity.emplace();
      reading->identity->display_name = *email;
      reading->identity->provider_user_id = credentials.account_id;
    }
  }
  co_return reading;
}

// ---- Claude ----

enum class FailureKind : std::uint8_t { expired, rate_limited, other };

// The kind decides how the cache slot is changed after a failed read, and the message is what the
// user sees.
struct Failure {
  FailureKind kind = FailureKind::other;
  std::string message;
};

// The four headers of the usage and profile requests; none when the token cannot stand in a header.
std::optional<http::Request> claude_request(const ProviderSettings& providers, std::string_view path,
                                            std::string_view access_token) {
  if (!requests::header_value(access_token)) return std::nullopt;
  return http::Request{.url = providers.anthropic_api + std::string(path),
                       .headers = {{"Authorization", fmt::format("Bearer {}", access_token)},
                                   {"anthropic-beta", "oauth-2025-04-20"},
                                   {"anthropic-version", "2023-06-01"},
                                   {"User-Agent", std::string(claude_agent)}}};
}

boost::asio::awaitable<std::expected<oauth::QuotaReading, Failure>> request_claude_usage(
    const oauth::UsageContext& context, std::string_view access_token) {
  auto request = claude_request(context.providers, "/api/oauth/usage", access_token);
  if (!request) co_return std::unexpected(Failure{.message = "Anthropic could not be reached."});
  // Bodies are skipped for the statuses that get fixed messages: 401, 403 and 429.
  request->read_body = [](long status) { return !expired_status(status) && status != 429; };
  auto sending = requests::send(context.runtime, context.client, std::move(*request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(Failure{.message = "Anthropic could not be reached."});
  if (expired_status(sent->status))
    co_return std::unexpected(Failure{FailureKind::expired, "The Claude login expired. Sign in again."});
  if (sent->status == 429) co_return std::unexpected(Failure{FailureKind::rate_limited, std::string(rate_limited)});
  if (sent->status < 200 || sent->status > 299)
    co_return std::unexpected(Failure{.message = oauth::describe_http_failure("Claude", sent->status, sent->body)});
  const auto answer = json_of(sent->body);
  if (!answer) co_return std::unexpected(Failure{.message = "Claude returned invalid quota data."});
  auto reading = claude::parse_usage(*answer);
  if (!reading) co_return std::unexpected(Failure{.message = std::move(reading.error())});
  co_return std::move(*reading);
}

// The stored reading when it may be handed out: fresh and not forced.
std::optional<oauth::QuotaReading> fresh_reading(claude::UsageSlot& slot, std::chrono::steady_clock::time_point now) {
  // The reading is handed out only while `now` is strictly before `fresh_until`. At exactly that
  // moment it is stale.
  if (slot.reading && slot.fresh_until && now < *slot.fresh_until) return slot.reading;
  return std::nullopt;
}

boost::asio::awaitable<Reading> cached_usage(const oauth::UsageContext& context, credentials::Secret access_token,
                                             bool force) {
  // Slots are keyed by the digest, so the map never holds the raw token. The same token always
  // finds the same slot.
  const std::string key = claude::cache_key(access_token.view());
  auto& cache = context.claude_cache;
  if (!force) {
    // Fast path with no gate: a fresh reading is returned at once unless the caller forces a new
    // read.
    auto reused = cache.with_slot(key, [&](claude::UsageSlot& slot) {
      return fresh_reading(slot, context.clock.steady_now());
    });
    if (reused) co_return std::move(*reused);
  }

  // One read per token talks to the provider; the others wait here in turn.
  auto gate = cache.with_slot(key, [](claude::UsageSlot& slot) { return slot.gate; });
  auto locking = gate->lock();
  const auto held = co_await std::move(locking);

  struct Seen {
    std::optional<oauth::QuotaReading> fresh;
    bool paused = false;
    std::optional<QuotaIdentity> identity;
  };
  // The slot is read again under the lock, because the holder before this one may have stored a
  // fresh reading or set a pause.
  const Seen seen = cache.with_slot(key, [&](claude::UsageSlot& slot) {
    const auto now = context.clock.steady_now();
    return Seen{fresh_reading(slot, now), slot.paused_until && now < *slot.paused_until, slot.identity};
  });
  // An active pause refuses even a forced read, so a 429 is not answered with another request.
  if (seen.paused) co_return std::unexpected(std::string(rate_limited));
  // A forced read skips what an earlier holder stored and asks the provider itself.
  if (seen.fresh && !force) co_return *seen.fresh;

  auto requesting = request_claude_usage(context, access_token.view());
  auto reading = co_await std::move(requesting);
  if (!reading) {
    const Failure failure = std::move(reading.error());
    cache.with_slot(key, [&](claude::UsageSlot& slot) {
      switch (failure.kind) {
        // An expired login drops everything tied to the token, so a later read cannot reuse old
        // data for it.
        case FailureKind::expired:
          slot.reading.reset();
          slot.fresh_until.reset();
          slot.identity.reset();
          break;
        case FailureKind::rate_limited:
          // A 429 starts a pause of `claude_timings.pause` and marks the reading stale but keeps
          // it. Other reads wait out the pause instead of sending.
          slot.paused_until = context.clock.steady_now() + context.claude_timings.pause;
          slot.fresh_until.reset();
          break;
        case FailureKind::other:
          slot.fresh_until.reset();
          break;
      }
    });
    co_return std::unexpected(failure.message);
  }

  QuotaIdentity identity;
  // The profile is asked for only once per slot. Later reads reuse the stored identity.
  if (seen.identity) {
    identity = *seen.identity;
  } else {
    auto asking = claude::profile(context.runtime, context.client, context.providers, access_token);
    identity = co_await std::move(asking);
  }
  reading->identity = identity;
  cache.with_slot(key, [&](claude::UsageSlot& slot) {
    slot.reading = *reading;
    slot.identity = identity;
    // The new reading is fresh for `claude_timings.fresh`, and a success ends any pause.
    slot.fresh_until = context.clock.steady_now() + context.claude_timings.fresh;
    slot.paused_until.reset();
  });
  co_return std::move(*reading);
}

}  // namespace

namespace codex {

// Adds the bearer token and the client headers the backend expects. The account header is sent
// only when an account id is stored, and either value that cannot stand in a header gives none.
std::optional<http::Request> backend_request(http::Request request, const credentials::Credentials& credentials) {
  const std::string_view token = credentials.access_token.view();
  if (!requests::header_value(token)) return std::nullopt;
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("User-Agent", "codex_cli_rs/0.50.0");
  request.headers.emplace_back("originator", "codex_cli_rs");
  if (credentials.account_id) {
    if (!requests::header_value(*credentials.account_id)) return std::nullopt;
    request.headers.emplace_back("ChatGPT-Account-ID", *credentials.account_id);
  }
  return request;
}

}  // namespace codex

namespace claude {

UsageSlot& UsageCache::slot_locked(const std::string& key) {
  // `try_emplace` keeps an existing slot, and the gate is made only when the slot is created.
  // Every reader of one key therefore locks the same mutex.
  auto [slot, made] = slots_.try_emplace(key);
  if (made) slot->second.gate = std::make_shared<runtime::AsyncMutex>();
  return slot->second;
}

std::string cache_key(std::string_view access_token) {
  // 32 digest bytes become 64 lower-case hexadecimal characters.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  ::SHA256(reinterpret_cast<const unsigned char*>(access_token.data()), access_token.size(), digest.data());
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

// Never fails. A token unfit for a header, a failed or non-2xx request, or a body that is not JSON
// all leave `answer` null, and `parse_profile` reads that null.
boost::asio::awaitable<QuotaIdentity> profile(runtime::Runtime& runtime, const http::Client& client,
                                              const ProviderSettings& providers, credentials::Secret access_token) {
  auto request = claude_request(providers, "/api/oauth/profile", access_token.view());
  boost::json::value answer;
  if (request) {
    auto sending = requests::send(runtime, client, std::move(*request));
    auto sent = co_await std::move(sending);
    if (sent && sent->status >= 200 && sent->status <= 299) {
      if (auto parsed = json_of(sent->body)) answer = std::move(*parsed);
    }
  }
  co_return parse_profile(answer);
}

}  // namespace claude

namespace oauth {

boost::asio::awaitable<std::expected<QuotaReading, std::string>> read_quota(const UsageContext& context,
                                                                            const credentials::Credentials& credentials,
                                                                            model::QuotaProvider provider, bool force) {
  // Codex and Cursor are read directly each time and ignore `force`. Claude leaves the switch for
  // the cached path below.
  switch (provider) {
    case model::QuotaProvider::codex: {
      auto reading = read_codex(context, credentials);
      auto read = co_await std::move(reading);
      co_return read;
    }
    case model::QuotaProvider::cursor: {
      auto reading = read_cursor(context, credentials);
      auto read = co_await std::move(reading);
      co_return read;
    }
    case model::QuotaProvider::claude:
      break;
  }
  auto reading = cached_usage(context, credentials.access_token, force);
  auto read = co_await std::move(reading);
  co_return read;
}

}  // namespace oauth

}  // namespace agent::quota

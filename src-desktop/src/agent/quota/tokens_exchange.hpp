#pragma once

// Sign-in and renewal against the providers' token endpoints. `finish_provider` ends a sign-in
// session: for Codex and Claude it takes the authorization code (pasted by the user, or delivered to
// the session's callback server), checks it against the session and exchanges it for tokens; for
// Cursor it polls until the browser sign-in has produced tokens. `renew` trades a refresh token for
// new tokens and saves them.
//
// Contract:
// - A code that arrives through the browser must come with the session's OAuth state. One that does
//   not is refused before any request is made: a redirect that someone else started must not sign
//   the user in to their account.
// - Requests go through the quota service's client (its time-out, no redirects) on the runtime's
//   blocking pool, one at a time; the waits between them (the browser, the poll's pauses) hold no
//   thread. An answer whose body could not be read counts as an empty body.
// - Every failure is a sentence for the user; a renewal's always ends with "Sign in again to renew the
//   login.", which marks the account as needing a sign-in.
// - Nothing here logs a code, verifier, state or token.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/model/quota.hpp"
#include "agent/quota/callback.hpp"
#include "agent/quota/credentials.hpp"
#include "agent/quota/tokens.hpp"

namespace base {
class Clock;
}
namespace http {
class Client;
}
namespace runtime {
class Runtime;
}

namespace agent::quota {

struct ProviderSettings;

struct TokenTimings {
  std::chrono::milliseconds browser_wait{300'000};  // for the callback
  std::chrono::milliseconds poll_every{2'000};      // Cursor: the pause before each poll
  std::chrono::milliseconds poll_limit{300'000};    // Cursor: no poll starts after this
};

// What every token request needs: where the providers are, the client that reaches them, the pool
// its requests block on, and the clock that dates expiries and the poll's limit.
struct TokenContext {
  runtime::Runtime& runtime;
  const http::Client& client;
  const ProviderSettings& settings;
  const base::Clock& clock;
  TokenTimings timings = {};
};

namespace oauth {

// What finishing a sign-in session needs of it.
struct PendingLogin {
  model::QuotaProvider provider = model::QuotaProvider::codex;
  // Codex and Claude: the listener for the browser's redirect, the redirect address announced to the
  // provider, and the session's proof key and state.
  std::optional<callback::CallbackServer> server;
  std::string redirect_uri;
  std::optional<Pkce> pkce;
  // Cursor: what the sign-in page was told.
  std::optional<cursor::DeepLogin> deep;
};

// The tokens and account of a finished session. `code` is what the user pasted (Codex and Claude;
// blank is none).
boost::asio::awaitable<std::expected<LoginOutcome, std::string>> finish_provider(const TokenContext& context,
                                                                                 PendingLogin& login,
                                                                                 std::optional<std::string> code);

// New credentials for `current`, already saved for the instance.
boost::asio::awaitable<std::expected<credentials::Credentials, std::string>> renew(
    const TokenContext& context, std::filesystem::path data_dir, std::string instance_id,
    const credentials::Credentials& current, model::QuotaProvider provider);

}  // namespace oauth

namespace codex {

// POSTs the form to the OpenAI token endpoint; the answer's JSON.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> post_form(const TokenContext& context,
                                                                                 oauth::FormPairs pairs);

}  // namespace codex

namespace claude {

// POSTs the JSON text to the Anthropic token endpoint; the answer's JSON.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> post_json(const TokenContext& context,
                                                                                 std::string body);

// Exchanges a checked code for tokens, and reads the account's profile with them.
boost::asio::awaitable<std::expected<oauth::LoginOutcome, std::string>> exchange(const TokenContext& context,
                                                                                 std::string code, std::string state,
                                                                                 std::string redirect_uri,
                                                                                 std::string verifier);

}  // namespace claude

namespace cursor {

// Polls until the sign-in page has handed out tokens, for at most the timings' limit.
boost::asio::awaitable<std::expected<oauth::LoginOutcome, std::string>> wait_for_login(const TokenContext& context,
                                                                                       DeepLogin login);

}  // namespace cursor

}  // namespace agent::quota

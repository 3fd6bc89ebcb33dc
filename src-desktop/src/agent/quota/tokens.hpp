#pragma once

// The token side of a provider sign-in, without the network: the random values a sign-in sends (its
// PKCE pair and OAuth state, the Cursor poll's id), the form bodies of the token requests, and the
// readers of the providers' token answers, which turn one into the credentials to store and the
// account they belong to.
//
// Every secret here comes straight from the kernel's random source; when that refuses, there is no
// value (never a weaker one). The readers never fail on a member of the wrong type: it counts as
// missing, and only a missing access token (or Cursor user id) fails the answer. A lifetime that
// would end after the year 9999 gives no expiry at all.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "agent/model/quota.hpp"
#include "agent/quota/credentials.hpp"
#include "agent/quota/utc_time.hpp"

namespace agent::quota {

struct ProviderSettings;

namespace oauth {

// A sign-in's proof key (RFC 7636, method S256) and its OAuth state, which is not the session id.
struct Pkce {
  std::string verifier;   // 43 characters of base64url
  std::string challenge;  // base64url of the SHA-256 of the verifier, without padding
  std::string state;      // 43 characters of base64url
};

// `bytes` random bytes from the kernel in base64url without padding (16 give 22 characters, 32 give
// 43); none when the kernel refuses.
std::optional<std::string> random_token(std::size_t bytes);

// The S256 challenge of a verifier.
std::string s256_challenge(std::string_view verifier);

// A fresh verifier with its challenge, and a fresh state; none when the kernel refuses.
std::optional<Pkce> pkce();

// What a finished sign-in gives: the tokens to store and the provider account they belong to
// ("displayName" carries its e-mail address).
struct LoginOutcome {
  credentials::Credentials credentials;
  model::QuotaIdentity identity;
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded, in the given order: letters, digits, "*", "-", ".", "_" stay,
// a space is "+", every other byte "%" and two upper-case hexadecimal digits.
std::string form_encode(const FormPairs& pairs);

}  // namespace oauth

namespace cursor {

// What the Cursor sign-in page is told (the challenge and the uuid) and what the poll sends back
// (the uuid and the verifier).
struct DeepLogin {
  oauth::Pkce pkce;
  std::string uuid;  // a version-4 UUID, lower case
};

// None when the kernel refuses randomness.
std::optional<DeepLogin> deep_login();

// A finished poll's answer: "accessToken" (required), "refreshToken"; the user id from the token's
// claims, else the answer's "userId" when it passes the same rule; the e-mail and the expiry ("exp")
// from the claims.
std::expected<oauth::LoginOutcome, std::string> interpret(const boost::json::value& answer);

}  // namespace cursor

namespace codex {

// A token answer: "access_token" (required), "refresh_token" (else `previous_refresh`), "expires_in"
// counted from `now`; the account id, plan and e-mail from the claims of "id_token" (else of the
// access token), the account id and plan under the settings' auth claim first.
std::expected<oauth::LoginOutcome, std::string> interpret(const boost::json::value& answer,
                                                          std::optional<credentials::Secret> previous_refresh,
                                                          UtcTime now, const ProviderSettings& settings);

// The forms of the token endpoint, in the order it is sent: a code exchange and a renewal.
oauth::FormPairs code_grant(const ProviderSettings& settings, std::string_view code, std::string_view redirect_uri,
                            std::string_view verifier);
oauth::FormPairs refresh_grant(const ProviderSettings& settings, std::string_view refresh_token);

}  // namespace codex

namespace claude {

// A token answer: "access_token" (required), "refresh_token" (else `previous_refresh`), "expires_in"
// counted from `now`; no account id.
std::expected<credentials::Credentials, std::string> credentials_from(
    const boost::json::value& answer, std::optional<credentials::Secret> previous_refresh, UtcTime now);

// The JSON bodies of the token endpoint, keys in ascending order: a code exchange and a renewal.
std::string code_grant(const ProviderSettings& settings, std::string_view code, std::string_view state,
                       std::string_view redirect_uri, std::string_view verifier);
std::string refresh_grant(const ProviderSettings& settings, std::string_view refresh_token);

}  // namespace claude

}  // namespace agent::quota

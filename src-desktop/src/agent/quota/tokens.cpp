/*
 * Builds and reads the token exchanges of the quota sign-ins. It draws random base64url tokens and
 * derives the S256 proof-key challenge, encodes form bodies, and turns each provider's JSON answer
 * into credentials and an identity. Cursor takes its expiry and user id from the access token's
 * claims, and falls back to the answer's "userId" for the id. Codex reads the account and plan
 * from the id token's claims, or the access token's when there is no id token. Claude yields
 * credentials only. Codex grants are form pairs, while Claude grants are JSON text with sorted
 * keys.
 */
#include "agent/quota/tokens.hpp"

#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <cstdint>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "agent/quota/labels.hpp"
#include "agent/quota/parse.hpp"
#include "agent/quota/settings.hpp"
#include "base/lenient_json.hpp"
#include "base/url_form.hpp"
#include "base/uuid.hpp"
#include "model/json/codec.hpp"
#include "os/base64.hpp"

namespace agent::quota {

namespace {

namespace lenient = base::lenient;
using credentials::Credentials;
using credentials::Secret;

// Standard base64 becomes unpadded base64url: the trailing "=" are dropped and "+" and "/" become
// "-" and "_". For example, 32 bytes encode to 44 characters ending in one "=", which leaves 43.
std::string base64url(std::span<const std::uint8_t> bytes) {
  std::string text = os::base64_encode(bytes);
  while (text.ends_with('=')) text.pop_back();
  for (char& c : text) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return text;
}

// A count of seconds (a number, or a text holding one) after `from`; none when there is none, or
// when the time would leave the years the files can hold.
std::optional<UtcTime> after_seconds(UtcTime from, const boost::json::value* seconds) {
  const auto count = parse::number(seconds);
  if (!count) return std::nullopt;
  // Fractions are cut toward zero, so 3599.9 counts as 3599 and -1.5 as -1.
  const double whole = std::trunc(*count);
  // Further than the calendar reaches either way: no time (and no overflow converting it).
  if (std::abs(whole) > static_cast<double>(last_utc_second - first_utc_second)) return std::nullopt;
  return add_seconds(from, static_cast<std::int64_t>(whole));
}

// Copies a text member into a Secret. There is none when lenient::text_of finds no text under the
// key.
std::optional<Secret> secret_of(const boost::json::value& answer, std::string_view key) {
  if (const auto* text = lenient::text_of(answer, key)) return Secret(std::string(*text));
  return std::nullopt;
}

std::optional<std::string> text_of(const boost::json::value* json, std::string_view key) {
  return lenient::text(lenient::member(json, key));
}

}  // namespace

namespace oauth {

// Draws `bytes` random bytes and writes them as base64url; there is none when the random source
// fails. A 32-byte draw gives a 43-character token.
std::optional<std::string> random_token(std::size_t bytes) {
  std::vector<std::uint8_t> drawn(bytes);
  if (!base::random_bytes(drawn)) return std::nullopt;
  return base64url(drawn);
}

std::string s256_challenge(std::string_view verifier) {
  // The buffer is sized for any digest; EVP_Digest sets `length` to SHA-256's 32 bytes, so the
  // challenge is 43 characters.
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return base64url(std::span<const std::uint8_t>(digest.data(), length));
}

// The verifier and state each come from 32 fresh bytes. The challenge hashes the verifier's
// base64url text, not the drawn bytes. A failed draw for either gives no key at all.
std::optional<Pkce> pkce() {
  auto verifier = random_token(32);
  auto state = random_token(32);
  if (!verifier || !state) return std::nullopt;
  std::string challenge = s256_challenge(*verifier);
  return Pkce{std::move(*verifier), std::move(challenge), std::move(*state)};
}

// Pairs are joined with "&" in their given order, and each name and value is encoded by
// base::form_encode_to. An empty list gives an empty string.
std::string form_encode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    base::form_encode_to(out, name);
    out += '=';
    base::form_encode_to(out, value);
  }
  return out;
}

}  // namespace oauth

namespace cursor {

// Pairs a fresh proof key with an id from base::kernel_uuid; there is none if either one fails.
std::optional<DeepLogin> deep_login() {
  auto pkce = oauth::pkce();
  auto uuid = base::kernel_uuid();
  if (!pkce || !uuid) return std::nullopt;
  return DeepLogin{std::move(*pkce), std::move(*uuid)};
}

std::expected<oauth::LoginOutcome, std::string> interpret(const boost::json::value& answer) {
  auto access = secret_of(answer, "accessToken");
  if (!access) return std::unexpected("Cursor returned no access token.");
  const auto claims = oauth::decode_jwt_claims(access->view());
  const boost::json::value* claimed = claims ? &*claims : nullptr;
  auto user_id = user_id_from_claims(claimed);
  if (!user_id) {
    // The answer's own id goes into the same cookie as one from the claims: the same rule holds.
    if (const auto* named = lenient::text_of(answer, "userId")) {
      // The answer's "userId" is wrapped as a "sub" claim so that user_id_from_claims applies the
      // same checks to it.
      const boost::json::value as_claims = {{"sub", *named}};
      user_id = user_id_from_claims(&as_claims);
    }
  }
  if (!user_id) return std::unexpected("Cursor returned a token without a user id.");

  oauth::LoginOutcome outcome{
      .credentials = {.access_token = std::move(*access),
                      .refresh_token = secret_of(answer, "refreshToken"),
                      .expires_at = after_seconds(UtcTime{}, lenient::member(claimed, "exp")),
                      .account_id = user_id},
      .identity = {.provider_user_id = user_id, .display_name = text_of(claimed, "email")},
  };
  return outcome;
}

}  // namespace cursor

namespace codex {

std::expected<oauth::LoginOutcome, std::string> interpret(const boost::json::value& answer,
                                                          std::optional<Secret> previous_refresh, UtcTime now,
                                                          const ProviderSettings& settings) {
  auto access = secret_of(answer, "access_token");
  if (!access) return std::unexpected("Codex returned no access token.");
  auto refresh = secret_of(answer, "refresh_token");
  // An answer without a refresh token keeps the one passed in, so a refresh that returns none does
  // not lose it.
  if (!refresh) refresh = std::move(previous_refresh);

  std::optional<boost::json::value> claims;
  // The id token's claims win; the access token is decoded only when there is no id token or it
  // does not decode.
  if (const auto* id_token = lenient::text_of(answer, "id_token")) claims = oauth::decode_jwt_claims(*id_token);
  if (!claims) claims = oauth::decode_jwt_claims(access->view());
  const boost::json::value* claimed = claims ? &*claims : nullptr;
  // The account id and plan are looked up first in the object under the configured auth claim,
  // then at the top level of the claims.
  const boost::json::value* auth = lenient::member(claimed, settings.openai_auth_claim);
  auto account_id = text_of(auth, "chatgpt_account_id");
  if (!account_id) account_id = text_of(claimed, "account_id");
  auto plan_type = text_of(auth, "chatgpt_plan_type");
  if (!plan_type) plan_type = text_of(claimed, "plan_type");

  oauth::LoginOutcome outcome{
      .credentials = {.access_token = std::move(*access),
                      .refresh_token = std::move(refresh),
                      .expires_at = after_seconds(now, lenient::member(answer, "expires_in")),
                      .account_id = account_id},
      .identity = {.provider_user_id = account_id,
                   .display_name = text_of(claimed, "email"),
                   .plan = plan_type ? std::optional<std::string>(plan_label(*plan_type)) : std::nullopt},
  };
  return outcome;
}

// Authorization-code exchange as form pairs in a fixed order. The verifier proves this client made
// the challenge sent with the sign-in page.
oauth::FormPairs code_grant(const ProviderSettings& settings, std::string_view code, std::string_view redirect_uri,
                            std::string_view verifier) {
  return {{"grant_type", "authorization_code"},
          {"client_id", settings.codex_client_id},
          {"code", std::string(code)},
          {"redirect_uri", std::string(redirect_uri)},
          {"code_verifier", std::string(verifier)}};
}

// Unlike the code grant, the refresh also asks for the openid, profile and email scope.
oauth::FormPairs refresh_grant(const ProviderSettings& settings, std::string_view refresh_token) {
  return {{"grant_type", "refresh_token"},
          {"client_id", settings.codex_client_id},
          {"refresh_token", std::string(refresh_token)},
          {"scope", "openid profile email"}};
}

}  // namespace codex

namespace claude {

// Claude's answer is read for credentials alone, with no account id or identity. The refresh
// fallback and expiry work as in Codex.
std::expected<Credentials, std::string> credentials_from(const boost::json::value& answer,
                                                         std::optional<Secret> previous_refresh, UtcTime now) {
  auto access = secret_of(answer, "access_token");
  if (!access) return std::unexpected("Claude returned no access token.");
  auto refresh = secret_of(answer, "refresh_token");
  if (!refresh) refresh = std::move(previous_refresh);
  return Credentials{.access_token = std::move(*access),
                     .refresh_token = std::move(refresh),
                     .expires_at = after_seconds(now, lenient::member(answer, "expires_in"))};
}

// A JSON body with sorted keys; unlike the Codex grant, it also carries the session's state.
std::string code_grant(const ProviderSettings& settings, std::string_view code, std::string_view state,
                       std::string_view redirect_uri, std::string_view verifier) {
  return json::write_sorted(boost::json::object{{"grant_type", "authorization_code"},
                                                {"client_id", settings.claude_client_id},
                                                {"code", code},
                                                {"state", state},
                                                {"redirect_uri", redirect_uri},
                                                {"code_verifier", verifier}});
}

// JSON refresh body with no scope, unlike the Codex refresh.
std::string refresh_grant(const ProviderSettings& settings, std::string_view refresh_token) {
  return json::write_sorted(boost::json::object{
      {"grant_type", "refresh_token"}, {"client_id", settings.claude_client_id}, {"refresh_token", refresh_token}});
}

}  // namespace claude

}  // namespace agent::quota

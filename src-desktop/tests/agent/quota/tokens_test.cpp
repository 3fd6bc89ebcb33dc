/*
 * Tests how login values are made and how token answers become credentials. The first group checks
 * PKCE verifiers, challenges and states, the session token and UUID made for a Cursor deep login,
 * and the form encoding of request bodies. The second group feeds hand-built JSON answers to
 * codex::interpret, claude::credentials_from and cursor::interpret. It checks which claims supply
 * the account and plan, how refresh tokens and lifetimes are read, and which answers are refused
 * with which message. Every lifetime is counted from the fixtures' fixed noon, so expected
 * expiries are exact numbers.
 */
#include "agent/quota/tokens.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent/quota/settings.hpp"
#include "agent/quota/tokens_fixtures.hpp"

namespace agent::quota {
namespace agent_quota_tokens_test {
namespace {

using credentials::Secret;
using model::QuotaIdentity;
using model::QuotaProvider;
using namespace token_fixtures;

// ---- Random values and bodies ----

TEST(Pkce, ChallengeIsTheBase64urlSha256OfTheVerifier) {
  // RFC 7636, appendix B.
  EXPECT_EQ(oauth::s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Unpadded base64url of n bytes takes ceil(4n/3) characters: random_token(16) gives 22, and the
// 32-byte values behind pkce() give 43, the same length as a SHA-256 digest. The check rejects
// '+', '/' and '=', so standard or padded base64 fails it.
TEST(Pkce, FreshValuesAreUnpaddedBase64urlOfTheirSize) {
  const auto is_base64url = [](std::string_view text) {
    return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
           std::string_view::npos;
  };
  const auto session = oauth::random_token(16);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->size(), 22u);
  EXPECT_TRUE(is_base64url(*session));

  const auto first = oauth::pkce();
  const auto second = oauth::pkce();
  ASSERT_TRUE(first && second);
  for (const std::string* value : {&first->verifier, &first->challenge, &first->state}) {
    EXPECT_EQ(value->size(), 43u);
    EXPECT_TRUE(is_base64url(*value)) << *value;
  }
  // The challenge is compared with a digest computed independently through OpenSSL in the
  // fixtures, not with s256_challenge itself, so both sides cannot share one mistake.
  EXPECT_EQ(first->challenge, provider_challenge(first->verifier));
  EXPECT_NE(first->state, first->verifier);  // the state is a value of its own
  // Two calls giving different verifiers shows that each pkce() call draws fresh randomness.
  EXPECT_NE(first->verifier, second->verifier);

  // In the 8-4-4-4-12 layout, 36 characters include four hyphens, and index 14 is the version
  // digit; '4' marks a random UUID.
  const auto deep = cursor::deep_login();
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->uuid.size(), 36u);
  EXPECT_EQ(deep->uuid[14], '4');
}

// Pairs come out in the order given, and keys are encoded like values ("a b" becomes "a+b"). A
// space becomes '+', not %20. Letters, digits, '*', '-', '.' and '_' stay as they are, while '~'
// is escaped to %7E. A non-ASCII character is escaped byte by byte from its UTF-8 form, so é
// becomes %C3%A9.
TEST(FormEncode, KeepsOrderAndEncodesEveryReservedByte) {
  EXPECT_EQ(oauth::form_encode({{"grant_type", "refresh_token"},
                                {"scope", "openid profile email"},
                                {"redirect_uri", "http://localhost:1455/auth/callback"},
                                {"kept", "aZ09*-._"},
                                {"escaped", "~+&=%#/?"},
                                {"a b", "\u00e9"}}),
            "grant_type=refresh_token&scope=openid+profile+email"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback&kept=aZ09*-._"
            "&escaped=%7E%2B%26%3D%25%23%2F%3F&a+b=%C3%A9");
}

// ---- Token answers ----

TEST(TokenAnswers, CodexTakesTheAccountFromTheIdTokenClaims) {
  // A default ProviderSettings is enough here; no case changes it.
  ProviderSettings settings;
  const std::string access = jwt(R"({"email":"access@x.test","account_id":"from-access"})");
  struct Case {
    const char* what;
    std::string answer;
    QuotaIdentity identity;
  };
  // The account is looked up in this order: the nested auth object in the id token, then the id
  // token's own top-level claims, then the access token's claims. Case two shows that once the id
  // token decodes, the access token's email is not merged in, so display_name stays empty. The
  // plan labels are mapped: "pro" becomes "Pro 20x" and "plus" becomes "Plus".
  const Case cases[] = {
      {"the auth claim first",
       R"({"access_token":")" + access + R"(","id_token":")" +
           jwt(R"({"email":"a@x.test","account_id":"outer","plan_type":"free",
                   "https://api.openai.com/auth":{"chatgpt_account_id":"acc-1","chatgpt_plan_type":"pro"}})") +
           R"("})",
       {.provider_user_id = "acc-1", .display_name = "a@x.test", .plan = "Pro 20x"}},
      {"the claims themselves without it",
       R"({"access_token":")" + access + R"(","id_token":")" +
           jwt(R"({"account_id":"outer","plan_type":"plus","https://api.openai.com/auth":"not an object"})") + R"("})",
       {.provider_user_id = "outer", .plan = "Plus"}},
      {"the access token without an id token",
       R"({"access_token":")" + access + R"(","id_token":7})",
       {.provider_user_id = "from-access", .display_name = "access@x.test"}},
      {"the access token when the id token does not decode",
       R"({"access_token":")" + access + R"(","id_token":"no-dots"})",
       {.provider_user_id = "from-access", .display_name = "access@x.test"}},
      {"nothing from an opaque token", R"({"access_token":"opaque"})", {}},
  };
  for (const Case& c : cases) {
    const auto outcome = codex::interpret(json(c.answer), std::nullopt, noon, settings);
    ASSERT_TRUE(outcome) << c.what;
    EXPECT_EQ(outcome->identity, c.identity) << c.what;
    // The credentials' account_id mirrors the identity's user id in every case, including being
    // empty for an opaque token.
    EXPECT_EQ(outcome->credentials.account_id, c.identity.provider_user_id) << c.what;
  }
}

TEST(TokenAnswers, RefreshTokenFallsBackToThePreviousOne) {
  ProviderSettings settings;
  // A refresh_token that is not a string counts as missing, so the previous Secret("old") is kept.
  const auto kept = codex::interpret(json(R"({"access_token":"a","refresh_token":5})"), Secret("old"), noon, settings);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->credentials.refresh_token, Secret("old"));
  const auto replaced =
      claude::credentials_from(json(R"({"access_token":"a","refresh_token":"new"})"), Secret("old"), noon);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->refresh_token, Secret("new"));
  // Claude credentials carry no account id, even when the answer is otherwise complete.
  EXPECT_EQ(replaced->account_id, std::nullopt);
  const auto none = claude::credentials_from(json(R"({"access_token":"a"})"), std::nullopt, noon);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->refresh_token, std::nullopt);
}

TEST(TokenAnswers, LifetimeCountsFromNowInWholeSeconds) {
  struct Case {
    const char* expires_in;
    std::optional<UtcTime> expires_at;
  };
  // expires_in may be a JSON number or a numeric string, and a fraction is dropped (3600.9 becomes
  // noon+3600). Leading whitespace, words, null, booleans and results beyond the year bound give
  // no expiry. A rejected lifetime only clears expires_at; the answer itself is still accepted, as
  // the ASSERT_TRUE below shows.
  const Case cases[] = {
      {"3600", UtcTime{noon.seconds + 3600, 0}},
      {"3600.9", UtcTime{noon.seconds + 3600, 0}},
      {R"("3600.9")", UtcTime{noon.seconds + 3600, 0}},
      {"0", noon},
      {R"(" 3600")", std::nullopt},
      {R"("soon")", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"1e300", std::nullopt},         // past the year 9999
      {"300000000000", std::nullopt},  // also past it
      {"-1e300", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string answer = std::string(R"({"access_token":"a","expires_in":)") + c.expires_in + "}";
    const auto claude = claude::credentials_from(json(answer), std::nullopt, noon);
    // The same answer goes to both providers, showing that they share one lifetime rule.
    const auto codex = codex::interpret(json(answer), std::nullopt, noon, ProviderSettings{});
    ASSERT_TRUE(claude && codex) << c.expires_in;
    EXPECT_EQ(claude->expires_at, c.expires_at) << c.expires_in;
    EXPECT_EQ(codex->credentials.expires_at, c.expires_at) << c.expires_in;
  }
  EXPECT_EQ(claude::credentials_from(json(R"({"access_token":"a"})"), std::nullopt, noon)->expires_at, std::nullopt);
}

// A non-string access_token, an answer that is not an object, and Cursor's camelCase accessToken
// key being absent each give the provider's own message.
TEST(TokenAnswers, NoAccessTokenNoCredentials) {
  EXPECT_EQ(codex::interpret(json(R"({"access_token":1})"), std::nullopt, noon, ProviderSettings{}).error(),
            "Codex returned no access token.");
  EXPECT_EQ(claude::credentials_from(json(R"([])"), std::nullopt, noon).error(), "Claude returned no access token.");
  EXPECT_EQ(cursor::interpret(json(R"({"refreshToken":"r"})")).error(), "Cursor returned no access token.");
}

TEST(TokenAnswers, CursorUserIdFromTheClaimsElseTheAnswer) {
  struct Case {
    const char* what;
    std::string answer;
    std::optional<std::string> user_id;  // none: refused
  };
  const std::string with_sub = jwt(R"({"sub":"auth0|user_01ABC","email":"c@x.test","exp":1714568400})");
  // The token's sub claim wins over the answer's userId. The id is the part after '|':
  // "auth0|user_01ABC" gives "user_01ABC", and userId "github|77" is split the same way to give
  // "77". Ids holding ';', '=' or a space are refused, because they would break the session
  // cookie, and a non-string userId with an opaque token leaves no id at all.
  const Case cases[] = {
      {"the claims' subject", R"({"accessToken":")" + with_sub + R"(","userId":"ignored"})", "user_01ABC"},
      {"the answer's id without one", R"({"accessToken":"opaque","userId":"user_02"})", "user_02"},
      {"the answer's id under the same rule", R"({"accessToken":"opaque","userId":"github|77"})", "77"},
      {"an id that cannot go into a cookie", R"({"accessToken":"opaque","userId":"a;b=c"})", std::nullopt},
      {"an id with a space", R"({"accessToken":")" + jwt(R"({"sub":"github|12 34"})") + R"("})", std::nullopt},
      {"no id at all", R"({"accessToken":"opaque","userId":5})", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto outcome = cursor::interpret(json(c.answer));
    if (!c.user_id) {
      ASSERT_FALSE(outcome) << c.what;
      EXPECT_EQ(outcome.error(), "Cursor returned a token without a user id.") << c.what;
      continue;
    }
    ASSERT_TRUE(outcome) << c.what;
    EXPECT_EQ(outcome->credentials.account_id, c.user_id) << c.what;
    EXPECT_EQ(outcome->identity.provider_user_id, c.user_id) << c.what;
  }

  // With a decodable token, the email claim fills display_name, the exp claim becomes expires_at
  // (1714568400, which is noon plus 3600), and refreshToken is kept as the refresh token.
  const auto full = cursor::interpret(json(R"({"accessToken":")" + with_sub + R"(","refreshToken":"r"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->identity, (QuotaIdentity{.provider_user_id = "user_01ABC", .display_name = "c@x.test"}));
  EXPECT_EQ(full->credentials.expires_at, (UtcTime{1'714'568'400, 0}));
  EXPECT_EQ(full->credentials.refresh_token, Secret("r"));
  // An exp of 1e13 lies past the same year bound, so expires_at is empty while the token itself is
  // still accepted.
  const auto far = cursor::interpret(json(R"({"accessToken":")" + jwt(R"({"sub":"u","exp":1e13})") + R"("})"));
  ASSERT_TRUE(far);
  EXPECT_EQ(far->credentials.expires_at, std::nullopt);
}

}  // namespace
}  // namespace agent_quota_tokens_test
}  // namespace agent::quota

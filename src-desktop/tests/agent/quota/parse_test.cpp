// The shared readers of provider answers: numbers, reset times, error details, token claims and
// the Cursor user id.

#include "agent/quota/parse.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "os/base64.hpp"

namespace agent::quota {
namespace agent_quota_parse_test {
namespace {

namespace json = boost::json;

// A token whose payload is `payload` in base64url, optionally padded.
std::string token_with(std::string_view payload, bool padded = false) {
  // The payload is encoded with standard base64 and then rewritten, character by character, into
  // the base64url alphabet.
  std::string encoded = os::base64_encode(payload);
  for (char& c : encoded) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  // Padding is dropped unless asked for, so the decoder is tested both with and without trailing
  // '='.
  if (!padded) {
    while (encoded.ends_with('=')) encoded.pop_back();
  }
  // The header and signature pieces are fixed texts; only the middle piece is read by the decoder.
  return "eyJhbGciOiJub25lIn0." + encoded + ".c2ln";
}

TEST(QuotaParse, NumbersAreJsonNumbersOrWholeDecimalTexts) {
  struct Case {
    const char* json;
    std::optional<double> expected;
  };
  // A string must hold the whole number with no space around it. A sign, a leading dot and an
  // exponent are accepted, but infinities, NaN, hex and values too large for a double are not.
  // Booleans, null and arrays give nothing, and the largest uint64 is read as a double.
  const Case cases[] = {
      {"12", 12},       {"-3", -3},         {"12.5", 12.5},  {"18446744073709551615", 18446744073709551615.0},
      {R"("12.5")", 12.5}, {R"("+3")", 3},  {R"("1e2")", 100}, {R"(".5")", 0.5},
      {R"("12.5 ")", {}}, {R"(" 12")", {}}, {R"("")", {}},     {R"("twelve")", {}},
      {R"("+-3")", {}}, {R"("inf")", {}},   {R"("NaN")", {}},  {R"("1e999")", {}},
      {R"("0x10")", {}}, {"true", {}},      {"null", {}},      {"[1]", {}},
  };
  for (const Case& c : cases) {
    const json::value value = json::parse(c.json);
    EXPECT_EQ(parse::number(&value), c.expected) << c.json;
  }
  EXPECT_EQ(parse::number(nullptr), std::nullopt);
  // Values are bounded to 0..100, and a value inside the range is returned untouched, fraction
  // included.
  EXPECT_EQ(parse::clamp_percent(130), 100);
  EXPECT_EQ(parse::clamp_percent(-5), 0);
  EXPECT_EQ(parse::clamp_percent(42.5), 42.5);
}

TEST(QuotaParse, ResetTimesBecomeUtcTextUnlessAlreadyRfc3339) {
  struct Case {
    const char* json;
    std::optional<std::string> expected;
  };
  const std::string noon = "2024-05-01T12:00:00+00:00";
  // Numbers up to 1e12 count as seconds and larger ones as milliseconds, so 1714564800 and
  // 1714564800000 both give the same noon. Fractions of a second are dropped. A text that already
  // holds a date and time with Z or an offset comes back unchanged.
  const Case cases[] = {
      {"1714564800", noon},
      {"1714564800000", noon},  // milliseconds
      {"1714564800.9", noon},   // the fraction dropped
      {R"("1714564800")", noon},
      {R"("1714564800000.5")", noon},
      {"1000000000001", "2001-09-09T01:46:40+00:00"},  // just above 1e12: milliseconds
      {"-1", "1969-12-31T23:59:59+00:00"},
      {R"("2024-05-01T12:00:00Z")", "2024-05-01T12:00:00Z"},  // returned as it is
      {R"("2024-05-01T14:00:00.5+02:00")", "2024-05-01T14:00:00.5+02:00"},
      {"1e300", {}},
      {"1000000000000", {}},  // 1e12 itself is seconds, far past the year 9999
      {R"("1714564800 ")", {}},
      {R"("soon")", {}},
      {R"("")", {}},
      {"true", {}},
      {"null", {}},
      {"{}", {}},
  };
  for (const Case& c : cases) {
    const json::value value = json::parse(c.json);
    EXPECT_EQ(parse::reset_time(&value), c.expected) << c.json;
  }
  EXPECT_EQ(parse::reset_time(nullptr), std::nullopt);
}

TEST(QuotaParse, SecondsFromNowKeepNowsFraction) {
  // now is 0.123 s past the second. The offset's own fraction is dropped, but now's fraction is
  // kept: 1714564800.123 + 3600 gives 13:00:00.123.
  const UtcTime now{1'714'564'800, 123'000'000};
  for (const char* json : {"3600", "3600.9", R"("3600.9")"}) {
    const json::value value = json::parse(json);
    EXPECT_EQ(parse::seconds_from(now, &value), "2024-05-01T13:00:00.123+00:00") << json;
  }
  // Offsets too large for a time, negative or positive, and values that are not numbers give
  // nothing.
  for (const char* json : {"1e300", "-1e300", R"("soon")", "null"}) {
    const json::value value = json::parse(json);
    EXPECT_EQ(parse::seconds_from(now, &value), std::nullopt) << json;
  }
}

TEST(QuotaParse, HttpFailureTextsNameTheDetailTheAnswerGives) {
  struct Case {
    const char* service;
    long status;
    std::string body;
    std::string expected;
  };
  // 300 single-byte characters, so the detail is cut to its first 120.
  const std::string long_text(300, 'x');
  std::string umlauts;
  // Each ü takes two bytes in UTF-8, so 120 characters are 240 bytes; a cut by bytes would end
  // after only 60 of them.
  for (int i = 0; i < 130; ++i) umlauts += "ü";
  // Detail is taken first from error_description, then message, then a nested error.message or
  // message.message; a blank one counts as missing. A body without such a field is shown raw and
  // untrimmed. Invalid bytes become U+FFFD, and an empty body ends the text with a period.
  const Case cases[] = {
      {"Codex", 400, R"({"error": {"message": "bad code"}})", "Codex returned HTTP 400: bad code"},
      {"Codex", 400, R"({"error_description": "  "})", "Codex returned HTTP 400."},
      {"Claude", 401, R"({"error": "x", "message": "m", "error_description": "d"})", "Claude returned HTTP 401: d"},
      {"Claude", 401, R"({"error": "x", "message": "m"})", "Claude returned HTTP 401: m"},
      {"Claude", 401, R"({"error": 5, "message": {"message": "inner"}})", "Claude returned HTTP 401: inner"},
      {"Cursor", 500, "", "Cursor returned HTTP 500."},
      {"Cursor", 502, R"({"detail": "x"})", R"(Cursor returned HTTP 502: {"detail": "x"})"},
      {"Cursor", 502, " Bad gateway ", "Cursor returned HTTP 502:  Bad gateway "},  // untrimmed
      {"Codex", 503, long_text, "Codex returned HTTP 503: " + long_text.substr(0, 120)},
      {"Codex", 503, umlauts, "Codex returned HTTP 503: " + umlauts.substr(0, 240)},  // characters, not bytes
      {"Codex", 503, "a\xFF" "b", "Codex returned HTTP 503: a\xEF\xBF\xBD" "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(oauth::describe_http_failure(c.service, c.status, c.body), c.expected);
}

TEST(QuotaParse, TokenClaimsAreThePayloadsJson) {
  EXPECT_EQ(oauth::decode_jwt_claims(token_with(R"({"sub":"a"})")), json::parse(R"({"sub":"a"})"));
  EXPECT_EQ(oauth::decode_jwt_claims(token_with(R"({"sub":"ab"})", true)), json::parse(R"({"sub":"ab"})"));
  EXPECT_EQ(oauth::decode_jwt_claims(token_with("42")), json::value(42));
  // base64url's own letters ("-" and "_") in the payload.
  EXPECT_EQ(oauth::decode_jwt_claims(token_with(R"({"k":"~~~???"})")), json::parse(R"({"k":"~~~???"})"));
  // No second ".": the payload runs to the end.
  const std::string whole = token_with(R"({"a":1})");
  // Cutting at the last dot removes the signature piece, leaving only header and payload.
  EXPECT_EQ(oauth::decode_jwt_claims(whole.substr(0, whole.rfind('.'))), json::parse(R"({"a":1})"));

  // Rejected in turn: no dots, an empty payload, characters outside base64url, a payload that is
  // not JSON, and a five-character payload, which no base64 length allows.
  for (const std::string& token : {std::string("no-dots-at-all"), std::string("a..b"), std::string("a.!!!.b"),
                                   token_with("not json"), std::string("a.abcde.b")}) {
    EXPECT_EQ(oauth::decode_jwt_claims(token), std::nullopt) << token;
  }
}

TEST(QuotaParse, CursorUserIdIsTheSafeTailOfSub) {
  struct Case {
    const char* claims;
    std::optional<std::string> expected;
  };
  // The id is the part of sub after the last '|', trimmed of surrounding whitespace. It must then
  // be non-empty and contain only letters, digits, '_', '.' or '-'. Inner spaces, non-ASCII
  // letters and ';' reject it, as do a sub that is not a string, a missing sub, or claims that are
  // not an object.
  const Case cases[] = {
      {R"({"sub": "auth0|user_01ABC"})", "user_01ABC"},
      {R"({"sub": "a|b|c.d-e"})", "c.d-e"},
      {R"({"sub": "plain-id.1"})", "plain-id.1"},
      {R"({"sub": "github|  abc \t"})", "abc"},
      {R"({"sub": "github|12 34"})", {}},
      {R"({"sub": "github|"})", {}},
      {R"({"sub": ""})", {}},
      {R"({"sub": "x|é"})", {}},
      {R"({"sub": "x|a;b"})", {}},
      {R"({"sub": 12})", {}},
      {R"({"id": "abc"})", {}},
      {R"("auth0|abc")", {}},
  };
  for (const Case& c : cases) {
    const json::value claims = json::parse(c.claims);
    EXPECT_EQ(cursor::user_id_from_claims(&claims), c.expected) << c.claims;
  }
  EXPECT_EQ(cursor::user_id_from_claims(nullptr), std::nullopt);
}

}  // namespace
}  // namespace agent_quota_parse_test
}  // namespace agent::quota

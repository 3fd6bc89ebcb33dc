// The small provider records: references into an agent program's identifiers, failures, retries
// and costs. Their written forms (null or left out), what their readers refuse, and the equality
// that lets the engine list an identical event body once.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "agent/engine/contract/provider.hpp"
#include "record_test_support.hpp"

namespace agent_engine_contract_provider_test {

namespace {

using namespace agent::engine::contract;
using record_test::ReadCase;

// ---- ProviderRef ----

TEST(ProviderRefJson, WritesNullNativeIdAndLeavesOutFingerprintAndOrdinal) {
  // Absent nativeId is written as null, while absent fingerprint and ordinal are left out
  // entirely. So the three cases grow the key list one optional at a time.
  EXPECT_EQ(to_json(ProviderRef{"codex", std::nullopt, NativeRefStrength::none, std::nullopt, std::nullopt}),
            R"({"driver":"codex","nativeId":null,"strength":"none"})");
  // With a fingerprint but no ordinal, only the ordinal key is omitted; keys keep the fixed order
  // driver, nativeId, strength, fingerprint, ordinal.
  EXPECT_EQ(to_json(ProviderRef{"claude", "t-1", NativeRefStrength::weak, "fp", std::nullopt}),
            R"({"driver":"claude","nativeId":"t-1","strength":"weak","fingerprint":"fp"})");
  // 4294967295 is the largest u32, and it is written as a plain integer with no exponent or
  // fraction.
  EXPECT_EQ(to_json(ProviderRef{"acp", "x", NativeRefStrength::strong, "fp", 4294967295u}),
            R"({"driver":"acp","nativeId":"x","strength":"strong","fingerprint":"fp","ordinal":4294967295})");
}

// Covers both extremes: every optional empty, and every optional set with ordinal zero. This shows
// that a zero ordinal is kept and not mistaken for absent.
TEST(ProviderRefJson, RoundTripsThroughTextAndValue) {
  for (const auto& ref : {ProviderRef{"codex", std::nullopt, NativeRefStrength::none, std::nullopt, std::nullopt},
                          ProviderRef{"acp", "x", NativeRefStrength::strong, "fp", 0u}}) {
    // The text form is the baseline that every other path in the loop is checked against.
    const auto text = to_json(ref);
    const auto back = read_provider_ref(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, ref);
    // Writing the value that was read must reproduce the text byte for byte. This pins key order
    // and the null-versus-omitted choice across a round trip.
    EXPECT_EQ(to_json(*back), text);
    // The parsed-value reader must agree with the text reader on the same input.
    EXPECT_EQ(read_provider_ref_value(boost::json::parse(text)).value(), ref);
    // The value writer must produce the same members as the text writer, compared as parsed JSON
    // values.
    EXPECT_EQ(to_json_value(ref), boost::json::parse(text));
  }
}

// The reader treats a missing key and an explicit null the same way for nativeId, fingerprint and
// ordinal. The writer, though, still emits nativeId as null.
TEST(ProviderRefJson, ReadsAMissingOrNullOptionalAsAbsent) {
  const ProviderRef bare{"codex", std::nullopt, NativeRefStrength::strong, std::nullopt, std::nullopt};
  EXPECT_EQ(read_provider_ref(R"({"driver":"codex","strength":"strong"})").value(), bare);
  EXPECT_EQ(
      read_provider_ref(R"({"driver":"codex","nativeId":null,"strength":"strong","fingerprint":null,"ordinal":null})")
          .value(),
      bare);
  // Key order is free on reading, and an unknown key with any value type is ignored rather than
  // refused.
  EXPECT_EQ(read_provider_ref(R"({"strength":"strong","unknown":[1],"driver":"codex"})").value(), bare);
}

// Each ReadCase carries a name, an input text and the expected outcome, which is checked by
// record_test::expect_outcome.
class ProviderRefRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ProviderRefRead, RefusesWhatIsNotWritten) {
  record_test::expect_outcome(read_provider_ref(GetParam().text), GetParam());
}

// 4294967295 and 4294967296 sit on either side of the u32 maximum, and -1 is below zero. A
// fraction is refused by type, not by range. Strength must match its lowercase spelling exactly:
// capital letters, trailing spaces and numbers are all refused. A repeated driver key is refused
// rather than the last one winning.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderRefRead,
    testing::Values(
        ReadCase{"ordinal_max", R"({"driver":"d","strength":"weak","ordinal":4294967295})", ""},
        ReadCase{"ordinal_too_big", R"({"driver":"d","strength":"weak","ordinal":4294967296})",
                 "invalid value: integer `4294967296`, expected u32"},
        ReadCase{"ordinal_negative", R"({"driver":"d","strength":"weak","ordinal":-1})",
                 "invalid value: integer `-1`, expected u32"},
        ReadCase{"ordinal_fraction", R"({"driver":"d","strength":"weak","ordinal":1.5})", "invalid type"},
        ReadCase{"no_driver", R"({"strength":"weak"})", "missing field `driver`"},
        ReadCase{"null_driver", R"({"driver":null,"strength":"weak"})", "invalid type: null, expected a string"},
        ReadCase{"no_strength", R"({"driver":"d"})", "missing field `strength`"},
        ReadCase{"null_strength", R"({"driver":"d","strength":null})", "invalid type: null"},
        ReadCase{"strength_capital", R"({"driver":"d","strength":"Strong"})", "unknown variant `Strong`"},
        ReadCase{"strength_blank", R"({"driver":"d","strength":"strong "})", "unknown variant `strong `"},
        ReadCase{"strength_number", R"({"driver":"d","strength":0})", "invalid type: integer `0`"},
        ReadCase{"native_id_number", R"({"driver":"d","nativeId":5,"strength":"weak"})", "invalid type: integer"},
        ReadCase{"duplicate", R"({"driver":"d","driver":"e","strength":"weak"})", "duplicate field `driver`"},
        ReadCase{"not_an_object", R"("codex")", "invalid type: string \"codex\", expected struct ProviderRef"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each copy changes exactly one field from base, so every inequality can come only from that
// field. The last check shows that two separately built equal records compare equal.
TEST(ProviderRefEquality, ComparesEveryField) {
  const ProviderRef base{"d", "n", NativeRefStrength::strong, std::nullopt, std::nullopt};
  auto fingerprint = base;
  fingerprint.fingerprint = "f";
  auto ordinal = base;
  ordinal.ordinal = 0;
  auto strength = base;
  strength.strength = NativeRefStrength::weak;
  EXPECT_NE(base, fingerprint);
  EXPECT_NE(base, ordinal);
  EXPECT_NE(base, strength);
  EXPECT_EQ(base, (ProviderRef{"d", "n", NativeRefStrength::strong, std::nullopt, std::nullopt}));
}

// ---- ProviderFailure and ProviderRetry ----

TEST(ProviderFailureJson, WritesCodeAndRetryableAsNullAndLeavesOutResetAt) {
  // Unlike ProviderRef, the absent optionals code and retryable are both written as null; only
  // resetAt is omitted when absent.
  EXPECT_EQ(to_json(ProviderFailure{ProviderFailureClass::usage_limit, "Limit reached", std::nullopt, std::nullopt,
                                    std::nullopt}),
            R"({"class":"usage_limit","message":"Limit reached","code":null,"retryable":null})");
  // resetAt is carried as free text and written verbatim, not parsed as a timestamp. retryable
  // false is written as a boolean, not dropped.
  EXPECT_EQ(
      to_json(ProviderFailure{ProviderFailureClass::validation_error, "Bad", "E42", false, "2025-01-01 10:00 PST"}),
      R"({"class":"validation_error","message":"Bad","code":"E42","retryable":false,)"
      R"("resetAt":"2025-01-01 10:00 PST"})");
}

// The index is cast straight to ProviderFailureClass. This assumes the enum values run from zero
// in exactly the order of words, so reordering or inserting a class means updating this list to
// match.
TEST(ProviderFailureJson, RoundTripsEveryClass) {
  constexpr std::string_view words[] = {"usage_limit",      "provider_error",   "transport_error",
                                        "permission_error", "validation_error", "unknown"};
  for (std::size_t i = 0; i < std::size(words); ++i) {
    // Every optional is set, so the round trip also checks code, retryable and resetAt alongside
    // the class.
    const ProviderFailure failure{static_cast<ProviderFailureClass>(i), "m", "c", true, "soon"};
    const auto text = to_json(failure);
    EXPECT_NE(text.find(std::string("\"") + std::string(words[i]) + "\""), std::string::npos) << text;
    EXPECT_EQ(read_provider_failure(text).value(), failure);
    EXPECT_EQ(read_provider_failure_value(boost::json::parse(text)).value(), failure);
    // The class also has a stand-alone writer and reader, whose text is the quoted word itself.
    EXPECT_EQ(to_json(failure.class_), std::string("\"") + std::string(words[i]) + "\"");
    EXPECT_EQ(read_provider_failure_class(to_json(failure.class_)).value(), failure.class_);
  }
}

class ProviderFailureRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ProviderFailureRead, RefusesWhatIsNotWritten) {
  record_test::expect_outcome(read_provider_failure(GetParam().text), GetParam());
}

// Minimal input needs only class and message, and unknown keys read successfully. Class words use
// underscores, so the hyphenated spelling is refused. retryable must be a real boolean, not the
// string "true", and resetAt must be a string.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderFailureRead,
    testing::Values(ReadCase{"minimal", R"({"class":"unknown","message":"m"})", ""},
                    ReadCase{"extra_key", R"({"class":"unknown","message":"m","hint":"x"})", ""},
                    ReadCase{"no_message", R"({"class":"unknown"})", "missing field `message`"},
                    ReadCase{"no_class", R"({"message":"m"})", "missing field `class`"},
                    ReadCase{"hyphen", R"({"class":"usage-limit","message":"m"})", "unknown variant `usage-limit`"},
                    ReadCase{"retryable_string", R"({"class":"unknown","message":"m","retryable":"true"})",
                             "invalid type: string \"true\", expected a boolean"},
                    ReadCase{"reset_at_number", R"({"class":"unknown","message":"m","resetAt":1})",
                             "invalid type: integer `1`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProviderFailureJson, ReadsMissingAndNullOptionalsAsAbsentAndDropsUnknownKeys) {
  const ProviderFailure bare{ProviderFailureClass::unknown, "m", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(read_provider_failure(R"({"class":"unknown","message":"m","hint":"x"})").value(), bare);
  EXPECT_EQ(
      read_provider_failure(R"({"class":"unknown","message":"m","code":null,"retryable":null,"resetAt":null})").value(),
      bare);
  // Reading drops the unknown key and ignores input order. Writing then restores the fixed order
  // class, message, code, retryable, with resetAt left out because it is absent.
  EXPECT_EQ(to_json(read_provider_failure(R"({"hint":"x","message":"m","class":"unknown"})").value()),
            R"({"class":"unknown","message":"m","code":null,"retryable":null})");
}

// Absent maxAttempts and retryDelayMs are both written as null.
TEST(ProviderRetryJson, WritesAbsentLimitsAsNullAndKeepsA64BitDelay) {
  EXPECT_EQ(to_json(ProviderRetry{1, std::nullopt, std::nullopt}),
            R"({"attempt":1,"maxAttempts":null,"retryDelayMs":null})");
  // 1 << 40 = 1099511627776, beyond the u32 range, so the delay field must hold 64 bits to
  // round-trip.
  const ProviderRetry big{2, 5, 1ull << 40};
  const auto text = to_json(big);
  EXPECT_EQ(text, R"({"attempt":2,"maxAttempts":5,"retryDelayMs":1099511627776})");
  EXPECT_EQ(read_provider_retry(text).value(), big);
  EXPECT_EQ(read_provider_retry_value(boost::json::parse(text)).value(), big);
  // Only attempt is required; the two limits read as absent when their keys are missing.
  EXPECT_EQ(read_provider_retry(R"({"attempt":3})").value(), (ProviderRetry{3, std::nullopt, std::nullopt}));
}

class ProviderRetryRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ProviderRetryRead, RefusesWhatIsNotWritten) {
  record_test::expect_outcome(read_provider_retry(GetParam().text), GetParam());
}

// attempt and maxAttempts are u32, so -1 and 4294967296 are refused. retryDelayMs is u64:
// 18446744073709551615 is its maximum, and one more is refused. 1e3 is refused by type even though
// its value is a whole number, because exponent notation is not read as an integer.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderRetryRead,
    testing::Values(ReadCase{"no_attempt", R"({"maxAttempts":3})", "missing field `attempt`"},
                    ReadCase{"attempt_negative", R"({"attempt":-1})", "invalid value: integer `-1`, expected u32"},
                    ReadCase{"max_too_big", R"({"attempt":1,"maxAttempts":4294967296})",
                             "invalid value: integer `4294967296`, expected u32"},
                    ReadCase{"delay_max", R"({"attempt":1,"retryDelayMs":18446744073709551615})", ""},
                    ReadCase{"delay_too_big", R"({"attempt":1,"retryDelayMs":18446744073709551616})", "invalid"},
                    ReadCase{"delay_exponent", R"({"attempt":1,"retryDelayMs":1e3})", "invalid type"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- TokenCost ----

TEST(TokenCostJson, WritesTheAmountAsAFloatAndANonFiniteOneAsNull) {
  // 0.25 is written with its fraction as given.
  EXPECT_EQ(to_json(TokenCost{0.25, "USD"}), R"({"amount":0.25,"currency":"USD"})");
  // A whole amount is still written as a float, so 3 becomes 3.0.
  EXPECT_EQ(to_json(TokenCost{3, "EUR"}), R"({"amount":3.0,"currency":"EUR"})");
  // A NaN amount is written as null. The reader refuses a null amount, so a non-finite cost does
  // not read back.
  EXPECT_EQ(to_json(TokenCost{std::numeric_limits<double>::quiet_NaN(), "USD"}), R"({"amount":null,"currency":"USD"})");
  // The reader accepts an integer amount, 3, and stores it as the double 3.0.
  EXPECT_EQ(read_token_cost(R"({"amount":3,"currency":"EUR"})").value(), (TokenCost{3, "EUR"}));
  EXPECT_EQ(read_token_cost_value(boost::json::parse(R"({"amount":0.25,"currency":"USD"})")).value(),
            (TokenCost{0.25, "USD"}));
}

// amount and currency are both required, and amount may not be null.
TEST(TokenCostJson, RefusesANullAmountAndMissingKeys) {
  for (const std::string_view text :
       {R"({"amount":null,"currency":"USD"})", R"({"currency":"USD"})", R"({"amount":1.5})"}) {
    EXPECT_FALSE(read_token_cost(text)) << text;
  }
}

TEST(TokenCostEquality, ComparesTheAmountNumerically) {
  // Amounts compare with double ==, so 0.0 and -0.0 are equal.
  EXPECT_EQ((TokenCost{0.0, "USD"}), (TokenCost{-0.0, "USD"}));
  const TokenCost nan{std::numeric_limits<double>::quiet_NaN(), "USD"};
  // Under the same numeric comparison, a NaN cost is not equal even to itself.
  EXPECT_FALSE(nan == nan);
  // Currency is compared as exact text, so case differences make two costs unequal.
  EXPECT_NE((TokenCost{1.0, "USD"}), (TokenCost{1.0, "usd"}));
}

}  // namespace

}  // namespace agent_engine_contract_provider_test

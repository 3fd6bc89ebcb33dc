/*
 * Checks that quota accounts are written to JSON text in a fixed shape and read back from it
 * unchanged. Keys are camelCase, enum values are snake_case, unset optionals are left out, and
 * doubles are written with a fraction. A golden account from read_account is compared both ways
 * with read_account_text through write, read_quota_account, to_value and read_quota_account_value.
 * The second test runs the reader over a table of stored entries. Each entry is either rewritten
 * to an expected text or rejected with an exact message, as returned by failure.
 */
#include "agent/model/quota.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "model_test_support.hpp"

namespace agent::model {
namespace agent_model_quota_test {
namespace {

using model_test::failure;

// Builds the golden account with every optional field set, so each key appears in
// read_account_text. The second window sets unlimited and paid and carries an amount, while the
// first leaves them false and empty, so both sides of each optional key are covered.
QuotaAccount read_account() {
  QuotaAccount a;
  a.instance_id = "claude";
  a.provider = QuotaProvider::claude;
  a.status = QuotaStatus::stale;
  a.identity = QuotaIdentity{"u-1", "Me", "max"};
  a.cli_identity = QuotaCliIdentity{"me@example.com", 1714557600000};
  // QuotaWindow fields go by position in the same order as the keys in the text: key, label,
  // usedPercent, resetsAt, unlimited, amount, paid.
  a.windows = {
      QuotaWindow{"session", "Session (5h)", 42.5, "2024-05-01T15:00:00Z", false, std::nullopt, false},
      QuotaWindow{"extra", "Extra usage", 100, std::nullopt, true, QuotaAmount{12.25, 50, "USD", 1.5}, true},
  };
  a.updated_at_ms = 1714557600123;
  a.last_error = "The Claude login expired. Sign in again.";
  return a;
}

// The key order here is the order write must produce. The integral values 100 and 50 appear as
// 100.0 and 50.0 because doubles are written with a fraction.
constexpr std::string_view read_account_text =
    R"({"instanceId":"claude","provider":"claude","status":"stale",)"
    R"("identity":{"providerUserId":"u-1","displayName":"Me","plan":"max"},)"
    R"("cliIdentity":{"email":"me@example.com","checkedAtMs":1714557600000},"windows":[)"
    R"j({"key":"session","label":"Session (5h)","usedPercent":42.5,"resetsAt":"2024-05-01T15:00:00Z"},)j"
    R"({"key":"extra","label":"Extra usage","usedPercent":100.0,"unlimited":true,)"
    R"("amount":{"used":12.25,"total":50.0,"unit":"USD","overage":1.5},"paid":true}],)"
    R"("updatedAtMs":1714557600123,"lastError":"The Claude login expired. Sign in again."})";

TEST(QuotaAccountText, GoldenTextsReadBack) {
  EXPECT_EQ(write(read_account()), read_account_text);
  const auto back = read_quota_account(read_account_text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, read_account());
  // to_value is compared with the parsed text, not a string, so this check stands apart from the
  // textual form.
  EXPECT_EQ(to_value(read_account()), boost::json::parse(read_account_text));

  // An empty identity that is set still writes as {}. The unset cliIdentity, updatedAtMs and the
  // empty window list are left out entirely.
  QuotaAccount never_read;
  never_read.instance_id = "codex";
  never_read.provider = QuotaProvider::codex;
  never_read.status = QuotaStatus::needs_login;
  never_read.identity = QuotaIdentity{};
  never_read.last_error = "Sign in to see usage.";
  EXPECT_EQ(write(never_read),
            R"({"instanceId":"codex","provider":"codex","status":"needs_login","identity":{},)"
            R"("lastError":"Sign in to see usage."})");

  // Only the amount's total is set, so the amount writes as {"total":7.0}. usedPercent is kept
  // even at 0, and the false flags are dropped.
  QuotaWindow bare{"weekly", "Weekly", 0, std::nullopt, false, QuotaAmount{std::nullopt, 7, std::nullopt, std::nullopt}, false};
  // The positional order is instance id, provider, status, identity, CLI identity, windows, update
  // time, last error. The empty braces leave the optionals unset, so only windows appears after
  // status.
  QuotaAccount one_window{"i", QuotaProvider::cursor, QuotaStatus::ready, {}, {}, {bare}, {}, {}};
  EXPECT_EQ(write(one_window),
            R"({"instanceId":"i","provider":"cursor","status":"ready","windows":[)"
            R"({"key":"weekly","label":"Weekly","usedPercent":0.0,"amount":{"total":7.0}}]})");

  // An empty account list writes as an empty array, and write_provider wraps one provider in an
  // object under a provider key.
  EXPECT_EQ(write(std::vector<QuotaAccount>{}), "[]");
  EXPECT_EQ(write_provider(QuotaProvider::cursor), R"({"provider":"cursor"})");
}

TEST(QuotaAccountText, StoredEntryCases) {
  // An empty error means the entry must read and rewritten is what write gives back. Otherwise
  // error is the exact expected message and rewritten is unused.
  struct Case {
    std::string_view name;
    std::string_view entry;
    std::string_view rewritten;
    std::string_view error;
  };
  // From these cases: unknown keys such as accountMatch are skipped, null on an optional field
  // reads as absent, and integers are accepted where doubles are held. Capitalized enum names,
  // duplicate keys, a null window list and non-object windows are rejected. When both provider and
  // status are missing, only provider is named.
  const Case cases[] = {
      {"the entry's own keys are passed over",
       R"({"accountMatch":{"email":"x"},"instanceId":"i","provider":"codex","status":"error","windows":[]})",
       R"({"instanceId":"i","provider":"codex","status":"error"})", ""},
      {"empty identity stays empty", R"({"instanceId":"i","provider":"codex","status":"ready","identity":{}})",
       R"({"instanceId":"i","provider":"codex","status":"ready","identity":{}})", ""},
      {"nulls of the optional fields",
       R"({"instanceId":"i","provider":"codex","status":"ready","identity":null,"cliIdentity":null,"updatedAtMs":null,"lastError":null})",
       R"({"instanceId":"i","provider":"codex","status":"ready"})", ""},
      {"integral percentages and amounts",
       R"({"instanceId":"i","provider":"codex","status":"ready","windows":[{"key":"k","label":"l","usedPercent":3,"amount":{"total":5}}]})",
       R"({"instanceId":"i","provider":"codex","status":"ready","windows":[{"key":"k","label":"l","usedPercent":3.0,"amount":{"total":5.0}}]})",
       ""},
      {"status with a capital", R"({"instanceId":"i","provider":"codex","status":"Ready"})", "",
       "unknown variant `Ready`, expected one of `ready`, `stale`, `needs_login`, `error`"},
      {"a provider quotas are not read for", R"({"instanceId":"i","provider":"acp","status":"ready"})", "",
       "unknown variant `acp`, expected one of `claude`, `codex`, `cursor`"},
      {"a window without its percentage",
       R"({"instanceId":"i","provider":"codex","status":"ready","windows":[{"key":"k","label":"l"}]})", "",
       "missing field `usedPercent`"},
      {"an amount without its total",
       R"({"instanceId":"i","provider":"codex","status":"ready","windows":[{"key":"k","label":"l","usedPercent":1,"amount":{"used":1}}]})",
       "", "missing field `total`"},
      {"a CLI identity without its time", R"({"instanceId":"i","provider":"codex","status":"ready","cliIdentity":{"email":"e"}})",
       "", "missing field `checkedAtMs`"},
      {"missing provider and status names provider", R"({"instanceId":"i"})", "", "missing field `provider`"},
      {"status twice", R"({"instanceId":"i","provider":"codex","status":"ready","status":"ready"})", "",
       "duplicate field `status`"},
      {"windows given as null", R"({"instanceId":"i","provider":"codex","status":"ready","windows":null})", "",
       "invalid type: null, expected a sequence"},
      {"a window that is no object",
       R"({"instanceId":"i","provider":"codex","status":"ready","windows":["w"]})", "",
       "invalid type: string \"w\", expected struct QuotaWindow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_quota_account(c.entry);
    EXPECT_EQ(failure(read), c.error);
    // Only a successful read is rewritten. The rewrite shows what the reader normalized, such as
    // dropped nulls and an empty window list.
    if (read) {
      EXPECT_EQ(write(*read), c.rewritten);
    }
  }
  // The value entry point must give the same account as the text entry point for the golden text.
  const auto from_value = read_quota_account_value(boost::json::parse(read_account_text));
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(*from_value, read_account());
}

}  // namespace
}  // namespace agent_model_quota_test
}  // namespace agent::model

// Which instances have a quota provider, and the rules that tell accounts apart and merge them.

#include "agent/quota/identity.hpp"

#include <gtest/gtest.h>

namespace agent::quota {
namespace agent_quota_identity_test {
namespace {

using model::AgentHarness;
using model::AgentInstance;
using model::QuotaIdentity;
using model::QuotaProvider;

TEST(QuotaIdentity, ProviderFollowsTheHarnessAndTheCursorProgram) {
  struct Case {
    AgentInstance instance;
    std::optional<QuotaProvider> expected;
  };
  const Case cases[] = {
      {{.id = "a", .harness = AgentHarness::claude}, QuotaProvider::claude},
      {{.id = "b", .harness = AgentHarness::codex, .executable = "/opt/x/codex"}, QuotaProvider::codex},
      {{.id = "c", .harness = AgentHarness::acp, .acp_command = {"cursor-agent", "acp"}}, QuotaProvider::cursor},
      {{.id = "d", .harness = AgentHarness::acp, .acp_command = {"/home/u/bin/cursor-agent", "acp"}},
       QuotaProvider::cursor},
      // The executable wins over the command's first word.
      {{.id = "e", .harness = AgentHarness::acp, .executable = "/usr/bin/cursor-agent", .acp_command = {"other"}},
       QuotaProvider::cursor},
      {{.id = "f", .harness = AgentHarness::acp, .acp_command = {"/bin/Cursor-Agent"}}, std::nullopt},
      {{.id = "g", .harness = AgentHarness::acp, .acp_command = {"cursor-agent-beta"}}, std::nullopt},
      {{.id = "h", .harness = AgentHarness::acp, .acp_command = {"cursor-agent/"}}, std::nullopt},
      {{.id = "i", .harness = AgentHarness::acp}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(provider_of(c.instance), c.expected) << c.instance.id;
}

TEST(QuotaIdentity, EmailsAreTrimmedLowerCasedAddresses) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"  Ann.Lee@Example.COM \n", "ann.lee@example.com"},
      {"\u00a0ÉLISE@ÉCOLE.FR\u3000", "élise@école.fr"},  // Unicode space and letters
      {"ann lee@example.com", std::nullopt},
      {"ann@example.com\u00a0x", std::nullopt},
      {"example.com", std::nullopt},
      {"", std::nullopt},
      {"@", "@"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_email(c.text), c.expected) << c.text;
}

TEST(QuotaIdentity, MergeKeepsTheFirstRecordedNameAndTheLatestPlan) {
  const QuotaIdentity stored{.provider_user_id = "u1", .plan = "Pro"};
  const QuotaIdentity fresh{.provider_user_id = "u2", .display_name = "a@x.io", .plan = "Max 5x"};
  EXPECT_EQ(merge_identity(stored, fresh), (QuotaIdentity{"u1", "a@x.io", "Max 5x"}));
  EXPECT_EQ(merge_identity(fresh, QuotaIdentity{}), fresh);  // a fresh reading without a plan keeps the old one
  EXPECT_EQ(merge_identity(stored, std::nullopt), stored);
  EXPECT_EQ(merge_identity(std::nullopt, fresh), fresh);
  EXPECT_EQ(merge_identity(std::nullopt, std::nullopt), std::nullopt);
}

TEST(QuotaIdentity, SameAccountByUserIdFirstThenByAddress) {
  struct Case {
    const char* name;
    QuotaIdentity a;
    QuotaIdentity b;
    bool same;
  };
  const Case cases[] = {
      {"equal ids", {.provider_user_id = "u1", .display_name = "a@x.io"}, {.provider_user_id = "u1"}, true},
      {"ids win over equal names", {"u1", "a@x.io", {}}, {"u2", "a@x.io", {}}, false},
      {"empty ids never match", {"", "a@x.io", {}}, {"", "a@x.io", {}}, false},
      {"one id: names decide", {"u1", " A@X.io", {}}, {{}, "a@x.io ", {}}, true},
      {"names that are no address", {{}, "Ann", {}}, {{}, "Ann", {}}, false},
      {"one name missing", {{}, "a@x.io", {}}, {{}, {}, {}}, false},
      {"different addresses", {{}, "a@x.io", {}}, {{}, "b@x.io", {}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_quota_identity(c.a, c.b), c.same) << c.name;
}

TEST(QuotaIdentity, TheCliMustUseTheSignedInAccount) {
  const QuotaIdentity signed_in{.display_name = "Ann@X.io"};
  EXPECT_TRUE(require_cli_account(std::nullopt, signed_in));
  EXPECT_TRUE(require_cli_account(" ann@x.io", signed_in));
  EXPECT_TRUE(require_cli_account("not an address", signed_in));
  EXPECT_TRUE(require_cli_account("bob@x.io", QuotaIdentity{}));
  EXPECT_TRUE(require_cli_account("bob@x.io", std::nullopt));
  EXPECT_EQ(require_cli_account("Bob@X.io", signed_in),
            std::unexpected(std::string("The CLI is signed in as bob@x.io, but you signed in as ann@x.io. Quota "
                                        "tracking needs the account the CLI uses.")));
}

}  // namespace
}  // namespace agent_quota_identity_test
}  // namespace agent::quota

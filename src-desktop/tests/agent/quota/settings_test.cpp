// The providers' base addresses as roles of network.json: each role replaces its default, the
// forges' keys are theirs, and one unusable address keeps every provider at its own address.

#include "agent/quota/settings.hpp"

#include <gtest/gtest.h>

#include "os/temp_dir.hpp"

namespace agent::quota {
namespace agent_quota_settings_test {
namespace {

// Every role given in "providers" replaces its default, even one written with a port or as a
// loopback or IPv6 literal. The "hosts" and "connectTo" sections belong to the forges and leave
// these settings alone, and an unknown role such as "laterRole" is passed over rather than
// refused.
TEST(ProviderSettings, RolesReplaceTheirDefaultsAndTheForgesKeysArePassedOver) {
  auto all = parse_provider_settings(R"({
    "hosts": {"githubWeb": "github.test"},
    "connectTo": {"auth.openai.test:443": "127.0.0.1:8443"},
    "providers": {"openaiAuth": "https://auth.openai.test", "chatgpt": "https://chatgpt.test:8443",
                  "claudeWeb": "https://127.0.0.1:9000/", "anthropicApi": "https://[::1]:9001",
                  "cursorWeb": "https://cursor.test", "cursorApi": "https://api2.cursor.test",
                  "laterRole": "anything"}
  })");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->openai_auth, "https://auth.openai.test");
  EXPECT_EQ(all->chatgpt, "https://chatgpt.test:8443");
  EXPECT_EQ(all->claude_web, "https://127.0.0.1:9000");  // the trailing "/" dropped
  EXPECT_EQ(all->anthropic_api, "https://[::1]:9001");
  EXPECT_EQ(all->cursor_web, "https://cursor.test");
  EXPECT_EQ(all->cursor_api, "https://api2.cursor.test");
  // Nothing but the addresses comes from the file.
  const ProviderSettings defaults;
  // Only the base addresses come from the file, so the client id and both callback ports must
  // equal what a default-constructed ProviderSettings holds.
  EXPECT_EQ(all->codex_client_id, defaults.codex_client_id);
  EXPECT_EQ(all->codex_callback_port, 1455);
  EXPECT_EQ(all->claude_callback_port, 54545);

  // A file naming one role changes that field alone, so the result must compare equal to the
  // defaults with only chatgpt replaced.
  auto partial = parse_provider_settings(R"({"providers": {"chatgpt": "https://chatgpt.test"}})");
  ASSERT_TRUE(partial) << partial.error();
  ProviderSettings expected;
  expected.chatgpt = "https://chatgpt.test";
  EXPECT_EQ(*partial, expected);

  // A file with only forge keys and no "providers" section yields exactly the defaults.
  auto forges_only = parse_provider_settings(R"({"hosts": {"gitlab": "gitlab.test"}})");
  ASSERT_TRUE(forges_only) << forges_only.error();
  EXPECT_EQ(*forges_only, ProviderSettings{});
}

TEST(ProviderSettings, RefusesAddressesATokenMustNotTravelTo) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"providers": {"chatgpt": "http://chatgpt.test"}})", "providers.chatgpt"},
      {R"({"providers": {"anthropicApi": "https://user:pw@api.test"}})", "providers.anthropicApi"},
      {R"({"providers": {"cursorWeb": "https://cursor.test/api"}})", "providers.cursorWeb"},
      {R"({"providers": {"cursorApi": "https://cursor.test?x=1"}})", "providers.cursorApi"},
      {R"({"providers": {"openaiAuth": "https://Auth.OpenAI.test"}})", "providers.openaiAuth"},
      {R"({"providers": {"openaiAuth": "https://auth.test:0"}})", "providers.openaiAuth"},
      {R"({"providers": {"openaiAuth": "https://auth.test:65536"}})", "providers.openaiAuth"},
      {R"({"providers": {"openaiAuth": "https://"}})", "providers.openaiAuth"},
      {R"({"providers": {"claudeWeb": "https://[::1"}})", "providers.claudeWeb"},
      {R"({"providers": {"claudeWeb": 5}})", "line 1"},
      {R"({"providers": {"claudeWeb": "https://a.test", "claudeWeb": "https://b.test"}})", "line 1"},
      {R"({"providers": "https://a.test"})", "line 1"},
      {R"({"providers": )", "line 1"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_provider_settings(c.text);
    // ASSERT rather than EXPECT, because the next line calls error(), which needs a failed result.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.text << ": " << parsed.error();
  }
}

// load_provider_settings never returns an error. An absent file, an empty data path and a file
// with any unusable role all give the defaults, and only a file that is usable as a whole is
// taken.
TEST(ProviderSettings, LoadKeepsTheDefaultsUnlessTheWholeFileIsUsable) {
  os_test::TempDir dir;
  EXPECT_EQ(load_provider_settings(dir.path()), ProviderSettings{});  // absent
  EXPECT_EQ(load_provider_settings({}), ProviderSettings{});

  // One good role beside one bad one: neither is used.
  os_test::write_text(dir / "network.json",
                      R"({"providers": {"chatgpt": "https://chatgpt.test", "cursorWeb": "http://cursor.test"}})");
  // The https chatgpt address is valid, but the http cursorWeb one makes the whole file fall back
  // to the defaults, so chatgpt is not taken either.
  EXPECT_EQ(load_provider_settings(dir.path()), ProviderSettings{});

  os_test::write_text(dir / "network.json", R"({"providers": {"chatgpt": "https://chatgpt.test"}})");
  // The same file without the bad role is used, which shows the previous result came from
  // cursorWeb alone.
  EXPECT_EQ(load_provider_settings(dir.path()).chatgpt, "https://chatgpt.test");
}

}  // namespace
}  // namespace agent_quota_settings_test
}  // namespace agent::quota

/*
 * Checks the build's values and what is made from them: make_config turns BuildValues into a
 * configuration, refusing identifiers that are not reverse-domain names and versions that are not
 * strict semantic versions. build_context combines the same values with an asset store to give the
 * shell its context. The tests put their own update key in through test_values, so no expectation
 * depends on the real key.
 */
#include "lib/context/context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lib_context_context_test {

namespace {

// A key of the tests' own: the Base64 text of a minisign-style public-key file that signs nothing.
constexpr const char* test_update_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHZhbnRyZWwgdGVzdCBrZXkKUldRZ0FBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQQo=";

// Only the public key is replaced; every other value stays as the build set it.
context::BuildValues test_values() {
  auto values = context::build_values();
  values.update_public_key = test_update_key;
  return values;
}

TEST(Configuration, CarriesTheBuildsIdentityAndFixedSettings) {
  const auto values = context::build_values();
  EXPECT_EQ(values.identifier, "app.vantrel.desktop");
  EXPECT_EQ(values.product_name, "Vantrel");
  EXPECT_EQ(values.version, "0.1.3");

  const auto config = context::make_config(test_values());
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->product_name, "Vantrel");
  EXPECT_EQ(config->version, "0.1.3");
  EXPECT_EQ(config->identifier, "app.vantrel.desktop");
  EXPECT_TRUE(config->windows.empty());  // the launch sequence makes every window
  EXPECT_EQ(config->deep_link_schemes, std::vector<std::string>{"vantrel"});
  EXPECT_EQ(config->updater_public_key, test_update_key);
  EXPECT_EQ(config->frontend.dist, "../out");
  EXPECT_EQ(config->frontend.dev_url, "http://localhost:3003");
  EXPECT_EQ(config->bundle_icons.front(), "icons/32x32.png");

  const auto& security = config->security;
  // The configuration's CSP is the same configured_csp that the asset store attaches to HTML
  // pages.
  EXPECT_EQ(security.csp, context::configured_csp());
  EXPECT_FALSE(security.dev_csp.has_value());
  EXPECT_FALSE(security.freeze_prototype);
  EXPECT_TRUE(security.amend_page_policies);
  EXPECT_FALSE(security.asset_protocol);
  EXPECT_EQ(security.capabilities, (std::vector<std::string>{"default", "splash"}));
  EXPECT_TRUE(security.headers.empty());
}

TEST(Configuration, RefusesAnIdentifierOrVersionItCannotUse) {
  auto bad_identifier = test_values();
  bad_identifier.identifier = "../evil";
  // Refusals report the value that failed, quoted inside the message.
  const auto a = context::make_config(bad_identifier);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message, "the identifier \"../evil\" is not a reverse-domain name");

  auto bad_version = test_values();
  bad_version.version = "0.1";
  const auto b = context::make_config(bad_version);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message, "the version \"0.1\" is not a semantic version");
}

TEST(Configuration, IdentifiersAreReverseDomainNames) {
  // Valid identifiers have at least two dot-separated labels of ASCII letters, digits or hyphens;
  // empty labels, slashes, spaces and non-ASCII bytes all fail.
  for (const char* good : {"app.vantrel.desktop", "dev.vantrel.test", "a.b", "my-app.x1"}) {
    EXPECT_TRUE(context::valid_identifier(good)) << good;
  }
  for (const char* bad : {"", "vantrel", "app..vantrel", ".app.vantrel", "app.vantrel.", "app/vantrel.x",
                          "app.vantrel desktop", "..", "app.vantr\xC3\xA9l"}) {
    EXPECT_FALSE(context::valid_identifier(bad)) << bad;
  }
}

TEST(SemVer, ParsesStrictly) {
  // The version needs three numeric parts, with an optional pre-release after "-" and optional
  // build metadata after "+".
  EXPECT_EQ(context::parse_semver("0.1.3"), (context::SemVer{0, 1, 3, "", ""}));
  EXPECT_EQ(context::parse_semver("10.20.30-rc.1+build.5"), (context::SemVer{10, 20, 30, "rc.1", "build.5"}));
  EXPECT_EQ(context::parse_semver("1.0.0-0A.is.legal+001"), (context::SemVer{1, 0, 0, "0A.is.legal", "001"}));
  // Leading zeros are refused in the three numbers and in a numeric pre-release part, but "0A" and
  // a build value of "001" are allowed; a number too large to hold fails instead of wrapping.
  for (const char* bad : {"", "0.1", "0.1.3.4", "01.1.3", "0.01.3", "0.1.03", "a.b.c", "0.1.3-", "0.1.3+",
                          "0.1.3-01", "0.1.3-a..b", "0.1.3-a_b", " 0.1.3", "0.1.-3", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(context::parse_semver(bad).has_value()) << bad;
  }
}

TEST(Context, GivesTheShellWhatItIsBuiltFrom) {
  // The assets callback resolves request paths the way AssetStore::get does, so "splash" gives
  // "/splash.html" along with its CSP.
  const auto context = context::build_context(test_values(), context::embedded_asset_store());
  ASSERT_TRUE(context.has_value()) << context.error().message;
  EXPECT_EQ(context->identifier, "app.vantrel.desktop");
  EXPECT_EQ(context->product_name, "Vantrel");
  EXPECT_EQ(context->package.name, "Vantrel");
  EXPECT_EQ(context->package.version, "0.1.3");
  EXPECT_EQ(context->package.authors, "Torva");
  EXPECT_EQ(context->package.description, "A local coding workspace with Git, agent chat, and code review for macOS");
  EXPECT_EQ(context->package.crate_name, "vantrel");
  EXPECT_FALSE(context->folders.has_value());  // the shell derives them from the identifier
  EXPECT_EQ(context->deep_link_schemes, std::vector<std::string>{"vantrel"});
  EXPECT_EQ(context->updater_public_key, test_update_key);
  EXPECT_EQ(context->window_state_file, ".window-state.json");

  std::vector<std::string> capabilities;
  for (const auto& c : context->capabilities) capabilities.push_back(c.identifier);
  EXPECT_EQ(capabilities, (std::vector<std::string>{"default", "splash"}));

  ASSERT_TRUE(context->assets);
  const auto splash = context->assets("splash");
  ASSERT_TRUE(splash.has_value());
  EXPECT_EQ(splash->key, "/splash.html");
  EXPECT_TRUE(splash->csp.has_value());

  // The build's own context is the same, over the embedded front end.
  const auto built = context::build_context();
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->identifier, context->identifier);
  EXPECT_EQ(built->assets("/")->key, "/index.html");
}

TEST(Context, FollowsTheBuildValuesItIsGiven) {
  auto values = test_values();
  values.identifier = "dev.vantrel.other";
  values.version = "2.0.0-beta.1";
  const auto context = context::build_context(values, context::embedded_asset_store());
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->identifier, "dev.vantrel.other");
  EXPECT_EQ(context->package.version, "2.0.0-beta.1");

  // An identifier that is not a reverse-domain name makes build_context fail, as it does for
  // make_config.
  values.identifier = "not/a/domain";
  EXPECT_FALSE(context::build_context(values, context::embedded_asset_store()).has_value());
}

}  // namespace

}  // namespace lib_context_context_test

/*
 * Checks how the latest version is found: the npm registry address and the reading of its answer,
 * the reading of Homebrew's info JSON, and Updates::latest against a fake registry. The fixture
 * runs lookups on a runtime and drives cache age with a manual clock, so expiry is exact and takes
 * no wall time.
 */
#include "agent/updates/latest.hpp"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/updates/updates.hpp"
#include "base/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_npm_registry.hpp"

namespace agent_updates_latest_test {

namespace {

using namespace std::chrono_literals;
using agent::updates::NpmPackage;
using agent::updates::Updates;
using test_support::FakeNpmRegistry;
using testing::ElementsAre;

TEST(UpdateLatest, RegistryAddress) {
  // The slash of a scoped name is escaped as %2F; a trailing slash on the base is not doubled.
  EXPECT_EQ(agent::updates::npm_latest_url("https://registry.npmjs.org", "@anthropic-ai/claude-code"),
            "https://registry.npmjs.org/@anthropic-ai%2Fclaude-code/latest");
  EXPECT_EQ(agent::updates::npm_latest_url("http://127.0.0.1:9/", "plain"), "http://127.0.0.1:9/plain/latest");
}

TEST(UpdateLatest, RegistryAnswers) {
  struct Case {
    long status;
    std::string body;
    std::optional<std::string> expected;
  };
  // Statuses 200 and 304 are read, 404, 500 and 599 give none whatever the body, and only a string
  // "version" counts, kept untrimmed; "latest", a number, no field, bad JSON or an array give
  // none.
  const Case cases[] = {
      {200, R"({"name":"x","version":"2.1.4"})", "2.1.4"},
      {200, R"({"version":" v2.1.4 "})", " v2.1.4 "},  // kept as found
      {200, R"({"version":"latest"})", std::nullopt},
      {200, R"({"version":2})", std::nullopt},
      {200, R"({"name":"x"})", std::nullopt},
      {200, "not json", std::nullopt},
      {200, R"(["2.1.4"])", std::nullopt},
      {404, R"({"version":"2.1.4"})", std::nullopt},
      {500, R"({"version":"2.1.4"})", std::nullopt},
      {599, R"({"version":"2.1.4"})", std::nullopt},
      {304, R"({"version":"2.1.4"})", "2.1.4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent::updates::npm_latest_version(c.status, c.body), c.expected) << c.status << " " << c.body;
}

TEST(UpdateLatest, HomebrewAnswers) {
  // A formula's version is versions.stable; a cask's is the text before the comma, so
  // "2.1.4,abc123" gives "2.1.4".
  const std::string formula = R"({"formulae":[{"name":"codex","versions":{"stable":"0.46.0","head":null}}],"casks":[]})";
  const std::string cask = R"({"formulae":[],"casks":[{"token":"claude-code","version":"2.1.4,abc123"}]})";
  EXPECT_EQ(agent::updates::brew_latest_version(formula, false), "0.46.0");
  EXPECT_EQ(agent::updates::brew_latest_version(cask, true), "2.1.4");
  // The flag picks casks or formulae, so asking the wrong list gives none.
  EXPECT_EQ(agent::updates::brew_latest_version(formula, true), std::nullopt);
  EXPECT_EQ(agent::updates::brew_latest_version(cask, false), std::nullopt);
  EXPECT_EQ(agent::updates::brew_latest_version(R"({"casks":[{"version":"latest"}]})", true), std::nullopt);
  EXPECT_EQ(agent::updates::brew_latest_version(R"({"casks":[{"version":7}]})", true), std::nullopt);
  EXPECT_EQ(agent::updates::brew_latest_version("Error: No available formula", false), std::nullopt);
}

class RegistryLookup : public testing::Test {
 protected:
  std::optional<std::string> latest(const std::string& package) {
    return rt.block_on(updates.latest(NpmPackage{package}));
  }

  FakeNpmRegistry registry;
  runtime::Runtime rt;
  base::ManualClock clock;
  // Declared last, so registry, runtime and clock exist before Updates takes them; a 500ms
  // registry limit bounds each lookup.
  Updates updates{rt, clock, {.npm_registry = registry.base(), .timings = {.registry = 500ms}}};
};

TEST_F(RegistryLookup, AsksTheLatestEndpointForJson) {
  registry.publish("@anthropic-ai/claude-code", "2.1.4");
  EXPECT_EQ(latest("@anthropic-ai/claude-code"), "2.1.4");
  // One GET to the latest endpoint, with an Accept header for JSON.
  EXPECT_THAT(registry.requests(), ElementsAre("GET /@anthropic-ai%2Fclaude-code/latest accept=application/json"));
}

TEST_F(RegistryLookup, FailuresGiveNoVersion) {
  registry.answer("missing", {.status = 404, .body = R"({"error":"Not found"})"});
  registry.answer("broken", {.status = 500, .body = R"({"version":"1.0.0"})"});
  // A 262,145-byte answer gives no version.
  registry.answer("huge", {.body_bytes = 262'145});
  // The 3s delay is past the 500ms limit; the 2500ms bound below shows the lookup gives up instead
  // of waiting.
  registry.answer("slow", {.body = R"({"version":"1.0.0"})", .delay_seconds = 3});
  // "unrouted" has no answer set up at all.
  for (const std::string package : {"missing", "broken", "huge", "slow", "unrouted"}) {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(latest(package), std::nullopt) << package;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms) << package;
  }
}

// A version is kept for an hour, a failed lookup for five minutes.
TEST_F(RegistryLookup, CachedAnswersExpireByAge) {
  registry.publish("found", "1.0.0");
  EXPECT_EQ(latest("found"), "1.0.0");
  registry.publish("found", "1.1.0");
  // At 3599s the cached 1.0.0 is still used; at 3600s it is asked again and 1.1.0 is seen.
  clock.advance(3599s);
  EXPECT_EQ(latest("found"), "1.0.0");
  clock.advance(1s);
  EXPECT_EQ(latest("found"), "1.1.0");

  registry.answer("later", {.status = 404});
  EXPECT_EQ(latest("later"), std::nullopt);
  registry.publish("later", "3.0.0");
  // The 404 is cached for 300s: at 299s still none, at 300s the new 3.0.0 is found.
  clock.advance(299s);
  EXPECT_EQ(latest("later"), std::nullopt);
  clock.advance(1s);
  EXPECT_EQ(latest("later"), "3.0.0");

  // Two requests for each package: the first lookup and the one after expiry.
  EXPECT_EQ(registry.requests().size(), 4u);
}

// Checks of the same source at once ask the registry once: the second waits for the first's answer.
TEST_F(RegistryLookup, ConcurrentLookupsOfOneSourceAskOnce) {
  // The 0.2s delay keeps the first request open while the second lookup starts.
  registry.answer("pkg", {.body = R"({"version":"1.0.0"})", .delay_seconds = 0.2});
  auto first = boost::asio::co_spawn(rt.executor(), updates.latest(NpmPackage{"pkg"}), boost::asio::use_future);
  auto second = boost::asio::co_spawn(rt.executor(), updates.latest(NpmPackage{"pkg"}), boost::asio::use_future);
  EXPECT_EQ(first.get(), "1.0.0");
  EXPECT_EQ(second.get(), "1.0.0");
  EXPECT_EQ(registry.requests().size(), 1u);
}

}  // namespace

}  // namespace agent_updates_latest_test

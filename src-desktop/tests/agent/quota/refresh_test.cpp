// Refreshing quota accounts against a fake provider over HTTPS on a hand-moved clock: which tokens
// are renewed before a reading (each provider's margin), what each failed answer leaves in the
// account, the one renewal after an "expired" answer, the Claude reading reused only by a periodic
// refresh, identities merged, the agent program's account recorded only from a fresh probe of an
// instance still configured as probed, and the refresh lock that puts disables and observations
// behind a running refresh.

#include "agent/quota/quota.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/instances/instances_file.hpp"
#include "agent/quota/accounts_file.hpp"
#include "agent/quota/credentials.hpp"
#include "agent/quota/settings.hpp"
#include "agent/quota/utc_time.hpp"
#include "base/clock.hpp"
#include "base/epoch.hpp"
#include "http/client.hpp"
#include "os/files.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_forge.hpp"

namespace agent::quota {
namespace agent_quota_refresh_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using credentials::Credentials;
using credentials::Secret;
using model::AgentAuthState;
using model::AgentInstance;
using model::AgentInstanceStatus;
using model::QuotaAccount;
using model::QuotaProvider;
using model::QuotaStatus;
using test_support::ForgeAnswer;
using test_support::ForgeRequest;
using test_support::json_answer;

// The provider settings point at the fake server's origin, so the request path alone tells a
// reading from a renewal.
constexpr std::string_view codex_usage_path = "/backend-api/wham/usage";
constexpr std::string_view claude_usage_path = "/api/oauth/usage";
constexpr std::string_view claude_profile_path = "/api/oauth/profile";
constexpr std::string_view cursor_usage_path = "/api/usage-summary";
constexpr std::string_view codex_token_path = "/oauth/token";
constexpr std::string_view claude_token_path = "/v1/oauth/token";

// The smallest successful usage answers, one window each: 12%, 42% and 5% used.
constexpr std::string_view codex_usage = R"({"plan_type": "plus", "rate_limit": {"primary_window": {"used_percent": 12}}})";
constexpr std::string_view claude_usage = R"({"five_hour": {"utilization": 42}})";
constexpr std::string_view cursor_usage = R"({"individualUsage": {"plan": {"totalPercentUsed": 5}}})";

// Maps a provider to its usage path; the final return covers a value outside the enum.
std::string_view usage_path(QuotaProvider provider) {
  switch (provider) {
    case QuotaProvider::codex:
      return codex_usage_path;
    case QuotaProvider::claude:
      return claude_usage_path;
    case QuotaProvider::cursor:
      return cursor_usage_path;
  }
  return "";
}

// A window from an earlier reading, which a failed reading must leave in place.
const model::QuotaWindow old_window{.key = "primary", .label = "Old", .used_percent = 99};

// The agent program as a probe finds it: one status for every instance, counted, and a flag set
// while a probe is running.
struct FakeProgram {
  // Held while a probe records its instance, so appends to probed happen one at a time.
  std::mutex mutex;
  // The status every probe returns, or a default one when unset. The probe writes the probed
  // instance's id into it.
  std::optional<AgentInstanceStatus> status;
  std::vector<std::string> probed;
  // Set as a probe begins, before the lock is taken; a usage handler waits for it to show that the
  // reading and the probe overlap.
  std::atomic<bool> started = false;

  static boost::asio::awaitable<AgentInstanceStatus> answer(FakeProgram* program, AgentInstance instance) {
    program->started = true;
    std::lock_guard hold(program->mutex);
    program->probed.push_back(instance.id);
    AgentInstanceStatus found = program->status.value_or(AgentInstanceStatus{});
    found.instance_id = instance.id;
    co_return found;
  }
};

class QuotaRefresh : public testing::Test {
 protected:
  // Each route gets one default answer that it gives on every request; a test replaces a route to
  // change the answer. Both token routes answer with a renewed token valid for an hour.
  QuotaRefresh() {
    // claude_web and cursor_api are left unset; these tests only reach the four hosts set here.
    providers.openai_auth = forge.origin();
    providers.chatgpt = forge.origin();
    providers.anthropic_api = forge.origin();
    providers.cursor_web = forge.origin();
    forge.route({.path = std::string(codex_usage_path), .answers = {json_answer(200, std::string(codex_usage))}});
    forge.route({.path = std::string(claude_usage_path), .answers = {json_answer(200, std::string(claude_usage))}});
    forge.route({.path = std::string(claude_profile_path),
                 .answers = {json_answer(200, R"({"account": {"uuid": "u-new", "email": "new@x.io"}})")}});
    forge.route({.path = std::string(cursor_usage_path), .answers = {json_answer(200, std::string(cursor_usage))}});
    forge.route({.method = "POST",
                 .path = std::string(codex_token_path),
                 .answers = {json_answer(200, R"({"access_token": "renewed", "expires_in": 3600})")}});
    forge.route({.method = "POST",
                 .path = std::string(claude_token_path),
                 .answers = {json_answer(200, R"({"access_token": "renewed", "expires_in": 3600})")}});
  }

  // The probe goes to FakeProgram. The manual clock drives token margins, the reuse span and
  // updatedAtMs.
  Quota open() {
    return Quota::open(data(), client, runtime,
                       {.probe = [this](AgentInstance instance) { return FakeProgram::answer(&program, std::move(instance)); },
                        .providers = providers,
                        .clock = clock});
  }

  fs::path data() const { return dir.path(); }

  // An account of the provider with tokens that expire `expires_in` from now (none: no expiry).
  void track(Quota& quota, const std::string& id, QuotaProvider provider,
             std::optional<std::chrono::seconds> expires_in = std::nullopt, bool refreshable = true,
             QuotaAccount account = {}) {
    // The account is stored first and its tokens after it. The access token is "old", the account
    // id is user_1, a refresh token is added unless refreshable is false, and expires_at comes
    // from the manual clock.
    account.instance_id = id;
    account.provider = provider;
    ASSERT_TRUE(quota.store(account));
    Credentials tokens{.access_token = Secret("old"), .account_id = "user_1"};
    if (refreshable) tokens.refresh_token = Secret("refresh");
    // A negative duration gives tokens that have already expired.
    if (expires_in) tokens.expires_at = add_seconds(now(), expires_in->count());
    ASSERT_TRUE(credentials::save(data(), id, tokens));
  }

  UtcTime now() const { return utc_time(clock.system_now()); }

  // force true stands for a refresh the user asked for, false for a periodic one. only limits the
  // reading to one instance. instances are the configured agent instances that the probe uses.
  std::vector<QuotaAccount> refresh(Quota& quota, std::optional<std::string> only = std::nullopt, bool force = true,
                                    std::vector<AgentInstance> instances = {}) {
    return runtime.block_on(quota.refresh(std::move(only), std::move(instances), force));
  }

  // The requests the server received on one path, in order.
  std::vector<ForgeRequest> sent(std::string_view path) const {
    std::vector<ForgeRequest> out;
    for (auto& request : forge.requests())
      if (request.path == path) out.push_back(request);
    return out;
  }

  // TLS, so the client speaks HTTPS; the server's CA file is given to the client below.
  test_support::FakeForge forge{test_support::Tls{}};
  os_test::TempDir dir;
  ProviderSettings providers;
  std::shared_ptr<const http::Client> client =
      std::make_shared<const http::Client>(http::ClientOptions{.timeout = 5s, .extra_ca_file = forge.ca_file()});
  runtime::Runtime runtime;
  base::ManualClock clock;
  FakeProgram program;
};

// ---- Renewal before the reading ----

TEST_F(QuotaRefresh, TokensAreRenewedFirstOnlyWithinTheirProvidersMargin) {
  struct Case {
    std::string name;
    QuotaProvider provider;
    std::optional<std::chrono::seconds> expires_in;
    bool refreshable;
    bool renewed;
  };
  // Codex renews within 30 minutes of expiry, the limit included. Claude renews at 3 hours left
  // but not at 5. Cursor does not renew here. With no expiry or no refresh token there is no
  // renewal.
  const Case cases[] = {
      {"codex in 20 minutes", QuotaProvider::codex, 20min, true, true},
      {"codex in 40 minutes", QuotaProvider::codex, 40min, true, false},
      {"codex at the margin exactly", QuotaProvider::codex, 30min, true, true},
      {"claude in 3 hours", QuotaProvider::claude, 3h, true, true},
      {"claude in 5 hours", QuotaProvider::claude, 5h, true, false},
      {"codex expired", QuotaProvider::codex, -10s, true, true},
      {"cursor in a minute", QuotaProvider::cursor, 1min, true, false},
      {"codex without an expiry", QuotaProvider::codex, std::nullopt, true, false},
      {"codex without a refresh token", QuotaProvider::codex, 1min, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os_test::TempDir fresh;
    // Each round opens a new Quota over the same data folder, and track overwrites account a and
    // its tokens.
    Quota quota = open();
    track(quota, "a", c.provider, c.expires_in, c.refreshable);
    // Earlier rounds' requests are cleared, so the counts are per case.
    forge.clear_requests();
    const auto accounts = refresh(quota);
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].status, QuotaStatus::ready) << accounts[0].last_error.value_or("");

    // Cursor's row counts on the codex token path only to check that no renewal was sent.
    const auto token_path = c.provider == QuotaProvider::claude ? claude_token_path : codex_token_path;
    EXPECT_EQ(sent(token_path).size(), c.renewed ? 1u : 0u);
    const auto usage = sent(usage_path(c.provider));
    ASSERT_FALSE(usage.empty());
    // The Cursor request's authorization header is not checked.
    if (c.provider != QuotaProvider::cursor) {
      EXPECT_EQ(usage[0].header("authorization"), c.renewed ? "Bearer renewed" : "Bearer old");
    }
    // A renewal is saved before the reading, so it outlives a failed one.
    auto stored = credentials::load(data(), "a");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->access_token.view(), c.renewed ? "renewed" : "old");
  }
}

TEST_F(QuotaRefresh, AnExpiredCursorLoginAsksForANewSignInWithoutARequest) {
  Quota quota = open();
  track(quota, "c", QuotaProvider::cursor, -1s);
  forge.clear_requests();
  const auto accounts = refresh(quota);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].status, QuotaStatus::needs_login);
  // The provider's own text is followed by the shared request to sign in again.
  EXPECT_EQ(accounts[0].last_error, "Cursor tokens do not renew. Sign in again. Sign in again to renew the login.");
  // An expired Cursor login is reported without any request to the server.
  EXPECT_TRUE(forge.requests().empty());
}

// ---- What a failed reading leaves ----

TEST_F(QuotaRefresh, EachFailedAnswerLeavesItsStatusBesideTheOldWindows) {
  struct Case {
    std::string name;
    ForgeAnswer answer;
    bool had_windows;
    QuotaStatus status;
    std::string error;
  };
  // Without a refresh token to try, 401 and 403 mean the login expired. Other failures mark old
  // windows stale, or give an error when there were no windows.
  const Case cases[] = {
      {"401 without a refresh token", json_answer(401, "{}"), true, QuotaStatus::needs_login,
       "The Codex login expired. Sign in again."},
      {"403 without a refresh token", json_answer(403, "{}"), false, QuotaStatus::needs_login,
       "The Codex login expired. Sign in again."},
      {"429 with windows", json_answer(429, R"({"message": "slow down"})"), true, QuotaStatus::stale,
       "Codex returned HTTP 429: slow down"},
      {"429 without windows", json_answer(429, R"({"message": "slow down"})"), false, QuotaStatus::error,
       "Codex returned HTTP 429: slow down"},
      {"503 with windows", json_answer(503, R"({"message": "busy"})"), true, QuotaStatus::stale,
       "Codex returned HTTP 503: busy"},
      {"500 without windows", json_answer(500, R"({"message": "busy"})"), false, QuotaStatus::error,
       "Codex returned HTTP 500: busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the usage route with this case's single answer.
    forge.route({.path = std::string(codex_usage_path), .answers = {c.answer}});
    Quota quota = open();
    // updated_at_ms 7 marks the last good reading and must survive the failure.
    QuotaAccount before{.identity = model::QuotaIdentity{.plan = "Plus"}, .updated_at_ms = 7};
    if (c.had_windows) before.windows = {old_window};
    // No expiry and no refresh token, so nothing is renewed either before or after the failure.
    track(quota, "a", QuotaProvider::codex, std::nullopt, false, before);
    const auto accounts = refresh(quota);
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].status, c.status);
    EXPECT_EQ(accounts[0].last_error, c.error);
    // Windows, identity and the time of the last good reading stay as they were.
    EXPECT_EQ(accounts[0].windows, before.windows);
    EXPECT_EQ(accounts[0].identity, before.identity);
    EXPECT_EQ(accounts[0].updated_at_ms, 7u);
    // And so does the file.
    auto file = parse_accounts(os_test::read_text(file_path(data())));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->kept, accounts);
  }
}

TEST_F(QuotaRefresh, AnExpiredAnswerRenewsOnceAndTheSecondReadingDecides) {
  // The provider calls the tokens expired although they were not due: renewed, read again.
  forge.route({.path = std::string(codex_usage_path),
               .answers = {json_answer(401, "{}"), json_answer(200, std::string(codex_usage))}});
  Quota quota = open();
  track(quota, "a", QuotaProvider::codex);
  forge.clear_requests();
  auto accounts = refresh(quota);
  EXPECT_EQ(accounts.at(0).status, QuotaStatus::ready);
  // One renewal between the two readings, and the second reading uses the new token.
  EXPECT_EQ(sent(codex_token_path).size(), 1u);
  auto usage = sent(codex_usage_path);
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].header("authorization"), "Bearer old");
  EXPECT_EQ(usage[1].header("authorization"), "Bearer renewed");

  // Refused twice: the second reading's error is the one recorded, and nothing is tried a third time.
  forge.route({.path = std::string(codex_usage_path), .answers = {json_answer(401, "{}")}});
  // track resets the tokens to "old" with a refresh token, keeping the account as the last refresh
  // left it.
  track(quota, "a", QuotaProvider::codex, std::nullopt, true, accounts[0]);
  forge.clear_requests();
  accounts = refresh(quota);
  EXPECT_EQ(accounts.at(0).status, QuotaStatus::needs_login);
  EXPECT_EQ(accounts.at(0).last_error, "The Codex login expired. Sign in again.");
  // A second 401 after the renewal ends the attempt: still one renewal and two readings.
  EXPECT_EQ(sent(codex_token_path).size(), 1u);
  EXPECT_EQ(sent(codex_usage_path).size(), 2u);

  // A renewal refused by the provider ends the reading with its own text.
  forge.route({.method = "POST", .path = std::string(codex_token_path), .answers = {json_answer(400, R"({"error": "invalid_grant"})")}});
  track(quota, "a", QuotaProvider::codex, std::nullopt, true, accounts[0]);
  accounts = refresh(quota);
  EXPECT_EQ(accounts.at(0).status, QuotaStatus::needs_login);
  // The renewal's own failure text ends with the common request to sign in.
  EXPECT_TRUE(accounts.at(0).last_error->ends_with("Sign in again to renew the login.")) << *accounts.at(0).last_error;
}

TEST_F(QuotaRefresh, AMissingLoginNeedsASignInAndTheOtherAccountsAreStillRead) {
  Quota quota = open();
  // Stored without any tokens.
  ASSERT_TRUE(quota.store({.instance_id = "gone", .provider = QuotaProvider::codex}));
  track(quota, "b", QuotaProvider::codex);
  const auto accounts = refresh(quota);
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].status, QuotaStatus::needs_login);
  // The account without tokens gets the missing_login text, while the other is still read and
  // stamped with the manual clock's time.
  EXPECT_EQ(accounts[0].last_error, std::string(credentials::missing_login));
  EXPECT_EQ(accounts[1].status, QuotaStatus::ready);
  EXPECT_EQ(accounts[1].updated_at_ms, base::epoch_ms(clock.system_now()));
  EXPECT_EQ(accounts[1].windows.at(0).used_percent, 12);
}

// Each account is read with its own tokens, whichever neighbours lack theirs: the tokens of the
// next account are loaded while the previous one is stored.
TEST_F(QuotaRefresh, EachAccountIsReadWithItsOwnTokens) {
  Quota quota = open();
  const std::vector<std::pair<std::string, bool>> accounts = {
      {"a", true}, {"b", false}, {"c", true}, {"d", true}, {"e", false}};
  for (const auto& [id, has_tokens] : accounts) {
    ASSERT_TRUE(quota.store({.instance_id = id, .provider = QuotaProvider::codex}));
    if (has_tokens) ASSERT_TRUE(credentials::save(data(), id, {.access_token = Secret("token-" + id)}));
  }
  const auto refreshed = refresh(quota);
  ASSERT_EQ(refreshed.size(), accounts.size());
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    SCOPED_TRACE(accounts[i].first);
    EXPECT_EQ(refreshed[i].instance_id, accounts[i].first);
    EXPECT_EQ(refreshed[i].status, accounts[i].second ? QuotaStatus::ready : QuotaStatus::needs_login);
  }
  const auto usage = sent(codex_usage_path);
  // Only the three accounts with tokens reach the server, each with its own bearer.
  ASSERT_EQ(usage.size(), 3u);
  EXPECT_EQ(usage[0].header("authorization"), "Bearer token-a");
  EXPECT_EQ(usage[1].header("authorization"), "Bearer token-c");
  EXPECT_EQ(usage[2].header("authorization"), "Bearer token-d");
  // What the file holds is what the refresh answered.
  auto text = os::read_file(file_path(data()));
  ASSERT_TRUE(text && *text);
  // The file is exactly the text of the list the refresh returned.
  EXPECT_EQ(**text, accounts_text(refreshed));
}

TEST(QuotaFailureStatus, TextsThatSpeakOfSigningInAskForIt) {
  struct Case {
    std::string text;
    bool had_windows;
    QuotaStatus status;
  };
  // A text mentioning login, expired or sign in, in any case, asks for a sign-in whatever the
  // windows. "signing in" does not match, so the usual stale-or-error rule decides.
  const Case cases[] = {
      {"Anthropic could not be reached.", true, QuotaStatus::stale},
      {"Anthropic could not be reached.", false, QuotaStatus::error},
      {"Please LOGIN again", false, QuotaStatus::needs_login},
      {"Token Expired", true, QuotaStatus::needs_login},
      {"Sign In first.", true, QuotaStatus::needs_login},
      {"signing in failed", false, QuotaStatus::error},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_status(c.text, c.had_windows), c.status) << c.text;
}

// ---- The Claude reading reused ----

TEST_F(QuotaRefresh, OnlyAPeriodicRefreshReusesARecentClaudeReading) {
  Quota quota = open();
  track(quota, "a", QuotaProvider::claude);
  forge.clear_requests();
  // Periodic: the first refresh reads, and a second one within 300 s reuses that reading.
  refresh(quota, std::nullopt, false);
  EXPECT_EQ(sent(claude_usage_path).size(), 1u);
  refresh(quota, std::nullopt, false);
  EXPECT_EQ(sent(claude_usage_path).size(), 1u) << "a periodic refresh within 300 s reuses the reading";
  refresh(quota, std::nullopt, true);
  EXPECT_EQ(sent(claude_usage_path).size(), 2u) << "the user's refresh asks again";
  // 301 s puts the last reading past the 300 s reuse span.
  clock.advance(301s);
  refresh(quota, std::nullopt, false);
  EXPECT_EQ(sent(claude_usage_path).size(), 3u);
}

// ---- Identities ----

TEST_F(QuotaRefresh, AReadingKeepsTheRecordedUserAndTakesTheNewPlan) {
  // The answer names plan "plus", so the recorded "Free" is replaced while the user id and name
  // stay.
  forge.route({.path = std::string(codex_usage_path),
               .answers = {json_answer(200, R"({"plan_type": "plus", "rate_limit": {"primary_window": {"used_percent": 1}}})")}});
  Quota quota = open();
  track(quota, "a", QuotaProvider::codex, std::nullopt, true,
        {.identity = model::QuotaIdentity{.provider_user_id = "u-1", .display_name = "a@x.io", .plan = "Free"}});
  auto accounts = refresh(quota);
  EXPECT_EQ(accounts.at(0).identity,
            (model::QuotaIdentity{.provider_user_id = "u-1", .display_name = "a@x.io", .plan = "Plus"}));

  // Claude's profile names another user: the first one recorded stays.
  track(quota, "c", QuotaProvider::claude, std::nullopt, true,
        {.identity = model::QuotaIdentity{.provider_user_id = "u-1", .display_name = "a@x.io"}});
  accounts = refresh(quota, "c");
  EXPECT_EQ(accounts.at(1).identity->provider_user_id, "u-1");
  EXPECT_EQ(accounts.at(1).identity->display_name, "a@x.io");
  // Without an identity before, the reading's own is taken whole.
  track(quota, "d", QuotaProvider::claude);
  accounts = refresh(quota, "d");
  // d had no identity, so the profile's user is taken.
  EXPECT_EQ(accounts.at(2).identity->provider_user_id, "u-new");
  EXPECT_EQ(accounts.at(2).identity->display_name, "new@x.io");
}

TEST(QuotaCliIdentity, OnlyAFreshSignedInAddressOfTheSameInstanceIsRecorded) {
  const model::QuotaCliIdentity recorded{.email = "old@x.io", .checked_at_ms = 100};
  // Builds a probe status for an instance with an auth state, an optional address and a check
  // time.
  auto status = [](std::string id, AgentAuthState state, std::optional<std::string> email, std::uint64_t at) {
    AgentInstanceStatus made{.instance_id = std::move(id), .checked_at_ms = at};
    made.auth.state = state;
    made.auth.email = std::move(email);
    return made;
  };
  struct Case {
    std::string name;
    AgentInstanceStatus status;
    std::optional<model::QuotaCliIdentity> after;  // none: unchanged
  };
  // An address is taken only from an authenticated probe of the same instance, checked no earlier
  // than the one recorded, with text shaped like an address. It is trimmed and lower-cased. A
  // probe at the same time replaces a different address.
  const Case cases[] = {
      {"a later probe, trimmed and lowered", status("a", AgentAuthState::authenticated, "  Me@X.IO ", 200),
       model::QuotaCliIdentity{"me@x.io", 200}},
      {"the same address later", status("a", AgentAuthState::authenticated, "old@x.io", 300),
       model::QuotaCliIdentity{"old@x.io", 300}},
      {"at the same time", status("a", AgentAuthState::authenticated, "new@x.io", 100),
       model::QuotaCliIdentity{"new@x.io", 100}},
      {"an older probe", status("a", AgentAuthState::authenticated, "new@x.io", 99), std::nullopt},
      {"signed out", status("a", AgentAuthState::unauthenticated, "new@x.io", 200), std::nullopt},
      {"unknown", status("a", AgentAuthState::unknown, "new@x.io", 200), std::nullopt},
      {"no address", status("a", AgentAuthState::authenticated, std::nullopt, 200), std::nullopt},
      {"not an address", status("a", AgentAuthState::authenticated, "me at x.io", 200), std::nullopt},
      {"another instance", status("b", AgentAuthState::authenticated, "new@x.io", 200), std::nullopt},
  };
  for (const Case& c : cases) {
    QuotaAccount account{.instance_id = "a", .cli_identity = recorded};
    // The return value tells whether the account changed; when it did not, the recorded identity
    // is kept.
    const bool changed = record_cli_identity(account, c.status);
    EXPECT_EQ(changed, c.after.has_value()) << c.name;
    EXPECT_EQ(account.cli_identity, c.after.value_or(recorded)) << c.name;
  }
  QuotaAccount unseen{.instance_id = "a"};
  EXPECT_FALSE(record_cli_identity(unseen, status("a", AgentAuthState::unauthenticated, "x@y.z", 5)));
  EXPECT_FALSE(unseen.cli_identity) << "never set from a signed-out probe";
}

TEST_F(QuotaRefresh, TheProgramsAccountIsRecordedWhileTheInstanceIsConfiguredAsProbed) {
  // The built-in Claude instance, as the instances file (absent here) gives it.
  const auto configured = instances::load(data());
  const auto found = std::ranges::find_if(configured, [](const AgentInstance& i) { return i.id == "claude"; });
  ASSERT_NE(found, configured.end());
  const AgentInstance claude = *found;
  program.status = AgentInstanceStatus{.checked_at_ms = 500};
  program.status->auth = {.state = AgentAuthState::authenticated, .email = "Me@X.io"};

  Quota quota = open();
  track(quota, "claude", QuotaProvider::claude);
  track(quota, "lone", QuotaProvider::codex);
  auto accounts = refresh(quota, std::nullopt, true, configured);
  // Only claude is a configured instance, so lone is not probed but is still read.
  EXPECT_EQ(program.probed, std::vector<std::string>{"claude"}) << "an account without an instance is not probed";
  // Recorded trimmed and lower-cased, with the probe's check time.
  EXPECT_EQ(accounts.at(0).cli_identity, (model::QuotaCliIdentity{"me@x.io", 500}));
  EXPECT_EQ(accounts.at(0).status, QuotaStatus::ready);
  EXPECT_EQ(accounts.at(1).status, QuotaStatus::ready) << "still read with its stored tokens";

  // An instance edited meanwhile (the file no longer holds it as probed): nothing recorded.
  AgentInstance edited = claude;
  edited.display_name = "Renamed";
  program.status->checked_at_ms = 900;
  // The edited instance no longer equals the configured one, so the probe at 900 is not recorded.
  accounts = refresh(quota, "claude", true, {edited});
  EXPECT_EQ(accounts.at(0).cli_identity, (model::QuotaCliIdentity{"me@x.io", 500}));
  // Nor through an observation of the same probe.
  AgentInstanceStatus later = *program.status;
  later.instance_id = "claude";
  EXPECT_FALSE(runtime.block_on(quota.observe_cli_identity(edited, later)));

  // The instance as configured: the later probe is taken, once.
  EXPECT_TRUE(runtime.block_on(quota.observe_cli_identity(claude, later)));
  EXPECT_FALSE(runtime.block_on(quota.observe_cli_identity(claude, later)));
  EXPECT_EQ(quota.account("claude")->cli_identity, (model::QuotaCliIdentity{"me@x.io", 900}));
  auto file = parse_accounts(os_test::read_text(file_path(data())));
  ASSERT_TRUE(file);
  // The observation is written to the file.
  EXPECT_EQ(file->kept.at(0).cli_identity, (model::QuotaCliIdentity{"me@x.io", 900}));

  // An instance that is not configured, or an account of another provider than the instance has:
  // nothing.
  AgentInstance lone = claude;
  lone.id = "lone";
  AgentInstanceStatus lone_probe = later;
  lone_probe.instance_id = "lone";
  EXPECT_FALSE(runtime.block_on(quota.observe_cli_identity(lone, lone_probe)));
  // The claude instance's account becomes a codex one with no identity, so the provider no longer
  // matches.
  ASSERT_TRUE(quota.store({.instance_id = "claude", .provider = QuotaProvider::codex}));
  later.checked_at_ms = 1000;
  EXPECT_FALSE(runtime.block_on(quota.observe_cli_identity(claude, later)));
  EXPECT_FALSE(quota.account("claude")->cli_identity);
}

TEST_F(QuotaRefresh, TheReadingAndTheProbeRunTogether) {
  // The usage answer waits for the probe to start: one after the other, it would wait in vain.
  std::atomic<bool> probe_seen = false;
  // The handler waits up to 5 s for a probe to start. If the probe ran only after the reading, it
  // would not have started, and probe_seen would stay false.
  forge.route({.path = std::string(claude_usage_path), .handler = [&](const ForgeRequest&) {
                 for (int i = 0; i < 500 && !program.started; ++i) std::this_thread::sleep_for(10ms);
                 probe_seen = program.started.load();
                 return json_answer(200, std::string(claude_usage));
               }});
  Quota quota = open();
  track(quota, "claude", QuotaProvider::claude);
  // The built-in instances are passed, so the claude instance is probed.
  refresh(quota, std::nullopt, true, instances::load(data()));
  EXPECT_TRUE(probe_seen.load());
}

// ---- Choosing the accounts ----

TEST_F(QuotaRefresh, AnUnknownOnlyIdChangesNothingAndAnswersEveryAccount) {
  Quota quota = open();
  track(quota, "a", QuotaProvider::codex);
  track(quota, "b", QuotaProvider::cursor);
  const auto before = quota.accounts();
  forge.clear_requests();
  // An unknown id sends no request and returns the list unchanged.
  EXPECT_EQ(refresh(quota, "nobody"), before);
  EXPECT_TRUE(forge.requests().empty());

  // One id: that account alone is read; the answer still holds both.
  const auto after = refresh(quota, "b");
  ASSERT_EQ(after.size(), 2u);
  // Only b is read; a is returned as it was.
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1].status, QuotaStatus::ready);
  EXPECT_TRUE(sent(codex_usage_path).empty());
}

// ---- The refresh lock ----

TEST_F(QuotaRefresh, DisablesAndObservationsWaitForTheRunningRefresh) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> reading = false;
  // The usage answer is held until release, keeping the refresh running with the lock held.
  forge.route({.path = std::string(codex_usage_path), .handler = [&](const ForgeRequest&) {
                 reading = true;
                 released.wait_for(10s);
                 return json_answer(200, std::string(codex_usage));
               }});
  Quota quota = open();
  track(quota, "a", QuotaProvider::codex);

  // Started on the runtime so the test thread stays free to start the others and watch them.
  auto refreshing = boost::asio::co_spawn(runtime.executor(), quota.refresh(std::nullopt, {}, true), boost::asio::use_future);
  for (int i = 0; i < 500 && !reading; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(reading.load());
  auto disabling = boost::asio::co_spawn(runtime.executor(), quota.disable("a"), boost::asio::use_future);
  auto observing = boost::asio::co_spawn(runtime.executor(),
                                         quota.observe_cli_identity(AgentInstance{.id = "a"}, AgentInstanceStatus{}),
                                         boost::asio::use_future);
  // After 200 ms the disable is still waiting, and so is the observation.
  EXPECT_EQ(disabling.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(observing.wait_for(0ms), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(*credentials::path_for(data(), "a"))) << "the tokens are still there while it reads";

  release.set_value();
  const auto refreshed = refreshing.get();
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0].status, QuotaStatus::ready);
  // The disable succeeds once the refresh ends. The observation reports no change.
  EXPECT_TRUE(disabling.get());
  EXPECT_FALSE(observing.get());
  // The disable came after the refresh had stored its outcome: the account is gone for good.
  EXPECT_TRUE(quota.accounts().empty());
  // The file agrees: the disable wrote after the refresh had written.
  auto file = parse_accounts(os_test::read_text(file_path(data())));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->kept.empty());
}

}  // namespace
}  // namespace agent_quota_refresh_test
}  // namespace agent::quota

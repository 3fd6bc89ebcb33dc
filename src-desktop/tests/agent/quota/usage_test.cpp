// Reading usage from a fake provider over HTTPS: the requests each provider gets (paths, headers,
// cookie), how each kind of failed answer reads, tokens that never leave because they cannot stand
// in a header, and the Claude cache's reuse, queueing, pause and forgetting on the service's clock.

#include "agent/quota/usage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/quota/cursor.hpp"
#include "agent/quota/settings.hpp"
#include "base/clock.hpp"
#include "http/client.hpp"
#include "os/base64.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_forge.hpp"

namespace agent::quota {
namespace agent_quota_usage_test {
namespace {

using namespace std::chrono_literals;
using credentials::Credentials;
using credentials::Secret;
using model::QuotaProvider;
using test_support::FakeForge;
using test_support::ForgeAnswer;
using test_support::json_answer;
using Reading = std::expected<oauth::QuotaReading, std::string>;

// These are the smallest bodies each parser accepts; Codex's "plus" plan reappears as "Plus" in
// the identity.
constexpr std::string_view codex_usage = R"({"plan_type": "plus", "rate_limit": {"primary_window": {"used_percent": 12}}})";
constexpr std::string_view claude_usage = R"({"five_hour": {"utilization": 42}})";
constexpr std::string_view claude_profile =
    R"({"account": {"uuid": "u-1", "email": "a@x.io"}, "organization": {"rate_limit_tier": "default_claude_max_5x"}})";
constexpr std::string_view cursor_summary = R"({"individualUsage": {"plan": {"totalPercentUsed": 5}}})";

// Runs one Claude read to completion, stores the result through out, then bumps done so that the
// spawning thread can poll. The pointers must outlive the coroutine, so the test waits for done to
// reach 2 before its locals go.
boost::asio::awaitable<void> read_into(oauth::UsageContext context, Credentials tokens, Reading* out,
                                       std::atomic<int>* done) {
  auto reading = oauth::read_quota(context, tokens, QuotaProvider::claude, false);
  auto read = co_await std::move(reading);
  *out = std::move(read);
  ++*done;
}

// All three provider origins point at one fake HTTPS server, so its routes tell the providers
// apart by path alone. The ManualClock lets the cache tests move time without sleeping, and one
// UsageCache serves every read in a test so that reuse becomes visible.
class UsageReading : public testing::Test {
 protected:
  UsageReading() {
    providers.chatgpt = forge.origin();
    providers.anthropic_api = forge.origin();
    providers.cursor_web = forge.origin();
  }

  // Each read gets its context from these fixture members, with the last field left at its
  // default.
  oauth::UsageContext context() { return {providers, client, runtime, clock, cache, {}}; }

  // Blocks on the runtime until the read's coroutine finishes; force defaults to an unforced read,
  // which the Claude cache may answer.
  Reading read(const Credentials& tokens, QuotaProvider provider, bool force = false) {
    return runtime.block_on(oauth::read_quota(context(), tokens, provider, force));
  }

  // Counts every recorded request whose path matches exactly, since the last clear_requests.
  std::size_t count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& request : forge.requests()) n += request.path == path;
    return n;
  }

  // The answers are given in order, so tests can script successive responses on one path, such as
  // success, then failure, then an odd body.
  void answer(std::string path, std::vector<ForgeAnswer> answers) {
    forge.route({.path = std::move(path), .answers = std::move(answers)});
  }

  // The forge is declared before client because members are built in declaration order, and
  // client's constructor reads forge.ca_file(); declaring it later would read an unbuilt member.
  FakeForge forge{test_support::Tls{}};
  ProviderSettings providers;
  http::Client client{{.timeout = 5s, .extra_ca_file = forge.ca_file()}};
  runtime::Runtime runtime;
  base::ManualClock clock;
  claude::UsageCache cache;
};

const Credentials codex_login{.access_token = Secret("tok-c"), .account_id = "acct-1"};
const Credentials claude_login{.access_token = Secret("tok-a")};

// Beyond the bearer token, Codex needs the Codex program's user-agent and originator headers, plus
// the account id header.
TEST_F(UsageReading, CodexSendsTheCodexProgramsHeaders) {
  answer("/backend-api/wham/usage", {json_answer(200, std::string(codex_usage))});
  const auto reading = read(codex_login, QuotaProvider::codex);
  ASSERT_TRUE(reading) << reading.error();
  EXPECT_EQ(reading->windows.at(0).used_percent, 12);
  EXPECT_EQ(reading->identity, (model::QuotaIdentity{.plan = "Plus"}));

  auto requests = forge.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-c");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[0].header("user-agent"), "codex_cli_rs/0.50.0");
  EXPECT_EQ(requests[0].header("originator"), "codex_cli_rs");
  EXPECT_EQ(requests[0].header("chatgpt-account-id"), "acct-1");

  // Credentials with no account id leave the chatgpt-account-id header out entirely, rather than
  // sending it empty.
  forge.clear_requests();
  ASSERT_TRUE(read({.access_token = Secret("tok-c")}, QuotaProvider::codex));
  requests = forge.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].has_header("chatgpt-account-id"));
}

// Each failure kind is mapped to a provider-specific message. Both 401 and 403 mean the login
// expired, and a 500 body's "message" is appended after a colon. "[1]" is valid JSON but not an
// object: Codex and Cursor report no windows, while Claude calls it invalid. A dropped connection
// names the service's host (ChatGPT, Anthropic) except for Cursor.
TEST_F(UsageReading, EachKindOfFailedAnswerReadsAsItsMessage) {
  struct Case {
    ForgeAnswer answer;
    std::string codex;
    std::string claude;
    std::string cursor;
  };
  ForgeAnswer closed;
  closed.close_without_answer = true;
  ForgeAnswer truncated = json_answer(200, R"({"five_hour": {"utilization": 4)");
  const Case cases[] = {
      {json_answer(401, R"({"error": "x"})"), "The Codex login expired. Sign in again.",
       "The Claude login expired. Sign in again.", "The Cursor login expired. Sign in again."},
      {json_answer(403, ""), "The Codex login expired. Sign in again.", "The Claude login expired. Sign in again.",
       "The Cursor login expired. Sign in again."},
      {json_answer(500, R"({"message": "busy"})"), "Codex returned HTTP 500: busy", "Claude returned HTTP 500: busy",
       "Cursor returned HTTP 500: busy"},
      {test_support::html_page(502), "", "", ""},  // a proxy's page: its first characters
      {json_answer(200, ""), "Codex returned invalid quota data.", "Claude returned invalid quota data.",
       "Cursor returned invalid quota data."},
      {truncated, "Codex returned invalid quota data.", "Claude returned invalid quota data.",
       "Cursor returned invalid quota data."},
      {json_answer(200, "[1]"), "Codex returned no active quota windows.", "Claude returned invalid quota data.",
       "Cursor returned no active quota windows."},
      {closed, "ChatGPT could not be reached.", "Anthropic could not be reached.", "Cursor could not be reached."},
  };
  const Credentials cursor_login{.access_token = Secret("tok-u"), .account_id = "user_1"};
  for (const Case& c : cases) {
    // Routes are cleared each round so that the previous case's answer cannot serve this one, then
    // the same answer is put on all three usage paths.
    forge.clear_routes();
    for (const char* path : {"/backend-api/wham/usage", "/api/oauth/usage", "/api/usage-summary"}) answer(path, {c.answer});
    const auto codex = read(codex_login, QuotaProvider::codex);
    // The Claude read is forced so that a reading cached by an earlier round cannot stand in for
    // this round's answer.
    const auto claude = read(claude_login, QuotaProvider::claude, true);
    const auto cursor = read(cursor_login, QuotaProvider::cursor);
    ASSERT_FALSE(codex);
    ASSERT_FALSE(claude);
    ASSERT_FALSE(cursor);
    // An empty expectation marks the HTML case, where only the status and the page's leading '<'
    // are checked.
    if (c.codex.empty()) {
      EXPECT_TRUE(codex.error().starts_with("Codex returned HTTP 502: <")) << codex.error();
      EXPECT_TRUE(claude.error().starts_with("Claude returned HTTP 502: <")) << claude.error();
      EXPECT_TRUE(cursor.error().starts_with("Cursor returned HTTP 502: <")) << cursor.error();
      continue;
    }
    EXPECT_EQ(codex.error(), c.codex);
    EXPECT_EQ(claude.error(), c.claude);
    EXPECT_EQ(cursor.error(), c.cursor);
  }
  // The port is closed: nothing answers at all.
  providers.chatgpt = "https://127.0.0.1:" + std::to_string(FakeForge::closed_port());
  EXPECT_EQ(read(codex_login, QuotaProvider::codex), std::unexpected(std::string("ChatGPT could not be reached.")));
}

// A control character in a token or account id (0x01, DEL, CR/LF, ESC) fails the read before any
// request is made, and it reports the same message as an unreachable host.
TEST_F(UsageReading, ATokenOrIdThatCannotStandInAHeaderIsNeverSent) {
  answer("/backend-api/wham/usage", {json_answer(200, std::string(codex_usage))});
  answer("/api/oauth/usage", {json_answer(200, std::string(claude_usage))});
  answer("/api/usage-summary", {json_answer(200, std::string(cursor_summary))});
  struct Login {
    Credentials tokens;
    QuotaProvider provider;
    std::string error;
  };
  const Login logins[] = {
      {{.access_token = Secret("tok\x01"), .account_id = "a"}, QuotaProvider::codex, "ChatGPT could not be reached."},
      {{.access_token = Secret("tok"), .account_id = "a\nChatGPT-Account-ID: b"}, QuotaProvider::codex,
       "ChatGPT could not be reached."},
      {{.access_token = Secret("tok\x7f")}, QuotaProvider::claude, "Anthropic could not be reached."},
      {{.access_token = Secret("tok\r\nX: y"), .account_id = "user_1"}, QuotaProvider::cursor,
       "Cursor could not be reached."},
      {{.access_token = Secret("tok"), .account_id = "user\x1b"}, QuotaProvider::cursor, "Cursor could not be reached."},
  };
  for (const Login& login : logins) {
    // Forced, so that the Claude cache cannot answer instead of the request path being tried.
    EXPECT_EQ(read(login.tokens, login.provider, true), std::unexpected(login.error)) << login.error;
  }
  // The forge saw nothing, which proves that no bad header left the client.
  EXPECT_TRUE(forge.requests().empty());
  // A tab is a header value's own character.
  EXPECT_TRUE(read({.access_token = Secret("tok\tx")}, QuotaProvider::claude, true));
}

// Cursor authenticates with a cookie that joins the account id and the token with "::",
// percent-encoded as %3A%3A, and sends no authorization header. The summary is fetched first, then
// /api/auth/me.
TEST_F(UsageReading, CursorReadsTheSummaryThenTheAccount) {
  answer("/api/usage-summary", {json_answer(200, std::string(cursor_summary))});
  answer("/api/auth/me", {json_answer(200, R"({"email": "u@x.io"})"), json_answer(500, "{}"),
                          json_answer(200, R"({"email": 5})")});
  const Credentials login{.access_token = Secret("tok-u"), .account_id = "user_1"};

  const auto first = read(login, QuotaProvider::cursor);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->identity, (model::QuotaIdentity{.provider_user_id = "user_1", .display_name = "u@x.io"}));
  const auto requests = forge.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("cookie"), "WorkosCursorSessionToken=user_1%3A%3Atok-u");
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_EQ(request.header("user-agent"), "vantrel/0.1");
    EXPECT_FALSE(request.has_header("authorization"));
  }
  EXPECT_EQ(requests[0].path, "/api/usage-summary");
  EXPECT_EQ(requests[1].path, "/api/auth/me");

  // The account request failing, or naming no address, leaves the identity as the summary made it.
  for (int i = 0; i < 2; ++i) {
    // After a 500, or an email that is not a string, from /api/auth/me, the reading still succeeds
    // with its window but carries no identity at all.
    const auto later = read(login, QuotaProvider::cursor);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later->identity, std::nullopt);
    EXPECT_EQ(later->windows.size(), 1u);
  }

  forge.clear_requests();
  // Credentials without an account id cannot form the cookie, so the read is refused with
  // cursor::incomplete_login before any request is made.
  EXPECT_EQ(read({.access_token = Secret("opaque")}, QuotaProvider::cursor),
            std::unexpected(std::string(cursor::incomplete_login)));
  EXPECT_TRUE(forge.requests().empty());
}

TEST_F(UsageReading, ClaudeReadingsAreReusedUntilStaleOrForced) {
  answer("/api/oauth/usage", {json_answer(200, std::string(claude_usage))});
  answer("/api/oauth/profile", {json_answer(200, std::string(claude_profile))});

  const auto first = read(claude_login, QuotaProvider::claude);
  ASSERT_TRUE(first) << first.error();
  // The identity comes from the profile: the account uuid, its email, and the tier
  // "default_claude_max_5x" shown as "Max 5x".
  EXPECT_EQ(first->identity, (model::QuotaIdentity{"u-1", "a@x.io", "Max 5x"}));
  const auto usage_request = forge.requests().at(0);
  EXPECT_EQ(usage_request.path, "/api/oauth/usage");
  EXPECT_EQ(usage_request.header("authorization"), "Bearer tok-a");
  EXPECT_EQ(usage_request.header("anthropic-beta"), "oauth-2025-04-20");
  EXPECT_EQ(usage_request.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(usage_request.header("user-agent"), "vantrel/0.1");
  EXPECT_EQ(forge.requests().at(1).header("authorization"), "Bearer tok-a");

  // At 299 s the stored reading is reused without a request, while a forced read always asks
  // again. When the clock reaches 600 s after the first fetch, the reading is stale and is fetched
  // anew.
  clock.advance(299s);
  EXPECT_EQ(read(claude_login, QuotaProvider::claude), first);
  EXPECT_EQ(count("/api/oauth/usage"), 1u);
  EXPECT_EQ(read(claude_login, QuotaProvider::claude, true), first);  // forced: asks again
  EXPECT_EQ(count("/api/oauth/usage"), 2u);
  clock.advance(301s);
  EXPECT_TRUE(read(claude_login, QuotaProvider::claude));
  EXPECT_EQ(count("/api/oauth/usage"), 3u);
  // The profile was fetched once for this token; a renewed token starts afresh.
  EXPECT_EQ(count("/api/oauth/profile"), 1u);
  EXPECT_TRUE(read({.access_token = Secret("tok-b")}, QuotaProvider::claude));
  EXPECT_EQ(count("/api/oauth/profile"), 2u);
}

// The 300 ms delay keeps the first request in flight while the second read starts; both reads
// share that one request and its result. The polling gives up after 500 × 10 ms, which is 5 s.
TEST_F(UsageReading, ClaudeReadsOfOneLoginStartedTogetherSendOneRequest) {
  ForgeAnswer slow = json_answer(200, std::string(claude_usage));
  slow.delay = 300ms;
  answer("/api/oauth/usage", {slow});
  answer("/api/oauth/profile", {json_answer(200, std::string(claude_profile))});

  Reading a, b;
  std::atomic<int> done = 0;
  runtime.spawn(read_into(context(), claude_login, &a, &done));
  runtime.spawn(read_into(context(), claude_login, &b, &done));
  for (int i = 0; i < 500 && done.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(done.load(), 2);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a, b);
  EXPECT_EQ(count("/api/oauth/usage"), 1u);
}

// A 429 pauses that token's reads: for at least 179 s, unforced and forced reads alike return the
// rate-limit message without a request, even though a good reading was stored. By 181 s the pause
// is over.
TEST_F(UsageReading, AClaudeRateLimitPausesEveryReadOfThatLogin) {
  answer("/api/oauth/usage", {json_answer(200, std::string(claude_usage)), json_answer(429, ""),
                              json_answer(200, std::string(claude_usage))});
  answer("/api/oauth/profile", {json_answer(200, std::string(claude_profile))});
  const std::string limited = "Anthropic rate-limited the quota request. Try again in a few minutes.";

  ASSERT_TRUE(read(claude_login, QuotaProvider::claude));
  EXPECT_EQ(read(claude_login, QuotaProvider::claude, true), std::unexpected(limited));
  EXPECT_EQ(count("/api/oauth/usage"), 2u);
  clock.advance(179s);
  // Neither the stored reading nor a forced read: no request until the pause ends.
  EXPECT_EQ(read(claude_login, QuotaProvider::claude), std::unexpected(limited));
  EXPECT_EQ(read(claude_login, QuotaProvider::claude, true), std::unexpected(limited));
  EXPECT_EQ(count("/api/oauth/usage"), 2u);
  // Another login is not paused.
  EXPECT_TRUE(read({.access_token = Secret("tok-b")}, QuotaProvider::claude));
  clock.advance(2s);
  EXPECT_TRUE(read(claude_login, QuotaProvider::claude));
  EXPECT_EQ(count("/api/oauth/usage"), 4u);
}

// A 401 drops the cached identity, so the next read fetches the profile again. When that fetch
// fails, the reading still succeeds with an empty identity.
TEST_F(UsageReading, AnExpiredClaudeLoginForgetsItsIdentityAndOtherFailuresOnlyItsFreshness) {
  answer("/api/oauth/usage", {json_answer(200, std::string(claude_usage)), json_answer(401, ""),
                              json_answer(200, std::string(claude_usage)), json_answer(500, ""),
                              json_answer(200, std::string(claude_usage))});
  answer("/api/oauth/profile", {json_answer(200, std::string(claude_profile)), json_answer(500, "{}")});

  ASSERT_TRUE(read(claude_login, QuotaProvider::claude));
  EXPECT_EQ(read(claude_login, QuotaProvider::claude, true),
            std::unexpected(std::string("The Claude login expired. Sign in again.")));
  // The profile is asked for again, fails, and the reading still succeeds without an identity.
  const auto after = read(claude_login, QuotaProvider::claude);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->identity, model::QuotaIdentity{});
  EXPECT_EQ(count("/api/oauth/profile"), 2u);

  // A server failure makes the fresh reading stale: the next unforced read asks again.
  EXPECT_EQ(read(claude_login, QuotaProvider::claude, true),
            std::unexpected(std::string("Claude returned HTTP 500.")));
  EXPECT_TRUE(read(claude_login, QuotaProvider::claude));
  EXPECT_EQ(count("/api/oauth/usage"), 5u);
}

// Keys are 64 lowercase hex characters, the length of a SHA-256 digest; even an empty token gets a
// full-length key.
TEST(ClaudeCache, KeysAreTheTokensDigest) {
  EXPECT_EQ(claude::cache_key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(claude::cache_key(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace agent_quota_usage_test
}  // namespace agent::quota

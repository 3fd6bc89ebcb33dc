/*
 * Tests for finishing the codex, claude and cursor sign-ins and for renewing their tokens, run
 * against a fake TLS provider that records every request it receives. The TokenExchange fixture
 * builds one runtime, HTTP client, settings and fixed clock, and bundles them into the
 * TokenContext that each oauth, codex, claude and cursor call takes. For codex and claude
 * sessions, a local callback server waits for the code while a helper thread plays the browser.
 * Each test then checks the outcome and the exact requests the fake provider saw. TokenRenewal
 * adds a temporary data folder so tests can check what a renewal saves.
 */
#include "agent/quota/tokens_exchange.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/quota/callback.hpp"
#include "agent/quota/callback_browser.hpp"
#include "agent/quota/settings.hpp"
#include "agent/quota/tokens_fixtures.hpp"
#include "base/clock.hpp"
#include "http/client.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_forge.hpp"

namespace agent::quota {
namespace agent_quota_tokens_exchange_test {
namespace {

using namespace std::chrono_literals;
using namespace token_fixtures;
using credentials::Credentials;
using credentials::Secret;
using model::QuotaIdentity;
using model::QuotaProvider;
using test_support::ForgeAnswer;
using test_support::ForgeRequest;
using test_support::json_answer;

// Shared fixture: the fake provider, a client pointed at it, and a TokenContext built over them,
// in that order, because the context holds references to the members declared before it.
class TokenExchange : public testing::Test {
 protected:
  // The three base URLs use host names the fake provider's certificate covers, so the client's
  // connect_to mapping sends every request to the fake provider.
  TokenExchange() {
    settings.openai_auth = "https://auth.test";
    settings.anthropic_api = "https://api.test";
    settings.cursor_api = "https://poll.test";
  }

  // Drives a coroutine to completion on the fixture's runtime, so test bodies can call the
  // awaitable APIs synchronously.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  // A Codex or Claude session whose callback server listens on a free port.
  oauth::PendingLogin session(QuotaProvider provider, std::string path) {
    // The server listens on the fixture's port, and the path given must match the one the
    // simulated browser later requests; a failed start throws to abort the test.
    auto server = callback::CallbackServer::start(port, path);
    if (!server) throw std::runtime_error(server.error());
    // Each call makes fresh PKCE values, so the state and verifier differ between sessions made in
    // the same test.
    return {.provider = provider,
            .server = std::move(*server),
            .redirect_uri = "http://localhost:" + std::to_string(port) + path,
            .pkce = oauth::pkce()};
  }

  // The browser arriving at the callback a moment after the finish has started waiting.
  std::jthread browser(std::string target) {
    // The 50ms pause lets finish_provider start waiting before the request lands. The returned
    // jthread joins when it goes out of scope, so the callback request always ends before the test
    // does.
    return std::jthread([this, target = std::move(target)] {
      std::this_thread::sleep_for(50ms);
      callback::testing_browser::browse(port, callback::testing_browser::get(target));
    });
  }

  // The OpenAI token endpoint, which checks the proof key as the provider does.
  void openai_accepts(const oauth::Pkce& pkce, std::string answer) {
    // Unlike a fixed answer, this handler checks two things. The form body must end with the
    // session's verifier, and that verifier must reproduce the session's challenge. If either
    // check fails, it answers invalid_grant with 400, so a wrong proof key makes the exchange
    // fail.
    provider.route({.method = "POST", .path = "/oauth/token", .handler = [pkce, answer](const ForgeRequest& request) {
                      const std::string sent = "code_verifier=" + pkce.verifier;
                      if (!request.body.ends_with(sent) || provider_challenge(pkce.verifier) != pkce.challenge)
                        return json_answer(400, R"({"error":"invalid_grant"})");
                      return json_answer(200, answer);
                    }});
  }

  // The fake provider serves TLS for the three test host names.
  test_support::FakeForge provider{test_support::Tls{.names = {"auth.test", "api.test", "poll.test"}}};
  // The client trusts the fake provider's CA and maps each test host to it. The 2s timeout is what
  // turns the 3s "too slow" answer in a later test into an unreachable error.
  http::Client client{{.timeout = 2s,
                       .extra_ca_file = provider.ca_file(),
                       .connect_to = {provider.connect_to("auth.test"), provider.connect_to("api.test"),
                                      provider.connect_to("poll.test")}}};
  ProviderSettings settings;
  // The clock is fixed at noon, so an expires_in of 3600 becomes an expires_at of exactly
  // noon.seconds + 3600.
  base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(noon.seconds))};
  runtime::Runtime runtime{{.async_threads = 2, .blocking_threads = 2}};
  // The browser wait is 5s, with a poll every 10ms up to 5s; tests that need other timings change
  // context.timings or build their own context.
  TokenContext context{runtime, client, settings, clock, {.browser_wait = 5s, .poll_every = 10ms, .poll_limit = 5s}};
  // A port with nothing listening on it, which the callback server then takes for its session.
  std::uint16_t port = test_support::FakeForge::closed_port();
};

// Full codex path: browser callback, code exchange with the session's verifier, then credentials
// and identity read from the id_token.
TEST_F(TokenExchange, CodexCodeFromTheBrowserIsExchangedWithTheSessionsProofKey) {
  auto login = session(QuotaProvider::codex, "/auth/callback");
  const std::string access = jwt(R"({"sub":"s"})");
  openai_accepts(*login.pkce, R"({"access_token":")" + access +
                                  R"(","refresh_token":"r-1","expires_in":3600,)"
                                  R"("id_token":")" +
                                  jwt(R"({"email":"me@x.test",
                                  "https://api.openai.com/auth":{"chatgpt_account_id":"acc-1","chatgpt_plan_type":"plus"}})") +
                                  R"("})");
  // The query code "+the+code+" decodes to " the code ". It is trimmed to "the code", which goes
  // out form-encoded as "code=the+code".
  auto arrives = browser("/auth/callback?code=+the+code+&state=" + login.pkce->state);
  // No pasted code is given, so the finish waits on the callback server for the browser.
  const auto outcome = run(oauth::finish_provider(context, login, std::nullopt));
  ASSERT_TRUE(outcome) << outcome.error();

  // The account_id comes from the chatgpt_account_id claim in the id_token. The expiry is noon
  // plus the 3600 from expires_in.
  EXPECT_EQ(outcome->credentials, (Credentials{.access_token = Secret(access),
                                               .refresh_token = Secret("r-1"),
                                               .expires_at = UtcTime{noon.seconds + 3600, 0},
                                               .account_id = "acc-1"}));
  // The plan claim "plus" is shown capitalised as "Plus", and the email becomes the display name.
  EXPECT_EQ(outcome->identity,
            (QuotaIdentity{.provider_user_id = "acc-1", .display_name = "me@x.test", .plan = "Plus"}));
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The redirect_uri is percent-encoded in full, including the port, and the verifier comes last,
  // which is what openai_accepts checks with ends_with.
  EXPECT_EQ(requests[0].body,
            "grant_type=authorization_code&client_id=app_EMoamEEZ73f0CkXaXp7hrann&code=the+code"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A" +
                std::to_string(port) + "%2Fauth%2Fcallback&code_verifier=" + login.pkce->verifier);
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[0].header("user-agent"), "vantrel/0.1");
}

// Every case is refused before any token request goes out, for both providers. The final check on
// an empty request log proves it.
TEST_F(TokenExchange, ACallbackThatDoesNotProveTheSessionIsRefusedBeforeAnyRequest) {
  const std::string mismatch = "The sign-in response does not match this session. Start again.";
  struct Case {
    const char* what;
    std::string query;  // "{state}" stands for the session's state
    std::string error;
  };
  // An error parameter wins even when a code and the right state are present. A state that differs
  // only in letter case still counts as a mismatch.
  const Case cases[] = {
      {"another state", "code=c&state=forged", mismatch},
      {"no state", "code=c", mismatch},
      {"the state of another letter case", "code=c&state=UPPER{state}", mismatch},
      {"an error, even with a code", "code=c&state={state}&error=access_denied",
       "The provider refused the sign-in: access_denied"},
      {"no code", "state={state}", "The provider returned no code."},
  };
  for (const QuotaProvider kind : {QuotaProvider::codex, QuotaProvider::claude}) {
    for (const Case& c : cases) {
      auto login = session(kind, "/cb");
      std::string query = c.query;
      // The 7 is the length of "{state}". For example, "state={state}" becomes "state=" followed
      // by the session's state.
      if (const auto at = query.find("{state}"); at != std::string::npos) query.replace(at, 7, login.pkce->state);
      auto arrives = browser("/cb?" + query);
      const auto outcome = run(oauth::finish_provider(context, login, std::nullopt));
      ASSERT_FALSE(outcome) << c.what;
      EXPECT_EQ(outcome.error(), c.error) << c.what;
      // The browser thread and the server are ended before the next case starts a new session on
      // the same port.
      arrives.join();
      login.server.reset();
    }
  }
  EXPECT_TRUE(provider.requests().empty());
}

// Covers a timeout, a stop flag that cuts a long wait short, and sessions missing the parts a
// finish needs. None of these sends a request.
TEST_F(TokenExchange, NoCallbackNoToken) {
  // With a 200ms wait and no browser, the finish gives up with the timeout message.
  context.timings.browser_wait = 200ms;
  auto login = session(QuotaProvider::codex, "/auth/callback");
  EXPECT_EQ(run(oauth::finish_provider(context, login, std::nullopt)).error(),
            "The browser did not return in time. Start the sign-in again.");

  context.timings.browser_wait = 60s;
  // The flag is set after 100ms, so the 60s wait ends early. It reports the same timeout message,
  // and the elapsed-time check below proves it did not wait 60s.
  std::jthread cancel([flag = login.server->stop_flag()] {
    std::this_thread::sleep_for(100ms);
    flag.set();
  });
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(run(oauth::finish_provider(context, login, std::nullopt)).error(),
            "The browser did not return in time. Start the sign-in again.");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);

  // A claude session without a server, and then without PKCE either, is refused whether or not a
  // code is pasted.
  oauth::PendingLogin broken{.provider = QuotaProvider::claude, .server = std::nullopt, .pkce = oauth::pkce()};
  EXPECT_EQ(run(oauth::finish_provider(context, broken, std::nullopt)).error(), "The sign-in session is invalid.");
  broken.pkce.reset();
  EXPECT_EQ(run(oauth::finish_provider(context, broken, "code")).error(), "The sign-in session is invalid.");
  // A cursor session needs its deep-login data, and without it the cursor-specific message comes
  // back.
  oauth::PendingLogin cursor_without_poll{.provider = QuotaProvider::cursor};
  EXPECT_EQ(run(oauth::finish_provider(context, cursor_without_poll, std::nullopt)).error(),
            "The Cursor sign-in session is invalid.");
  EXPECT_TRUE(provider.requests().empty());
}

// Surrounding whitespace is trimmed from a pasted codex code, which needs no state. A blank paste
// counts as no code at all.
TEST_F(TokenExchange, APastedCodexCodeIsTakenWithoutAState) {
  auto login = session(QuotaProvider::codex, "/auth/callback");
  openai_accepts(*login.pkce, R"({"access_token":"a"})");
  ASSERT_TRUE(run(oauth::finish_provider(context, login, "  pasted-code\n")));
  EXPECT_TRUE(provider.requests().back().body.starts_with(
      "grant_type=authorization_code&client_id=app_EMoamEEZ73f0CkXaXp7hrann&code=pasted-code&"));

  // A blank one is no code: the callback is waited for.
  auto arrives = browser("/auth/callback?code=from-browser&state=" + login.pkce->state);
  // " \t" trims to nothing, so the finish waits for the browser callback that the thread above
  // sends.
  ASSERT_TRUE(run(oauth::finish_provider(context, login, " \t")));
  EXPECT_NE(provider.requests().back().body.find("&code=from-browser&"), std::string::npos);
}

// A pasted claude code may carry "#state". The state must match the session when present and is
// taken from the session when absent. Codes mailed to the running server are handled the same way.
TEST_F(TokenExchange, ClaudeCodeCarriesItsStateAfterAHash) {
  auto login = session(QuotaProvider::claude, "/callback");
  const oauth::Pkce pkce = *login.pkce;
  const std::string redirect = login.redirect_uri;
  // The token answer gives expires_in as a string, "7200", and the outcome still gets an expiry of
  // noon plus 7200.
  provider.route({.method = "POST",
                  .path = "/v1/oauth/token",
                  .answers = {json_answer(
                      200, R"({"access_token":"claude-at","refresh_token":"claude-rt","expires_in":"7200"})")}});
  // Without a method, this profile route is the one the second request goes to. Its
  // rate_limit_tier of "default_claude_max_20x" becomes the plan "Max 20x".
  provider.route(
      {.path = "/api/oauth/profile", .answers = {json_answer(200, R"({"account":{"uuid":"u-1","email":"me@claude.test"},
                                                   "organization":{"rate_limit_tier":"default_claude_max_20x"}})")}});
  // The expected JSON token request, with keys in this fixed order, built from a code and a state.
  const auto body = [&](std::string_view code, std::string_view state) {
    return R"({"client_id":"9d1c250a-e61b-44d9-88ed-5944d1962f5e","code":")" + std::string(code) +
           R"(","code_verifier":")" + pkce.verifier + R"(","grant_type":"authorization_code","redirect_uri":")" +
           redirect + R"(","state":")" + std::string(state) + R"("})";
  };

  // The spaces around the pasted text are trimmed, and the text is split at "#" into the code
  // "the-code" and the state.
  const auto outcome = run(oauth::finish_provider(context, login, " the-code#" + pkce.state + " "));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->credentials, (Credentials{.access_token = Secret("claude-at"),
                                               .refresh_token = Secret("claude-rt"),
                                               .expires_at = UtcTime{noon.seconds + 7200, 0}}));
  EXPECT_EQ(outcome->identity,
            (QuotaIdentity{.provider_user_id = "u-1", .display_name = "me@claude.test", .plan = "Max 20x"}));
  auto requests = provider.requests();
  // Two requests are expected: the JSON token exchange, then the profile fetch, which uses the new
  // access token as a Bearer token.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, body("the-code", pkce.state));
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("user-agent"), "vantrel/0.1");
  EXPECT_FALSE(requests[0].has_header("accept"));
  EXPECT_EQ(requests[1].header("authorization"), "Bearer claude-at");

  // Without a state after the "#" the session's own state goes with the code.
  provider.clear_requests();
  ASSERT_TRUE(run(oauth::finish_provider(context, login, "bare-code#")));
  EXPECT_EQ(provider.requests().at(0).body, body("bare-code", pkce.state));

  // A state after the "#" that is not the session's stops it.
  provider.clear_requests();
  // The session's state plus an extra "x" is refused before any request goes out.
  EXPECT_EQ(run(oauth::finish_provider(context, login, "the-code#" + pkce.state + "x")).error(),
            "The sign-in response does not match this session. Start again.");
  EXPECT_TRUE(provider.requests().empty());

  // A code pasted while the finish waits arrives through the server's mailbox, without a state.
  ASSERT_TRUE(login.server->sender().send({.code = "mailed", .manual = true}));
  ASSERT_TRUE(run(oauth::finish_provider(context, login, std::nullopt)));
  EXPECT_EQ(provider.requests().at(0).body, body("mailed", pkce.state));
}

// A profile answer of HTTP 500 does not fail the sign-in; the tokens are kept and the identity is
// left empty.
TEST_F(TokenExchange, ClaudeProfileThatFailsLeavesAnEmptyIdentity) {
  auto login = session(QuotaProvider::claude, "/callback");
  provider.route(
      {.method = "POST", .path = "/v1/oauth/token", .answers = {json_answer(200, R"({"access_token":"at"})")}});
  provider.route({.path = "/api/oauth/profile", .answers = {json_answer(500, "{}")}});
  const auto outcome = run(oauth::finish_provider(context, login, "code#" + login.pkce->state));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->identity, QuotaIdentity{});
}

// Each bad token answer is run through both the codex and claude paths, and the two user-facing
// messages are compared.
TEST_F(TokenExchange, FailedTokenAnswersSayWhatWentWrong) {
  struct Case {
    const char* what;
    ForgeAnswer answer;
    const char* codex;
    const char* claude;
  };
  const std::string page = "<html><head><title>502 Bad Gateway</title></head><body>proxy</body></html>";
  // An error_description or error.message is added after the status, and a status with no body
  // gets a bare "HTTP n.". An HTML body is quoted whole on error but is an invalid response on
  // 200. A wrong shape means no access token, and a dropped or slow answer means the provider
  // could not be reached.
  const Case cases[] = {
      {"refused with a description", json_answer(401, R"({"error":"invalid_grant","error_description":"Code used."})"),
       "Codex returned HTTP 401: Code used.", "Claude returned HTTP 401: Code used."},
      {"forbidden with an error object", json_answer(403, R"({"error":{"message":"Not allowed"}})"),
       "Codex returned HTTP 403: Not allowed", "Claude returned HTTP 403: Not allowed"},
      {"rate-limited without a body", json_answer(429, ""), "Codex returned HTTP 429.", "Claude returned HTTP 429."},
      {"a server error", json_answer(500, R"({"message":"boom"})"), "Codex returned HTTP 500: boom",
       "Claude returned HTTP 500: boom"},
      {"an HTML page",
       {.status = 502, .headers = {{"Content-Type", "text/html"}}, .body = page},
       "Codex returned HTTP 502: <html><head><title>502 Bad Gateway</title></head><body>proxy</body></html>",
       "Claude returned HTTP 502: <html><head><title>502 Bad Gateway</title></head><body>proxy</body></html>"},
      {"an HTML page that says OK",
       {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = page},
       "Codex returned an invalid token response.",
       "Claude returned an invalid token response."},
      {"truncated JSON", json_answer(200, R"({"access_token":"a)"), "Codex returned an invalid token response.",
       "Claude returned an invalid token response."},
      {"an empty success", json_answer(200, ""), "Codex returned an invalid token response.",
       "Claude returned an invalid token response."},
      {"JSON of another shape", json_answer(200, R"({"access_token":{"value":"a"}})"),
       "Codex returned no access token.", "Claude returned no access token."},
      {"a body cut off",
       {.status = 200, .body = R"({"access_token":"abcdefgh"})", .cut_body = true},
       "Codex returned an invalid token response.",
       "Claude returned an invalid token response."},
      {"no answer", {.close_without_answer = true}, "OpenAI could not be reached.", "Anthropic could not be reached."},
      {"too slow",
       {.status = 200, .body = "{}", .delay = 3s},
       "OpenAI could not be reached.",
       "Anthropic could not be reached."},
  };
  // The whole exchange: the request, then the answer's tokens.
  const auto codex_error = [this] {
    // The codex check is split into the form POST and interpret, so transport errors and answer
    // errors both end up as a string.
    auto answer = run(codex::post_form(context, {{"grant_type", "authorization_code"}}));
    if (!answer) return answer.error();
    auto outcome = codex::interpret(*answer, std::nullopt, noon, settings);
    return outcome ? std::string("signed in") : outcome.error();
  };
  const auto claude_error = [this] {
    auto outcome = run(claude::exchange(context, "code", "state", "http://localhost:1/callback", "verifier"));
    return outcome ? std::string("signed in") : outcome.error();
  };
  // Routes are cleared each time, so each route has only the current case's single answer.
  for (const Case& c : cases) {
    provider.clear_routes();
    provider.route({.method = "POST", .path = "/oauth/token", .answers = {c.answer}});
    provider.route({.method = "POST", .path = "/v1/oauth/token", .answers = {c.answer}});
    EXPECT_EQ(codex_error(), c.codex) << c.what;
    EXPECT_EQ(claude_error(), c.claude) << c.what;
  }

  // Pointing openai_auth at a closed port on the loopback address gives the unreachable message
  // for codex.
  settings.openai_auth = "https://127.0.0.1:" + std::to_string(test_support::FakeForge::closed_port());
  EXPECT_EQ(run(codex::post_form(context, {})).error(), "OpenAI could not be reached.");
}

// Answers of 404, an empty object and a null accessToken all mean "not yet", so polling goes on
// until the fourth answer brings tokens.
TEST_F(TokenExchange, CursorPollWaitsThroughNotYetUntilTokensArrive) {
  const auto login = cursor::deep_login();
  ASSERT_TRUE(login);
  const std::string access = jwt(R"({"sub":"google-oauth2|user_9","email":"cur@x.test"})");
  provider.route({.path = "/auth/poll",
                  .answers = {json_answer(404, ""), json_answer(200, "{}"), json_answer(200, R"({"accessToken":null})"),
                              json_answer(200, R"({"accessToken":")" + access + R"(","refreshToken":"cr"})")}});
  oauth::PendingLogin session{.provider = QuotaProvider::cursor, .deep = *login};
  // A cursor finish polls instead of waiting for a callback, so the pasted text has no effect.
  const auto outcome = run(oauth::finish_provider(context, session, "ignored"));
  ASSERT_TRUE(outcome) << outcome.error();
  // The part of the sub claim after "|" becomes the user id ("user_9"), and the email claim
  // becomes the display name.
  EXPECT_EQ(outcome->identity, (QuotaIdentity{.provider_user_id = "user_9", .display_name = "cur@x.test"}));
  EXPECT_EQ(outcome->credentials.refresh_token, Secret("cr"));

  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Every poll is a GET carrying the login's uuid and verifier in the query and the same origin,
  // accept and user-agent headers.
  for (const ForgeRequest& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.query, "uuid=" + login->uuid + "&verifier=" + login->pkce.verifier);
    EXPECT_EQ(request.header("origin"), "vscode-file://vscode-app");
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_EQ(request.header("user-agent"), "vantrel/0.1");
  }
}

// A failure after a "not yet" ends polling with that failure's message. A provider that never
// stops saying "not yet" ends at poll_limit.
TEST_F(TokenExchange, CursorPollEndsAtAFailureOrItsLimit) {
  const auto login = cursor::deep_login();
  ASSERT_TRUE(login);
  struct Case {
    const char* what;
    ForgeAnswer answer;
    const char* error;
  };
  const Case cases[] = {
      {"a server error", json_answer(500, ""), "Cursor returned HTTP 500."},
      {"an unauthorised poll", json_answer(401, R"({"error":"bad verifier"})"),
       "Cursor returned HTTP 401: bad verifier"},
      {"HTML", {.status = 200, .body = "<html></html>"}, "Cursor returned an invalid sign-in response."},
      {"no answer", {.close_without_answer = true}, "Cursor could not be reached."},
  };
  for (const Case& c : cases) {
    provider.clear_routes();
    provider.clear_requests();
    // The leading 404 is a "not yet", so each case also shows that polling goes on past it to the
    // failing answer.
    provider.route({.path = "/auth/poll", .answers = {json_answer(404, ""), c.answer}});
    // At once: a poll taken for "not yet" would go on until its limit and say so.
    EXPECT_EQ(run(cursor::wait_for_login(context, *login)).error(), c.error) << c.what;
  }

  provider.clear_routes();
  provider.route({.path = "/auth/poll", .answers = {json_answer(404, "")}});
  // Unlike the fixture's context, which uses the manual clock, this one uses the system clock. The
  // 200ms limit then really elapses, and the elapsed-time check below depends on that.
  TokenContext limited{
      runtime, client, settings, base::SystemClock::instance(), {.poll_every = 20ms, .poll_limit = 200ms}};
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(run(cursor::wait_for_login(limited, *login)).error(), "The Cursor sign-in timed out. Start again.");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms);
}

// Adds a temporary data folder so renewal tests can check what gets saved under an instance id.
class TokenRenewal : public TokenExchange {
 protected:
  os_test::TempDir folder;
  std::filesystem::path data_dir = folder.path();

  // Renews under the given instance id, "instance-1" unless a test passes another one.
  std::expected<Credentials, std::string> renew(const Credentials& current, QuotaProvider kind,
                                                std::string id = "instance-1") {
    return run(oauth::renew(context, data_dir, std::move(id), current, kind));
  }
};

// A codex renewal sends a refresh_token form with a scope, takes the new tokens, keeps the old
// account_id, and saves the result so that a load gives the same credentials back.
TEST_F(TokenRenewal, CodexRenewalKeepsTheAccountAndIsSaved) {
  provider.route(
      {.method = "POST",
       .path = "/oauth/token",
       .answers = {json_answer(200, R"({"access_token":"new-at","refresh_token":"new-rt","expires_in":60})")}});
  const Credentials current{.access_token = Secret("old-at"), .refresh_token = Secret("old-rt"), .account_id = "acc-1"};
  const auto renewed = renew(current, QuotaProvider::codex);
  ASSERT_TRUE(renewed) << renewed.error();
  const Credentials want{.access_token = Secret("new-at"),
                         .refresh_token = Secret("new-rt"),
                         .expires_at = UtcTime{noon.seconds + 60, 0},
                         .account_id = "acc-1"};
  EXPECT_EQ(*renewed, want);
  EXPECT_EQ(credentials::load(data_dir, "instance-1"), want);
  EXPECT_EQ(provider.requests().at(0).body,
            "grant_type=refresh_token&client_id=app_EMoamEEZ73f0CkXaXp7hrann&refresh_token=old-rt"
            "&scope=openid+profile+email");
}

// The answer has no refresh_token, so the old one is kept. The request is JSON with only the
// client id, grant type and refresh token.
TEST_F(TokenRenewal, ClaudeRenewalKeepsTheRefreshTokenTheAnswerLacks) {
  provider.route(
      {.method = "POST", .path = "/v1/oauth/token", .answers = {json_answer(200, R"({"access_token":"new-at"})")}});
  const auto renewed =
      renew({.access_token = Secret("old-at"), .refresh_token = Secret("old-rt")}, QuotaProvider::claude);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(renewed->access_token, Secret("new-at"));
  EXPECT_EQ(renewed->refresh_token, Secret("old-rt"));
  EXPECT_EQ(
      provider.requests().at(0).body,
      R"({"client_id":"9d1c250a-e61b-44d9-88ed-5944d1962f5e","grant_type":"refresh_token","refresh_token":"old-rt"})");
  EXPECT_TRUE(credentials::load(data_dir, "instance-1"));
}

// Cursor tokens and tokens without a refresh token fail without a request. Provider refusals get
// the renewal suffix appended. Nothing is saved in any case.
TEST_F(TokenRenewal, EveryFailureAsksForANewSignIn) {
  provider.route(
      {.method = "POST", .path = "/oauth/token", .answers = {json_answer(400, R"({"error":"invalid_grant"})")}});
  // A JSON array is not a token object, so claude reports no access token.
  provider.route({.method = "POST", .path = "/v1/oauth/token", .answers = {json_answer(200, "[]")}});
  const Credentials renewable{.access_token = Secret("at"), .refresh_token = Secret("rt")};
  const Credentials final_tokens{.access_token = Secret("at")};
  struct Case {
    const char* what;
    const Credentials& current;
    QuotaProvider kind;
    const char* error;
  };
  const Case cases[] = {
      {"Cursor", renewable, QuotaProvider::cursor,
       "Cursor tokens do not renew. Sign in again. Sign in again to renew the login."},
      {"Codex without a refresh token", final_tokens, QuotaProvider::codex,
       "This Codex login cannot be renewed. Sign in again. Sign in again to renew the login."},
      {"Claude without a refresh token", final_tokens, QuotaProvider::claude,
       "This Claude login cannot be renewed. Sign in again. Sign in again to renew the login."},
      {"Codex refused", renewable, QuotaProvider::codex,
       "Codex returned HTTP 400: invalid_grant Sign in again to renew the login."},
      {"Claude answering no tokens", renewable, QuotaProvider::claude,
       "Claude returned no access token. Sign in again to renew the login."},
  };
  for (const Case& c : cases) EXPECT_EQ(renew(c.current, c.kind).error(), c.error) << c.what;
  EXPECT_EQ(provider.requests().size(), 2u);  // only the two that could be sent
  // No "agent" folder is created under the data folder, so no failed renewal saved anything.
  EXPECT_FALSE(std::filesystem::exists(data_dir / "agent"));
}

// The refresh succeeds, but "../escape" is refused as an identifier when saving. The renewal
// returns that save error as it stands.
TEST_F(TokenRenewal, ASaveThatFailsIsTheAnswerAsItIs) {
  provider.route(
      {.method = "POST", .path = "/v1/oauth/token", .answers = {json_answer(200, R"({"access_token":"new"})")}});
  const Credentials current{.access_token = Secret("at"), .refresh_token = Secret("rt")};
  EXPECT_EQ(renew(current, QuotaProvider::claude, "../escape").error(), "The provider identifier is invalid.");
}

}  // namespace
}  // namespace agent_quota_tokens_exchange_test
}  // namespace agent::quota

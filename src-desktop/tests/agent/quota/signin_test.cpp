// Provider sign-in from start to stored account, against the fake providers over HTTPS and real
// loopback callbacks on free ports: the pages a start opens, what a finish stores for each provider,
// the redirects it refuses before any token request, the sessions a start, a cancel or a disable
// ends, the code a Claude user pastes, the agent program's account, and what a failed first reading
// leaves in the answer. No code, token or verifier reaches an answer or the log.

#include "agent/quota/quota.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include "agent/quota/callback_browser.hpp"
#include "agent/quota/credentials.hpp"
#include "agent/quota/provider_fixture.hpp"
#include "agent/quota/settings.hpp"
#include "agent/quota/tokens.hpp"
#include "base/clock.hpp"
#include "http/client.hpp"
#include "model/json/codec.hpp"
#include "os/log.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_forge.hpp"
#include "support/fake_provider.hpp"

namespace agent::quota {
namespace agent_quota_signin_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::AgentHarness;
using model::AgentInstance;
using model::AgentInstanceStatus;
using model::QuotaAccount;
using model::QuotaProvider;
using model::QuotaStatus;
using test_support::ProviderEndpoint;
using test_support::ProviderFault;

// The error a finish returns when the state that comes back, by redirect or by pasted code, is not
// the one this session sent out.
const std::string mismatch = "The sign-in response does not match this session. Start again.";

AgentInstance codex_instance() { return {.id = "codex-1", .harness = AgentHarness::codex}; }
AgentInstance claude_instance() { return {.id = "claude-1", .harness = AgentHarness::claude}; }
// An ACP instance whose command is the Cursor agent program signs in to Cursor. The plain ACP
// instance in AStartThatCannotBeMadeLeavesNothingBehind has another command and no quota source.
AgentInstance cursor_instance() {
  return {.id = "cursor-1", .harness = AgentHarness::acp, .acp_command = {"/opt/bin/cursor-agent", "acp"}};
}

// What the user's browser does with the page the application opens.
enum class Visit {
  returns,         // signs in and comes back with the page's code and state
  forged_state,    // comes back with a code, but a state of someone else's sign-in
  refused,         // the user refuses: the provider sends back an error (and a code, which is ignored)
  stays,           // never comes back
};

// The probe of an agent program: the address it reports, and the instances it was asked about.
struct FakeProgram {
  // answer runs as a coroutine on the runtime's threads, so the mutex keeps its pushes to probed
  // in order.
  std::mutex mutex;
  std::optional<std::string> email = "Ann@Example.com";
  std::vector<std::string> probed;

  boost::asio::awaitable<AgentInstanceStatus> answer(AgentInstance instance) {
    std::lock_guard hold(mutex);
    probed.push_back(instance.id);
    AgentInstanceStatus status{.instance_id = instance.id, .checked_at_ms = 1000};
    // The program always reports itself as signed in with the current email. Setting email to
    // another address, as TheAgentProgramsAccountDecides does, makes the finish refuse the
    // sign-in.
    status.auth = {.state = model::AgentAuthState::authenticated, .email = email};
    co_return status;
  }
};

// Each test gets its own fake forge serving TLS for every provider host and a fake provider
// answering on it. It also gets a client that trusts the forge's CA, a fresh data folder, a clock
// that moves only when told, a fake agent program and a runtime with two async and four blocking
// threads.
class SignIn : public testing::Test {
 protected:
  SignIn() {
    // connect_to sends the provider host names to the local fake server, and extra_ca_file lets
    // the client accept its certificate, so the real code paths run against the fakes.
    client = std::make_shared<const http::Client>(http::ClientOptions{
        .timeout = 5s, .extra_ca_file = server.ca_file(), .connect_to = provider_fixture::routes_to(server, hosts)});
    // "%v" keeps only the message text, so logged() holds exactly what the code wrote, for the
    // secret check.
    log->set_pattern("%v");
    for (const char* name : {"quota", "agent::quota::callback", "http"}) os::logger(name)->sinks().push_back(log);
  }

  ~SignIn() override {
    // The sink is removed again so that later tests, which fetch the same loggers by name, do not
    // keep writing into this fixture's ring buffer.
    for (const char* name : {"quota", "agent::quota::callback", "http"}) std::erase(os::logger(name)->sinks(), log);
  }

  Quota open() { return open_in(dir.path()); }

  // The probe goes to FakeProgram. A 300 ms bind patience makes a busy port fail fast, and a 20 ms
  // poll interval keeps Cursor's finish short, with a 10 s limit well above what a test needs.
  Quota open_in(const fs::path& data) {
    return Quota::open(data, client, runtime,
                       {.probe = [this](AgentInstance instance) { return program.answer(std::move(instance)); },
                        .providers = providers,
                        .clock = clock,
                        .sign_in = {.callback = {.bind_patience = 300ms},
                                    .tokens = {.browser_wait = 10s, .poll_every = 20ms, .poll_limit = 10s}}});
  }

  // The default browser as the user's: it visits the page a moment later, on a thread of its own.
  BrowserOpener browser(Visit visit) {
    // The opener records the URL and returns success at once, before the page is visited, so
    // start_login returns while the visit still runs on its own thread.
    return [this, visit](const std::string& url) -> std::expected<void, std::string> {
      opened.push_back(url);
      visits.emplace_back([this, visit, url] { visit_page(url, visit); });
      return {};
    };
  }

  void visit_page(const std::string& url, Visit visit) {
    // With no visit, a finish can only end by cancellation, another start, a disable or its
    // browser wait.
    if (visit == Visit::stays) return;
    auto next = provider.sign_in_page(url);
    if (!next || next->empty()) return;  // Cursor: the poll finishes now
    std::string target = next->substr(next->find('/', std::string("http://").size()));
    // Everything from "&state=" onward is replaced, so the code stays real but the state belongs
    // to no session.
    if (visit == Visit::forged_state) target = target.substr(0, target.find("&state=")) + "&state=forged";
    // The error is added after the code, so the callback must prefer the error even though a code
    // is present.
    if (visit == Visit::refused) target += "&error=access_denied";
    // Cursor has already returned above, so every page that is not OpenAI's is Claude's and goes
    // to Claude's callback port.
    const std::uint16_t port = url.starts_with(providers.openai_auth) ? providers.codex_callback_port
                                                                      : providers.claude_callback_port;
    // The request is sent to the real loopback listener the start opened, as the user's browser
    // would send it.
    callback::testing_browser::browse(port, callback::testing_browser::get(target));
  }

  // Starts a sign-in whose browser behaves as `visit` and finishes it.
  std::expected<QuotaAccount, std::string> sign_in(Quota& quota, const AgentInstance& instance,
                                                   Visit visit = Visit::returns,
                                                   std::optional<std::string> code = std::nullopt) {
    // Errors from the start get the prefix "start: " so a failing test shows which half failed.
    // The finish probes only the instance being signed in.
    auto start = quota.start_login(instance, browser(visit));
    if (!start) return std::unexpected("start: " + start.error());
    return finish(quota, start->session_id, std::move(code), {instance});
  }

  std::expected<QuotaAccount, std::string> finish(Quota& quota, const std::string& session,
                                                   std::optional<std::string> code = std::nullopt,
                                                   std::vector<AgentInstance> instances = {}) {
    // block_on runs the finish coroutine on the runtime and blocks the test thread until it ends.
    return runtime.block_on(quota.finish_login(session, std::move(code), std::move(instances)));
  }

  // A finish running on the runtime, for a test that acts while it waits.
  std::future<std::expected<QuotaAccount, std::string>> finishing(Quota& quota, const std::string& session,
                                                                  std::vector<AgentInstance> instances) {
    // co_spawn with use_future returns at once. The test can then cancel, start again or paste a
    // code while the finish waits.
    return boost::asio::co_spawn(runtime.executor(), quota.finish_login(session, std::nullopt, std::move(instances)),
                                 boost::asio::use_future);
  }

  bool credentials_saved(const std::string& id) const { return credentials::load(dir.path(), id).has_value(); }

  // Only the Codex and Claude token endpoints are counted, because Cursor has no code exchange. A
  // count of zero shows that a refusal came before any exchange.
  std::size_t token_requests() const {
    return provider.requests(ProviderEndpoint::codex_token).size() +
           provider.requests(ProviderEndpoint::claude_token).size();
  }

  // No secret the provider handed out, or the application's verifier, in the text.
  void expect_no_secret(std::string_view text) const {
    // Every token or code the fake provider handed out must be absent from the text.
    for (const std::string& secret : provider.secrets()) EXPECT_EQ(text.find(secret), std::string_view::npos) << secret;
    // Verifiers are taken from the requests the server saw, both as a "verifier" query parameter
    // and from a "code_verifier" field in a request body.
    for (const auto& request : server.requests()) {
      for (const auto& [name, value] : request.query_parameters)
        if (name == "verifier") EXPECT_EQ(text.find(value), std::string_view::npos);
      const auto at = request.body.find("code_verifier");
      if (at != std::string::npos) {
        // The 43 characters that start 14 characters after the field name are taken as the
        // verifier.
        const std::string verifier = request.body.substr(at + 14, 43);
        EXPECT_EQ(text.find(verifier), std::string_view::npos);
      }
    }
  }

  std::string logged() const {
    std::string all;
    // The ring buffer holds at most the last 256 formatted messages, so only those are checked.
    for (const auto& line : log->last_formatted()) all += line + "\n";
    return all;
  }

  test_support::ProviderHosts hosts;
  test_support::FakeForge server{test_support::Tls{.names = hosts.all()}};
  test_support::FakeProvider provider{server};
  std::shared_ptr<const http::Client> client;
  ProviderSettings providers = provider_fixture::settings_for(hosts);
  os_test::TempDir dir;
  base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'714'564'800))};
  FakeProgram program;
  // The sink is shared so the fixture can attach it to and detach it from loggers it does not own.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  std::vector<std::string> opened;
  std::vector<std::jthread> visits;  // joined before the runtime goes
  runtime::Runtime runtime{{.async_threads = 2, .blocking_threads = 4}};
};

// ---- The pages a start opens ----

TEST_F(SignIn, EachProviderOpensItsPageWithTheSessionsProofKey) {
  // One Quota starts all three sign-ins. Each browser stays away, so the sessions are only started
  // and never finished.
  Quota quota = open();
  const auto codex = quota.start_login(codex_instance(), browser(Visit::stays));
  ASSERT_TRUE(codex) << codex.error();
  // A session id is 22 characters.
  EXPECT_EQ(codex->session_id.size(), 22u);
  // Only Claude accepts a code pasted by hand, as the later tests on pasted codes check.
  EXPECT_FALSE(codex->accepts_manual_code);
  const std::string port = std::to_string(providers.codex_callback_port);
  // The ten pairs in order; the redirect's ":" and "/" and the scope's spaces escaped, never "+".
  const std::string prefix = "https://auth.openai.test/oauth/authorize?response_type=code"
                             "&client_id=app_EMoamEEZ73f0CkXaXp7hrann"
                             "&redirect_uri=http%3A%2F%2Flocalhost%3A" + port + "%2Fauth%2Fcallback"
                             "&scope=openid%20profile%20email%20offline_access&code_challenge=";
  // ASSERT, because the checks that follow assume the Codex page has this form.
  ASSERT_TRUE(codex->url.starts_with(prefix)) << codex->url;
  // The parameters after the challenge follow in this order, and state comes last.
  EXPECT_NE(codex->url.find("&code_challenge_method=S256&id_token_add_organizations=true"
                            "&codex_cli_simplified_flow=true&originator=codex_cli_rs&state="),
            std::string::npos);

  const auto claude = quota.start_login(claude_instance(), browser(Visit::stays));
  ASSERT_TRUE(claude) << claude.error();
  EXPECT_TRUE(claude->accepts_manual_code);
  EXPECT_TRUE(claude->url.starts_with("https://claude.test/oauth/authorize?code=true"
                                      "&client_id=9d1c250a-e61b-44d9-88ed-5944d1962f5e&response_type=code"
                                      "&redirect_uri=http%3A%2F%2Flocalhost%3A" +
                                      std::to_string(providers.claude_callback_port) +
                                      "%2Fcallback&scope=org%3Acreate_api_key%20user%3Aprofile%20user%3Ainference"
                                      "&code_challenge="))
      << claude->url;

  const auto cursor = quota.start_login(cursor_instance(), browser(Visit::stays));
  ASSERT_TRUE(cursor) << cursor.error();
  EXPECT_FALSE(cursor->accepts_manual_code);
  EXPECT_TRUE(cursor->url.starts_with("https://cursor.test/loginDeepControl?challenge=")) << cursor->url;
  EXPECT_TRUE(cursor->url.ends_with("&mode=login"));
  // The opener was called once for each start, in the order of the starts.
  EXPECT_EQ(opened, (std::vector<std::string>{codex->url, claude->url, cursor->url}));

  // The answer's keys in the front end's order; the page's query holds the challenge, never the
  // verifier (it goes to the token endpoint alone).
  const std::string json = json::write(*cursor);
  // The serialised LoginStart must begin with sessionId, then instanceId, provider and url, and
  // end with acceptsManualCode, the order the front end reads.
  EXPECT_TRUE(json.starts_with(R"({"sessionId":")")) << json;
  EXPECT_NE(json.find(R"(","instanceId":"cursor-1","provider":"cursor","url":"https://cursor.test/)"), std::string::npos);
  EXPECT_TRUE(json.ends_with(R"(","acceptsManualCode":false})")) << json;
}

TEST_F(SignIn, AStartThatCannotBeMadeLeavesNothingBehind) {
  Quota quota = open();
  // ACP with an unknown command maps to no provider, so the start fails before any listener or
  // browser.
  const AgentInstance plain_acp{.id = "acp-1", .harness = AgentHarness::acp, .acp_command = {"my-agent"}};
  EXPECT_EQ(quota.start_login(plain_acp, browser(Visit::returns)).error(),
            "This provider has no quota source to sign in to.");

  // Another program holds the callback port: the start gives up after its patience.
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(
        io, {boost::asio::ip::make_address("127.0.0.1"), providers.codex_callback_port});
    EXPECT_EQ(quota.start_login(codex_instance(), browser(Visit::returns)).error(),
              "Port " + std::to_string(providers.codex_callback_port) +
                  " is busy. Close the other program that uses it, then try again.");
  }

  // A browser that does not open: the listener goes again, so the next start can take the port.
  const BrowserOpener broken = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected("xdg-open: not found");
  };
  // The opener's own message is not passed on, and a null opener gives the same answer.
  EXPECT_EQ(quota.start_login(codex_instance(), broken).error(), "The browser could not open.");
  EXPECT_EQ(quota.start_login(codex_instance(), nullptr).error(), "The browser could not open.");
  // Neither failing opener is the recording one, and the busy-port start never reached the
  // browser, so nothing was recorded.
  EXPECT_EQ(opened.size(), 0u);
  // This start succeeds only if the failed starts released the callback port.
  EXPECT_TRUE(quota.start_login(codex_instance(), browser(Visit::stays)));
}

// ---- The fake providers check what the real ones check ----

TEST_F(SignIn, TheFakeProvidersRefuseWhatTheRealOnesRefuse) {
  // This test drives the fake provider directly through the client, without Quota, so that the
  // sign-in tests can rely on its checks.
  const auto pkce = oauth::pkce();
  ASSERT_TRUE(pkce);
  const std::string redirect = oauth::redirect_uri(providers.codex_callback_port, "/auth/callback");
  const auto code_of = [&](std::string_view url) {
    const auto next = provider.sign_in_page(url);
    EXPECT_TRUE(next) << (next ? "" : next.error());
    // Cuts out the value of "code": in "...?code=abc&state=s", at points after "code=" and the
    // substring runs to the next "&", giving "abc".
    const auto at = next->find("code=") + 5;
    return next->substr(at, next->find('&', at) - at);
  };
  const auto post = [&](std::string path, std::string type, std::string body) {
    const auto answer = client->send({.method = http::Method::post,
                                      .url = "https://" + hosts.openai_auth + path,
                                      .headers = {{"Content-Type", std::move(type)}},
                                      .body = std::move(body)});
    // A transport failure counts as status 0, so it can never match 400 or 200.
    return answer ? answer->status : 0L;
  };
  const std::string form = "application/x-www-form-urlencoded";
  const auto codex_form = [&](std::string_view code, std::string_view verifier) {
    return oauth::form_encode(codex::code_grant(providers, code, redirect, verifier));
  };

  std::string code = code_of(oauth::codex_authorize_url(providers, redirect, *pkce));
  // A wrong verifier is refused, and the code is then spent.
  EXPECT_EQ(post("/oauth/token", form, codex_form(code, "another-verifier-of-forty-three-characters-x")), 400);
  EXPECT_EQ(post("/oauth/token", form, codex_form(code, pkce->verifier)), 400) << "a code is spent by any attempt";

  code = code_of(oauth::codex_authorize_url(providers, redirect, *pkce));
  auto pairs = codex::code_grant(providers, code, redirect, pkce->verifier);
  // The first two form pairs are swapped, and the fake refuses fields in any order other than the
  // real client's.
  std::swap(pairs[0], pairs[1]);
  EXPECT_EQ(post("/oauth/token", form, oauth::form_encode(pairs)), 400) << "fields out of order";

  code = code_of(oauth::claude_authorize_url(providers, redirect, *pkce));
  // A body with every right field but a key order other than the one the fake accepts, which it
  // refuses with 400.
  const std::string unsorted = R"({"grant_type":"authorization_code","client_id":")" + providers.claude_client_id +
                               R"(","code":")" + code + R"(","code_verifier":")" + pkce->verifier +
                               R"(","redirect_uri":")" + redirect + R"(","state":")" + pkce->state + R"("})";
  EXPECT_EQ(post("/v1/oauth/token", "application/json", unsorted), 400) << "keys out of order";

  code = code_of(oauth::codex_authorize_url(providers, redirect, *pkce));
  // A fresh code with the right verifier, in the right order, is accepted. This shows the 400s
  // above come from what each case changed.
  EXPECT_EQ(post("/oauth/token", form, codex_form(code, pkce->verifier)), 200);
}

// ---- Finishing ----

TEST_F(SignIn, EachProviderEndsWithAStoredAccountAndPrivateTokens) {
  struct Case {
    AgentInstance instance;
    ProviderEndpoint token;
  };
  // Each provider should end up with requests at its own token endpoint. For Cursor that is the
  // poll, because Cursor has no code exchange.
  const Case cases[] = {
      {codex_instance(), ProviderEndpoint::codex_token},
      {claude_instance(), ProviderEndpoint::claude_token},
      {cursor_instance(), ProviderEndpoint::cursor_poll},
  };
  // One Quota serves all three cases, so each sign-in must succeed beside the accounts stored
  // before it.
  Quota quota = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instance.id);
    const auto account = sign_in(quota, c.instance);
    ASSERT_TRUE(account) << account.error();
    EXPECT_EQ(account->instance_id, c.instance.id);
    EXPECT_EQ(account->status, QuotaStatus::ready) << account->last_error.value_or("");
    ASSERT_TRUE(account->identity);
    // The fake provider gives the same user to all three providers.
    EXPECT_EQ(account->identity->provider_user_id, "user_01ann");
    EXPECT_EQ(account->identity->display_name, "ann@example.com");
    ASSERT_FALSE(account->windows.empty());
    ASSERT_TRUE(account->cli_identity);
    EXPECT_EQ(account->cli_identity->email, "ann@example.com");  // normalised
    EXPECT_EQ(quota.account(c.instance.id), account);
    EXPECT_FALSE(provider.requests(c.token).empty());

    auto path = credentials::path_for(dir.path(), c.instance.id);
    ASSERT_TRUE(path);
    // The stored credentials must be readable by the owner only: 0600 for the file and 0700 for
    // its folder.
    struct stat file {};
    struct stat folder {};
    ASSERT_EQ(::stat(path->c_str(), &file), 0);
    ASSERT_EQ(::stat(path->parent_path().c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    // The account as the front end receives it must carry no token, code or verifier.
    expect_no_secret(model::write(*account));
  }
  const auto codex = quota.account("codex-1");
  EXPECT_EQ(codex->windows[0].label, "Session (5h)");
  EXPECT_EQ(codex->windows[1].label, "Weekly");
  // Cursor's poll: nothing until the page was visited, then not yet, then the tokens; as the
  // provider's editor asks.
  const auto polls = provider.requests(ProviderEndpoint::cursor_poll);
  // At least two polls reach the provider: the "not yet" answer and the one carrying the tokens.
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls.back().header("origin"), "vscode-file://vscode-app");
  // Each program asked by the finish, then by the first refresh.
  EXPECT_EQ(program.probed,
            (std::vector<std::string>{"codex-1", "codex-1", "claude-1", "claude-1", "cursor-1", "cursor-1"}));
  expect_no_secret(logged());
}

TEST_F(SignIn, ARedirectThatDoesNotProveTheSessionIsRefusedBeforeAnyTokenRequest) {
  struct Case {
    AgentInstance instance;
    Visit visit;
    std::string error;
  };
  // The two forged states and the refusal must all stop at the callback. No account is made, no
  // credentials are saved and no token request is sent.
  const Case cases[] = {
      {codex_instance(), Visit::forged_state, mismatch},
      {claude_instance(), Visit::forged_state, mismatch},
      {codex_instance(), Visit::refused, "The provider refused the sign-in: access_denied"},
  };
  Quota quota = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instance.id);
    const auto account = sign_in(quota, c.instance, c.visit);
    ASSERT_FALSE(account);
    EXPECT_EQ(account.error(), c.error);
    EXPECT_FALSE(quota.account(c.instance.id));
    EXPECT_FALSE(credentials_saved(c.instance.id));
  }
  // Counted over all cases together, so no case may have reached a token endpoint.
  EXPECT_EQ(token_requests(), 0u);
}

TEST_F(SignIn, AFailedTokenRequestStoresNothing) {
  struct Case {
    ProviderFault fault;
    std::string error;
  };
  // Each fault of the Codex token endpoint maps to its own message, and a closed connection names
  // OpenAI rather than Codex.
  const Case cases[] = {
      {ProviderFault::server_error, "Codex returned HTTP 500: internal error"},
      {ProviderFault::html_page, "Codex returned HTTP 502"},
      {ProviderFault::truncated_json, "Codex returned an invalid token response."},
      {ProviderFault::wrong_types, "Codex returned no access token."},
      {ProviderFault::empty_success, "Codex returned an invalid token response."},
      {ProviderFault::closed, "OpenAI could not be reached."},
  };
  Quota quota = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    provider.fault(ProviderEndpoint::codex_token, c.fault);
    const auto account = sign_in(quota, codex_instance());
    ASSERT_FALSE(account);
    // Only the start is compared, because the message may go on after it.
    EXPECT_TRUE(account.error().starts_with(c.error)) << account.error();
    EXPECT_FALSE(quota.account("codex-1"));
    EXPECT_FALSE(credentials_saved("codex-1"));
  }
}

TEST_F(SignIn, TheAgentProgramsAccountDecides) {
  Quota quota = open();
  program.email = "bob@example.com";
  // The program reports another address than the provider's user, so the finish refuses and stores
  // nothing.
  const auto refused = sign_in(quota, codex_instance());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The CLI is signed in as bob@example.com, but you signed in as ann@example.com. Quota tracking "
            "needs the account the CLI uses.");
  EXPECT_FALSE(credentials_saved("codex-1"));
  EXPECT_FALSE(quota.account("codex-1"));

  // An instance no longer configured is not probed, and its account is stored.
  program.probed.clear();
  // The browser returns, but the finish gets no instances. Nothing is probed, no CLI identity is
  // attached, and the account is stored anyway.
  auto start = quota.start_login(codex_instance(), browser(Visit::returns));
  ASSERT_TRUE(start);
  const auto stored = finish(quota, start->session_id, std::nullopt, {});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_FALSE(stored->cli_identity);
  EXPECT_TRUE(program.probed.empty());
}

TEST_F(SignIn, AFailedFirstReadingKeepsTheWindowsOfTheSameAccountOnly) {
  const model::QuotaWindow old_window{.key = "primary", .label = "Old", .used_percent = 99};
  struct Case {
    std::string name;
    std::string stored_user;
    QuotaStatus status;
    bool keeps_windows;
  };
  const Case cases[] = {
      {"the same account", "user_01ann", QuotaStatus::stale, true},
      {"another account of the provider", "user_02bob", QuotaStatus::error, false},
  };
  // Each case gets a fresh data folder, so the account stored beforehand is the only one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os_test::TempDir fresh;
    Quota quota = open_in(fresh.path());
    // A stored account with an old window and an update time of 77, against which the failed first
    // reading is judged.
    ASSERT_TRUE(quota.store({.instance_id = "codex-1",
                             .provider = QuotaProvider::codex,
                             .identity = model::QuotaIdentity{.provider_user_id = c.stored_user},
                             .windows = {old_window},
                             .updated_at_ms = 77}));
    // The usage reading fails after a successful token exchange, so the sign-in still gives an
    // account, with the error kept in last_error.
    provider.fault(ProviderEndpoint::codex_usage, ProviderFault::server_error);
    const auto account = sign_in(quota, codex_instance());
    ASSERT_TRUE(account) << account.error();
    // The same user keeps the old window and time and is shown as stale. Another user's window is
    // dropped and the account is an error with no update time.
    EXPECT_EQ(account->status, c.status);
    EXPECT_EQ(account->last_error, "Codex returned HTTP 500: internal error");
    EXPECT_EQ(account->windows.size(), c.keeps_windows ? 1u : 0u);
    EXPECT_EQ(account->updated_at_ms, c.keeps_windows ? std::optional<std::uint64_t>(77) : std::nullopt);
  }
}

// ---- Sessions ----

TEST_F(SignIn, ASessionIsFinishedOnceAndOnlyTheLastStartStands) {
  Quota quota = open();
  const auto first = quota.start_login(codex_instance(), browser(Visit::stays));
  ASSERT_TRUE(first);
  // A second start of the same provider takes the port over; the first session is gone.
  const auto second = quota.start_login(codex_instance(), browser(Visit::returns));
  ASSERT_TRUE(second) << second.error();
  // The second start of the same provider took the port over, so the first session has ended.
  EXPECT_EQ(finish(quota, first->session_id).error(), session_ended);
  // The second browser returns, so this finish succeeds, and a second finish of the same session
  // finds it ended.
  EXPECT_TRUE(finish(quota, second->session_id, std::nullopt, {codex_instance()}));
  EXPECT_EQ(finish(quota, second->session_id).error(), session_ended);
  EXPECT_EQ(finish(quota, "no-such-session").error(), session_ended);

  // A cancelled pending session cannot be finished; an unknown id is no failure.
  const auto cancelled = quota.start_login(claude_instance(), browser(Visit::returns));
  ASSERT_TRUE(cancelled);
  // Cancelling an unknown id does nothing and does not fail.
  quota.cancel_login("no-such-session");
  quota.cancel_login(cancelled->session_id);
  EXPECT_EQ(finish(quota, cancelled->session_id).error(), session_ended);
}

TEST_F(SignIn, ARunningFinishEndsCancelledWhenItsSessionIsEnded) {
  struct Case {
    std::string name;
    std::function<void(Quota&, const LoginStart&)> end;
  };
  // Each case ends the waiting Claude session in another way: a direct cancel, a start of another
  // provider, or disabling tracking for the instance.
  const Case cases[] = {
      {"cancelled", [](Quota& quota, const LoginStart& start) { quota.cancel_login(start.session_id); }},
      {"another start", [this](Quota& quota, const LoginStart&) {
         // A start of Cursor also ends Claude's running finish, because only the latest start
         // stands.
         ASSERT_TRUE(quota.start_login(cursor_instance(), browser(Visit::stays)));
       }},
      {"tracking disabled", [this](Quota& quota, const LoginStart& start) {
         EXPECT_TRUE(runtime.block_on(quota.disable(start.instance_id)));
       }},
  };
  Quota quota = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = quota.start_login(claude_instance(), browser(Visit::stays));
    ASSERT_TRUE(start);
    auto running = finishing(quota, start->session_id, {claude_instance()});
    // Gives the finish time to begin waiting for the browser before the session is ended.
    std::this_thread::sleep_for(100ms);  // the finish waits for the browser
    c.end(quota, *start);
    // The finish must end well within 5 s, far below its 10 s browser wait, so the end of the
    // session stopped it.
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(running.get().error(), sign_in_cancelled);
    EXPECT_FALSE(credentials_saved("claude-1"));
    // Its listener is gone: the port can be taken again.
    EXPECT_TRUE(quota.start_login(claude_instance(), browser(Visit::stays)));
  }
  EXPECT_EQ(token_requests(), 0u);
}

TEST_F(SignIn, APastedClaudeCodeReachesOnlyARunningFinish) {
  Quota quota = open();
  const auto start = quota.start_login(claude_instance(), browser(Visit::stays));
  ASSERT_TRUE(start);
  // The fake provider turns the start's page into the code the user would copy.
  const auto pasted = provider.pasted_code(start->url);
  ASSERT_TRUE(pasted) << pasted.error();
  // Before the finish runs, the session only waits.
  EXPECT_EQ(quota.submit_login_code(start->session_id, *pasted).error(), session_ended);

  auto running = finishing(quota, start->session_id, {claude_instance()});
  std::this_thread::sleep_for(100ms);
  // Accepted while the finish waits. The finish then exchanges this code instead of waiting for
  // the redirect.
  EXPECT_TRUE(quota.submit_login_code(start->session_id, *pasted));
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  const auto account = running.get();
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ(account->status, QuotaStatus::ready);
  // After it, the session is over.
  EXPECT_EQ(quota.submit_login_code(start->session_id, *pasted).error(), session_ended);
  expect_no_secret(logged());
}

TEST_F(SignIn, APastedCodeWithAnotherSessionsStateIsRefused) {
  Quota quota = open();
  const auto start = quota.start_login(claude_instance(), browser(Visit::stays));
  ASSERT_TRUE(start);
  const auto pasted = provider.pasted_code(start->url);
  ASSERT_TRUE(pasted);
  auto running = finishing(quota, start->session_id, {claude_instance()});
  std::this_thread::sleep_for(100ms);
  // Keeps the code in front of "#" but forges the state after it. The submit accepts the text, and
  // the finish then refuses it before any token request.
  EXPECT_TRUE(quota.submit_login_code(start->session_id, pasted->substr(0, pasted->find('#')) + "#forged"));
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(running.get().error(), mismatch);
  EXPECT_EQ(token_requests(), 0u);
}

TEST_F(SignIn, OnlyClaudeTakesAPastedCodeWhileItsFinishRuns) {
  Quota quota = open();
  for (const AgentInstance& instance : {codex_instance(), cursor_instance()}) {
    SCOPED_TRACE(instance.id);
    const auto start = quota.start_login(instance, browser(Visit::stays));
    ASSERT_TRUE(start);
    auto running = finishing(quota, start->session_id, {instance});
    std::this_thread::sleep_for(100ms);
    // Codex and Cursor refuse a pasted code even while their finish runs.
    EXPECT_EQ(quota.submit_login_code(start->session_id, "code").error(), session_ended);
    // Without this cancel the finish would wait for a browser that never comes.
    quota.cancel_login(start->session_id);
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  }
}

TEST_F(SignIn, ACodexCodeGivenToTheFinishIsExchangedWithoutTheRedirect) {
  Quota quota = open();
  const auto start = quota.start_login(codex_instance(), browser(Visit::stays));
  ASSERT_TRUE(start);
  // The test visits the page itself and takes the code out of the redirect, which never reaches
  // the callback.
  const auto redirect = provider.sign_in_page(start->url);
  ASSERT_TRUE(redirect);
  const auto code_at = redirect->find("code=") + 5;
  const std::string code = redirect->substr(code_at, redirect->find('&', code_at) - code_at);
  // The code is padded with spaces and a newline and the finish still succeeds, so surrounding
  // whitespace does not spoil a given code.
  const auto account = finish(quota, start->session_id, "  " + code + "\n", {codex_instance()});
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ(account->status, QuotaStatus::ready);
}

}  // namespace
}  // namespace agent_quota_signin_test
}  // namespace agent::quota

#pragma once

// The usage-quota providers played on the fake forge's HTTPS server: the sign-in pages, token
// endpoints and usage and profile endpoints of the Codex (OpenAI, ChatGPT), Claude (claude.ai,
// Anthropic API) and Cursor accounts, checked the way the providers check them.
//
//   test_support::FakeForge server{test_support::Tls{.names = test_support::ProviderHosts{}.all()}};
//   test_support::FakeProvider provider(server);
//   ... the application's settings point each role at https://<host>, its client at the server ...
//   auto next = provider.sign_in_page(url);   // the user's browser at the page the app opened
//
// What it checks, as the providers do:
// - A sign-in page's query: the client id, the redirect address, the S256 challenge. The page
//   issues a one-time code bound to the challenge, the redirect address and the state, and sends the
//   browser to the redirect address with the code and the page's own state (Codex, Claude); the
//   Cursor page marks its uuid signed in.
// - The Codex token endpoint takes a form whose fields come in exactly the order the provider's own
//   program sends them; the Claude token endpoint a JSON object with exactly its keys, written in
//   ascending order. Both check the proof key: the SHA-256 of the verifier, in base64url, must be the
//   challenge the page was shown (RFC 7636). A code is used once.
// - The Cursor poll answers 404 until the page was visited, then {} `cursor_pending_polls` times,
//   then the tokens, when the verifier matches the page's challenge.
// - The usage and profile endpoints want an access token it issued (Bearer, or Cursor's cookie);
//   any other gets 401.
// Faults stand on one endpoint until cleared: 401, 403, 429, 500, an HTML page, truncated JSON,
// JSON of the wrong types, an empty 2xx, a slow answer, a closed connection. Every request is in the
// server's log (`FakeForge::requests`).
//
// Its routes are handlers on the server: a test that clears the server's routes installs them
// again with `install`. The scenario file of the server program configures it under "provider"
// (see fake_forge_server/main.cpp).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_forge.hpp"

namespace test_support {

// The names each provider role is reached under; the server's certificate must name them all.
struct ProviderHosts {
  std::string openai_auth = "auth.openai.test";
  std::string chatgpt = "chatgpt.test";
  std::string claude_web = "claude.test";
  std::string anthropic_api = "api.anthropic.test";
  std::string cursor_web = "cursor.test";
  std::string cursor_api = "api2.cursor.test";

  std::vector<std::string> all() const {
    return {openai_auth, chatgpt, claude_web, anthropic_api, cursor_web, cursor_api};
  }
};

// The one account the user signs in to, at every provider.
struct ProviderAccount {
  std::string email = "ann@example.com";
  std::string user_id = "user_01ann";  // ChatGPT account id, Claude account uuid, Cursor user id
  std::string plan = "plus";           // Codex plan type ("plus", "pro"), Cursor membership
};

enum class ProviderEndpoint : std::uint8_t {
  codex_token,    // POST /oauth/token
  claude_token,   // POST /v1/oauth/token
  cursor_poll,    // GET /auth/poll
  codex_usage,    // GET /backend-api/wham/usage
  claude_usage,   // GET /api/oauth/usage
  claude_profile, // GET /api/oauth/profile
  cursor_usage,   // GET /api/usage-summary
  cursor_me,      // GET /api/auth/me
};

enum class ProviderFault : std::uint8_t {
  unauthorized,    // 401
  forbidden,       // 403
  rate_limited,    // 429
  server_error,    // 500 with a JSON message
  html_page,       // 502 from a proxy
  truncated_json,  // 200, the JSON cut short
  wrong_types,     // 200, JSON whose members have the wrong types
  empty_success,   // 200 without a body
  slow,            // the right answer, `ProviderOptions::slow` late
  closed,          // the connection closes without an answer
};

struct ProviderOptions {
  ProviderHosts hosts;
  ProviderAccount account;
  std::string codex_client_id = "app_EMoamEEZ73f0CkXaXp7hrann";
  std::string claude_client_id = "9d1c250a-e61b-44d9-88ed-5944d1962f5e";
  std::string auth_claim = "https://api.openai.com/auth";
  int cursor_pending_polls = 1;
  std::int64_t expires_in = 3600;
  std::chrono::milliseconds slow{3000};
};

class FakeProvider {
 public:
  explicit FakeProvider(FakeForge& server, ProviderOptions options = {});
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  const ProviderOptions& options() const;

  // Adds the provider's routes to the server (again, after the server's routes were cleared).
  void install();

  // The user's browser at a sign-in page the application opened. Codex and Claude: the address the
  // browser is sent back to (the redirect address with a fresh code and the page's state); Cursor:
  // "" (its poll finishes from now on). The provider's error text for a page it refuses.
  std::expected<std::string, std::string> sign_in_page(std::string_view url);
  // A code the Claude page shows the user to paste: "<code>#<state>" for the page's state.
  std::expected<std::string, std::string> pasted_code(std::string_view url);

  // A standing fault of the endpoint; none clears it.
  void fault(ProviderEndpoint endpoint, std::optional<ProviderFault> fault);
  // Renewals with a refresh token are refused (400 invalid_grant).
  void refuse_renewal(bool refuse);
  // Every access token issued so far stops being valid (the usage endpoints answer 401).
  void expire_access_tokens();

  // The requests the server received at the endpoint, in order.
  std::vector<ForgeRequest> requests(ProviderEndpoint endpoint) const;
  // Every code, token and verifier that went over the wire: none may reach a log or an answer.
  std::vector<std::string> secrets() const;

  // Applies the "provider" object of a scenario: {"account": {"email", "userId", "plan"},
  // "faults": {"codexUsage": "unauthorized", ...}, "refuseRenewal": true, "cursorPendingPolls": 1,
  // "expireAccessTokens": true}. The faults and the refusal are as given (none when left out), so a
  // scenario that changes drops what it no longer names. Throws std::runtime_error on a malformed one.
  void configure(std::string_view provider_json);

  // The endpoint's path, and the names the scenario uses for endpoints and faults.
  static std::string_view path_of(ProviderEndpoint endpoint);

 private:
  struct State;
  FakeForge& server_;
  std::shared_ptr<State> state_;
};

}  // namespace test_support

// The usage-quota providers on the fake forge's server: sign-in pages, token endpoints with their
// proof-key checks, the Cursor poll, the usage and profile endpoints, and the faults a test sets.

#include "support/fake_provider.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "support/fake_forge_parts.hpp"

namespace test_support {

namespace {

using fake_forge_detail::parse_query;

std::string base64url(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  while (text.ends_with('=')) text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// What the provider computes from a verifier, to compare with the challenge its page was shown.
std::string s256(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string random_text(std::size_t bytes) {
  std::string drawn(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(drawn.data()), static_cast<int>(bytes));
  return base64url(drawn);
}

std::string jwt(const boost::json::object& claims) {
  return base64url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64url(boost::json::serialize(claims)) + "." +
         base64url("not-signed");
}

std::string value_of(const HeaderList& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs)
    if (key == name) return value;
  return {};
}

ForgeAnswer refused(int status, std::string_view error) {
  return json_answer(status, boost::json::serialize(boost::json::object{{"error", error}}));
}

// A grant a sign-in page issued: what the token request must prove.
struct Grant {
  bool codex = true;
  std::string challenge;
  std::string redirect;
  std::string state;
  bool used = false;
};

struct CursorLogin {
  std::string challenge;
  int pending = 0;  // {} answers left before the tokens
  bool delivered = false;
};

const std::map<std::string_view, ProviderEndpoint>& endpoint_names() {
  static const std::map<std::string_view, ProviderEndpoint> names{
      {"codexToken", ProviderEndpoint::codex_token},     {"claudeToken", ProviderEndpoint::claude_token},
      {"cursorPoll", ProviderEndpoint::cursor_poll},     {"codexUsage", ProviderEndpoint::codex_usage},
      {"claudeUsage", ProviderEndpoint::claude_usage},   {"claudeProfile", ProviderEndpoint::claude_profile},
      {"cursorUsage", ProviderEndpoint::cursor_usage},   {"cursorMe", ProviderEndpoint::cursor_me}};
  return names;
}

const std::map<std::string_view, ProviderFault>& fault_names() {
  static const std::map<std::string_view, ProviderFault> names{
      {"unauthorized", ProviderFault::unauthorized},     {"forbidden", ProviderFault::forbidden},
      {"rateLimited", ProviderFault::rate_limited},      {"serverError", ProviderFault::server_error},
      {"htmlPage", ProviderFault::html_page},            {"truncatedJson", ProviderFault::truncated_json},
      {"wrongTypes", ProviderFault::wrong_types},        {"emptySuccess", ProviderFault::empty_success},
      {"slow", ProviderFault::slow},                     {"closed", ProviderFault::closed}};
  return names;
}

}  // namespace

struct FakeProvider::State {
  std::mutex mutex;
  ProviderOptions options;
  std::map<std::string, Grant> codes;
  std::map<std::string, CursorLogin> cursor_logins;  // by uuid
  std::set<std::string> access_tokens;
  std::set<std::string> refresh_tokens;
  std::vector<std::string> secrets;
  std::map<ProviderEndpoint, ProviderFault> faults;
  bool refuse_renewal = false;

  std::string keep(std::string secret) {
    secrets.push_back(secret);
    return secret;
  }

  // The answer of a fault, or none when the endpoint answers as it should.
  std::optional<ForgeAnswer> faulty(ProviderEndpoint endpoint) const {
    const auto found = faults.find(endpoint);
    if (found == faults.end()) return std::nullopt;
    switch (found->second) {
      case ProviderFault::unauthorized:
        return refused(401, "invalid_token");
      case ProviderFault::forbidden:
        return refused(403, "forbidden");
      case ProviderFault::rate_limited:
        return json_answer(429, R"({"error":{"type":"rate_limit_error","message":"Rate limited"}})",
                           {{"Retry-After", "60"}});
      case ProviderFault::server_error:
        return json_answer(500, R"({"message":"internal error"})");
      case ProviderFault::html_page:
        return html_page(502);
      case ProviderFault::truncated_json:
        return json_answer(200, R"({"access_token":"tru)");
      case ProviderFault::wrong_types:
        return json_answer(200, R"({"access_token":5,"accessToken":[],"rate_limit":"x","five_hour":7,)"
                                R"("individualUsage":[],"account":"x","email":3})");
      case ProviderFault::empty_success:
        return ForgeAnswer{.status = 200};
      case ProviderFault::closed:
        return ForgeAnswer{.close_without_answer = true};
      case ProviderFault::slow:
        return std::nullopt;  // handled by the caller, around the right answer
    }
    return std::nullopt;
  }

  ForgeAnswer answer(ProviderEndpoint endpoint, const std::function<ForgeAnswer()>& right) {
    std::unique_lock hold(mutex);
    if (auto fault = faulty(endpoint)) return *fault;
    const bool slow = faults.contains(endpoint);
    const auto delay = options.slow;
    ForgeAnswer answer = right();
    if (slow) answer.delay = delay;
    return answer;
  }

  // ---- Sign-in pages ----

  std::expected<std::string, std::string> page(std::string_view url, bool paste) {
    const auto scheme = url.find("://");
    const auto path_at = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    if (path_at == std::string_view::npos) return std::unexpected("no path");
    const std::string_view target = url.substr(path_at);
    const auto mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    const HeaderList query = parse_query(mark == std::string_view::npos ? "" : target.substr(mark + 1));
    std::lock_guard hold(mutex);
    if (path == "/loginDeepControl") return cursor_page(query);
    if (path == "/oauth/authorize") return authorize(query, paste);
    return std::unexpected("not a sign-in page");
  }

  std::expected<std::string, std::string> authorize(const HeaderList& query, bool paste) {
    const std::string client = value_of(query, "client_id");
    const bool codex = client == options.codex_client_id;
    if (!codex && client != options.claude_client_id) return std::unexpected("invalid_client");
    if (value_of(query, "response_type") != "code") return std::unexpected("unsupported_response_type");
    if (value_of(query, "code_challenge_method") != "S256") return std::unexpected("invalid_request: S256 only");
    const std::string challenge = value_of(query, "code_challenge");
    if (challenge.size() != 43) return std::unexpected("invalid_request: code_challenge");
    const std::string redirect = value_of(query, "redirect_uri");
    if (!redirect.starts_with("http://localhost:")) return std::unexpected("invalid_request: redirect_uri");
    const std::string state = value_of(query, "state");
    if (state.empty()) return std::unexpected("invalid_request: state");
    const std::string scope = value_of(query, "scope");
    if (codex ? scope != "openid profile email offline_access"
              : scope != "org:create_api_key user:profile user:inference")
      return std::unexpected("invalid_scope");

    std::string code = keep((codex ? "ac_" : "cc_") + random_text(24));
    codes[code] = Grant{.codex = codex, .challenge = challenge, .redirect = redirect, .state = state};
    if (paste) return code + "#" + state;
    return redirect + "?code=" + code + "&state=" + state;
  }

  std::expected<std::string, std::string> cursor_page(const HeaderList& query) {
    const std::string uuid = value_of(query, "uuid");
    const std::string challenge = value_of(query, "challenge");
    if (uuid.size() != 36 || challenge.size() != 43 || value_of(query, "mode") != "login")
      return std::unexpected("invalid_request");
    cursor_logins[uuid] = CursorLogin{.challenge = challenge, .pending = options.cursor_pending_polls};
    return std::string();
  }

  // ---- Tokens ----

  boost::json::object codex_tokens() {
    const auto& account = options.account;
    const boost::json::object auth{{"chatgpt_account_id", account.user_id}, {"chatgpt_plan_type", account.plan}};
    std::string access = keep(jwt({{"sub", "auth0|" + account.user_id}, {options.auth_claim, auth}}));
    std::string refresh = keep("rt_" + random_text(24));
    access_tokens.insert(access);
    refresh_tokens.insert(refresh);
    return {{"access_token", access},
            {"refresh_token", refresh},
            {"id_token", keep(jwt({{"email", account.email}, {options.auth_claim, auth}}))},
            {"expires_in", options.expires_in},
            {"token_type", "Bearer"}};
  }

  boost::json::object claude_tokens() {
    std::string access = keep("sk-ant-oat01-" + random_text(24));
    std::string refresh = keep("sk-ant-ort01-" + random_text(24));
    access_tokens.insert(access);
    refresh_tokens.insert(refresh);
    return {{"access_token", access}, {"refresh_token", refresh}, {"expires_in", options.expires_in},
            {"token_type", "Bearer"}};
  }

  ForgeAnswer codex_token(const ForgeRequest& request) {
    if (request.header("content-type") != "application/x-www-form-urlencoded")
      return refused(400, "invalid_request: content type");
    const HeaderList form = parse_query(request.body);
    std::vector<std::string> names;
    for (const auto& field : form) names.push_back(field.first);
    if (value_of(form, "client_id") != options.codex_client_id) return refused(401, "invalid_client");
    const std::string grant = value_of(form, "grant_type");
    if (grant == "refresh_token") {
      if (names != std::vector<std::string>{"grant_type", "client_id", "refresh_token", "scope"} ||
          value_of(form, "scope") != "openid profile email")
        return refused(400, "invalid_request: form");
      if (refuse_renewal || !refresh_tokens.contains(value_of(form, "refresh_token")))
        return refused(400, "invalid_grant");
      return json_answer(200, boost::json::serialize(codex_tokens()));
    }
    if (names != std::vector<std::string>{"grant_type", "client_id", "code", "redirect_uri", "code_verifier"} ||
        grant != "authorization_code")
      return refused(400, "invalid_request: form");
    if (!redeem(value_of(form, "code"), true, value_of(form, "redirect_uri"), value_of(form, "code_verifier"),
                std::nullopt))
      return refused(400, "invalid_grant");
    return json_answer(200, boost::json::serialize(codex_tokens()));
  }

  ForgeAnswer claude_token(const ForgeRequest& request) {
    if (request.header("content-type") != "application/json") return refused(400, "invalid_request: content type");
    boost::system::error_code ec;
    const boost::json::value body = boost::json::parse(request.body, ec);
    if (ec || !body.is_object()) return refused(400, "invalid_request: body");
    const auto& object = body.as_object();
    std::vector<std::string> keys;
    for (const auto& member : object) {
      if (!member.value().is_string()) return refused(400, "invalid_request: types");
      keys.emplace_back(member.key());
    }
    // The keys as sent, in the order sent: ascending.
    if (!std::is_sorted(keys.begin(), keys.end())) return refused(400, "invalid_request: key order");
    auto text = [&](std::string_view key) { return std::string(object.at(key).as_string()); };
    if (!object.contains("client_id") || text("client_id") != options.claude_client_id)
      return refused(401, "invalid_client");
    if (!object.contains("grant_type")) return refused(400, "invalid_request");
    if (text("grant_type") == "refresh_token") {
      if (keys != std::vector<std::string>{"client_id", "grant_type", "refresh_token"})
        return refused(400, "invalid_request: keys");
      if (refuse_renewal || !refresh_tokens.contains(text("refresh_token"))) return refused(400, "invalid_grant");
      return json_answer(200, boost::json::serialize(claude_tokens()));
    }
    if (keys != std::vector<std::string>{"client_id", "code", "code_verifier", "grant_type", "redirect_uri", "state"} ||
        text("grant_type") != "authorization_code")
      return refused(400, "invalid_request: keys");
    if (!redeem(text("code"), false, text("redirect_uri"), text("code_verifier"), text("state")))
      return refused(400, "invalid_grant");
    return json_answer(200, boost::json::serialize(claude_tokens()));
  }

  // Whether the code is an unused one of that provider, for that redirect address, proven by the
  // verifier (and, for Claude, sent with the page's state). A code is spent by any attempt.
  bool redeem(const std::string& code, bool codex, const std::string& redirect, const std::string& verifier,
              const std::optional<std::string>& state) {
    const auto found = codes.find(code);
    if (found == codes.end() || found->second.used || found->second.codex != codex) return false;
    Grant& grant = found->second;
    grant.used = true;
    if (grant.redirect != redirect) return false;
    if (state && *state != grant.state) return false;
    return s256(verifier) == grant.challenge;
  }

  ForgeAnswer cursor_poll(const ForgeRequest& request) {
    const std::string uuid = value_of(request.query_parameters, "uuid");
    const auto found = cursor_logins.find(uuid);
    if (found == cursor_logins.end() || found->second.delivered) return refused(404, "not_found");
    if (found->second.pending > 0) {
      --found->second.pending;
      return json_answer(200, "{}");
    }
    if (s256(value_of(request.query_parameters, "verifier")) != found->second.challenge)
      return refused(400, "invalid_verifier");
    found->second.delivered = true;
    const auto& account = options.account;
    std::string access = keep(jwt({{"sub", "auth0|" + account.user_id}, {"email", account.email},
                                   {"exp", 4'102'444'800}}));
    access_tokens.insert(access);
    return json_answer(200, boost::json::serialize(boost::json::object{
                                {"accessToken", access}, {"refreshToken", keep("crt_" + random_text(24))}}));
  }

  // ---- Usage ----

  bool bearer_known(const ForgeRequest& request) {
    const std::string header = request.header("authorization");
    return header.starts_with("Bearer ") && access_tokens.contains(header.substr(7));
  }

  bool cookie_known(const ForgeRequest& request) {
    const std::string cookie = request.header("cookie");
    const std::string prefix = "WorkosCursorSessionToken=" + options.account.user_id + "%3A%3A";
    return cookie.starts_with(prefix) && access_tokens.contains(cookie.substr(prefix.size()));
  }

  ForgeAnswer codex_usage(const ForgeRequest& request) {
    if (!bearer_known(request) || request.header("chatgpt-account-id") != options.account.user_id)
      return refused(401, "invalid_token");
    return json_answer(200, fmt::format(R"({{"plan_type":"{}","rate_limit":{{)"
                                        R"("primary_window":{{"used_percent":12,"limit_window_seconds":18000,)"
                                        R"("reset_after_seconds":3600}},)"
                                        R"("secondary_window":{{"used_percent":40,"limit_window_seconds":604800,)"
                                        R"("reset_after_seconds":86400}}}}}})",
                                        options.account.plan));
  }

  ForgeAnswer claude_usage(const ForgeRequest& request) {
    if (!bearer_known(request)) return refused(401, "invalid_token");
    return json_answer(200, R"({"five_hour":{"utilization":42.0,"resets_at":"2030-01-01T05:00:00Z"},)"
                            R"("seven_day":{"utilization":10.0,"resets_at":"2030-01-07T00:00:00Z"}})");
  }

  ForgeAnswer claude_profile(const ForgeRequest& request) {
    if (!bearer_known(request)) return refused(401, "invalid_token");
    return json_answer(200, boost::json::serialize(boost::json::object{
                                {"account", {{"uuid", options.account.user_id}, {"email", options.account.email}}},
                                {"organization", {{"rate_limit_tier", "default_claude_max_5x"}}}}));
  }

  ForgeAnswer cursor_usage(const ForgeRequest& request) {
    if (!cookie_known(request)) return refused(401, "invalid_token");
    return json_answer(200, fmt::format(R"({{"membershipType":"{}","individualUsage":{{"plan":)"
                                        R"({{"totalPercentUsed":5}}}}}})",
                                        options.account.plan));
  }

  ForgeAnswer cursor_me(const ForgeRequest& request) {
    if (!cookie_known(request)) return refused(401, "invalid_token");
    return json_answer(200, boost::json::serialize(boost::json::object{{"email", options.account.email}}));
  }
};

FakeProvider::FakeProvider(FakeForge& server, ProviderOptions options)
    : server_(server), state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  install();
}

FakeProvider::~FakeProvider() = default;

const ProviderOptions& FakeProvider::options() const { return state_->options; }

std::string_view FakeProvider::path_of(ProviderEndpoint endpoint) {
  switch (endpoint) {
    case ProviderEndpoint::codex_token:
      return "/oauth/token";
    case ProviderEndpoint::claude_token:
      return "/v1/oauth/token";
    case ProviderEndpoint::cursor_poll:
      return "/auth/poll";
    case ProviderEndpoint::codex_usage:
      return "/backend-api/wham/usage";
    case ProviderEndpoint::claude_usage:
      return "/api/oauth/usage";
    case ProviderEndpoint::claude_profile:
      return "/api/oauth/profile";
    case ProviderEndpoint::cursor_usage:
      return "/api/usage-summary";
    case ProviderEndpoint::cursor_me:
      return "/api/auth/me";
  }
  return "";
}

void FakeProvider::install() {
  const std::weak_ptr<State> weak = state_;
  auto on = [&](ProviderEndpoint endpoint, std::string method, ForgeAnswer (State::*right)(const ForgeRequest&)) {
    server_.route({.method = std::move(method),
                   .path = std::string(path_of(endpoint)),
                   .handler = [weak, endpoint, right](const ForgeRequest& request) {
                     const auto state = weak.lock();
                     if (!state) return refused(503, "gone");
                     return state->answer(endpoint, [&] { return (state.get()->*right)(request); });
                   }});
  };
  on(ProviderEndpoint::codex_token, "POST", &State::codex_token);
  on(ProviderEndpoint::claude_token, "POST", &State::claude_token);
  on(ProviderEndpoint::cursor_poll, "GET", &State::cursor_poll);
  on(ProviderEndpoint::codex_usage, "GET", &State::codex_usage);
  on(ProviderEndpoint::claude_usage, "GET", &State::claude_usage);
  on(ProviderEndpoint::claude_profile, "GET", &State::claude_profile);
  on(ProviderEndpoint::cursor_usage, "GET", &State::cursor_usage);
  on(ProviderEndpoint::cursor_me, "GET", &State::cursor_me);

  // The sign-in pages, for a browser that visits them over HTTPS (the end-to-end scripts' opener).
  auto page = [weak](const ForgeRequest& request) {
    const auto state = weak.lock();
    if (!state) return refused(503, "gone");
    auto next = state->page("https://provider" + request.path + "?" + request.query, false);
    if (!next) return ForgeAnswer{.status = 400, .body = next.error()};
    if (next->empty()) return ForgeAnswer{.status = 200, .headers = {{"Content-Type", "text/html"}},
                                          .body = "<html><body>Signed in to Cursor.</body></html>"};
    return ForgeAnswer{.status = 302, .headers = {{"Location", *next}}};
  };
  server_.route({.path = "/oauth/authorize", .handler = page});
  server_.route({.path = "/loginDeepControl", .handler = page});
}

std::expected<std::string, std::string> FakeProvider::sign_in_page(std::string_view url) {
  return state_->page(url, false);
}

std::expected<std::string, std::string> FakeProvider::pasted_code(std::string_view url) {
  return state_->page(url, true);
}

void FakeProvider::fault(ProviderEndpoint endpoint, std::optional<ProviderFault> fault) {
  std::lock_guard hold(state_->mutex);
  if (fault)
    state_->faults[endpoint] = *fault;
  else
    state_->faults.erase(endpoint);
}

void FakeProvider::refuse_renewal(bool refuse) {
  std::lock_guard hold(state_->mutex);
  state_->refuse_renewal = refuse;
}

void FakeProvider::expire_access_tokens() {
  std::lock_guard hold(state_->mutex);
  state_->access_tokens.clear();
}

std::vector<ForgeRequest> FakeProvider::requests(ProviderEndpoint endpoint) const {
  std::vector<ForgeRequest> out;
  for (ForgeRequest& request : server_.requests())
    if (request.path == path_of(endpoint)) out.push_back(std::move(request));
  return out;
}

std::vector<std::string> FakeProvider::secrets() const {
  std::lock_guard hold(state_->mutex);
  return state_->secrets;
}

void FakeProvider::configure(std::string_view provider_json) {
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(provider_json, ec);
  if (ec || !parsed.is_object()) throw std::runtime_error("scenario: \"provider\" is not an object");
  const auto& object = parsed.as_object();
  std::lock_guard hold(state_->mutex);
  auto text = [](const boost::json::object& in, std::string_view key, std::string& out) {
    if (const auto* found = in.if_contains(key)) {
      if (!found->is_string()) throw std::runtime_error(fmt::format("scenario: \"{}\" is not a string", key));
      out = std::string(found->as_string());
    }
  };
  if (const auto* account = object.if_contains("account")) {
    if (!account->is_object()) throw std::runtime_error("scenario: \"account\" is not an object");
    text(account->as_object(), "email", state_->options.account.email);
    text(account->as_object(), "userId", state_->options.account.user_id);
    text(account->as_object(), "plan", state_->options.account.plan);
  }
  state_->faults.clear();
  if (const auto* faults = object.if_contains("faults")) {
    if (!faults->is_object()) throw std::runtime_error("scenario: \"faults\" is not an object");
    for (const auto& member : faults->as_object()) {
      const auto endpoint = endpoint_names().find(member.key());
      if (endpoint == endpoint_names().end() || !member.value().is_string())
        throw std::runtime_error(fmt::format("scenario: unknown fault endpoint \"{}\"", std::string(member.key())));
      const auto fault = fault_names().find(std::string_view(member.value().as_string()));
      if (fault == fault_names().end())
        throw std::runtime_error(fmt::format("scenario: unknown fault \"{}\"", std::string(member.value().as_string())));
      state_->faults[endpoint->second] = fault->second;
    }
  }
  const auto* refuse = object.if_contains("refuseRenewal");
  state_->refuse_renewal = refuse != nullptr && refuse->is_bool() && refuse->as_bool();
  if (const auto* pending = object.if_contains("cursorPendingPolls"); pending != nullptr && pending->is_int64())
    state_->options.cursor_pending_polls = static_cast<int>(pending->as_int64());
  if (const auto* expire = object.if_contains("expireAccessTokens"); expire != nullptr && expire->is_bool() &&
                                                                      expire->as_bool())
    state_->access_tokens.clear();
}

}  // namespace test_support

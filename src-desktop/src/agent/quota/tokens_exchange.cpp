/*
 * Finishes sign-ins and renews tokens by sending each provider's token request and reading the
 * answer. `finish_provider` first settles where the code comes from: Cursor's poll, or, for Codex
 * and Claude, a pasted code or the callback server's redirect. It then checks the OAuth state
 * against the session and hands the code to that provider's exchange. Every request goes through
 * `send`, and `json_of` turns its result into JSON or a sentence for the user. `renew` builds the
 * provider's refresh request, reads new credentials through the same readers, and returns them
 * only after `credentials::save` has stored them.
 */
#include "agent/quota/tokens_exchange.hpp"

#include <exception>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "agent/quota/parse.hpp"
#include "agent/quota/requests.hpp"
#include "agent/quota/settings.hpp"
#include "agent/quota/usage.hpp"
#include "base/clock.hpp"
#include "base/lenient_json.hpp"
#include "base/text.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"

namespace agent::quota {

namespace asio = boost::asio;
using credentials::Credentials;
using oauth::LoginOutcome;

namespace {

constexpr std::string_view user_agent = "vantrel/0.1";
// The one message for any state that does not match the session, whether it is missing in the
// callback, differs for Codex, or differs after "#" for Claude.
constexpr std::string_view mismatch = "The sign-in response does not match this session. Start again.";

// An answer that arrived: its status, and its body (empty when it could not be read whole).
struct Answer {
  long status = 0;
  std::string body;
};

// Sends on the blocking pool; none when no answer arrived.
asio::awaitable<std::optional<Answer>> send(const TokenContext& context, http::Request request) {
  // The request is moved into the sending call, so the caller keeps no copy of a body that may
  // hold a code, verifier or refresh token.
  auto sending = requests::send(context.runtime, context.client, std::move(request));
  auto sent = co_await std::move(sending);
  // A result that carries a status only in its error still counts as an answer, with an empty
  // body, so `json_of` reports it by its status. A status of 0 means nothing arrived, and the
  // caller gets none.
  if (sent) co_return Answer{sent->status, std::move(sent->body)};
  if (sent.error().status != 0) co_return Answer{sent.error().status, {}};
  co_return std::nullopt;
}

// How one endpoint's failures read.
struct Voice {
  std::string_view unreachable;
  std::string_view service;
  std::string_view invalid;
};

std::expected<boost::json::value, std::string> json_of(const std::optional<Answer>& answer, const Voice& voice) {
  // The checks run in order. No answer gives the unreachable sentence, a status outside 200–299
  // (for example 400 or 302) gives the service failure with the body, and a 2xx body that is not
  // JSON gives the invalid sentence.
  if (!answer) return std::unexpected(std::string(voice.unreachable));
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(oauth::describe_http_failure(voice.service, answer->status, answer->body));
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(answer->body, ec);
  if (ec) return std::unexpected(std::string(voice.invalid));
  return parsed;
}

// POSTs a token request and reads the JSON answer. An empty `accept` leaves the Accept header out
// (the client would otherwise send one of its own).
asio::awaitable<std::expected<boost::json::value, std::string>> post_token(const TokenContext& context, std::string url,
                                                                           std::string_view accept,
                                                                           std::string_view type, std::string body,
                                                                           Voice voice) {
  http::Request request{.method = http::Method::post,
                        .url = std::move(url),
                        .headers = {{"User-Agent", std::string(user_agent)},
                                    {"Accept", std::string(accept)},
                                    {"Content-Type", std::string(type)}},
                        .body = std::move(body)};
  // Names the awaitable first and then awaits the moved value, the same two steps every coroutine
  // call here takes.
  auto sending = send(context, std::move(request));
  auto answer = co_await std::move(sending);
  co_return json_of(answer, voice);
}

UtcTime now_of(const TokenContext& context) { return utc_time(context.clock.system_now()); }

asio::awaitable<std::expected<LoginOutcome, std::string>> exchange_codex(const TokenContext& context,
                                                                         const oauth::PendingLogin& login,
                                                                         std::string_view code) {
  // Needs `login.pkce`, which `finish_provider` checks before calling. No previous refresh token
  // is passed to `interpret`, because a first exchange has none to fall back on.
  auto posting =
      codex::post_form(context, codex::code_grant(context.settings, code, login.redirect_uri, login.pkce->verifier));
  auto answer = co_await std::move(posting);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return codex::interpret(*answer, std::nullopt, now_of(context), context.settings);
}

// The code of a Codex or Claude session: the pasted one, or the callback's (checked for an error and
// a state). The state is none only for a code the user gave by hand.
struct Code {
  std::string code;
  std::optional<std::string> state;
};

asio::awaitable<std::expected<Code, std::string>> code_of(const TokenContext& context, oauth::PendingLogin& login,
                                                          const std::optional<std::string>& pasted) {
  // A non-blank pasted code wins over the callback server and is trimmed. It carries no state, so
  // the Codex check is skipped and Claude falls back to the session's state.
  if (pasted && !base::is_blank(*pasted)) co_return Code{std::string(base::trim(*pasted)), std::nullopt};
  if (!login.server) co_return std::unexpected("The sign-in session is invalid.");
  std::optional<callback::CallbackParams> params;
  try {
    // Waits at most `browser_wait`. An exception thrown while waiting means the sign-in stopped
    // early, and an empty result means the time ran out.
    auto waiting = login.server->wait(context.timings.browser_wait);
    params = co_await std::move(waiting);
  } catch (const std::exception&) {
    co_return std::unexpected("The sign-in stopped early.");
  }
  if (!params) co_return std::unexpected("The browser did not return in time. Start the sign-in again.");
  if (params->error) co_return std::unexpected("The provider refused the sign-in: " + *params->error);
  if (!params->code) co_return std::unexpected("The provider returned no code.");
  // A manual code delivered through the callback for Claude needs no state here. Claude's branch
  // in `finish_provider` still checks any state written after "#" in the code.
  if (params->manual && login.provider == model::QuotaProvider::claude)
    co_return Code{std::move(*params->code), std::nullopt};
  // Any other code from the browser must bring a state, so a redirect the session did not start is
  // refused before any request goes out.
  if (!params->state) co_return std::unexpected(std::string(mismatch));
  co_return Code{std::move(*params->code), std::move(params->state)};
}

}  // namespace

namespace codex {

asio::awaitable<std::expected<boost::json::value, std::string>> post_form(const TokenContext& context,
                                                                          oauth::FormPairs pairs) {
  // Codex posts the form-encoded pairs to the OpenAI token endpoint and asks for JSON back.
  auto posting = post_token(context, context.settings.openai_auth + "/oauth/token", "application/json",
                            "application/x-www-form-urlencoded", oauth::form_encode(pairs),
                            {"OpenAI could not be reached.", "Codex", "Codex returned an invalid token response."});
  auto answer = co_await std::move(posting);
  co_return answer;
}

}  // namespace codex

namespace claude {

asio::awaitable<std::expected<boost::json::value, std::string>> post_json(const TokenContext& context,
                                                                          std::string body) {
  // No Accept header: the endpoint is asked the way the provider's own program asks.
  auto posting =
      post_token(context, context.settings.anthropic_api + "/v1/oauth/token", "", "application/json", std::move(body),
                 {"Anthropic could not be reached.", "Claude", "Claude returned an invalid token response."});
  auto answer = co_await std::move(posting);
  co_return answer;
}

asio::awaitable<std::expected<LoginOutcome, std::string>> exchange(const TokenContext& context, std::string code,
                                                                   std::string state, std::string redirect_uri,
                                                                   std::string verifier) {
  // The code grant is a JSON body. There is no previous refresh token, so the answer's
  // "refresh_token" is the only one.
  auto posting = post_json(context, code_grant(context.settings, code, state, redirect_uri, verifier));
  auto answer = co_await std::move(posting);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto tokens = credentials_from(*answer, std::nullopt, now_of(context));
  if (!tokens) co_return std::unexpected(std::move(tokens.error()));
  // The profile read cannot fail the sign-in, because it always yields an identity even when the
  // request or its JSON fails. The first request used the new access token only to fetch the
  // account.
  auto reading = profile(context.runtime, context.client, context.settings, tokens->access_token);
  model::QuotaIdentity identity = co_await std::move(reading);
  co_return LoginOutcome{std::move(*tokens), std::move(identity)};
}

}  // namespace claude

namespace cursor {

asio::awaitable<std::expected<LoginOutcome, std::string>> wait_for_login(const TokenContext& context, DeepLogin login) {
  // The deadline is fixed once on the steady clock and checked before each pause. A poll already
  // under way can finish after it. With the defaults of a 300 s limit and 2 s pauses, about 150
  // polls run at most.
  const auto give_up = context.clock.steady_now() + context.timings.poll_limit;
  // The query is built once with the same form encoding as bodies, so the uuid and verifier are
  // percent-escaped when needed.
  const std::string url = context.settings.cursor_api + "/auth/poll?" +
                          oauth::form_encode({{"uuid", login.uuid}, {"verifier", login.pkce.verifier}});
  for (;;) {
    if (context.clock.steady_now() >= give_up) co_return std::unexpected("The Cursor sign-in timed out. Start again.");
    auto pause = runtime::sleep(context.timings.poll_every);
    // Each poll waits `poll_every` first, so even the first request goes out only after one pause.
    co_await std::move(pause);
    http::Request request{.method = http::Method::get,
                          .url = url,
                          .headers = {{"Accept", "application/json"},
                                      {"User-Agent", std::string(user_agent)},
                                      {"Origin", context.settings.cursor_origin}}};
    auto polling = send(context, std::move(request));
    auto answer = co_await std::move(polling);
    // 404 is the one status that keeps polling. Any other failure status ends the sign-in through
    // `json_of`.
    if (answer && answer->status == 404) continue;  // not signed in yet
    auto parsed =
        json_of(answer, {"Cursor could not be reached.", "Cursor", "Cursor returned an invalid sign-in response."});
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    // A successful answer without "accessToken" polls again, while one that has it ends the loop.
    // `interpret` then decides whether the answer is complete.
    if (base::lenient::text_of(*parsed, "accessToken") != nullptr) co_return interpret(*parsed);
  }
}

}  // namespace cursor

namespace oauth {

asio::awaitable<std::expected<LoginOutcome, std::string>> finish_provider(const TokenContext& context,
                                                                          PendingLogin& login,
                                                                          std::optional<std::string> code) {
  if (login.provider == model::QuotaProvider::cursor) {
    // A Cursor session without its poll data cannot be finished. Neither `pkce` nor the callback
    // server is looked at for Cursor.
    if (!login.deep) co_return std::unexpected("The Cursor sign-in session is invalid.");
    auto polling = cursor::wait_for_login(context, *login.deep);
    auto polled = co_await std::move(polling);
    co_return polled;
  }
  if (!login.pkce) co_return std::unexpected("The sign-in session is invalid.");
  auto taking = code_of(context, login, code);
  auto taken = co_await std::move(taking);
  if (!taken) co_return std::unexpected(std::move(taken.error()));

  if (login.provider == model::QuotaProvider::codex) {
    // A code the user pasted comes without a state, and is taken as it is.
    if (taken->state && *taken->state != login.pkce->state) co_return std::unexpected(std::string(mismatch));
    // The code is trimmed again because a callback code, unlike a pasted one, has not been trimmed
    // before.
    auto exchanging = exchange_codex(context, login, base::trim(taken->code));
    auto exchanged = co_await std::move(exchanging);
    co_return exchanged;
  }

  // Claude shows the user "code#state" to paste; the state after "#" is the one to check.
  std::string_view claude_code = taken->code;
  // The fallback state is the callback's, else the session's own. A pasted code without "#"
  // therefore always passes the check below.
  std::string state = taken->state.value_or(login.pkce->state);
  // Example: "abc#xyz" gives code "abc" and state "xyz", while "abc#" gives code "abc" and keeps
  // the fallback state. Only the first "#" splits, so in "a#b#c" the state is "b#c".
  if (const auto hash = claude_code.find('#'); hash != std::string_view::npos) {
    if (hash + 1 < claude_code.size()) state = std::string(claude_code.substr(hash + 1));
    claude_code = claude_code.substr(0, hash);
  }
  if (state != login.pkce->state) co_return std::unexpected(std::string(mismatch));
  // The state that passed the check is sent with the code, because Claude's code grant carries it.
  auto exchanging = claude::exchange(context, std::string(base::trim(claude_code)), std::move(state),
                                     login.redirect_uri, login.pkce->verifier);
  auto exchanged = co_await std::move(exchanging);
  co_return exchanged;
}

asio::awaitable<std::expected<Credentials, std::string>> renew(const TokenContext& context,
                                                               std::filesystem::path data_dir, std::string instance_id,
                                                               const Credentials& current,
                                                               model::QuotaProvider provider) {
  // Starts as an error so that every branch only has to overwrite it. After the switch, each error
  // is given the same ending.
  std::expected<Credentials, std::string> renewed = std::unexpected(std::string());
  switch (provider) {
    case model::QuotaProvider::cursor:
      renewed = std::unexpected("Cursor tokens do not renew. Sign in again.");
      break;
    case model::QuotaProvider::claude: {
      if (!current.refresh_token) {
        renewed = std::unexpected("This Claude login cannot be renewed. Sign in again.");
        break;
      }
      auto posting = claude::post_json(context, claude::refresh_grant(context.settings, current.refresh_token->view()));
      auto answer = co_await std::move(posting);
      if (!answer) {
        renewed = std::unexpected(std::move(answer.error()));
        break;
      }
      // The current refresh token is passed as the fallback, so an answer without "refresh_token"
      // keeps the one already stored.
      renewed = claude::credentials_from(*answer, current.refresh_token, now_of(context));
      break;
    }
    case model::QuotaProvider::codex: {
      if (!current.refresh_token) {
        renewed = std::unexpected("This Codex login cannot be renewed. Sign in again.");
        break;
      }
      auto posting = codex::post_form(context, codex::refresh_grant(context.settings, current.refresh_token->view()));
      auto answer = co_await std::move(posting);
      if (!answer) {
        renewed = std::unexpected(std::move(answer.error()));
        break;
      }
      auto outcome = codex::interpret(*answer, current.refresh_token, now_of(context), context.settings);
      if (!outcome) {
        renewed = std::unexpected(std::move(outcome.error()));
        break;
      }
      // When the new tokens' claims name no account, the stored account id is kept so that later
      // Codex requests still send it.
      if (!outcome->credentials.account_id) outcome->credentials.account_id = current.account_id;
      renewed = std::move(outcome->credentials);
      break;
    }
  }
  // Example: "Cursor tokens do not renew. Sign in again." becomes "Cursor tokens do not renew.
  // Sign in again. Sign in again to renew the login."
  if (!renewed) co_return std::unexpected(fmt::format("{} Sign in again to renew the login.", renewed.error()));

  // Saving runs on the blocking pool. The lambda borrows the coroutine's locals, which stay alive
  // while the coroutine waits at the next line.
  auto saving = context.runtime.spawn_blocking(
      [&data_dir, &instance_id, &renewed] { return credentials::save(data_dir, instance_id, *renewed); });
  auto saved = co_await std::move(saving);
  // There are two layers of failure: the pool task itself failing, read from its error's message,
  // and `save` returning its own error text.
  if (!saved) co_return std::unexpected(saved.error().message());
  if (!*saved) co_return std::unexpected(std::move(saved->error()));
  // The new credentials are returned only once they are on disk, so a caller never holds tokens
  // that were not saved.
  co_return renewed;
}

}  // namespace oauth

}  // namespace agent::quota

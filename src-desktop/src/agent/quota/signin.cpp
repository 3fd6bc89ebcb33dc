// The provider sign-in of the quota service: starting a session (its proof key, its loopback
// listener and the provider's page in the browser), the sessions' bookkeeping, and the finish that
// turns the provider's answer into a stored account.

#include "agent/quota/signin.hpp"

#include <algorithm>
#include <exception>
#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "agent/instances/probe.hpp"
#include "agent/model/quota_codec.hpp"
#include "agent/quota/credentials.hpp"
#include "agent/quota/identity.hpp"
#include "agent/quota/quota.hpp"
#include "agent/quota/quota_inner.hpp"
#include "agent/quota/settings.hpp"
#include "base/epoch.hpp"
#include "model/json/codec.hpp"
#include "runtime/on_strand.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

// The JSON writer built below writes LoginStart with these keys; none of them is marked
// omit_absent.
template <>
struct json::Record<agent::quota::LoginStart> {
  using T = agent::quota::LoginStart;
  static constexpr std::string_view name = "LoginStart";
  static constexpr auto fields = std::tuple{
      json::field("sessionId", &T::session_id),
      json::field("instanceId", &T::instance_id),
      json::field("provider", &T::provider),
      json::field("url", &T::url),
      json::field("acceptsManualCode", &T::accepts_manual_code),
  };
};

JSON_CODEC_BUILD_WRITER(agent::quota::LoginStart);

namespace agent::quota {

namespace {

namespace asio = boost::asio;
using model::AgentInstance;
using model::QuotaAccount;
using model::QuotaProvider;
using oauth::LoginOutcome;
using oauth::SignIn;
using Outcome = std::expected<LoginOutcome, std::string>;

// The texts returned as the error strings of the operations below.
constexpr std::string_view no_provider = "This provider has no quota source to sign in to.";
constexpr std::string_view no_browser = "The browser could not open.";
constexpr std::string_view no_random = "The sign-in could not be prepared: the system gave no random values.";
constexpr std::string_view stopped_early = "The sign-in stopped early.";
constexpr std::string_view not_stored = "The account was not stored.";

// Each path is joined to its port in the redirect address given to the provider, and the
// CallbackServer is started for the same path.
constexpr std::string_view codex_callback_path = "/auth/callback";
constexpr std::string_view claude_callback_path = "/callback";

// ---- Starting ----

// A session ready to be kept, and the page to open for it.
struct Prepared {
  oauth::PendingLogin login;
  std::string url;
};

// Cursor needs no listener: the page link carries the deep login's challenge and uuid, and the
// session keeps them. If no random values can be had, no session is made.
std::expected<Prepared, std::string> prepare_cursor(const ProviderSettings& settings) {
  auto deep = cursor::deep_login();
  if (!deep) return std::unexpected(std::string(no_random));
  std::string url = oauth::cursor_login_url(settings, *deep);
  return Prepared{{.provider = QuotaProvider::cursor, .deep = std::move(*deep)}, std::move(url)};
}

// Codex and Claude: the proof key, and the listener for the redirect, which must listen before the
// browser may come back.
std::expected<Prepared, std::string> prepare_redirect(const Inner& inner, QuotaProvider provider) {
  auto pkce = oauth::pkce();
  if (!pkce) return std::unexpected(std::string(no_random));
  const ProviderSettings& settings = inner.providers;
  const bool codex = provider == QuotaProvider::codex;
  const std::uint16_t port = codex ? settings.codex_callback_port : settings.claude_callback_port;
  const std::string_view path = codex ? codex_callback_path : claude_callback_path;
  std::string redirect = oauth::redirect_uri(port, path);
  std::string url = codex ? oauth::codex_authorize_url(settings, redirect, *pkce)
                          : oauth::claude_authorize_url(settings, redirect, *pkce);
  // The listener starts after the address is built. A listener that cannot start ends the sign-in
  // with its own error, and the proof key is dropped with it.
  auto server = callback::CallbackServer::start(port, std::string(path), inner.sign_in_timings.callback);
  if (!server) return std::unexpected(std::move(server.error()));
  return Prepared{{.provider = provider,
                   .server = std::move(*server),
                   .redirect_uri = std::move(redirect),
                   .pkce = std::move(*pkce)},
                  std::move(url)};
}

// The order keeps failures clean. Earlier sessions are cleared first, the browser opens only once
// the session is prepared, and the session is kept only after the browser opened, so a failure at
// any step leaves no session behind.
std::expected<LoginStart, std::string> start_in(Inner& inner, const AgentInstance& instance,
                                                const BrowserOpener& open) {
  const auto provider = provider_of(instance);
  if (!provider) return std::unexpected(std::string(no_provider));
  // Ends a sign-in of the same provider too, which frees the callback port for this one.
  inner.sign_ins.clear();
  // The session id is drawn before preparing, so a failure here never opens a listener.
  auto session_id = oauth::random_token(16);
  if (!session_id) return std::unexpected(std::string(no_random));
  auto prepared =
      *provider == QuotaProvider::cursor ? prepare_cursor(inner.providers) : prepare_redirect(inner, *provider);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // A failure drops the listener with `prepared`, which frees its port.
  if (!open || !open(prepared->url)) return std::unexpected(std::string(no_browser));

  // Only Claude sessions accept a manual code, as in take(), which gives a code sender to Claude
  // sessions alone.
  LoginStart start{.session_id = *session_id,
                   .instance_id = instance.id,
                   .provider = *provider,
                   .url = std::move(prepared->url),
                   .accepts_manual_code = *provider == QuotaProvider::claude};
  // replace_all ends any session started since the clear, under the sessions' mutex, so one
  // session at most stands after a start.
  inner.sign_ins.replace_all(std::move(*session_id), SignIn{.instance_id = instance.id,
                                                            .login = std::move(prepared->login)});
  return start;
}

// ---- Finishing ----

// The provider's part on a task of its own, which hands its outcome over when it ends.
asio::awaitable<void> run_provider(std::shared_ptr<Inner> inner, oauth::PendingLogin login,
                                   std::optional<std::string> code, runtime::Oneshot<Outcome>::Sender answer) {
  // The token exchange uses the sign-in's own token timings, not those of the refresh.
  const TokenContext context{.runtime = inner->runtime,
                             .client = *inner->client,
                             .settings = inner->providers,
                             .clock = inner->clock,
                             .timings = inner->sign_in_timings.tokens};
  // Starts as stopped_early, so an exception from the provider's part leaves this value to be
  // sent.
  Outcome outcome = std::unexpected(std::string(stopped_early));
  try {
    auto finishing = oauth::finish_provider(context, login, std::move(code));
    outcome = co_await std::move(finishing);
  } catch (const std::exception&) {
    // A failed part is a stopped sign-in, never a failed process.
  }
  // Sent on every path, so the wait in provider_outcome always has something to receive.
  answer.send(std::move(outcome));
}

// The provider's outcome, or "cancelled" as soon as the session's cancel flag is seen set: the
// provider's part is then abandoned, and ends by itself (its listener is stopped by the same cancel,
// its requests are bounded by the client's time-out).
asio::awaitable<Outcome> provider_outcome(std::shared_ptr<Inner> inner, SignIn sign_in,
                                          std::optional<std::string> code) {
  // The provider's part runs on a task of its own, so that a cancel can end this wait without
  // waiting for that task.
  auto channel = runtime::make_oneshot<Outcome>();
  inner->runtime.spawn(run_provider(inner, std::move(sign_in.login), std::move(code), std::move(channel.first)));
  for (;;) {
    if (sign_in.cancel->load()) co_return std::unexpected(std::string(sign_in_cancelled));
    // Each wait is bounded by cancel_watch, so the cancel flag is checked at least that often. A
    // wait that timed out gives an empty result and loops back to the check.
    auto receiving = runtime::timeout(channel.second.receive(), inner->sign_in_timings.cancel_watch);
    auto received = co_await std::move(receiving);
    if (!received) continue;
    // A channel that closed without a value counts as a sign-in that stopped early.
    if (!*received) co_return std::unexpected(std::string(stopped_early));
    co_return std::move(**received);
  }
}

// The address the instance's agent program is signed in with, when the instance is configured.
asio::awaitable<std::optional<std::string>> program_email(std::shared_ptr<Inner> inner,
                                                          std::optional<AgentInstance> instance) {
  // Without a configured instance there is no program to ask, and the email stays absent.
  if (!instance) co_return std::nullopt;
  std::optional<model::AgentInstanceStatus> status;
  if (inner->probe) {
    auto probing = inner->probe(std::move(*instance));
    status = co_await std::move(probing);
  } else {
    auto probing = instances::probe(std::move(*instance), {}, inner->clock);
    status = co_await std::move(probing);
  }
  co_return std::move(status->auth.email);
}

// Both at the same time, both awaited (on one strand, as `&&` needs).
asio::awaitable<std::tuple<Outcome, std::optional<std::string>>> outcome_and_email(
    std::shared_ptr<Inner> inner, SignIn sign_in, std::optional<std::string> code,
    std::optional<AgentInstance> instance) {
  using namespace asio::experimental::awaitable_operators;
  auto both = [](asio::awaitable<Outcome> outcome, asio::awaitable<std::optional<std::string>> email)
      -> asio::awaitable<std::tuple<Outcome, std::optional<std::string>>> {
    co_return co_await (std::move(outcome) && std::move(email));
  };
  // The provider's answer and the program's email are awaited together. The pair comes back once
  // both have ended, even when the outcome is a cancel.
  auto running = runtime::on_strand(
      both(provider_outcome(inner, std::move(sign_in), std::move(code)), program_email(inner, std::move(instance))));
  auto done = co_await std::move(running);
  co_return done;
}

// The new account: the outcome's identity; the windows and time of the stored account while it is
// the same provider account, so the user keeps seeing them until the refresh replaces them.
QuotaAccount signed_in_account(const Quota& quota, const std::string& instance_id, QuotaProvider provider,
                               const model::QuotaIdentity& identity, const std::optional<std::string>& email,
                               std::uint64_t now_ms) {
  // The status starts as error; the forced refresh in finish_in then sets it from a real reading.
  QuotaAccount account{.instance_id = instance_id, .provider = provider, .status = model::QuotaStatus::error,
                       .identity = identity};
  // An email that normalize_email rejects leaves cli_identity unset; an accepted one is dated now.
  if (auto normalised = email ? normalize_email(*email) : std::nullopt)
    account.cli_identity = model::QuotaCliIdentity{.email = std::move(*normalised), .checked_at_ms = now_ms};
  const auto previous = quota.account(instance_id);
  // Windows carry over only for the same provider and an identity that same_quota_identity
  // matches; another account starts with none.
  if (previous && previous->provider == provider && previous->identity &&
      same_quota_identity(*previous->identity, identity)) {
    account.windows = previous->windows;
    account.updated_at_ms = previous->updated_at_ms;
  }
  return account;
}

// Under the refresh lock: checks that the session still stands and the account is the agent
// program's, then saves the tokens and stores the account.
asio::awaitable<std::expected<void, std::string>> keep_outcome(Quota quota, const std::string& session_id,
                                                               const std::string& instance_id,
                                                               QuotaProvider provider, Outcome outcome,
                                                               std::optional<std::string> email) {
  const std::shared_ptr<Inner> inner = quota.inner();
  auto locking = inner->refresh_lock.lock();
  const auto held = co_await std::move(locking);
  // Cancelled or superseded while it waited: whatever the provider said, nothing is kept.
  if (!inner->sign_ins.conclude(session_id)) co_return std::unexpected(std::string(sign_in_cancelled));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // require_cli_account compares the program's email with the provider's identity, and its failure
  // is returned as it is.
  if (auto same = require_cli_account(email, outcome->identity); !same) co_return same;

  // The tokens are saved before the account is stored, and a failed save stores nothing. Both run
  // on the blocking pool while the refresh lock is held, so no refresh runs between the two steps.
  auto storing = inner->runtime.spawn_blocking([&]() -> std::expected<void, std::string> {
    if (auto saved = credentials::save(inner->data_dir, instance_id, outcome->credentials); !saved) return saved;
    return quota.store(signed_in_account(quota, instance_id, provider, outcome->identity, email,
                                         base::epoch_ms(inner->clock.system_now())));
  });
  auto stored = co_await std::move(storing);
  // A pool that could not run the work reports stopped_early.
  if (!stored) co_return std::unexpected(std::string(stopped_early));
  co_return std::move(*stored);
}

asio::awaitable<std::expected<QuotaAccount, std::string>> finish_in(Quota quota, std::string session_id,
                                                                   std::optional<std::string> code,
                                                                   std::vector<AgentInstance> instances) {
  const std::shared_ptr<Inner> inner = quota.inner();
  // take moves the session from pending to running. A second finish with the same id gets
  // session_ended, and cancel can still reach the session through its control.
  std::optional<SignIn> sign_in = inner->sign_ins.take(session_id);
  if (!sign_in) co_return std::unexpected(std::string(session_ended));
  const std::string instance_id = sign_in->instance_id;
  const QuotaProvider provider = sign_in->login.provider;

  std::optional<AgentInstance> instance;
  // The instance is matched by id alone; without a match, program_email gives no address.
  if (const auto found = std::ranges::find(instances, instance_id, &AgentInstance::id); found != instances.end())
    instance = *found;
  auto waiting = outcome_and_email(inner, std::move(*sign_in), std::move(code), std::move(instance));
  auto waited = co_await std::move(waiting);
  auto& [outcome, email] = waited;

  // The refresh lock is taken only after the provider answered, so a long sign-in never holds up
  // refreshes.
  auto keeping = keep_outcome(quota, session_id, instance_id, provider, std::move(outcome), std::move(email));
  auto kept = co_await std::move(keeping);
  if (!kept) co_return std::unexpected(std::move(kept.error()));

  // A failed reading is recorded in the account, not a failed sign-in.
  auto refreshing = quota.refresh(instance_id, std::move(instances), true);
  // keep_outcome's lock was released when it returned, and this refresh takes the lock again for
  // this one account.
  co_await std::move(refreshing);
  auto account = quota.account(instance_id);
  // Absent when the account was removed between the store and here.
  if (!account) co_return std::unexpected(std::string(not_stored));
  co_return std::move(*account);
}

}  // namespace

// ---- Sessions ----

namespace oauth {

// Ends every session whose instance matches, in both maps. Pending ones are moved out to the
// caller, so they are dropped only after the lock is released. Running ones get their cancel flag
// set and their listener's stop flag set, and they end by themselves through provider_outcome's
// loop.
template <class Pred>
std::vector<SignIn> LoginSessions::end_where(Pred ends) {
  std::vector<SignIn> ended;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (ends(it->second.instance_id)) {
      ended.push_back(std::move(it->second));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = controls_.begin(); it != controls_.end();) {
    if (ends(it->second.instance_id)) {
      it->second.cancel->store(true);
      if (it->second.server_stop) it->second.server_stop->set();
      it = controls_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

// Each operation declares what it ends before it takes the lock, so that the ended sessions (and
// their listeners) are dropped after the lock is released.
void LoginSessions::clear() {
  std::vector<SignIn> ended;
  std::lock_guard hold(mutex_);
  ended = end_where([](const std::string&) { return true; });
}

// After this, the new session is the only one, pending or running.
void LoginSessions::replace_all(std::string session_id, SignIn sign_in) {
  std::vector<SignIn> ended;
  std::lock_guard hold(mutex_);
  ended = end_where([](const std::string&) { return true; });
  pending_.emplace(std::move(session_id), std::move(sign_in));
}

// Only pending sessions can be taken. The control left in controls_ shares the session's cancel
// flag and holds the listener's stop flag, and for Claude only a sender for a code entered by
// hand.
std::optional<SignIn> LoginSessions::take(std::string_view session_id) {
  std::lock_guard hold(mutex_);
  const auto found = pending_.find(session_id);
  if (found == pending_.end()) return std::nullopt;
  SignIn sign_in = std::move(found->second);
  pending_.erase(found);
  LoginControl control{.instance_id = sign_in.instance_id, .cancel = sign_in.cancel};
  if (const auto& server = sign_in.login.server) {
    control.server_stop = server->stop_flag();
    if (sign_in.login.provider == model::QuotaProvider::claude) control.code_sender = server->sender();
  }
  controls_.insert_or_assign(std::string(session_id), std::move(control));
  return sign_in;
}

// Ends a session in either state; an unknown id does nothing. `ended` is declared before the lock,
// so a pending session is dropped after the lock is released.
void LoginSessions::cancel(std::string_view session_id) {
  std::optional<SignIn> ended;
  std::lock_guard hold(mutex_);
  if (const auto found = pending_.find(session_id); found != pending_.end()) {
    ended = std::move(found->second);
    pending_.erase(found);
  }
  if (const auto found = controls_.find(session_id); found != controls_.end()) {
    found->second.cancel->store(true);
    if (found->second.server_stop) found->second.server_stop->set();
    controls_.erase(found);
  }
}

// Reached through Inner::end_sign_ins; only the sessions of this instance end.
void LoginSessions::cancel_instance(std::string_view instance_id) {
  std::vector<SignIn> ended;
  std::lock_guard hold(mutex_);
  ended = end_where([&](const std::string& id) { return id == instance_id; });
}

// Only a running session with a code sender accepts a code, so a Claude session after finish_login
// took it. A code sent before that, after the session ended, or through a failed send gets
// session_ended.
std::expected<void, std::string> LoginSessions::submit_code(std::string_view session_id, std::string code) {
  std::lock_guard hold(mutex_);
  const auto found = controls_.find(session_id);
  if (found == controls_.end() || !found->second.code_sender) return std::unexpected(std::string(session_ended));
  if (!found->second.code_sender->send({.code = std::move(code), .manual = true}))
    return std::unexpected(std::string(session_ended));
  return {};
}

// The control is removed in every case, so a session concludes at most once. The result is true
// only when the control was still there and not cancelled.
bool LoginSessions::conclude(std::string_view session_id) {
  std::lock_guard hold(mutex_);
  const auto found = controls_.find(session_id);
  if (found == controls_.end()) return false;
  const bool cancelled = found->second.cancel->load();
  controls_.erase(found);
  return !cancelled;
}

// ---- Addresses ----

std::string encode_query(const QueryPairs& pairs) {
  // Percent-encodes each value and keeps only the unreserved characters, while names are copied as
  // they are. Example: {{"a", "x y"}, {"b", "é"}} with UTF-8 input gives "a=x%20y&b=%C3%A9".
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    for (const char c : value) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == '~';
      if (keep) {
        out += c;
        continue;
      }
      // The cast makes bytes from 0x80 up index the table by their unsigned value: '/' (0x2F)
      // becomes "%2F" and 0xC3 becomes "%C3".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0f];
    }
  }
  return out;
}

std::string redirect_uri(std::uint16_t port, std::string_view path) {
  return fmt::format("http://localhost:{}{}", port, path);
}

std::string codex_authorize_url(const ProviderSettings& settings, std::string_view redirect, const Pkce& pkce) {
  // `redirect` is the address the listener was started for, and the challenge and state come from
  // the session's proof key.
  return settings.openai_auth + "/oauth/authorize?" +
         encode_query({{"response_type", "code"},
                       {"client_id", settings.codex_client_id},
                       {"redirect_uri", std::string(redirect)},
                       {"scope", "openid profile email offline_access"},
                       {"code_challenge", pkce.challenge},
                       {"code_challenge_method", "S256"},
                       {"id_token_add_organizations", "true"},
                       {"codex_cli_simplified_flow", "true"},
                       {"originator", "codex_cli_rs"},
                       {"state", pkce.state}});
}

std::string claude_authorize_url(const ProviderSettings& settings, std::string_view redirect, const Pkce& pkce) {
  return settings.claude_web + "/oauth/authorize?" +
         encode_query({{"code", "true"},
                       {"client_id", settings.claude_client_id},
                       {"response_type", "code"},
                       {"redirect_uri", std::string(redirect)},
                       {"scope", "org:create_api_key user:profile user:inference"},
                       {"code_challenge", pkce.challenge},
                       {"code_challenge_method", "S256"},
                       {"state", pkce.state}});
}

std::string cursor_login_url(const ProviderSettings& settings, const cursor::DeepLogin& deep) {
  // The challenge comes from the deep login's proof key, and the uuid is sent along with it.
  return settings.cursor_web + "/loginDeepControl?" +
         encode_query({{"challenge", deep.pkce.challenge}, {"uuid", deep.uuid}, {"mode", "login"}});
}

}  // namespace oauth

// ---- The service's operations ----

std::expected<LoginStart, std::string> Quota::start_login(const AgentInstance& instance,
                                                          const BrowserOpener& open) const {
  return start_in(*inner_, instance, open);
}

// Does nothing for an unknown or already ended session.
void Quota::cancel_login(std::string_view session_id) const { inner_->sign_ins.cancel(session_id); }

std::expected<void, std::string> Quota::submit_login_code(std::string_view session_id, std::string code) const {
  // Hands the code to the running session; finish_login must have taken the session first.
  return inner_->sign_ins.submit_code(session_id, std::move(code));
}

asio::awaitable<std::expected<QuotaAccount, std::string>> Quota::finish_login(
    std::string session_id, std::optional<std::string> code, std::vector<AgentInstance> instances) const {
  // start_login must have returned this session id, and a session can be finished only once.
  return finish_in(*this, std::move(session_id), std::move(code), std::move(instances));
}

}  // namespace agent::quota

#pragma once

// The sign-in sessions of the quota service: what a started sign-in keeps until the front end asks
// to finish it, and the handle through which a running finish is given a pasted code or told to give
// up.
//
// Contract:
// - Only one sign-in is under way at a time: a start ends every other, pending or running, whatever
//   instance it belongs to. A session id is used once: the finish takes the session out of the
//   pending map and leaves a control in its place, which the finish itself removes at its end.
// - Ending a pending session drops it, which stops its callback listener and frees the port; ending
//   a running one sets its cancel flag and its listener's stop flag, and the finish answers "The
//   sign-in was cancelled.".
// - A pasted code reaches only a running Claude finish (the one provider whose page shows the user a
//   code to paste); for any other session it answers "The sign-in session ended. Start again.".
// - One ordinary mutex guards both maps and is held only for the map operations: listeners are
//   stopped and joined after it is released. The quota service's refresh lock, when held, is taken
//   before it.
// - Nothing here logs: a session holds the proof key and state, and a pasted code is a secret.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/model/quota.hpp"
#include "agent/quota/callback.hpp"
#include "agent/quota/tokens_exchange.hpp"
#include "model/json/declare.hpp"

namespace agent::quota {

struct ProviderSettings;

struct SignInTimings {
  callback::CallbackTimings callback;  // the loopback listener of Codex and Claude
  TokenTimings tokens;                 // the wait for the browser, the Cursor poll
  // How often a running finish looks whether it was cancelled.
  std::chrono::milliseconds cancel_watch{50};
};

// Opens an address with the user's default browser; the error text when it could not. The same
// shape as the window's opener, so the application hands that one over as it is.
using BrowserOpener = std::function<std::expected<void, std::string>(const std::string& address)>;

// What a start answers the front end.
struct LoginStart {
  std::string session_id;  // 22 characters of base64url
  std::string instance_id;
  model::QuotaProvider provider = model::QuotaProvider::codex;
  std::string url;                  // the sign-in page that was opened
  bool accepts_manual_code = false;  // Claude: the user may paste the code the page shows
  bool operator==(const LoginStart&) const = default;
};

inline constexpr std::string_view session_ended = "The sign-in session ended. Start again.";
inline constexpr std::string_view sign_in_cancelled = "The sign-in was cancelled.";

namespace oauth {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// "name=value" pairs joined with "&" in order; in values every byte but ASCII letters, digits, "-",
// ".", "_" and "~" becomes "%" and two upper-case hexadecimal digits (a space is "%20", never "+").
std::string encode_query(const QueryPairs& pairs);

// "http://localhost:<port><path>", the address the provider sends the browser back to.
std::string redirect_uri(std::uint16_t port, std::string_view path);

// The sign-in pages, with the session's values in their query.
std::string codex_authorize_url(const ProviderSettings& settings, std::string_view redirect, const Pkce& pkce);
std::string claude_authorize_url(const ProviderSettings& settings, std::string_view redirect, const Pkce& pkce);
std::string cursor_login_url(const ProviderSettings& settings, const cursor::DeepLogin& deep);

// Set to ask a running finish to give up; shared by the session, its control and the finish.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A started sign-in, until a finish takes it.
struct SignIn {
  std::string instance_id;
  PendingLogin login;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

// The handle on a running finish.
struct LoginControl {
  std::string instance_id;
  CancelFlag cancel;
  std::optional<callback::StopFlag> server_stop;
  std::optional<callback::CallbackSender> code_sender;  // Claude only
};

class LoginSessions {
 public:
  LoginSessions() = default;
  LoginSessions(const LoginSessions&) = delete;
  LoginSessions& operator=(const LoginSessions&) = delete;

  // Ends every session, pending or running.
  void clear();
  // Ends every session, then keeps this one as the only pending session.
  void replace_all(std::string session_id, SignIn sign_in);
  // The pending session, now running: its control takes its place. None when there is no such
  // pending session (unknown, ended, or already taken).
  std::optional<SignIn> take(std::string_view session_id);
  // Ends the session, pending or running; an unknown id changes nothing.
  void cancel(std::string_view session_id);
  // Ends every session of the instance.
  void cancel_instance(std::string_view instance_id);
  // Hands a pasted code to the running Claude finish of the session.
  std::expected<void, std::string> submit_code(std::string_view session_id, std::string code);
  // Removes the control of a finish that has done its waiting. False when it is gone or was
  // cancelled: the finish must then store nothing.
  bool conclude(std::string_view session_id);

 private:
  // Both called with the mutex held; the ended pending sessions are handed back, to be dropped
  // after it is released (dropping one joins its listener).
  template <class Pred>
  std::vector<SignIn> end_where(Pred ends);

  std::mutex mutex_;
  std::map<std::string, SignIn, std::less<>> pending_;
  std::map<std::string, LoginControl, std::less<>> controls_;
};

}  // namespace oauth

}  // namespace agent::quota

JSON_CODEC_WRITER(agent::quota::LoginStart, record, "LoginStart");

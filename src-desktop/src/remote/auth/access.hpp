#pragma once

// The access gate of one run of the remote server: the allowed origins and Host values, the digest
// of the access token, the live browser sessions and the login attempts, and a watched generation
// counter that open WebSocket sessions wait on.
//
// Only SHA-256 digests of the token and the session keys are kept; the offered token is compared
// with the digest in constant time. Logins are limited together, whoever sends them: at most 20
// attempts in any 60 seconds of the monotonic clock reach the token check, and at most 32 sessions
// live at once, each for 86,400 seconds.
//
// Lock order: the controller's lock (RemoteAccess) is taken before the credentials lock here, never
// after; the credentials lock is held only for short computations, never across a wait. `origins`
// and `hosts` never change after construction and are read without a lock.
//
// `generation` is raised by stop, rotation and a logout that carries a session cookie; a watcher
// then re-checks its own key with `valid` (stop and rotation end every session, a logout one).

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "remote/auth/secret.hpp"
#include "remote/mod/headers.hpp"
#include "runtime/sync.hpp"

namespace remote::auth {

inline constexpr std::string_view cookie_name = "torva_remote";

struct AccessLimits {
  std::size_t attempts = 20;
  std::chrono::steady_clock::duration window = std::chrono::seconds(60);
  std::size_t sessions = 32;
  std::chrono::steady_clock::duration session_life = std::chrono::seconds(86'400);
};

struct AccessOptions {
  // Instants of attempts and session expiries; the real monotonic clock by default.
  const base::Clock* clock = &base::SystemClock::instance();
  SecretSource secret = &auth::secret;
  AccessLimits limits;
};

class Access {
 public:
  // Checks and normalizes the origins (see origins.hpp; their messages pass through) and keeps the
  // token's digest.
  static std::expected<std::shared_ptr<Access>, std::string> create(const std::vector<std::string>& origins,
                                                                    std::string_view token, AccessOptions options = {});

  const std::vector<std::string>& origins() const { return origins_; }
  const std::set<std::string>& hosts() const { return hosts_; }

  // A login with the offered token: a new session key, or the status to answer (503 stopped, 429
  // too many attempts or sessions, 401 wrong token, 500 no entropy).
  std::expected<std::string, unsigned> login(std::string_view token);
  // Whether the key names a live session of a gate that has not stopped.
  bool valid(std::string_view key) const;
  // Whether the request's Host (and Origin, present or required) is one this gate allows.
  bool allows(const Headers& headers, bool origin_required) const;
  // A new token; every session ends, the attempts are forgotten, the generation rises. Nothing
  // changes when no token can be made (its message).
  std::expected<std::string, std::string> rotate();
  // Ends every session and refuses logins from now on; raises the generation.
  void stop();
  // Ends the session of this key if there is one, then raises the generation.
  void logout(std::string_view key);

  // The first "torva_remote" cookie of the first Cookie header whose value is 64 bytes long.
  static std::optional<std::string> session_key(const Headers& headers);

  // A watcher of the generation counter: `changed()` completes once it rose since last seen.
  runtime::Watch<std::uint64_t>::Receiver watch() const { return generation_.subscribe(); }
  std::uint64_t generation() const { return generation_.get(); }

  Access(std::vector<std::string> origins, std::set<std::string> hosts, Digest digest, AccessOptions options);

 private:
  using Instant = std::chrono::steady_clock::time_point;
  struct Credentials {
    std::deque<Instant> attempts;
    std::map<Digest, Instant> sessions;
    Digest digest{};
    bool stopped = false;
  };

  void raise_generation();

  const std::vector<std::string> origins_;
  const std::set<std::string> hosts_;
  const AccessOptions options_;
  mutable std::mutex mutex_;
  Credentials credentials_;
  runtime::Watch<std::uint64_t> generation_{0};
};

}  // namespace remote::auth
